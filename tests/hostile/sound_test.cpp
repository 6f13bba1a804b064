// The sound routines with arguments they cannot use, against the test run's private sound server.
#include <cmath>

#include "hostile.h"

namespace {

using namespace hostile;

// Each test is skipped when SND_PLAY cannot be found, or when a 0.1 s capture does not start with
// 0. The skip message carries the host's printed output, so the reason can be read.
class HostileSound : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    if (!khost::FindRoutine("SND_PLAY", true)) GTEST_SKIP() << "no sound library: " << Output();
    // The routines are there without a server too; these cases need one that answers.
    if (CallLong("SND_ACQ_START", {D(0.1)}) != 0) GTEST_SKIP() << "no sound server answers";
    // The probe capture is stopped at once, so every table starts with no capture running.
    CallLong("SND_ACQ_STOP", {});
  }
  // The stops run only when the routines exist, which is not so in tests skipped for a missing
  // library. They go through Call, so their results are not checked. The base TearDown comes last.
  void TearDown() override {
    if (khost::FindRoutine("SND_ACQ_STOP", true)) {
      Call("SND_ACQ_STOP", {});
      Call("SND_STOP", {});
    }
    HostileTest::TearDown();
  }
  // The checks every scalar argument of the family gets from the host.
  static std::vector<Case> ScalarCases(const std::string &routine,
                                       std::function<CallArgs(IDL_VPTR)> with) {
    return {
        {"an undefined value", [=] { return with(nullptr); },
         AbortsWith(routine + ": Variable is undefined: UNDEFINED_")},
        {"an array",
         [=] {
           return with(Longs({1, 2}));
         },
         AbortsWith(routine + ": Expression must be a scalar in this context: ")},
        {"a structure", [=] { return with(Record()); },
         AbortsWith(routine + ": Struct expression not allowed in this context: ")},
    };
  }
  // This swaps the first case's maker for one that uses the member Undefined() and keeps its
  // expected message. It relies on the undefined case staying first in ScalarCases.
  std::vector<Case> Scalars(const std::string &routine, std::function<CallArgs(IDL_VPTR)> with) {
    std::vector<Case> cases = ScalarCases(routine, with);
    cases[0].make = [this, with] { return with(Undefined()); };
    return cases;
  }
  // Eight hundred equal byte samples as a one-dimensional array, the shape SND_PLAY accepts.
  static IDL_VPTR Tone() { return Bytes(std::vector<UCHAR>(800, 128)); }
};

TEST_F(HostileSound, Play) {
  const std::string shape = "SND_PLAY: Sound data must be a 1D or a [2,n] array.";
  // Rate cases: the tone is always valid, so only the second argument is hostile.
  std::vector<Case> cases = Scalars("SND_PLAY", [](IDL_VPTR rate) {
    return CallArgs{{Tone(), rate}};
  });
  std::vector<Case> more = {
      {"scalar samples",
       [&] {
         return CallArgs{{L(1), L(8000)}};
       },
       AbortsWith("SND_PLAY: Expression must be an array in this context: ")},
      {"undefined samples",
       [&] {
         return CallArgs{{Undefined(), L(8000)}};
       },
       AbortsWith("SND_PLAY: Expression must be an array in this context: UNDEFINED_")},
      {"three channels",
       [&] {
         // A leading dimension of 3 is neither 1D nor [2,n], so it hits the shape message above.
         // The third-dimension case below does the same.
         return CallArgs{{khost::ArrayOf(IDL_TYP_INT, {3, 4}, nullptr), L(8000)}};
       },
       Aborts(shape)},
      {"three dimensions",
       [&] {
         return CallArgs{{khost::ArrayOf(IDL_TYP_INT, {1, 4, 2}, nullptr), L(8000)}};
       },
       Aborts(shape)},
      {"structure samples",
       [&] {
         return CallArgs{{Record(), L(8000)}};
       },
       AbortsWith("SND_PLAY: Struct expression not allowed in this context: ")},
      {"pointer samples",
       [&] {
         // A pointer array fails when it is converted to INT, and that message has no routine
         // prefix.
         return CallArgs{{khost::ArrayOf(IDL_TYP_PTR, {4}, nullptr), L(8000)}};
       },
       Aborts("Unable to convert variable to type INT.")},
      {"rate 0",
       [&] {
         // Rates that cannot be used return -1 rather than abort: zero, INT32_MIN, 10^8, NaN and
         // 1e20.
         return CallArgs{{Tone(), L(0)}};
       },
       Returns(-1)},
      {"a negative rate",
       [&] {
         return CallArgs{{Tone(), L(INT32_MIN)}};
       },
       Returns(-1)},
      {"a rate of 10^8",
       [&] {
         return CallArgs{{Tone(), L(100000000)}};
       },
       Returns(-1)},
      {"a NaN rate",
       [&] {
         return CallArgs{{Tone(), D(std::nan(""))}};
       },
       Returns(-1)},
      {"a rate of 1e20",
       [&] {
         return CallArgs{{Tone(), D(1e20)}};
       },
       Returns(-1)},
      {"a stereo signal of one sample",
       [&] {
         // [2,1] is the smallest accepted stereo shape. ReturnsSomething asks only for a result,
         // whatever its value.
         return CallArgs{{khost::ArrayOf(IDL_TYP_INT, {2, 1}, nullptr), L(8000)}};
       },
       ReturnsSomething()},
      {"text samples",
       [&] {
         return CallArgs{{Strings({"1", "x"}), L(8000)}};
       },
       ReturnsSomething()},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The check plays the tone at 8000 and expects an id of at least 1000. It then expects SND_STOP
  // with no argument to return 0.
  RunTable("SND_PLAY", cases, [&] {
    EXPECT_GE(CallLong("SND_PLAY", {Tone(), L(8000)}), 1000);
    EXPECT_EQ(CallLong("SND_STOP", {}), 0);
  });
}

// SND_STOP and SND_QUERY share the scalar table. For ids that match no sound, stop answers 0 and
// query answers -1.
TEST_F(HostileSound, StopAndQuery) {
  for (const char *routine : {"SND_STOP", "SND_QUERY"}) {
    std::vector<Case> cases = Scalars(routine, [](IDL_VPTR id) { return CallArgs{{id}}; });
    const bool stop = std::string(routine) == "SND_STOP";
    cases.push_back({"an id of 1e20", [] { return CallArgs{{D(1e20)}}; }, Returns(stop ? 0 : -1)});
    cases.push_back({"an unknown id", [] { return CallArgs{{L(5)}}; }, Returns(stop ? 0 : -1)});
    RunTable(routine, cases, [&] {
      const int id = CallLong("SND_PLAY", {Tone(), L(8000)});
      EXPECT_GE(id, 1000);
      // This gets the real id of the sound just started. For SND_QUERY the bound is -1, so any
      // answer of -1 or more passes.
      EXPECT_GE(CallLong(routine, {L(id)}), stop ? 0 : -1);
      EXPECT_EQ(CallLong("SND_STOP", {}), 0);
      // After the stop-all, a query with no id returns 0.
      EXPECT_EQ(CallLong("SND_QUERY", {}), 0);
    });
  }
}

TEST_F(HostileSound, Capture) {
  std::vector<Case> start = Scalars("SND_ACQ_START", [](IDL_VPTR s) { return CallArgs{{s}}; });
  // Six durations share one case name: zero, negative, NaN, infinite, 1e9 and 1e-9 s all return
  // -1.
  for (double seconds : {0.0, -1.0, std::nan(""), double(INFINITY), 1e9, 1e-9})
    start.push_back(
        {"an impossible duration", [seconds] { return CallArgs{{D(seconds)}}; }, Returns(-1)});
  RunTable("SND_ACQ_START", start, [&] {
    EXPECT_EQ(CallLong("SND_ACQ_START", {D(0.5)}), 0);
    EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0);
  });

  // These two output variables are reused by several cases and by both checks.
  IDL_VPTR rate = Out(), samples = Out();
  std::vector<Case> data = {
      {"no capture running",
       [&] {
         return CallArgs{{Undefined(), L(0), L(0)}};
       },
       Returns(-1)},
  };
  RunTable("SND_ACQ_DATA", data, [&] {
    EXPECT_EQ(CallLong("SND_ACQ_DATA", {D(0.01), rate, samples}), -1);
  });

  // Every later SND_ACQ_DATA case needs this one-second capture, so a failed start ends the test
  // here.
  ASSERT_EQ(CallLong("SND_ACQ_START", {D(1)}), 0);
  // The lambda captures this because Out() is a member, unlike the static ScalarCases.
  data = Scalars("SND_ACQ_DATA", [this](IDL_VPTR s) { return CallArgs{{s, Out(), Out()}}; });
  std::vector<Case> more = {
      {"a constant rate output",
       [&] {
         return CallArgs{{D(0.01), Constant(L(0)), Out()}};
       },
       AbortsWith("SND_ACQ_DATA: Expression must be named variable in this context: ")},
      {"an expression as samples output",
       [&] {
         return CallArgs{{D(0.01), Out(), L(0)}};
       },
       AbortsWith("SND_ACQ_DATA: Expression must be named variable in this context: ")},
      {"one variable for both outputs",
       [&] {
         IDL_VPTR o = Out();
         return CallArgs{{D(0.01), o, o}};
       },
       Returns(0)},
      {"more than half the ring",
       [&] {
         // 0.6 s against the 1 s capture started above is refused.
         return CallArgs{{D(0.6), rate, samples}};
       },
       Returns(-1)},
      {"a NaN duration",
       [&] {
         return CallArgs{{D(std::nan("")), rate, samples}};
       },
       Returns(-1)},
      {"an infinite duration",
       [&] {
         return CallArgs{{D(INFINITY), rate, samples}};
       },
       Returns(-1)},
      {"less than a frame",
       [&] {
         // At the 44100 Hz rate checked below, one frame lasts about 22.7 µs, so 1e-9 s asks for
         // less than one.
         return CallArgs{{D(1e-9), rate, samples}};
       },
       Returns(-1)},
  };
  data.insert(data.end(), more.begin(), more.end());
  RunTable("SND_ACQ_DATA", data, [&] {
    EXPECT_EQ(CallLong("SND_ACQ_DATA", {D(0.01), rate, samples}), 0);
    // The rate output is filled with the capture rate.
    EXPECT_EQ(rate->value.l, 44100);
  });

  // Both the case and the check stop with no argument and expect 0. Whichever runs second finds
  // the capture already stopped.
  std::vector<Case> stop = {{"twice", [] { return CallArgs{}; }, Returns(0)}};
  RunTable("SND_ACQ_STOP", stop, [&] { EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0); });
}

}  // namespace
