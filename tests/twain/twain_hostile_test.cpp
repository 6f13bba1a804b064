// Sources that describe or deliver their images wrongly: each gives no image (-1), prints nothing,
// and the session ends as usual, never an overrun, an endless loop or an abort. The sanitizer build
// watches every byte the source writes.
#include "twain_fixture.h"

namespace {

using namespace twaintest;
using ktest::Kw;

struct Hostile {
  const char *label;
  void (*script)(fakedsm::Fake *fake);
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.label; }

class TwainHostile : public TwainTest, public ::testing::WithParamInterface<Hostile> {};

void Grey(fakedsm::Fake *fake, int width, int height) {
  fakedsm::Image image{Info(width, height, 1, 8, TWPT_GRAY), {}};
  image.rows.assign(RowBytes(width, 8) * static_cast<size_t>(height), 1);
  fake->images.push_back(image);
}

TEST_P(TwainHostile, NoImage) {
  GetParam().script(fake_);
  fake_->onEnable = {MSG_XFERREADY};
  IDL_VPTR image = Named("image"), info = Named("info");
  for (const char *routine : {"TWAIN_ACQUIRE", "TWAIN_GRAB"}) {
    SCOPED_TRACE(routine);
    fake_->log.clear();
    fake_->sentImages = 0;
    if (std::string(routine) == "TWAIN_GRAB") {
      ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
    }
    EXPECT_EQ(CallLong(routine, {image, info}, {}), -1);
    EXPECT_TRUE(Undefined(image));
    if (std::string(routine) == "TWAIN_GRAB") {
      EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
    }
    EXPECT_EQ(fake_->Names().back(), "PARENT/CLOSEDSM");
  }
  EXPECT_EQ(Output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TwainHostile,
    ::testing::Values(
        Hostile{"PreferredSizeZero", [](fakedsm::Fake *f) { Grey(f, 4, 4), f->preferred = 0; }},
        Hostile{"FirstBufferRequestFails",
                [](fakedsm::Fake *f) {
                  Grey(f, 4, 4);
                  f->answers.push_back({DAT_SETUPMEMXFER, MSG_GET, 1, TWRC_FAILURE, TWCC_BUMMER});
                }},
        // Announces the image, then refuses to set up the buffers for it.
        Hostile{"SecondBufferRequestFails",
                [](fakedsm::Fake *f) {
                  Grey(f, 4, 4);
                  f->answers.push_back({DAT_SETUPMEMXFER, MSG_GET, 2, TWRC_FAILURE, TWCC_BUMMER});
                }},
        // Claims more bytes than the strip had room for.
        Hostile{"Overclaim",
                [](fakedsm::Fake *f) {
                  Grey(f, 4, 4);
                  f->preferred = 16;
                  f->overclaim = 1;
                }},
        // Keeps sending full strips past the image: stops when the block is full.
        Hostile{"EndlessStrips", [](fakedsm::Fake *f) { Grey(f, 4, 4), f->endlessStrips = true; }},
        // Answers every strip with success and nothing written, for ever.
        Hostile{"EmptyStrips", [](fakedsm::Fake *f) { Grey(f, 4, 4), f->emptyStrips = true; }},
        // Rows wider than the module's rows.
        Hostile{"WideRows", [](fakedsm::Fake *f) { Grey(f, 4, 4), f->bytesPerRow = 8; }},
        // Reports one more pending image after every image, for ever.
        Hostile{"EndlessPending",
                [](fakedsm::Fake *f) { Grey(f, 4, 4), f->endlessPending = true; }},
        Hostile{"NegativeWidth",
                [](fakedsm::Fake *f) { Grey(f, 4, 4), f->images[0].info.ImageWidth = -4; }},
        Hostile{"ZeroLength",
                [](fakedsm::Fake *f) { Grey(f, 4, 4), f->images[0].info.ImageLength = 0; }},
        Hostile{"NegativeBitsPerPixel",
                [](fakedsm::Fake *f) { Grey(f, 4, 4), f->images[0].info.BitsPerPixel = -8; }},
        // Three 8-bit samples in 8 bits per pixel would read past each row.
        Hostile{"PixelsNarrowerThanSamples",
                [](fakedsm::Fake *f) {
                  Grey(f, 4, 4);
                  f->images[0].info = Info(4, 4, 3, 8, TWPT_RGB);
                  f->images[0].info.BitsPerPixel = 8;
                }},
        // Sizes whose block would not fit in memory's address range.
        Hostile{"HugeSize",
                [](fakedsm::Fake *f) {
                  Grey(f, 4, 4);
                  f->images[0].info = Info(0x7fffffff, 0x7fffffff, 3, 8, TWPT_RGB);
                }}),
    [](const ::testing::TestParamInfo<Hostile> &row) { return row.param.label; });

// The endless source is told to drop its remaining images when the module gives up.
TEST_F(TwainHostile, EndlessPendingIsReset) {
  Grey(fake_, 4, 1);
  fake_->endlessPending = true;
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  IDL_VPTR image = Named("image"), info = Named("info");
  EXPECT_EQ(CallLong("TWAIN_GRAB", {image, info}), -1);
  EXPECT_EQ(fake_->Names().back(), "PENDINGXFERS/RESET");
}

}  // namespace
