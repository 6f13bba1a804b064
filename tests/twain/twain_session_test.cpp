// The session core driven directly, over the real platform layer and the scripted manager: every
// move between the states and every refusal, the status fetch, the window, the conversion core and
// the blocks a transfer leaves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "fake_dsm.h"
#include "fake_script.h"
#include "twain/twain_core.h"

namespace {

using namespace kalders::twain;
using Names = std::vector<std::string>;

// The session's state as the four flags give it.
enum State { kIdle, kManagerOpen, kSourceOpen, kSourceEnabled, kStateCount };

State Current() {
  if (gState.sourceEnabled) return kSourceEnabled;
  if (gState.sourceOpen) return kSourceOpen;
  if (gState.managerOpen) return kManagerOpen;
  return kIdle;
}

class TwainSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = twaintest::OpenFake(&handle_);
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(EnsureWindow());
  }
  void TearDown() override {
    ExitFamilyState();
    EXPECT_EQ(platform::LiveGlobalBlocks(), 0);
    dlclose(handle_);
  }
  // Brings the session to a state by the normal moves.
  void Reach(State s) {
    if (s >= kManagerOpen) {
      ASSERT_EQ(OpenManager(), 1);
    }
    if (s >= kSourceOpen) {
      ASSERT_EQ(OpenSource(), 1);
    }
    if (s >= kSourceEnabled) {
      ASSERT_EQ(EnableSource(0), 1);
    }
    ASSERT_EQ(Current(), s);
    fake_->log.clear();
  }

  fakedsm::Fake *fake_ = nullptr;
  void *handle_ = nullptr;
};

// Each operation from each state: its result, the state after, and whether it made a request.
struct Move {
  const char *label;
  std::function<int()> op;
  int result[kStateCount];
  State after[kStateCount];
  bool request[kStateCount];
};

void PrintTo(const Move &m, std::ostream *os) { *os << m.label; }

class TwainMoves : public TwainSession, public ::testing::WithParamInterface<Move> {};

TEST_P(TwainMoves, FromEveryState) {
  const Move &m = GetParam();
  for (int s = kIdle; s < kStateCount; ++s) {
    SCOPED_TRACE(s);
    ExitFamilyState();
    ASSERT_TRUE(EnsureWindow());
    Reach(static_cast<State>(s));
    EXPECT_EQ(m.op(), m.result[s]);
    EXPECT_EQ(Current(), m.after[s]);
    EXPECT_EQ(!fake_->log.empty(), m.request[s]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwainMoves,
    ::testing::Values(
        Move{"OpenManager",
             [] { return OpenManager(); },
             {1, 1, 1, 1},
             {kManagerOpen, kManagerOpen, kSourceOpen, kSourceEnabled},
             {true, false, false, false}},
        Move{"OpenSource",
             [] { return OpenSource(); },
             {0, 1, 1, 1},
             {kIdle, kSourceOpen, kSourceOpen, kSourceEnabled},
             {false, true, false, false}},
        Move{"EnableSource",
             [] { return EnableSource(1); },
             {0, 0, 1, 0},
             {kIdle, kManagerOpen, kSourceEnabled, kSourceEnabled},
             {false, false, true, false}},
        Move{"DisableSource",
             [] { return DisableSource(); },
             {0, 0, 0, 1},
             {kIdle, kManagerOpen, kSourceOpen, kSourceOpen},
             {false, false, false, true}},
        Move{"CloseSource",
             [] { return CloseSource(); },
             {0, 0, 1, 0},
             {kIdle, kManagerOpen, kManagerOpen, kSourceEnabled},
             {false, false, true, false}},
        Move{"CloseManager",
             [] { return CloseManager(); },
             {0, 1, 0, 0},
             {kIdle, kIdle, kSourceOpen, kSourceEnabled},
             {false, true, false, false}},
        // Selection with a source open answers 1 and shows nothing; without a manager it fails.
        Move{"SelectSource",
             [] { return static_cast<int>(SelectSource()); },
             {1, 0, 1, 1},
             {kIdle, kManagerOpen, kSourceOpen, kSourceEnabled},
             {false, true, false, false}}),
    [](const ::testing::TestParamInfo<Move> &row) { return row.param.label; });

// A refused request leaves the state as it was and the status holds the condition fetched.
struct Refused {
  const char *label;
  State from;
  TW_UINT16 dat, msg;
  std::function<int()> op;
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.label; }

class TwainRefused : public TwainSession, public ::testing::WithParamInterface<Refused> {};

TEST_P(TwainRefused, StateKeptStatusFetched) {
  const Refused &r = GetParam();
  Reach(r.from);
  fake_->answers.push_back({r.dat, r.msg, 0, TWRC_FAILURE, TWCC_SEQERROR});
  EXPECT_EQ(r.op(), 0);
  EXPECT_EQ(Current(), r.from);
  EXPECT_EQ(fake_->Names().back(), "STATUS/GET");
  EXPECT_EQ(gState.status.ConditionCode, TWCC_SEQERROR);
  fake_->answers.clear();
}

INSTANTIATE_TEST_SUITE_P(Requests, TwainRefused,
                         ::testing::Values(Refused{"OpenManager", kIdle, DAT_PARENT, MSG_OPENDSM,
                                                   [] { return OpenManager(); }},
                                           Refused{"OpenSource", kManagerOpen, DAT_IDENTITY,
                                                   MSG_OPENDS, [] { return OpenSource(); }},
                                           Refused{"Enable", kSourceOpen, DAT_USERINTERFACE,
                                                   MSG_ENABLEDS, [] { return EnableSource(0); }},
                                           Refused{"Disable", kSourceEnabled, DAT_USERINTERFACE,
                                                   MSG_DISABLEDS, [] { return DisableSource(); }},
                                           Refused{"CloseSource", kSourceOpen, DAT_IDENTITY,
                                                   MSG_CLOSEDS, [] { return CloseSource(); }},
                                           Refused{"CloseManager", kManagerOpen, DAT_PARENT,
                                                   MSG_CLOSEDSM, [] { return CloseManager(); }}),
                         [](const ::testing::TestParamInfo<Refused> &row) {
                           return row.param.label;
                         });

TEST_F(TwainSession, EnableAnsweredCheckStatusIsAFailure) {
  Reach(kSourceOpen);
  fake_->answers.push_back({DAT_USERINTERFACE, MSG_ENABLEDS, 0, TWRC_CHECKSTATUS, 0});
  EXPECT_EQ(EnableSource(1), 0);
  EXPECT_FALSE(gState.sourceEnabled);
}

TEST_F(TwainSession, OpenSourceFillsTheIdentityAndCloseClearsIt) {
  Reach(kManagerOpen);
  ASSERT_EQ(OpenSource(), 1);
  EXPECT_EQ(+gState.sourceIdentity.Id, 77u);
  EXPECT_STREQ(gState.sourceIdentity.ProductName, "Fake Scanner");
  ASSERT_EQ(CloseSource(), 1);
  EXPECT_EQ(+gState.sourceIdentity.Id, 0u);
  EXPECT_STREQ(gState.sourceIdentity.ProductName, "");
  EXPECT_STREQ(gState.sourceIdentity.Manufacturer, "Test Works");  // the rest stays
}

TEST_F(TwainSession, SelectionReplacesTheSourceOnlyWhenChosen) {
  Reach(kManagerOpen);
  fake_->answers.push_back({DAT_IDENTITY, MSG_USERSELECT, 1, TWRC_CANCEL, 0});
  EXPECT_EQ(SelectSource(), TWRC_CANCEL);
  EXPECT_EQ(+gState.sourceIdentity.Id, 0u);
  EXPECT_EQ(SelectSource(), TWRC_SUCCESS);
  EXPECT_EQ(+gState.sourceIdentity.Id, 77u);
  // The next session starts from the manager's default again.
  ResetIdentities();
  EXPECT_EQ(+gState.sourceIdentity.Id, 0u);
  EXPECT_STREQ(gState.sourceIdentity.ProductName, "");
}

TEST_F(TwainSession, OpenSessionWhileOpenCallsNothing) {
  ASSERT_EQ(OpenSession(0), 0);
  EXPECT_TRUE(gState.sessionOpen);
  fake_->log.clear();
  EXPECT_EQ(OpenSession(0), -10);
  EXPECT_TRUE(fake_->log.empty());
}

// A source still enabled from before (its disable was refused): the session start succeeds but
// leaves sessionOpen clear.
TEST_F(TwainSession, SourceEnabledFromBefore) {
  ASSERT_EQ(OpenSession(0), 0);
  fake_->answers.push_back({DAT_USERINTERFACE, MSG_DISABLEDS, 1, TWRC_FAILURE, 0});
  CloseAll();
  EXPECT_FALSE(gState.sessionOpen);
  EXPECT_EQ(Current(), kSourceEnabled);  // every later step refused in turn
  EXPECT_EQ(OpenSession(0), 0);
  EXPECT_FALSE(gState.sessionOpen);
  CloseAll();
  EXPECT_EQ(Current(), kIdle);
}

TEST_F(TwainSession, ClosingTheManagerUnloadsItAndForgetsTheSource) {
  Reach(kManagerOpen);
  gState.sourceIdentity.Id = 5;
  ASSERT_EQ(CloseManager(), 1);
  EXPECT_EQ(gState.managerLibrary, nullptr);
  EXPECT_EQ(+gState.sourceIdentity.Id, 0u);
}

TEST_F(TwainSession, WindowFailureIsRetried) {
  ExitFamilyState();
  {
    // A platform whose windows cannot be made.
    platform::PlatformOps noWindows = platform::RealPlatform();
    noWindows.createHiddenWindow = []() -> platform::Window { return nullptr; };
    platform::ScopedPlatform scoped(noWindows);
    EXPECT_EQ(PresentSession(), kFailed);
    EXPECT_EQ(SelectSession(), kFailed);
    EXPECT_EQ(OpenSessionRoutine(), kFailed);
  }
  EXPECT_TRUE(fake_->log.empty());
  EXPECT_EQ(gState.window, nullptr);
  // The next attempt makes the window, and the identity with it.
  EXPECT_EQ(PresentSession(), 1);
  ASSERT_NE(gState.window, nullptr);
  EXPECT_EQ(gState.parent, gState.window);
  EXPECT_EQ(+gState.appIdentity.ProtocolMinor, 7);
}

TEST_F(TwainSession, ApplicationIdentityInTheSession) {
  const TW_IDENTITY expected = ApplicationIdentity();
  EXPECT_EQ(std::memcmp(&gState.appIdentity, &expected, sizeof expected), 0);
  EXPECT_STREQ(expected.Version.Info, "ZORVANE 1.0.0.0  04/18/1999");
  EXPECT_EQ(+expected.SupportedGroups, 3u);
}

TEST_F(TwainSession, Fix32) {
  EXPECT_EQ(Fix32ToFloat({300, 0}), 300.0f);
  EXPECT_EQ(Fix32ToFloat({150, 0x8000}), 150.5f);
  EXPECT_EQ(Fix32ToFloat({-2, 0x4000}), -1.75f);
  EXPECT_NEAR(Fix32ToFloat({118, 7209}), 118.11f, 1e-4f);
}

TEST_F(TwainSession, TransfersLeaveNoBlocks) {
  fakedsm::Image image{twaintest::Info(4, 2, 1, 8, TWPT_GRAY), std::vector<uint8_t>(8, 3)};
  fake_->images = {image, image, image};
  ASSERT_EQ(OpenSession(0), 0);
  AcquiredImage acquired;
  std::memset(&acquired, 0, sizeof acquired);
  ASSERT_TRUE(MemoryTransfer(gState.window, &acquired));
  EXPECT_EQ(platform::LiveGlobalBlocks(), 1);  // the last of the batch
  EXPECT_EQ(acquired.blockBytes, 16u);         // buffers of the image's 8 bytes: (8 / 8 + 1) × 8
  platform::Platform().globalFree(acquired.block);
  EXPECT_EQ(platform::LiveGlobalBlocks(), 0);
}

// The strip buffer is the source's preferred size, but never more than the image or the maximum
// the source states; the block is the image rounded down to whole buffers plus one. A source
// preferring 4 GiB for a 1x1 image costs bytes, not gigabytes.
TEST_F(TwainSession, StripBufferBoundedByImageAndMaximum) {
  constexpr TW_UINT32 kNoLimit = 0xFFFFFFFF;
  const struct {
    int width, height;
    TW_UINT32 preferred, maximum;
    size_t blockBytes;
    std::vector<TW_UINT32> strips;  // the room of each strip request
  } cases[] = {
      {1, 1, 0xFFFFFFFF, kNoLimit, 8, {4}},
      {1, 1, 0xFFFFFFFF, 0, 8, {4}},
      {1, 1, 0xFFFFFFFF, 1 << 20, 8, {4}},
      {4, 16, 1 << 20, 16, 80, {16, 16, 16, 16}},  // above the maximum: the maximum
      {4, 16, 24, kNoLimit, 72, {24, 24, 24}},     // below both: as preferred
  };
  for (const auto &c : cases) {
    for (bool pixels : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " preferring " << c.preferred
                                      << ", maximum " << c.maximum << (pixels ? ", pixels" : ""));
      fakedsm::Image image{twaintest::Info(c.width, c.height, 1, 8, TWPT_GRAY), {}};
      image.rows = twaintest::Rows(c.height, twaintest::RowBytes(c.width, 8),
                                   [](int r, size_t b) { return static_cast<uint8_t>(r * 4 + b); });
      fake_->images = {image};
      fake_->sentImages = 0;
      fake_->preferred = c.preferred;
      fake_->maxBufSize = c.maximum;
      fake_->stripLengths.clear();
      ASSERT_EQ(OpenSession(0), 0);
      AcquiredImage acquired;
      std::memset(&acquired, 0, sizeof acquired);
      acquired.wantPixels = pixels;
      ASSERT_TRUE(MemoryTransfer(gState.window, &acquired));
      EXPECT_EQ(acquired.blockBytes, c.blockBytes);
      EXPECT_EQ(fake_->stripLengths, c.strips);
      // The image arrived whole, from the block or converted on the way.
      std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height);
      if (pixels) {
        ASSERT_NE(acquired.pixels, nullptr);
        out.assign(acquired.pixels, acquired.pixels + out.size());
      } else {
        ConvertRows(static_cast<const uint8_t *>(acquired.block), image.rows.size() / c.height, 8,
                    1, 1, c.width, c.height, out.data());
      }
      for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j)
          EXPECT_EQ(out[static_cast<size_t>(c.height - 1 - r) * c.width + j], r * 4 + j);
      free(acquired.pixels);
      platform::Platform().globalFree(acquired.block);
      CloseAll();
    }
  }
}

// A source that refuses to set up its buffers once the image is announced ends the transfer: no
// image, the transfer ended, no block left.
TEST_F(TwainSession, RefusedSecondBufferRequestGivesNoImage) {
  fake_->images = {{twaintest::Info(4, 2, 1, 8, TWPT_GRAY), std::vector<uint8_t>(8, 3)}};
  fake_->answers.push_back({DAT_SETUPMEMXFER, MSG_GET, 2, TWRC_FAILURE, TWCC_BUMMER});
  ASSERT_EQ(OpenSession(0), 0);
  fake_->log.clear();
  AcquiredImage acquired;
  std::memset(&acquired, 0, sizeof acquired);
  acquired.wantPixels = true;
  EXPECT_FALSE(MemoryTransfer(gState.window, &acquired));
  EXPECT_EQ(acquired.block, nullptr);
  EXPECT_EQ(acquired.pixels, nullptr);
  EXPECT_EQ(platform::LiveGlobalBlocks(), 0);
  EXPECT_EQ(fake_->Names().back(), "PENDINGXFERS/ENDXFER");
  EXPECT_TRUE(fake_->stripLengths.empty());
}

// Notifications queued from another thread reach the wait; the interrupt ends it.
TEST_F(TwainSession, WaitTakesQueuedNotificationsAndEndsOnInterrupt) {
  platform::Platform().clearNotifications();
  DsmEntryProc *callback = platform::Platform().notificationCallback();
  std::thread sender([callback] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    callback(nullptr, nullptr, DG_CONTROL, 0, MSG_CLOSEDSREQ, nullptr);
  });
  platform::Message message{};
  ASSERT_TRUE(platform::Platform().waitMessage(&message, {}));
  EXPECT_EQ(message.notification, MSG_CLOSEDSREQ);
  sender.join();
  int asked = 0;
  auto stopOnThird = [](void *count) { return ++*static_cast<int *>(count) >= 3; };
  EXPECT_FALSE(platform::Platform().waitMessage(&message, {stopOnThird, &asked}));
  EXPECT_EQ(asked, 3);
}

TEST_F(TwainSession, ProcessEventStatuses) {
  ASSERT_EQ(OpenSession(0), 0);
  AcquiredImage acquired;
  std::memset(&acquired, 0, sizeof acquired);
  EventStatus status = kImageTransferred;
  EXPECT_TRUE(ProcessEvent({MSG_CLOSEDSREQ}, gState.window, &acquired, &status));
  EXPECT_EQ(status, kCloseRequested);
  EXPECT_TRUE(ProcessEvent({MSG_CLOSEDSOK}, gState.window, &acquired, &status));
  EXPECT_EQ(status, kCloseAcknowledged);
  EXPECT_TRUE(ProcessEvent({0x0999}, gState.window, &acquired, &status));
  EXPECT_EQ(status, kNoEvent);
  // Without a session flag, a ready image is not fetched.
  gState.sessionOpen = false;
  EXPECT_TRUE(ProcessEvent({MSG_XFERREADY}, gState.window, &acquired, &status));
  EXPECT_EQ(status, kNoEvent);
  EXPECT_EQ(acquired.block, nullptr);
  CloseAll();
  EXPECT_FALSE(ProcessEvent({MSG_CLOSEDSREQ}, gState.window, &acquired, &status));
}

/* ---- Conversion core ---------------------------------------------------------------------------
 */

TEST(TwainConvertCore, GeometryRoundsRowsToFourBytes) {
  struct {
    int width, bpp;
    size_t rowBytes;
  } cases[] = {{33, 1, 8}, {32, 1, 4}, {1, 8, 4}, {5, 8, 8}, {3, 24, 12}, {1, 24, 4}, {7, 32, 28}};
  for (const auto &c : cases) {
    TW_IMAGEINFO info = twaintest::Info(c.width, 3, 1, 8, TWPT_GRAY);
    info.BitsPerPixel = static_cast<TW_INT16>(c.bpp);
    if (c.bpp == 1) info.BitsPerSample[0] = 1;
    const ImageGeometry g = GeometryOf(info);
    SCOPED_TRACE(c.width * 100 + c.bpp);
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.rowBytes, c.rowBytes);
    EXPECT_EQ(g.imageBytes, c.rowBytes * 3);
  }
}

TEST(TwainConvertCore, RowsReversedBitsAndPixels) {
  // Two rows of 33 one-bit pixels, 8 bytes each.
  const uint8_t bits[16] = {0x80, 0, 0, 0, 0x80, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out(66, 9);
  ConvertRows(bits, 8, 1, 1, 0, 33, 2, out.data());
  std::vector<uint8_t> expected(66, 0);
  expected[7] = 1;
  expected[33] = expected[65] = 1;
  EXPECT_EQ(out, expected);

  // Two rows of two 4-byte pixels, three samples taken from each.
  const uint8_t pixels[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  std::vector<uint8_t> rgb(12, 0);
  ConvertRows(pixels, 8, 8, 3, 4, 2, 2, rgb.data());
  EXPECT_EQ(rgb, (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
