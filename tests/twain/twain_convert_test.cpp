// What TWAIN_ACQUIRE and TWAIN_GRAB store: the image array (rows reversed), the ImageInfo
// structure, the palette planes, and the refusals of layouts the module does not convert.
#include <cstring>

#include "twain_fixture.h"

namespace {

using namespace twaintest;
using ktest::Kw;
using Dims = std::vector<IDL_MEMINT>;

class TwainConvert : public TwainTest {
 protected:
  void SetUp() override {
    TwainTest::SetUp();
    fake_->onEnable = {MSG_XFERREADY};
    for (auto &v : out_) v = Named("out" + std::to_string(&v - out_));
  }
  // TWAIN_ACQUIRE with `argc` named outputs.
  khost::CallResult Acquire(int argc = 5) {
    std::vector<IDL_VPTR> args(out_, out_ + argc);
    return Call("TWAIN_ACQUIRE", args, {Kw("HIDE_GUI", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1))});
  }
  void AddImage(const TW_IMAGEINFO &info, std::vector<uint8_t> rows) {
    fake_->images.push_back({info, std::move(rows)});
  }
  // A tag of the ImageInfo structure in out_[1].
  const char *Tag(const std::string &name, int *type = nullptr) {
    IDL_VPTR info = out_[1];
    for (const khost::TagInfo &t : khost::TagsOf(info->value.s.sdef))
      if (t.name == name) {
        if (type) *type = t.type;
        return reinterpret_cast<const char *>(info->value.s.arr->data) + t.offset;
      }
    ADD_FAILURE() << "no tag " << name;
    static const char none[16] = {};
    return none;
  }
  template <typename T>
  T TagValue(const std::string &name, int index = 0) {
    T v;
    std::memcpy(&v, Tag(name) + index * sizeof(T), sizeof v);
    return v;
  }
  std::vector<double> Values(int i) { return khost::ValuesAsDouble(out_[i]); }

  IDL_VPTR out_[5];
};

// Every field of ImageInfo for a grey image, with its palette planes.
TEST_F(TwainConvert, GreyImageRowsReversedWithARampPalette) {
  AddGrey(5, 3);
  ASSERT_TRUE(Acquire().ok);
  EXPECT_EQ(khost::DimsOf(out_[0]), (Dims{5, 3}));
  EXPECT_EQ(out_[0]->type, IDL_TYP_BYTE);
  // Output row r is source row 2 - r.
  std::vector<double> expected;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) expected.push_back((2 - r) * 16 + c);
  EXPECT_EQ(Values(0), expected);

  std::vector<std::string> names;
  for (const khost::TagInfo &t : khost::TagsOf(out_[1]->value.s.sdef)) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"CHANNELS", "DIMENSIONS", "DPI", "HAS_PALETTE",
                                             "IMAGE_INDEX", "NUM_IMAGES", "PIXEL_TYPE", "TYPE"}));
  EXPECT_EQ(TagValue<IDL_LONG>("CHANNELS"), 1);
  EXPECT_EQ(TagValue<IDL_LONG>("DIMENSIONS", 0), 5);
  EXPECT_EQ(TagValue<IDL_LONG>("DIMENSIONS", 1), 3);
  EXPECT_EQ(TagValue<float>("DPI", 0), 300.0f);
  EXPECT_EQ(TagValue<float>("DPI", 1), 150.5f);
  EXPECT_EQ(TagValue<IDL_INT>("HAS_PALETTE"), 1);
  EXPECT_EQ(TagValue<IDL_LONG>("IMAGE_INDEX"), 0);
  EXPECT_EQ(TagValue<IDL_LONG>("NUM_IMAGES"), 1);
  EXPECT_EQ(TagValue<IDL_INT>("PIXEL_TYPE"), 1);
  IDL_STRING type;
  std::memcpy(&type, Tag("TYPE"), sizeof type);
  EXPECT_STREQ(type.s, "TWAIN");

  std::vector<double> ramp;
  for (int i = 0; i < 256; ++i) ramp.push_back(i);
  for (int plane = 2; plane < 5; ++plane) {
    EXPECT_EQ(out_[plane]->type, IDL_TYP_BYTE);
    EXPECT_EQ(Values(plane), ramp) << plane;
  }
}

// 33 pixels of one bit: 8-byte rows, values 0 and 1, the leftmost pixel from the top bit; the
// palette from the pixel flavour.
TEST_F(TwainConvert, OneBitImage33Wide) {
  const int width = 33, height = 2;
  ASSERT_EQ(RowBytes(width, 1), 8u);
  std::vector<uint8_t> rows(16, 0);
  rows[0] = 0x80;   // top row: pixel 0
  rows[4] = 0x80;   // top row: pixel 32 (the last)
  rows[8] = 0x41;   // bottom row: pixels 1 and 7
  rows[12] = 0xFF;  // padding and beyond the last pixel: ignored
  rows[12] = 0x00;
  AddImage(Info(width, height, 1, 1, TWPT_BW), rows);
  AddImage(Info(width, height, 1, 1, TWPT_BW), rows);

  for (TW_UINT16 flavour : {TWPF_CHOCOLATE, TWPF_VANILLA}) {
    SCOPED_TRACE(flavour);
    fake_->flavour = flavour;
    ASSERT_TRUE(Acquire().ok);
    EXPECT_EQ(khost::DimsOf(out_[0]), (Dims{33, 2}));
    std::vector<double> expected(66, 0);
    expected[1] = expected[7] = 1;             // output row 0 = bottom source row
    expected[33 + 0] = expected[33 + 32] = 1;  // output row 1 = top source row
    EXPECT_EQ(Values(0), expected);
    const double dark = flavour == TWPF_CHOCOLATE ? 0 : 255;
    for (int plane = 2; plane < 5; ++plane)
      EXPECT_EQ(Values(plane), (std::vector<double>{dark, 255 - dark}));
  }
  // A flavour answer in another container counts as flavour 0.
  fake_->flavour = TWPF_VANILLA;
  fake_->flavourConType = 3;
  AddImage(Info(width, height, 1, 1, TWPT_BW), rows);
  ASSERT_TRUE(Acquire().ok);
  EXPECT_EQ(Values(2), (std::vector<double>{0, 255}));
}

TEST_F(TwainConvert, FlavourRequestFailingGivesBlackFirst) {
  AddImage(Info(8, 1, 1, 1, TWPT_BW), std::vector<uint8_t>(4, 0xF0));
  fake_->flavour = TWPF_VANILLA;
  fake_->answers.push_back({DAT_CAPABILITY, MSG_GETCURRENT, 2, TWRC_FAILURE, TWCC_BADCAP});
  ASSERT_TRUE(Acquire().ok);
  EXPECT_EQ(Values(2), (std::vector<double>{0, 255}));
  EXPECT_EQ(Values(0), (std::vector<double>{1, 1, 1, 1, 0, 0, 0, 0}));
}

// RGB: no palette, [3, width, height], channels in the source's order; a source that says 24 bits
// per sample means 8.
TEST_F(TwainConvert, RgbImagesAndTwentyFourBitsPerSample) {
  for (int bits : {8, 24}) {
    SCOPED_TRACE(bits);
    TW_IMAGEINFO info = Info(3, 2, 3, bits, TWPT_RGB);
    info.BitsPerPixel = 24;
    fake_->images.clear();
    fake_->sentImages = 0;
    AddImage(info, Rows(2, 12, [](int r, size_t b) { return static_cast<uint8_t>(r * 100 + b); }));
    for (auto &v : out_) khost::DeleteNamed(v), v = Named("o");
    ASSERT_TRUE(Acquire().ok);
    EXPECT_EQ(khost::DimsOf(out_[0]), (Dims{3, 3, 2}));
    std::vector<double> expected;
    for (int r = 1; r >= 0; --r)
      for (int b = 0; b < 9; ++b) expected.push_back(r * 100 + b);
    EXPECT_EQ(Values(0), expected);
    EXPECT_EQ(TagValue<IDL_LONG>("CHANNELS"), 3);
    EXPECT_EQ(TagValue<IDL_INT>("HAS_PALETTE"), 0);
    for (int plane = 2; plane < 5; ++plane)
      EXPECT_TRUE(Undefined(out_[plane])) << "palette plane stored for RGB";
  }
}

// Pixels wider than their samples: each pixel's first samples are taken.
TEST_F(TwainConvert, PixelsWiderThanTheirSamples) {
  TW_IMAGEINFO info = Info(2, 1, 3, 8, TWPT_RGB);
  info.BitsPerPixel = 32;
  AddImage(info, {1, 2, 3, 99, 4, 5, 6, 99});
  ASSERT_TRUE(Acquire().ok);
  EXPECT_EQ(Values(0), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TwainConvert, PaletteImagesTakeTheSourcesPaletteOrARamp) {
  TW_IMAGEINFO info = Info(4, 1, 1, 8, TWPT_PALETTE);
  fake_->palette.NumColors = 3;
  for (int i = 0; i < 3; ++i)
    fake_->palette.Colors[i] = {static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(10 + i),
                                static_cast<TW_UINT8>(20 + i), static_cast<TW_UINT8>(30 + i)};
  AddImage(info, {0, 1, 2, 1});
  ASSERT_TRUE(Acquire().ok);
  EXPECT_EQ(Values(2), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(Values(3), (std::vector<double>{20, 21, 22}));
  EXPECT_EQ(Values(4), (std::vector<double>{30, 31, 32}));
  EXPECT_EQ(Values(0), (std::vector<double>{0, 1, 2, 1}));

  // With only red and green asked for, blue stays untouched.
  IDL_VPTR blue = out_[4];
  khost::DeleteNamed(blue);
  out_[4] = Named("blue");
  fake_->answers.push_back({DAT_PALETTE8, MSG_GET, 0, TWRC_FAILURE, TWCC_BUMMER});
  ASSERT_TRUE(Acquire(4).ok);
  EXPECT_EQ(Values(2).size(), 256u);
  EXPECT_EQ(Values(3)[255], 255);
  EXPECT_TRUE(Undefined(out_[4]));
}

// Two arguments on a palette image: HAS_PALETTE is 1, no planes are written.
TEST_F(TwainConvert, TwoArgumentsOnAPaletteImage) {
  AddGrey(4, 1);
  ASSERT_TRUE(Acquire(2).ok);
  EXPECT_EQ(TagValue<IDL_INT>("HAS_PALETTE"), 1);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(Undefined(out_[i]));
}

// Resolution in dots per inch from the unit the source reports.
struct DpiCase {
  const char *label;
  TW_UINT16 units;
  bool unitsFail;
  TW_FIX32 x;
  float dpi;
};

void PrintTo(const DpiCase &c, std::ostream *os) { *os << c.label; }

class TwainDpi : public TwainConvert, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(TwainDpi, FromUnits) {
  const DpiCase &c = GetParam();
  TW_IMAGEINFO info = Info(4, 1, 1, 8, TWPT_GRAY);
  info.XResolution = info.YResolution = c.x;
  AddImage(info, {1, 2, 3, 4});
  fake_->units = c.units;
  if (c.unitsFail)
    fake_->answers.push_back({DAT_CAPABILITY, MSG_GETCURRENT, 1, TWRC_FAILURE, TWCC_BADCAP});
  ASSERT_TRUE(Acquire().ok);
  EXPECT_FLOAT_EQ(TagValue<float>("DPI", 0), c.dpi);
  EXPECT_FLOAT_EQ(TagValue<float>("DPI", 1), c.dpi);
}

INSTANTIATE_TEST_SUITE_P(
    Units, TwainDpi,
    ::testing::Values(DpiCase{"Inches", TWUN_INCHES, false, {600, 0}, 600.0f},
                      // 118.11 dots per centimetre is close to 300 per inch.
                      DpiCase{"Centimetres",
                              TWUN_CENTIMETERS,
                              false,
                              {118, 7209},
                              (118.0f + 7209.0f / 65536.0f) * 2.54f},
                      DpiCase{"OtherUnit", 5, false, {600, 0}, 99.0f},
                      DpiCase{"RequestFails", TWUN_INCHES, true, {600, 0}, 99.0f}),
    [](const ::testing::TestParamInfo<DpiCase> &row) { return row.param.label; });

TEST_F(TwainConvert, CentimetresNearThreeHundred) {
  TW_IMAGEINFO info = Info(4, 1, 1, 8, TWPT_GRAY);
  info.XResolution = {118, 7209};  // 118.11
  AddImage(info, {1, 2, 3, 4});
  fake_->units = TWUN_CENTIMETERS;
  ASSERT_TRUE(Acquire().ok);
  EXPECT_NEAR(TagValue<float>("DPI", 0), 300.0f, 0.01f);
}

// Layouts the module does not convert: the routine aborts with the format message, stores nothing
// and leaves no block or keyword processing behind (the fixture checks host memory and
// temporaries; the sanitizer build checks the heap).
struct Refusal {
  const char *label;
  int samples;
  std::vector<int> bits;
  bool planar;
  const char *text;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.label; }

class TwainRefusals : public TwainConvert, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TwainRefusals, AbortWithTheText) {
  const Refusal &c = GetParam();
  TW_IMAGEINFO info = Info(4, 2, c.samples, 8, TWPT_RGB);
  for (size_t i = 0; i < c.bits.size() && i < 8; ++i)
    info.BitsPerSample[i] = static_cast<TW_INT16>(c.bits[i]);
  info.BitsPerPixel = static_cast<TW_INT16>(c.samples * c.bits[0]);
  info.Planar = c.planar;
  const size_t rowBytes = RowBytes(4, info.BitsPerPixel);
  AddImage(info, std::vector<uint8_t>(rowBytes * 2, 7));
  for (bool grab : {false, true}) {
    SCOPED_TRACE(grab ? "TWAIN_GRAB" : "TWAIN_ACQUIRE");
    khost::CallResult r;
    if (grab) {
      ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
      r = Call("TWAIN_GRAB", {out_[0], out_[1], out_[2]});
    } else {
      r = Acquire();
    }
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find(std::string(c.text) + " bitmap formats not supported."),
              std::string::npos)
        << r.error;
    for (auto *v : out_) EXPECT_TRUE(Undefined(v));
    // ACQUIRE closed its session before converting; GRAB's stays open.
    EXPECT_EQ(CallLong("TWAIN_OPEN", {}), grab ? -10 : 0);
    EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TwainRefusals,
    ::testing::Values(
        Refusal{"NonUniform", 3, {8, 8, 16}, false, "Non-uniform channel depth"},
        Refusal{"NineSamples", 9, {8, 8, 8, 8, 8, 8, 8, 8}, false, "Non-uniform channel depth"},
        Refusal{"Planar", 3, {8, 8, 8}, true, "Planar interleaved"},
        Refusal{"OneBitColour", 3, {1, 1, 1}, false, "1 bit color"},
        Refusal{"SixteenBitGrey", 1, {16}, false, "Non 1 or 8 bits/channel"}),
    [](const ::testing::TestParamInfo<Refusal> &row) { return row.param.label; });

// Strips that end inside rows, the second scan in memory an earlier one used: every row arrives
// whole and in its place, and rows the source never sent are zero.
TEST_F(TwainConvert, StripsSplittingRowsAndRowsNeverSent) {
  AddGrey(13, 20);  // rows of 16 bytes
  const fakedsm::Image whole = fake_->images[0];
  fake_->preferred = 100;
  fake_->preferredLater = 36;
  for (int sent : {20, 12}) {
    fake_->images = {whole};
    fake_->images[0].rows.resize(static_cast<size_t>(sent) * 16);  // the source ends there
    khost::CallResult r = Acquire();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->value.l, 0);
    std::vector<double> expected;
    for (int row = 19; row >= 0; --row)  // output rows are the source's, last first
      for (int c = 0; c < 13; ++c)
        expected.push_back(row < sent ? static_cast<uint8_t>(row * 16 + c) : 0);
    EXPECT_EQ(Values(0), expected) << sent << " rows sent";
  }
}

}  // namespace
