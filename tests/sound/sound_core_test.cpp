// The host-free parts: format choice, frame arithmetic, the ring's positions and the playback list.
#include "sound/sound_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace kalders::sound {
namespace {

TEST(CaptureFormat, FirstPreferredBitWins) {
  struct Case {
    uint32_t mask;
    int channels, bits, rate;
  } cases[] = {
      {0xFFF, 2, 16, 44100}, {0x800, 2, 16, 44100}, {0x7FF, 2, 8, 44100}, {0x500, 1, 16, 44100},
      {0x100, 1, 8, 44100},  {0x0FF, 2, 16, 22050}, {0x030, 2, 8, 22050}, {0x050, 1, 16, 22050},
      {0x01F, 1, 8, 22050},  {0x00F, 2, 16, 11025}, {0x007, 2, 8, 11025}, {0x005, 1, 16, 11025},
      {0x001, 1, 8, 11025},  {0xF001, 1, 8, 11025},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    PcmFormat f{};
    ASSERT_TRUE(ChooseCaptureFormat(c.mask, &f));
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.bitsPerSample, c.bits);
    EXPECT_EQ(f.rate, c.rate);
  }
  PcmFormat untouched{2, 16, 7};
  EXPECT_FALSE(ChooseCaptureFormat(0, &untouched));
  EXPECT_FALSE(ChooseCaptureFormat(0xF000, &untouched));
  EXPECT_EQ(untouched.rate, 7);
}

TEST(CaptureFormat, WholeFrameBytes) {
  const PcmFormat stereo16{2, 16, 44100}, mono8{1, 8, 11025}, stereo8{2, 8, 22050};
  struct Case {
    double seconds;
    PcmFormat format;
    uint32_t bytes;
  } cases[] = {
      {2, stereo16, 352800},
      {0.5, stereo16, 88200},
      {1e-5, stereo16, 0},     // 1.764 bytes: less than one frame
      {0.0001, stereo16, 16},  // 17.64 bytes: four whole frames
      {1.0 / 3, mono8, 3675},
      {0.7, stereo8, 30868},  // 0.7 x 44100 is just below 30870 in binary: truncated, whole frames
      {0, stereo16, 0},
      {-1, stereo16, 0},
      {std::nan(""), stereo16, 0},
      {std::numeric_limits<double>::infinity(), stereo16, 0},
      {24347, stereo16, 4294810800u},
      {24348, stereo16, 0},  // the ring's positions are 32-bit
  };
  for (const Case &c : cases) EXPECT_EQ(WholeFrameBytes(c.seconds, c.format), c.bytes) << c.seconds;
}

TEST(CaptureRing, StretchesSplitAtTheEnd) {
  const uint32_t ring = 1000;
  struct Split {
    uint32_t readPos, bytes, first, second;
  } splits[] = {
      {0, 500, 500, 0},     {500, 500, 500, 0},  // ends exactly at the end
      {600, 500, 400, 100}, {999, 2, 1, 1},     {0, 1000, 1000, 0},
  };
  for (const Split &s : splits) {
    SCOPED_TRACE(s.readPos);
    RingPieces p = SplitStretch(s.readPos, s.bytes, ring);
    EXPECT_EQ(p.first, s.first);
    EXPECT_EQ(p.second, s.second);
  }
  // Near the 32-bit limit the arithmetic does not wrap around.
  const uint32_t big = 4294810800u;
  RingPieces p = SplitStretch(big - 10, 20, big);
  EXPECT_EQ(p.first, 10u);
  EXPECT_EQ(p.second, 10u);
}

// A byte is lost once the recording has gone a whole ring beyond it; the oldest byte kept is then
// a ring behind the recording, at a frame's start. Counts pass 2^32 without wrapping.
TEST(CaptureRing, LapsAndTheOldestFrameKept) {
  struct Lap {
    uint64_t from, recorded;
    uint32_t ring, frame;
    bool overwritten;
    uint64_t oldest;
  } laps[] = {
      {0, 0, 1000, 4, false, 0},
      {0, 1000, 1000, 4, false, 0},  // a full ring: every byte still there
      {0, 1001, 1000, 4, true, 4},   // one byte too many: rounded up to the next frame
      {0, 1004, 1000, 4, true, 4},
      {500, 1500, 1000, 4, false, 500},
      {500, 1504, 1000, 4, true, 504},
      {5000, 5000, 1000, 4, false, 4000},
      {1, 3, 2, 1, false, 1},
      {4294967296, 4294967296 + 4294810800u, 4294810800u, 4, false, 4294967296},
      {4294967296, 4294967300 + 4294810800u, 4294810800u, 4, true, 4294967300},
      {0, uint64_t{1} << 40, 4294810800u, 4, true, (uint64_t{1} << 40) - 4294810800u},
  };
  for (const Lap &l : laps) {
    SCOPED_TRACE(testing::Message() << l.from << " " << l.recorded);
    EXPECT_EQ(Overwritten(l.from, l.recorded, l.ring), l.overwritten);
    EXPECT_EQ(OldestKept(l.recorded, l.ring, l.frame), l.oldest);
  }
}

// A fake playback: finished or not, and whether it was ended (and how often).
struct Fake {
  bool finished = false;
  int ended = 0;
};
bool FakeFinished(void *p) { return static_cast<Fake *>(p)->finished; }
void FakeEnd(void *p) { ++static_cast<Fake *>(p)->ended; }

TEST(SoundList, IdsAndPurges) {
  Fake a, b, c, d;
  SoundList list({FakeFinished, FakeEnd});
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Add(&a), 1000);
  EXPECT_EQ(list.Add(&b), 1001);
  EXPECT_EQ(list.Add(&c), 1002);

  // Purging with an id nobody has removes only the finished ones.
  b.finished = true;
  list.Purge(0);
  EXPECT_EQ(b.ended, 1);
  EXPECT_FALSE(list.Contains(1001));
  EXPECT_TRUE(list.Contains(1000));
  EXPECT_TRUE(list.Contains(1002));

  // Purging by id ends that one even while it plays; finished ones go too.
  a.finished = true;
  list.Purge(1002);
  EXPECT_EQ(c.ended, 1);
  EXPECT_EQ(a.ended, 1);
  EXPECT_TRUE(list.Empty());

  // Ids go on from where they were; a negative id ends everything.
  EXPECT_EQ(list.Add(&d), 1003);
  EXPECT_EQ(list.NextId(), 1004);
  list.Purge(-1);
  EXPECT_EQ(d.ended, 1);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(b.ended + a.ended + c.ended, 3);  // nothing ended twice
}

TEST(SoundList, DestructionEndsWhatIsLeft) {
  Fake a, b;
  {
    SoundList list({FakeFinished, FakeEnd});
    list.Add(&a);
    list.Add(&b);
  }
  EXPECT_EQ(a.ended, 1);
  EXPECT_EQ(b.ended, 1);
}

}  // namespace
}  // namespace kalders::sound
