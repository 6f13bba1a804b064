// SND_PLAY, SND_STOP and SND_QUERY on a private server: shapes and types, ids, how long playbacks
// last, stopping them, and a server that dies under a playback.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sound_fixture.h"

namespace sndtest {
namespace {

IDL_VPTR Long(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }

// A silent array of the type and dimensions (zero bytes: 16-bit silence; for bytes a quiet tone).
IDL_VPTR Samples(int type, const std::vector<IDL_MEMINT> &dims) {
  return khost::ArrayOf(type, dims, nullptr);
}

class SoundPlay : public SoundTest {
 protected:
  // Polls SND_QUERY(id) until it gives -1; the seconds that took, or -1 beyond the limit.
  double SecondsUntilFinished(int id, double start, double limit) {
    while (Now() - start < limit) {
      if (CallLong("SND_QUERY", {Long(id)}) == -1) return Now() - start;
      usleep(5000);
    }
    return -1;
  }
};

TEST_F(SoundPlay, RegistersTheSixFunctions) {
  struct Expected {
    const char *name;
    int minArgs, maxArgs;
  } expected[] = {{"SND_PLAY", 2, 2},      {"SND_STOP", 0, 1},     {"SND_QUERY", 0, 1},
                  {"SND_ACQ_START", 1, 1}, {"SND_ACQ_DATA", 3, 3}, {"SND_ACQ_STOP", 0, 0}};
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.name);
    const khost::RoutineInfo *r = khost::FindRoutine(e.name, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->minArgs, e.minArgs);
    EXPECT_EQ(r->maxArgs, e.maxArgs);
    EXPECT_FALSE(r->keywords);
  }
}

// Wrong shapes abort with the family's text; failures in between use up no id.
TEST_F(SoundPlay, ShapesRatesAndIds) {
  struct BadShape {
    std::vector<IDL_MEMINT> dims;
  } badShapes[] = {{{3, 100}}, {{2, 2, 2}}, {{4, 1}}};
  for (const BadShape &b : badShapes) {
    khost::CallResult r = Call("SND_PLAY", {Samples(IDL_TYP_INT, b.dims), Long(22050)});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "SND_PLAY: Sound data must be a 1D or a [2,n] array.");
  }
  khost::CallResult scalar = Call("SND_PLAY", {Long(5), Long(22050)});
  EXPECT_FALSE(scalar.ok);

  // Rates the server cannot take give -1.
  for (IDL_LONG rate : {0, -22050, 100000000})
    EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 1000}), Long(rate)}), -1) << rate;

  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 1000}), Long(22050)}), 1000);
  EXPECT_FALSE(Call("SND_PLAY", {Samples(IDL_TYP_INT, {3, 100}), Long(22050)}).ok);
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_BYTE, {500}), Long(8000)}), 1001);
  EXPECT_EQ(CallLong("SND_STOP", {}), 0);
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_FLOAT, {1, 10}), Long(8000)}), 1002);
}

// Each array plays once for as long as its frames last at its rate, whatever its type: bytes as
// 8-bit samples (as 16-bit ones they would last half as long), every other type as 16-bit ones,
// [2, n] as n stereo frames, [1, n] and vectors as mono. All play at the same time; none can have
// finished before its frames were played.
TEST_F(SoundPlay, EachArrayLastsAsLongAsItsFrames) {
  struct Case {
    int type;
    std::vector<IDL_MEMINT> dims;
    IDL_LONG rate;
    double seconds;
    int id = 0;
    double finished = -1;
  } cases[] = {
      {IDL_TYP_INT, {2, 22050}, 22050, 1.0}, {IDL_TYP_BYTE, {16000}, 16000, 1.0},
      {IDL_TYP_BYTE, {2, 8000}, 8000, 1.0},  {IDL_TYP_INT, {1, 11025}, 11025, 1.0},
      {IDL_TYP_FLOAT, {22050}, 44100, 0.5},  {IDL_TYP_LONG, {2, 1000}, 22050, 1000 / 22050.0},
  };
  double start = Now();
  for (Case &c : cases) c.id = CallLong("SND_PLAY", {Samples(c.type, c.dims), Long(c.rate)});
  for (Case &c : cases) EXPECT_GE(c.id, 1000);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(cases[0].id)}), 1);
  EXPECT_EQ(CallLong("SND_QUERY", {}), 1);
  for (Case &c : cases) c.finished = SecondsUntilFinished(c.id, start, 15);
  for (const Case &c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " at " + std::to_string(c.rate));
    EXPECT_GE(c.finished, c.seconds * 0.95);
  }
  EXPECT_EQ(CallLong("SND_QUERY", {}), 0);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(cases[0].id)}), -1);
}

TEST_F(SoundPlay, StopByIdAndAll) {
  int a = CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 44100 * 5}), Long(44100)});
  int b = CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 44100 * 5}), Long(44100)});
  int c = CallLong("SND_PLAY", {Samples(IDL_TYP_BYTE, {8000 * 5}), Long(8000)});
  ASSERT_EQ(b, a + 1);
  ASSERT_EQ(c, b + 1);
  EXPECT_EQ(CallLong("SND_STOP", {Long(b)}), 0);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(a)}), 1);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(b)}), -1);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(c)}), 1);
  EXPECT_EQ(CallLong("SND_STOP", {Long(12345)}), 0);  // an id that is not there changes nothing
  EXPECT_EQ(CallLong("SND_QUERY", {}), 1);
  EXPECT_EQ(CallLong("SND_STOP", {}), 0);
  EXPECT_EQ(CallLong("SND_QUERY", {}), 0);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(a)}), -1);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(c)}), -1);
  // Stopped ids are not handed out again.
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {100}), Long(8000)}), c + 1);
}

// The module leaves with sounds still playing: its exit handler stops them; the next load starts
// counting ids afresh.
TEST_F(SoundPlay, UnloadWhilePlaying) {
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 44100 * 5}), Long(44100)}), 1000);
  EXPECT_EQ(CallLong("SND_ACQ_START", {Long(1)}), 0);
  khost::Shutdown();
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1);
  EXPECT_EQ(khost::TakeOutput(), "");
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 100}), Long(44100)}), 1000);
}

// A server killed under a playback: the playback counts as finished, new ones fail at once.
TEST_F(SoundPlay, ServerKilledDuringPlayback) {
  int id = CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 44100 * 10}), Long(44100)});
  ASSERT_EQ(id, 1000);
  EXPECT_EQ(CallLong("SND_QUERY", {}), 1);
  ASSERT_EQ(kill(server_.Pid(), SIGKILL), 0);
  double start = Now();
  while (CallLong("SND_QUERY", {}) != 0 && Now() - start < 10) usleep(10000);
  EXPECT_EQ(CallLong("SND_QUERY", {}), 0);
  EXPECT_EQ(CallLong("SND_QUERY", {Long(id)}), -1);
  EXPECT_EQ(CallLong("SND_PLAY", {Samples(IDL_TYP_INT, {2, 100}), Long(44100)}), -1);
  EXPECT_EQ(CallLong("SND_ACQ_START", {Long(1)}), -1);
  EXPECT_EQ(CallLong("SND_STOP", {}), 0);
  EXPECT_LT(Now() - start, 10);
}

}  // namespace
}  // namespace sndtest
