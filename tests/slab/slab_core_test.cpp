// The block copy core on its own: planning and copying compared with the plain reference over
// random blocks, long rows through every copy kernel, extreme keyword values, and guard bytes
// around every destination.
#include "slab/slab_core.h"

#include <gtest/gtest.h>

#include <climits>

#include "slab_random.h"

namespace {

using namespace kalders::slab;

constexpr size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

Plan PlanOf(const slabref::Args &a) {
  auto vec = [](const slabref::Values &v) {
    return v ? KeywordVector{v->data(), static_cast<int64_t>(v->size())}
             : KeywordVector{nullptr, 0};
  };
  Request r{};
  r.nDim = static_cast<int>(a.srcDims.size());
  r.srcDims = a.srcDims.data();
  r.dstDims = a.dstDims.empty() ? nullptr : a.dstDims.data();
  r.clip = a.clip;
  r.pastePosition = vec(a.pastePosition);
  r.pasteStride = vec(a.pasteStride);
  r.position = vec(a.position);
  r.stride = vec(a.stride);
  r.size = vec(a.size);
  return PlanBlock(r);
}

// A destination buffer with guard bytes on both sides.
struct Guarded {
  explicit Guarded(const std::vector<unsigned char> &contents)
      : bytes(contents.size() + 2 * kGuard, kGuardByte) {
    std::copy(contents.begin(), contents.end(), bytes.begin() + kGuard);
  }
  unsigned char *data() { return bytes.data() + kGuard; }
  std::vector<unsigned char> Contents() const {
    return {bytes.begin() + kGuard, bytes.end() - kGuard};
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != kGuardByte || bytes[bytes.size() - 1 - i] != kGuardByte) return false;
    return true;
  }
  std::vector<unsigned char> bytes;
};

// Plans and copies one case with the core (both copy forms) and with the reference; the outcomes
// and the destinations must agree byte for byte.
void CompareWithReference(const slabref::Args &a, size_t e, slabref::RandomBlocks &rnd) {
  SCOPED_TRACE(slabref::Describe(a) + " element=" + std::to_string(e));
  const slabref::Outcome want = slabref::Plan(a);
  const Plan got = PlanOf(a);
  if (want.code != 0) {
    EXPECT_EQ(got.status, want.code == -6 ? kBadValues : kOutOfRange);
    if (want.code == -6) {
      EXPECT_STREQ(got.word, want.word.c_str());
    }
    return;
  }
  ASSERT_EQ(got.status, kOk) << (got.word ? got.word : "out of range");
  const int n = static_cast<int>(a.srcDims.size());
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(got.size[i], want.size[static_cast<size_t>(i)]) << "dimension " << i;

  const std::vector<int64_t> &dstDims = a.dstDims.empty() ? want.size : a.dstDims;
  const auto src = rnd.Data(static_cast<size_t>(slabref::Elements(a.srcDims)) * e);
  const auto before =
      a.dstDims.empty()
          ? std::vector<unsigned char>(static_cast<size_t>(slabref::Elements(dstDims)) * e)
          : rnd.Data(static_cast<size_t>(slabref::Elements(dstDims)) * e);
  std::vector<unsigned char> expected = before;
  slabref::Copy(want, a.srcDims, dstDims, e, src.data(), expected.data());

  CopyShape shape;
  int64_t srcOffset, dstOffset;
  ShapeOf(got, n, a.srcDims.data(), dstDims.data(), e, &shape, &srcOffset, &dstOffset);
  Guarded fast(before), ordered(before);
  CopyBlock(fast.data() + dstOffset, src.data() + srcOffset, shape);
  CopyBlockInOrder(ordered.data() + dstOffset, src.data() + srcOffset, shape);
  EXPECT_TRUE(fast.Contents() == expected) << "CopyBlock differs";
  EXPECT_TRUE(ordered.Contents() == expected) << "CopyBlockInOrder differs";
  EXPECT_TRUE(fast.GuardsIntact() && ordered.GuardsIntact()) << "wrote outside the destination";
}

TEST(SlabCore, RandomBlocksAgreeWithTheReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    slabref::RandomBlocks rnd(seed);
    for (int k = 0; k < 3000; ++k) {
      const size_t e = size_t{1} << rnd.Between(0, 4);  // 1, 2, 4, 8, 16 bytes
      CompareWithReference(rnd.Next(rnd.Chance(50)), e, rnd);
      if (HasFailure()) return;
    }
  }
}

// A paste into the very array being read: the in-order copy must match the reference's element
// order exactly, since later elements read what earlier ones wrote.
TEST(SlabCore, PasteIntoItsOwnSourceFollowsTheElementOrder) {
  slabref::RandomBlocks rnd(7);
  for (int k = 0; k < 3000; ++k) {
    slabref::Args a = rnd.Next(true);
    a.dstDims = a.srcDims;
    const size_t e = size_t{1} << rnd.Between(0, 4);
    SCOPED_TRACE(slabref::Describe(a) + " element=" + std::to_string(e));
    const slabref::Outcome want = slabref::Plan(a);
    const Plan got = PlanOf(a);
    ASSERT_EQ(got.status == kOk, want.code == 0);
    if (want.code != 0) continue;
    auto expected = rnd.Data(static_cast<size_t>(slabref::Elements(a.srcDims)) * e);
    Guarded actual(expected);
    slabref::Copy(want, a.srcDims, a.srcDims, e, expected.data(), expected.data());
    CopyShape shape;
    int64_t srcOffset, dstOffset;
    ShapeOf(got, static_cast<int>(a.srcDims.size()), a.srcDims.data(), a.srcDims.data(), e, &shape,
            &srcOffset, &dstOffset);
    CopyBlockInOrder(actual.data() + dstOffset, actual.data() + srcOffset, shape);
    ASSERT_TRUE(actual.Contents() == expected);
    ASSERT_TRUE(actual.GuardsIntact());
  }
}

// Rows long enough for the vectorised loops, their remainders, and every step pairing, including
// rows that run backwards on one or both sides.
TEST(SlabCore, LongRowsThroughEveryKernel) {
  slabref::RandomBlocks rnd(11);
  for (size_t e : {1, 2, 4, 8, 16}) {
    for (int srcStep : {-3, -2, -1, 1, 2, 3}) {
      for (int dstStep : {-2, -1, 1, 2}) {
        for (int size : {1, 7, 8, 9, 31, 64, 333}) {
          slabref::Args a;
          a.srcDims = {3 * 333 + 5, 3};
          a.dstDims = {2 * 333 + 5, 2};
          a.position = std::vector<int32_t>{srcStep < 0 ? 3 * 333 + 4 : 1, 1};
          a.pastePosition = std::vector<int32_t>{dstStep < 0 ? 2 * 333 + 4 : 0, 1};
          a.stride = std::vector<int32_t>{srcStep, 1};
          a.pasteStride = std::vector<int32_t>{dstStep, 1};
          a.size = std::vector<int32_t>{size, 1};
          CompareWithReference(a, e, rnd);
        }
      }
    }
  }
}

// Dimensions that merge into longer runs: whole arrays, whole rows, single-element dimensions.
TEST(SlabCore, ContiguousBlocksOfSeveralDimensions) {
  slabref::RandomBlocks rnd(13);
  const std::vector<std::vector<int64_t>> shapes = {{7, 5, 3}, {1, 9, 1, 4}, {16, 1, 1, 1, 2}};
  for (const auto &dims : shapes) {
    for (bool paste : {false, true}) {
      slabref::Args whole;
      whole.srcDims = dims;
      if (paste) whole.dstDims = dims;
      CompareWithReference(whole, 4, rnd);
      slabref::Args rows = whole;  // the inner dimension whole, the outer ones cut
      rows.position = std::vector<int32_t>(dims.size(), 0);
      for (size_t i = 1; i < dims.size(); ++i) (*rows.position)[i] = dims[i] > 1 ? 1 : 0;
      rows.clip = true;
      CompareWithReference(rows, 2, rnd);
      slabref::Args reversed = whole;  // backwards on both sides: runs still contiguous
      reversed.position = std::vector<int32_t>(dims.size(), 0);
      (*reversed.position)[0] = static_cast<int32_t>(dims[0] - 1);
      reversed.stride = std::vector<int32_t>(dims.size(), 1);
      (*reversed.stride)[0] = -1;
      reversed.size = std::vector<int32_t>(dims.begin(), dims.end());
      (*reversed.size)[0] = static_cast<int32_t>(dims[0] - 1);
      if (paste) {
        reversed.pastePosition = reversed.position;
        reversed.pasteStride = reversed.stride;
      }
      CompareWithReference(reversed, 8, rnd);
    }
  }
}

// Values at the ends of the 32-bit range: the far end must not wrap, and shrinking by division
// must give what shrinking one element at a time would.
TEST(SlabCore, ExtremeKeywordValues) {
  struct Case {
    const char *name;
    int32_t position, stride, size;
    int64_t wantSize;  // 0: refused with "size"
  } cases[] = {
      {"huge size, step 5", 0, 5, INT32_MAX, 2},
      {"huge size, step -4 from the end", 9, -4, INT32_MAX, 2},
      {"huge step and size", 0, INT32_MAX, INT32_MAX, 0},
      {"most negative step and size", 9, INT32_MIN, INT32_MIN, 0},
      {"huge step, most negative size", 0, INT32_MAX, INT32_MIN, 0},
      {"most negative position", INT32_MIN, 1, INT32_MAX, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t dims[] = {10};
    Request r{};
    r.nDim = 1;
    r.srcDims = dims;
    r.clip = true;
    r.position = {&c.position, 1};
    r.stride = {&c.stride, 1};
    r.size = {&c.size, 1};
    const Plan plan = PlanBlock(r);
    if (c.wantSize == 0) {
      EXPECT_EQ(plan.status, kBadValues);
      EXPECT_STREQ(plan.word, "size");
    } else {
      ASSERT_EQ(plan.status, kOk);
      EXPECT_EQ(plan.size[0], c.wantSize);
    }
    // The same values as a paste: the destination's far end is fitted the same way.
    const int32_t one = 1, zero = 0;
    r.dstDims = dims;
    r.position = {&zero, 1};
    r.stride = {&one, 1};
    r.pastePosition = {&c.position, 1};
    r.pasteStride = {&c.stride, 1};
    const Plan pasted = PlanBlock(r);
    if (c.wantSize == 0) {
      EXPECT_EQ(pasted.status, kBadValues);
    } else {
      ASSERT_EQ(pasted.status, kOk);
      EXPECT_EQ(pasted.size[0], c.wantSize);
    }
  }
}

TEST(SlabCore, OverlapOfByteRanges) {
  unsigned char block[64];
  struct Case {
    size_t a, aBytes, b, bBytes;
    bool overlap;
  } cases[] = {
      {0, 64, 0, 64, true},  {0, 16, 15, 8, true}, {0, 16, 16, 8, false},
      {20, 8, 0, 20, false}, {20, 8, 0, 21, true}, {0, 0, 0, 64, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.a << "+" << c.aBytes << " vs " << c.b << "+" << c.bBytes);
    EXPECT_EQ(Overlap(block + c.a, c.aBytes, block + c.b, c.bBytes), c.overlap);
    EXPECT_EQ(Overlap(block + c.b, c.bBytes, block + c.a, c.aBytes), c.overlap);
  }
}

}  // namespace
