// The module's helper threads: every part runs once, the thread count from the environment,
// stopping and starting again, and processes that fork or end without stopping them.
#include "frame/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.h"

namespace {

using namespace kalders::workers;
using mtest::settledThreadCount;
using mtest::threadCount;

struct Record {
  std::atomic<int> runs[kMaxThreads] = {};
  std::thread::id caller;
  std::atomic<bool> partZeroOnCaller{false};
};

void RecordPart(void *context, int part) {
  auto *r = static_cast<Record *>(context);
  r->runs[part].fetch_add(1);
  if (part == 0) r->partZeroOnCaller = std::this_thread::get_id() == r->caller;
}

TEST(WorkerPool, EveryPartRunsOnceAndPartZeroOnTheCaller) {
  // Counts above the limit are held to it; repeated calls reuse the helpers.
  for (int parts : {1, 2, 3, 2, kMaxThreads, kMaxThreads + 4, 1}) {
    SCOPED_TRACE(parts);
    Record r;
    r.caller = std::this_thread::get_id();
    RunParts(parts, RecordPart, &r);
    const int expected = parts > kMaxThreads ? kMaxThreads : parts;
    for (int i = 0; i < kMaxThreads; ++i) EXPECT_EQ(r.runs[i].load(), i < expected ? 1 : 0) << i;
    EXPECT_TRUE(r.partZeroOnCaller);
  }
  StopWorkers();
}

TEST(WorkerPool, StoppedHelpersEndAndStartAgainWhenNeeded) {
  const int before = threadCount();
  Record r;
  RunParts(3, RecordPart, &r);
  EXPECT_EQ(threadCount(), before + 2);
  EXPECT_EQ(threadCount(kHelperThreadName), 2);
  StopWorkers();
  EXPECT_EQ(settledThreadCount(before), before);
  StopWorkers();  // twice is harmless
  Record again;
  RunParts(3, RecordPart, &again);
  EXPECT_EQ(again.runs[2].load(), 1);
  StopWorkers();
  EXPECT_EQ(settledThreadCount(before), before);
}

TEST(WorkerPool, ThreadCountFromTheEnvironment) {
  unsetenv("KALDERS_THREADS");
  const int fallback = ThreadsFromEnvironment();
  EXPECT_GE(fallback, 1);
  EXPECT_LE(fallback, kMaxThreads);
  struct Case {
    const char *value;
    int expected;  // 0: the fallback
  };
  for (Case c : {Case{"1", 1}, Case{"2", 2}, Case{"16", 16}, Case{"0", 0}, Case{"17", 0},
                 Case{"-2", 0}, Case{"two", 0}, Case{"2x", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.value);
    setenv("KALDERS_THREADS", c.value, 1);
    EXPECT_EQ(ThreadsFromEnvironment(), c.expected ? c.expected : fallback);
  }
  unsetenv("KALDERS_THREADS");
}

// Runs body in a child process that gets 60 s before an alarm ends it; true when the child
// ended by itself with status 0.
template <typename Body>
bool InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `parts` parts a few times, each part on a thread of its own (the parts wait for each other,
// so none can run after another on one thread): true when every part ran once each time.
struct Meeting {
  std::atomic<int> arrived{0};
  int parts = 0;
  std::atomic<int> runs[kMaxThreads] = {};
};
void MeetAll(void *context, int part) {
  auto *m = static_cast<Meeting *>(context);
  m->runs[part].fetch_add(1);
  m->arrived.fetch_add(1);
  for (int step = 0; m->arrived.load() < m->parts; ++step) PauseWhileWaiting(step);
}
bool AllPartsMeet(int parts) {
  for (int round = 0; round < 20; ++round) {
    Meeting m;
    m.parts = parts;
    RunParts(parts, MeetAll, &m);
    for (int i = 0; i < parts; ++i)
      if (m.runs[i].load() != 1) return false;
  }
  return true;
}

TEST(WorkerPool, PartsRunSideBySide) {
  EXPECT_TRUE(AllPartsMeet(2));
  EXPECT_TRUE(AllPartsMeet(4));
  StopWorkers();
}

TEST(WorkerPool, AForkedChildRunsHelpersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer refuses new threads in the child of a threaded process";
#endif
  ASSERT_TRUE(AllPartsMeet(2));  // the parent's helpers are running now
  EXPECT_TRUE(InChild([] {
    return AllPartsMeet(3) && AllPartsMeet(2) && threadCount(kHelperThreadName) == 2 ? 0 : 1;
  }));
  EXPECT_TRUE(AllPartsMeet(2));
  StopWorkers();
}

TEST(WorkerPool, AProcessEndsWithoutStoppingItsHelpers) {
  // Neither returning from the program nor exit() waits on helpers nobody stopped (a host that
  // never calls exit handlers), and neither crashes.
  EXPECT_TRUE(InChild([] { return AllPartsMeet(2) ? 0 : 1; }));
  EXPECT_TRUE(InChild([]() -> int {
    if (!AllPartsMeet(3)) return 1;
    exit(0);
  }));
}

}  // namespace
