// The slice loop of SOCK_SELECT on its own, against a scripted wait: how a timeout is cut, when
// the loop stops, and the interrupt asked for after every slice.
#include "sock/sock_slices.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using kalders::sock::SliceWaiter;
using kalders::sock::WaitInSlices;

struct Script {
  std::vector<int> results;  // what each wait reports; 0 once they run out
  int interruptAfter = -1;   // the interrupt is raised after this many slices (-1: never)
  std::vector<std::pair<long, long>> slices;  // what was waited for
  int interruptChecks = 0;
};

int Wait(void *context, long seconds, long microseconds) {
  auto *s = static_cast<Script *>(context);
  s->slices.emplace_back(seconds, microseconds);
  size_t i = s->slices.size() - 1;
  return i < s->results.size() ? s->results[i] : 0;
}

bool Interrupted(void *context) {
  auto *s = static_cast<Script *>(context);
  ++s->interruptChecks;
  return s->interruptAfter >= 0 && static_cast<int>(s->slices.size()) >= s->interruptAfter;
}

struct Case {
  const char *name;
  float timeout;
  std::vector<int> results;
  int interruptAfter;
  std::vector<std::pair<long, long>> slices;
  int outcome;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Slices : public ::testing::TestWithParam<Case> {};

TEST_P(Slices, CutsTheTimeoutAndStopsWhenItShould) {
  const Case &c = GetParam();
  Script script;
  script.results = c.results;
  script.interruptAfter = c.interruptAfter;
  SliceWaiter waiter = {Wait, &script, {Interrupted, &script}};
  EXPECT_EQ(WaitInSlices(c.timeout, waiter), c.outcome);
  EXPECT_EQ(script.slices, c.slices);
  EXPECT_EQ(script.interruptChecks, static_cast<int>(script.slices.size()));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, Slices,
                         ::testing::Values(
                             // Time running out.
                             Case{"five seconds", 5, {}, -1, {{2, 0}, {2, 0}, {1, 0}}, 0},
                             Case{"a quarter second", 0.25f, {}, -1, {{0, 250000}}, 0},
                             Case{"one and a half", 1.5f, {}, -1, {{1, 500000}}, 0},
                             Case{
                                 "exactly two: a last empty slice", 2, {}, -1, {{2, 0}, {0, 0}}, 0},
                             Case{"zero: one look", 0, {}, -1, {{0, 0}}, 0},
                             Case{"negative: no slice", -1, {}, -1, {}, 0},
                             // A wait that reports something ends the loop with its count.
                             Case{"ready in the second slice", 5, {0, 3}, -1, {{2, 0}, {2, 0}}, 3},
                             Case{"failed wait", 5, {-1}, -1, {{2, 0}}, -1},
                             // The interrupt wins, whatever the wait reported.
                             Case{"interrupt after the first slice", 60, {}, 1, {{2, 0}}, -1},
                             Case{"interrupt with sockets ready", 5, {2}, 1, {{2, 0}}, -1}),
                         [](const ::testing::TestParamInfo<Case> &row) {
                           std::string name = row.param.name;
                           for (char &ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
