// The cache of kept large blocks: best fit within twice the size, the limits, and that every
// block given to it is released exactly once.
#include "frame/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace {

std::map<void *, size_t> gReleased;
void Record(void *block, size_t bytes) { gReleased[block] += bytes; }

void *Fake(uintptr_t n) { return reinterpret_cast<void *>(n * 4096); }

class KeptBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { gReleased.clear(); }
};

TEST_F(KeptBlocksTest, TakesTheTightestFitNoMoreThanTwiceTheSize) {
  kalders::KeptBlocks cache(Record, 4, 1 << 30);
  cache.Keep(Fake(1), 4000);
  cache.Keep(Fake(2), 1000);
  cache.Keep(Fake(3), 2500);
  size_t size = 0;
  // Too large for any, the tightest of two that fit, more than twice as large, the last fit.
  struct Case {
    size_t asked;
    void *expected;
  } cases[] = {{5000, nullptr}, {2400, Fake(3)}, {400, nullptr}, {900, Fake(2)}};
  for (const Case &c : cases) {
    size = 0;
    EXPECT_EQ(cache.Take(c.asked, &size), c.expected) << c.asked;
  }
  EXPECT_TRUE(gReleased.empty());
  cache.ReleaseAll();
  EXPECT_EQ(gReleased.size(), 1u);  // the 4000-byte block was still kept
  EXPECT_TRUE(cache.Empty());
}

TEST_F(KeptBlocksTest, LimitsReleaseTheOldestFirst) {
  kalders::KeptBlocks cache(Record, 2, 10000);
  cache.Keep(Fake(1), 3000);
  cache.Keep(Fake(2), 3000);
  cache.Keep(Fake(3), 3000);  // a third block: the oldest goes
  EXPECT_EQ(gReleased.count(Fake(1)), 1u);
  cache.Keep(Fake(4), 6000);  // over the bytes: the next oldest goes
  EXPECT_EQ(gReleased.count(Fake(2)), 1u);
  EXPECT_EQ(cache.KeptBytes(), 9000u);
  cache.Keep(Fake(5), 20000);  // larger than the cache: released at once
  EXPECT_EQ(gReleased.count(Fake(5)), 1u);
  cache.ReleaseAll();
  EXPECT_EQ(gReleased.size(), 5u);
  for (const auto &entry : gReleased) EXPECT_GT(entry.second, 0u);
}

TEST_F(KeptBlocksTest, ThreadsKeepAndTakeWithoutLosingABlock) {
  kalders::KeptBlocks cache(Record, 16, 1 << 30);
  std::vector<std::thread> threads;
  for (uintptr_t t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (uintptr_t i = 0; i < 1000; ++i) {
        size_t size;
        void *block = cache.Take(4096, &size);
        cache.Keep(block ? block : Fake(1 + t * 1000 + i), 4096);
      }
    });
  for (std::thread &thread : threads) thread.join();
  cache.ReleaseAll();
  size_t total = 0;
  for (const auto &entry : gReleased) {
    EXPECT_EQ(entry.second, 4096u);  // each block released once
    total += entry.second;
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
