// Block copy core: planning a block (defaults, range adjustment and the checks that refuse it) and
// the strided element copy. Plain functions over numbers and pointers, no host calls, so that the
// tests drive them directly and compare them with a plain reference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {
namespace slab {

constexpr int kMaxDims = 8;

// One keyword vector as the caller gave it.
struct KeywordVector {
  const int32_t *values;  // the caller's values; unused when count is 0
  int64_t count;          // number of values given, 0 when the keyword is absent
};

struct Request {
  int nDim;                // dimensions of source and destination, 1 ... kMaxDims
  const int64_t *srcDims;  // nDim source sizes, dimension 0 fastest
  const int64_t *dstDims;  // nDim sizes of the array pasted into; null without a paste
  bool clip;               // shrink an out-of-range block instead of refusing it
  KeywordVector pastePosition, pasteStride, position, stride, size;
};

enum Status {
  kOk,
  kBadValues,   // a keyword's values are unusable; Plan::word names them
  kOutOfRange,  // the block had to be shrunk to fit and clipping was not asked for
};

// The block to copy, or why there is none.
struct Plan {
  Status status;
  const char *word;                 // with kBadValues: "PASTE_POSITION", "PASTE_STRIDE",
                                    // "POSITION", "STRIDE", "SIZE" (too few values), "stride"
                                    // (a zero step) or "size" (an empty or impossible block)
  int64_t size[kMaxDims];           // elements taken along each dimension, >= 1
  int64_t position[kMaxDims];       // source index of the first element
  int64_t stride[kMaxDims];         // source step, nonzero
  int64_t pastePosition[kMaxDims];  // destination index of the first element (0 without a paste)
  int64_t pasteStride[kMaxDims];    // destination step, nonzero (1 without a paste)
};

// Fills in the defaults and fits the block into the source (and the paste target), in the order
// that decides which fault is reported first: value counts, zero steps, then per dimension the
// position, the source's far end and the destination's far end, then empty sizes, then the range.
// With kOk every element the block touches lies inside both arrays. Without a paste the
// destination is the new dense array of dimensions `size`.
Plan PlanBlock(const Request &request);

// A strided element copy in bytes.
struct CopyShape {
  int nDim;                   // 1 ... kMaxDims
  size_t elementSize;         // bytes per element
  int64_t count[kMaxDims];    // elements along each dimension, >= 1
  int64_t srcStep[kMaxDims];  // bytes from one element to the next along a dimension
  int64_t dstStep[kMaxDims];  // likewise in the destination; either may be negative
};

// The copy that a plan describes: its shape and the byte offsets of the first element in the
// source and in the destination. dstDims are the destination's sizes (plan.size without a paste).
void ShapeOf(const Plan &plan, int nDim, const int64_t *srcDims, const int64_t *dstDims,
             size_t elementSize, CopyShape *shape, int64_t *srcOffset, int64_t *dstOffset);

// Copies the block whose first source element is at src to the block whose first destination
// element is at dst. Every element addressed must lie inside its array, and the two arrays must
// not share memory: contiguous runs are moved as whole blocks, in no particular order.
void CopyBlock(void *dst, const void *src, const CopyShape &shape);

// The same copy one element at a time, dimension 0 fastest, so that a block pasted into the array
// it reads from sees the elements written before it in that order.
void CopyBlockInOrder(void *dst, const void *src, const CopyShape &shape);

// Whether the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
bool Overlap(const void *a, size_t aBytes, const void *b, size_t bBytes);

}  // namespace slab
}  // namespace kalders
