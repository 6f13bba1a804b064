// The thinning's helper threads: every part runs once, the thread count from the environment,
// stopping and starting again, and processes that fork or end without stopping them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mesh/mesh_core.h"
#include "mesh/mesh_platform.h"
#include "mesh_fixtures.h"
#include "thread_count.h"

namespace {

using namespace kalders::mesh;
using mtest::settledThreadCount;
using mtest::threadCount;

struct Record {
  std::atomic<int> runs[kMaxThreads] = {};
  std::thread::id caller;
  std::atomic<bool> partZeroOnCaller{false};
};

void recordPart(void *context, int part) {
  auto *r = static_cast<Record *>(context);
  r->runs[part].fetch_add(1);
  if (part == 0) r->partZeroOnCaller = std::this_thread::get_id() == r->caller;
}

TEST(MeshWorkers, EveryPartRunsOnceAndPartZeroOnTheCaller) {
  // Counts above the limit are held to it; repeated calls reuse the helpers.
  for (int parts : {1, 2, 3, 2, kMaxThreads, kMaxThreads + 4, 1}) {
    SCOPED_TRACE(parts);
    Record r;
    r.caller = std::this_thread::get_id();
    runParts(parts, recordPart, &r);
    const int expected = parts > kMaxThreads ? kMaxThreads : parts;
    for (int i = 0; i < kMaxThreads; ++i) EXPECT_EQ(r.runs[i].load(), i < expected ? 1 : 0) << i;
    EXPECT_TRUE(r.partZeroOnCaller);
  }
  stopWorkers();
}

TEST(MeshWorkers, StoppedHelpersEndAndStartAgainWhenNeeded) {
  const int before = threadCount();
  Record r;
  runParts(3, recordPart, &r);
  EXPECT_EQ(threadCount(), before + 2);
  stopWorkers();
  EXPECT_EQ(settledThreadCount(before), before);
  stopWorkers();  // twice is harmless
  Record again;
  runParts(3, recordPart, &again);
  EXPECT_EQ(again.runs[2].load(), 1);
  stopWorkers();
  EXPECT_EQ(settledThreadCount(before), before);
}

TEST(MeshWorkers, ThreadCountFromTheEnvironment) {
  unsetenv("KALDERS_THREADS");
  const int fallback = threadsFromEnvironment();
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
    EXPECT_EQ(threadsFromEnvironment(), c.expected ? c.expected : fallback);
  }
  unsetenv("KALDERS_THREADS");
}

// Runs body in a child process that gets 60 s before an alarm ends it; true when the child
// ended by itself with status 0.
template <typename Body>
bool inChild(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Thins a small torus with `threads` threads: the live triangle count.
int32_t thinTorus(int threads) {
  mtest::PolyMesh m = mtest::torus(30, 15, 0.3f, 3);
  std::vector<int32_t> state(static_cast<size_t>(m.vertexCount()));
  MeshInput in{};
  in.vertices = m.xyz.data();
  in.vertexCount = m.vertexCount();
  in.list = m.list.data();
  in.listLength = static_cast<int64_t>(m.list.size());
  in.capacity = static_cast<int32_t>(countTriangleSlots(in.list, in.listLength));
  MeshWork *work = createMeshWork(in, state.data());
  if (!work) return -1;
  ThinSettings s{};
  s.blockSize = 40;
  s.diag = boundingDiagonal(m.xyz.data(), m.vertexCount());
  s.threads = threads;
  thinMesh(work, 200, s);
  const int32_t left = work->set->count;
  destroyMeshWork(work);
  return left;
}

TEST(MeshWorkers, AForkedChildThinsWithHelpersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer refuses new threads in the child of a threaded process";
#endif
  const int32_t expected = thinTorus(2);  // the parent's helpers are running now
  ASSERT_GT(expected, 0);
  EXPECT_TRUE(
      inChild([&] { return thinTorus(3) == expected && thinTorus(2) == expected ? 0 : 1; }));
  EXPECT_EQ(thinTorus(2), expected);
  stopWorkers();
}

TEST(MeshWorkers, AProcessEndsWithoutStoppingItsHelpers) {
  // Neither returning from the program nor exit() waits on helpers nobody stopped (a host that
  // never calls exit handlers), and neither crashes.
  EXPECT_TRUE(inChild([] { return thinTorus(2) > 0 ? 0 : 1; }));
  EXPECT_TRUE(inChild([]() -> int {
    if (thinTorus(3) <= 0) return 1;
    exit(0);
  }));
}

}  // namespace
