// Capture on a private server whose default source is the monitor of its silent sink: what the
// module plays comes back sample for sample. Stretches, the half-ring rule, the ring's end, and
// servers that die or stall under a capture.
#include <signal.h>

#include <cstdint>

#include "sound_fixture.h"

namespace sndtest {
namespace {

IDL_VPTR Long(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
IDL_VPTR Double(double v) { return khost::Scalar<double>(IDL_TYP_DOUBLE, v); }

class SoundCapture : public SoundTest {
 protected:
  // SND_ACQ_DATA(seconds, rate, samples) into the named variables rate_ and samples_.
  int AcqData(double seconds) {
    return CallLong("SND_ACQ_DATA", {Double(seconds), rate_, samples_});
  }

  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rate_ = Named("rate");
    samples_ = Named("samples");
  }

  IDL_VPTR rate_ = nullptr;
  IDL_VPTR samples_ = nullptr;
};

// Where the first `window` frames of the signal best match the capture (stereo int16 frames):
// the lag with the largest cross-correlation of the left channels.
size_t BestLag(const std::vector<int16_t> &captured, const std::vector<int16_t> &signal,
               size_t window) {
  size_t frames = captured.size() / 2, signalFrames = signal.size() / 2;
  size_t best = 0;
  double bestScore = -1e300;
  for (size_t lag = 0; lag + signalFrames <= frames; ++lag) {
    double score = 0;
    for (size_t i = 0; i < window; ++i)
      score += static_cast<double>(captured[2 * (lag + i)]) * signal[2 * i];
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// A stereo chirp played while capturing comes back exactly, across four consecutive half-second
// stretches of a 1.2-second ring, the third of which passes the ring's end; the silence before and
// after it is silence.
TEST_F(SoundCapture, PlayedChirpComesBackSampleForSample) {
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(1.2)}), 0);
  EXPECT_EQ(CallLong("SND_ACQ_START", {Double(1.2)}), 1);

  // More than half the ring: -1, and the outputs keep what they held.
  IDL_VarCopy(Long(-7), rate_);
  IDL_VarCopy(Long(-8), samples_);
  EXPECT_EQ(AcqData(0.61), -1);
  EXPECT_EQ(rate_->type, IDL_TYP_LONG);
  EXPECT_EQ(rate_->value.l, -7);
  EXPECT_EQ(samples_->value.l, -8);

  const int kRate = 44100;
  std::vector<int16_t> chirp = StereoChirp(kRate, kRate);
  int id =
      CallLong("SND_PLAY", {khost::ArrayOf(IDL_TYP_INT, {2, kRate}, chirp.data()), Long(kRate)});
  ASSERT_EQ(id, 1000);

  std::vector<int16_t> captured;
  for (int stretch = 0; stretch < 4; ++stretch) {
    ASSERT_EQ(AcqData(0.5), 0) << "stretch " << stretch;
    EXPECT_EQ(rate_->type, IDL_TYP_LONG);
    EXPECT_EQ(rate_->value.l, 44100);
    EXPECT_EQ(khost::DimsOf(samples_), (std::vector<IDL_MEMINT>{2, 22050}));
    std::vector<int16_t> part = IntsOf(samples_);
    ASSERT_EQ(part.size(), 44100u);
    captured.insert(captured.end(), part.begin(), part.end());
  }
  EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0);
  EXPECT_EQ(AcqData(0.1), -1);  // no capture any more

  size_t lag = BestLag(captured, chirp, 4096);
  ASSERT_LE(lag + chirp.size() / 2, captured.size() / 2);
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < chirp.size(); ++i) {
    if (captured[2 * lag + i] != chirp[i] && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first mismatch at sample " << first << " (lag " << lag << ")";
  for (size_t i = 0; i < 2 * lag; ++i) ASSERT_EQ(captured[i], 0) << "before the chirp, at " << i;
  for (size_t i = 2 * lag + chirp.size(); i < captured.size(); ++i)
    ASSERT_EQ(captured[i], 0) << "after the chirp, at " << i;
}

// A signal whose frames tell their own number i: left (i & 0x3FFF) + 1, right (i >> 14) + 1.
// Neither is ever 0, so recorded silence reads as no frame of it.
std::vector<int16_t> NumberedFrames(int frames) {
  std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    samples[2 * i] = static_cast<int16_t>((i & 0x3FFF) + 1);
    samples[2 * i + 1] = static_cast<int16_t>((i >> 14) + 1);
  }
  return samples;
}

// The number of the stretch's frame, or -1 when it is not one of NumberedFrames'.
long FrameNumber(const std::vector<int16_t> &stretch, size_t frame) {
  int left = stretch[2 * frame], right = stretch[2 * frame + 1];
  if (left < 1 || left > 0x4000 || right < 1) return -1;
  return (static_cast<long>(right - 1) << 14) | (left - 1);
}

// Checks that the stretch's numbered frames follow each other without a gap from the first one
// on (frames before it may be silence only when leadingSilence), and gives the first and last
// numbers; false (with a failure) otherwise.
bool NumberedRun(const std::vector<int16_t> &stretch, bool leadingSilence, long *first,
                 long *last) {
  size_t frames = stretch.size() / 2, f = 0;
  while (leadingSilence && f < frames && FrameNumber(stretch, f) < 0) {
    if (stretch[2 * f] != 0 || stretch[2 * f + 1] != 0) {
      ADD_FAILURE() << "neither silence nor a numbered frame at " << f;
      return false;
    }
    ++f;
  }
  if (f == frames) return false;
  *first = FrameNumber(stretch, f);
  for (size_t g = f + 1; g < frames; ++g) {
    if (FrameNumber(stretch, g) != *first + static_cast<long>(g - f)) {
      ADD_FAILURE() << "frame " << g << " is " << FrameNumber(stretch, g) << ", not "
                    << *first + static_cast<long>(g - f);
      return false;
    }
  }
  *last = *first + static_cast<long>(frames - f) - 1;
  return true;
}

// The reader falls more than a ring behind: the next call says so (-1, outputs untouched), and
// the stretches after it are intact and consecutive again, from the oldest frames the ring kept
// (about a ring behind the recording, not its newest frames). The capture goes on throughout.
TEST_F(SoundCapture, LappedReaderToldThenResumesAtTheOldestFrameKept) {
  const int kRate = 44100;
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(1)}), 0);
  std::vector<int16_t> numbered = NumberedFrames(6 * kRate);
  ASSERT_EQ(CallLong("SND_PLAY",
                     {khost::ArrayOf(IDL_TYP_INT, {2, 6 * kRate}, numbered.data()), Long(kRate)}),
            1000);

  // Stretches until the numbered frames have begun, then one more that must follow on.
  long first = -1, last = -1;
  for (int stretch = 0; stretch < 12 && last < 0; ++stretch) {
    ASSERT_EQ(AcqData(0.25), 0);
    NumberedRun(IntsOf(samples_), true, &first, &last);
  }
  ASSERT_GE(last, 0) << "the played frames never came back";
  ASSERT_EQ(AcqData(0.25), 0);
  long before = last;
  ASSERT_TRUE(NumberedRun(IntsOf(samples_), false, &first, &last));
  EXPECT_EQ(first, before + 1);
  double readAt = Now();

  // 1.6 s pass unread on a ring of one second.
  usleep(1600000);
  IDL_VarCopy(Long(-7), rate_);
  IDL_VarCopy(Long(-8), samples_);
  double askedAt = Now();
  EXPECT_EQ(AcqData(0.25), -1);
  double toldAt = Now();
  EXPECT_EQ(rate_->type, IDL_TYP_LONG);
  EXPECT_EQ(rate_->value.l, -7);
  EXPECT_EQ(samples_->value.l, -8);

  before = last;
  ASSERT_EQ(AcqData(0.25), 0);
  ASSERT_TRUE(NumberedRun(IntsOf(samples_), false, &first, &last));
  double missed = static_cast<double>(first - before - 1) / kRate;
  EXPECT_GT(missed, askedAt - readAt - 1 - 0.3);
  EXPECT_LT(missed, toldAt - readAt - 1 + 0.3);
  for (int stretch = 0; stretch < 4; ++stretch) {
    before = last;
    ASSERT_EQ(AcqData(0.25), 0) << "stretch " << stretch << " after the lap";
    ASSERT_TRUE(NumberedRun(IntsOf(samples_), false, &first, &last));
    EXPECT_EQ(first, before + 1);
  }
  EXPECT_EQ(CallLong("SND_ACQ_START", {Double(1)}), 1);
}

TEST_F(SoundCapture, RefusedArguments) {
  EXPECT_EQ(AcqData(0.1), -1);  // nothing started
  for (double seconds : {0.0, -1.0, 1e-9, 1e12})
    EXPECT_EQ(CallLong("SND_ACQ_START", {Double(seconds)}), -1) << seconds;
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(1)}), 0);
  for (double seconds : {0.0, -0.5, 1e-9, 0.51}) EXPECT_EQ(AcqData(seconds), -1) << seconds;
  EXPECT_EQ(rate_->type, IDL_TYP_UNDEF);
  EXPECT_EQ(samples_->type, IDL_TYP_UNDEF);
  khost::CallResult r = Call("SND_ACQ_DATA", {Double(0.1), Long(1), samples_});
  EXPECT_FALSE(r.ok);
  // Half the ring exactly is allowed; the capture kept running through the refusals.
  EXPECT_EQ(AcqData(0.5), 0);
  EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0);
  EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0);
}

// The user's interrupt ends the wait with -1 and leaves the capture running.
TEST_F(SoundCapture, InterruptEndsTheWaitOnly) {
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(2)}), 0);
  khost::SetInterrupt(true);
  double start = Now();
  EXPECT_EQ(AcqData(1), -1);
  EXPECT_LT(Now() - start, 0.9);
  EXPECT_EQ(AcqData(0.25), 0);
  EXPECT_EQ(CallLong("SND_ACQ_START", {Double(2)}), 1);
}

// Server faults under a capture: each ends the capture with -1 within the stretch's duration plus
// two seconds of silence, never later; the next stretch fails at once.
TEST_F(SoundCapture, ServerStalledOrKilled) {
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(2)}), 0);
  ASSERT_EQ(AcqData(0.2), 0);
  // A frozen server delivers nothing: the wait gives up after 0.5 + 2 seconds of silence.
  ASSERT_EQ(kill(server_.Pid(), SIGSTOP), 0);
  double start = Now();
  EXPECT_EQ(AcqData(0.5), -1);
  double waited = Now() - start;
  EXPECT_GE(waited, 2.0);
  EXPECT_LT(waited, 8.0);
  EXPECT_EQ(AcqData(0.1), -1);
  ASSERT_EQ(kill(server_.Pid(), SIGCONT), 0);

  // The capture can start again; then the server dies under it.
  ASSERT_EQ(CallLong("SND_ACQ_START", {Double(2)}), 0);
  ASSERT_EQ(AcqData(0.1), 0);
  ASSERT_EQ(kill(server_.Pid(), SIGKILL), 0);
  start = Now();
  EXPECT_EQ(AcqData(0.5), -1);
  EXPECT_LT(Now() - start, 8.0);
  EXPECT_EQ(AcqData(0.1), -1);
  EXPECT_EQ(CallLong("SND_ACQ_START", {Double(1)}), -1);
}

}  // namespace
}  // namespace sndtest
