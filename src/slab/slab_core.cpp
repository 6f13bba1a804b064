// Block copy core: see slab_core.h.
#include "slab/slab_core.h"

#include <cstring>

#include "frame/core_assert.h"

namespace kalders {
namespace slab {

namespace {

// Far ends are computed in 128 bits: a step of 2^31 times a size near an array dimension would
// overflow 64 bits in a corner case, and a wrapped far end would pass the range test.
using Wide = __int128;

// Brings one dimension of the block into an array of `dim` elements: the first index into
// 0 ... dim - 1, then the far end (first + step × size, one step past the last element) into
// 0 ... dim by taking elements off the end. Returns false when the far end lies on the wrong side
// for the step's sign (a negative size), which no shrinking can mend.
bool Fit(int64_t *first, int64_t step, int64_t *size, int64_t dim, bool *adjusted) {
  if (*first < 0) {
    *first = 0;
    *adjusted = true;
  } else if (*first >= dim) {
    *first = dim - 1;
    *adjusted = true;
  }
  Wide end = Wide(step) * *size + *first;
  if (end < 0) {
    if (step > 0) return false;
    // Fewest elements to drop so that the far end reaches 0: ceil(-end / -step).
    Wide drop = (-end + (-step) - 1) / -step;
    *size = static_cast<int64_t>(*size - drop);
    end -= drop * step;
    *adjusted = true;
  }
  if (end > dim) {
    if (step < 0) return false;
    Wide drop = (end - dim + step - 1) / step;
    *size = static_cast<int64_t>(*size - drop);
    *adjusted = true;
  }
  return true;
}

Plan Refuse(Plan plan, Status status, const char *word) {
  plan.status = status;
  plan.word = word;
  return plan;
}

}  // namespace

Plan PlanBlock(const Request &r) {
  Plan plan{};
  plan.status = kOk;
  const int n = r.nDim;

  const struct {
    const KeywordVector *vector;
    const char *name;
  } counted[] = {{&r.pastePosition, "PASTE_POSITION"},
                 {&r.pasteStride, "PASTE_STRIDE"},
                 {&r.position, "POSITION"},
                 {&r.stride, "STRIDE"},
                 {&r.size, "SIZE"}};
  for (const auto &c : counted)
    if (c.vector->count > 0 && c.vector->count < n) return Refuse(plan, kBadValues, c.name);

  auto valueOr = [](const KeywordVector &v, int i, int64_t fallback) {
    return v.count > 0 ? int64_t{v.values[i]} : fallback;
  };
  const bool paste = r.dstDims != nullptr;  // without a paste the new array is filled densely
  for (int i = 0; i < n; ++i) {
    plan.pastePosition[i] = paste ? valueOr(r.pastePosition, i, 0) : 0;
    plan.pasteStride[i] = paste ? valueOr(r.pasteStride, i, 1) : 1;
    plan.position[i] = valueOr(r.position, i, 0);
    plan.stride[i] = valueOr(r.stride, i, 1);
  }
  for (int i = 0; i < n; ++i)
    if (plan.stride[i] == 0 || plan.pasteStride[i] == 0) return Refuse(plan, kBadValues, "stride");
  // The default size counts from the position as given, before it is brought into range.
  for (int i = 0; i < n; ++i)
    plan.size[i] = valueOr(r.size, i, (r.srcDims[i] - plan.position[i]) / plan.stride[i]);

  bool adjusted = false;
  for (int i = 0; i < n; ++i) {
    if (!Fit(&plan.position[i], plan.stride[i], &plan.size[i], r.srcDims[i], &adjusted))
      return Refuse(plan, kBadValues, "size");
    if (paste &&
        !Fit(&plan.pastePosition[i], plan.pasteStride[i], &plan.size[i], r.dstDims[i], &adjusted))
      return Refuse(plan, kBadValues, "size");
  }
  for (int i = 0; i < n; ++i)
    if (plan.size[i] < 1) return Refuse(plan, kBadValues, "size");
  if (!r.clip && adjusted) return Refuse(plan, kOutOfRange, nullptr);
  // An accepted block touches only elements inside both arrays: its first and last element along
  // every dimension lie in range.
  for (int i = 0; i < n; ++i) {
    const int64_t last = plan.position[i] + (plan.size[i] - 1) * plan.stride[i];
    KALDERS_ASSERT(plan.position[i] >= 0 && plan.position[i] < r.srcDims[i]);
    KALDERS_ASSERT(last >= 0 && last < r.srcDims[i]);
    if (paste) {
      const int64_t pasteLast = plan.pastePosition[i] + (plan.size[i] - 1) * plan.pasteStride[i];
      KALDERS_ASSERT(plan.pastePosition[i] >= 0 && plan.pastePosition[i] < r.dstDims[i]);
      KALDERS_ASSERT(pasteLast >= 0 && pasteLast < r.dstDims[i]);
    }
  }
  return plan;
}

void ShapeOf(const Plan &plan, int nDim, const int64_t *srcDims, const int64_t *dstDims,
             size_t elementSize, CopyShape *shape, int64_t *srcOffset, int64_t *dstOffset) {
  const int64_t e = static_cast<int64_t>(elementSize);
  int64_t srcMul = e, dstMul = e;  // bytes per index step along the current dimension
  *srcOffset = 0;
  *dstOffset = 0;
  shape->nDim = nDim;
  shape->elementSize = elementSize;
  for (int i = 0; i < nDim; ++i) {
    shape->count[i] = plan.size[i];
    shape->srcStep[i] = plan.stride[i] * srcMul;
    shape->dstStep[i] = plan.pasteStride[i] * dstMul;
    *srcOffset += plan.position[i] * srcMul;
    *dstOffset += plan.pastePosition[i] * dstMul;
    srcMul *= srcDims[i];
    dstMul *= dstDims[i];
  }
}

bool Overlap(const void *a, size_t aBytes, const void *b, size_t bBytes) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
  return aBytes > 0 && bBytes > 0 && a0 < b0 + bBytes && b0 < a0 + aBytes;
}

namespace {

// A shape without its single-element dimensions and with neighbouring dimensions merged where the
// outer one continues the inner one on both sides. Both leave the order of elements unchanged.
CopyShape Simplify(const CopyShape &in) {
  CopyShape out{};
  out.elementSize = in.elementSize;
  int n = 0;
  for (int i = 0; i < in.nDim; ++i) {
    if (in.count[i] == 1) continue;
    if (n > 0 && in.srcStep[i] == out.srcStep[n - 1] * out.count[n - 1] &&
        in.dstStep[i] == out.dstStep[n - 1] * out.count[n - 1]) {
      out.count[n - 1] *= in.count[i];
      continue;
    }
    out.count[n] = in.count[i];
    out.srcStep[n] = in.srcStep[i];
    out.dstStep[n] = in.dstStep[i];
    ++n;
  }
  if (n == 0) {  // a single element
    out.count[0] = 1;
    out.srcStep[0] = out.dstStep[0] = static_cast<int64_t>(in.elementSize);
    n = 1;
  }
  out.nDim = n;
  return out;
}

// Calls row(dstOffset, srcOffset) for the first element of every row (dimension 0) of the shape,
// walking the outer dimensions like an odometer, dimension 1 fastest. Offsets are in bytes from
// the first element; they stay integers so that no pointer is formed outside the arrays.
template <typename Row>
void ForEachRow(const CopyShape &g, Row row) {
  int64_t left[kMaxDims];
  for (int i = 1; i < g.nDim; ++i) left[i] = g.count[i];
  int64_t d = 0, s = 0;
  for (;;) {
    row(d, s);
    int i = 1;
    for (; i < g.nDim; ++i) {
      d += g.dstStep[i];
      s += g.srcStep[i];
      if (--left[i] > 0) break;
      left[i] = g.count[i];
      d -= g.dstStep[i] * g.count[i];
      s -= g.srcStep[i] * g.count[i];
    }
    if (i == g.nDim) return;
  }
}

// Every other element of a source row into a dense destination row: the usual decimation, which
// the compiler turns into vector shuffles. Built twice, for the baseline instruction set and for
// AVX2, whose wider shuffles move it about a tenth faster; the caller picks one per copy.
template <size_t E>
void HalveRow(unsigned char *__restrict d, const unsigned char *__restrict s, int64_t n) {
  for (int64_t i = 0; i < n; ++i) memcpy(d + i * E, s + 2 * i * E, E);
}

#if defined(__x86_64__)
template <size_t E>
__attribute__((target("avx2"))) void HalveRowAvx2(unsigned char *__restrict d,
                                                  const unsigned char *__restrict s, int64_t n) {
  for (int64_t i = 0; i < n; ++i) memcpy(d + i * E, s + 2 * i * E, E);
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// One row of E-byte elements. The fixed-size memcpy compiles to plain moves (elements need not be
// aligned); the common dense destination is spelt out so that the compiler can vectorise it.
template <size_t E>
void StridedRow(unsigned char *d, const unsigned char *s, int64_t n, int64_t ds, int64_t ss) {
  constexpr int64_t e = static_cast<int64_t>(E);
  if (ds == e) {
    for (int64_t i = 0; i < n; ++i) memcpy(d + i * e, s + i * ss, E);
  } else {
    for (int64_t i = 0; i < n; ++i) memcpy(d + i * ds, s + i * ss, E);
  }
}

template <size_t E>
void CopyStrided(unsigned char *dst, const unsigned char *src, const CopyShape &g) {
  constexpr int64_t e = static_cast<int64_t>(E);
  const int64_t n = g.count[0], ds = g.dstStep[0], ss = g.srcStep[0];
  if (ds == e && ss == 2 * e) {
    void (*halve)(unsigned char *, const unsigned char *, int64_t) = HalveRow<E>;
#if defined(__x86_64__)
    if (HasAvx2()) halve = HalveRowAvx2<E>;
#endif
    ForEachRow(g, [&](int64_t d, int64_t s) { halve(dst + d, src + s, n); });
    return;
  }
  ForEachRow(g, [&](int64_t d, int64_t s) { StridedRow<E>(dst + d, src + s, n, ds, ss); });
}

// Any other element size (not produced by host types, kept for completeness).
void CopyStridedAnySize(unsigned char *dst, const unsigned char *src, const CopyShape &g) {
  const size_t e = g.elementSize;
  const int64_t n = g.count[0], ds = g.dstStep[0], ss = g.srcStep[0];
  ForEachRow(g, [&](int64_t d, int64_t s) {
    for (int64_t i = 0; i < n; ++i) memcpy(dst + d + i * ds, src + s + i * ss, e);
  });
}

// One element at a time in the block's order. Elements of one array either coincide or do not
// overlap, so a copy through a small buffer is exact even when source and destination coincide.
template <size_t E>
void CopyOrdered(unsigned char *dst, const unsigned char *src, const CopyShape &g) {
  const int64_t n = g.count[0], ds = g.dstStep[0], ss = g.srcStep[0];
  ForEachRow(g, [&](int64_t d, int64_t s) {
    for (int64_t i = 0; i < n; ++i) {
      unsigned char element[E];
      memcpy(element, src + s + i * ss, E);
      memcpy(dst + d + i * ds, element, E);
    }
  });
}

void CopyOrderedAnySize(unsigned char *dst, const unsigned char *src, const CopyShape &g) {
  const size_t e = g.elementSize;
  const int64_t n = g.count[0], ds = g.dstStep[0], ss = g.srcStep[0];
  ForEachRow(g, [&](int64_t d, int64_t s) {
    for (int64_t i = 0; i < n; ++i) memmove(dst + d + i * ds, src + s + i * ss, e);
  });
}

}  // namespace

void CopyBlock(void *dstFirst, const void *srcFirst, const CopyShape &shape) {
  auto *dst = static_cast<unsigned char *>(dstFirst);
  const auto *src = static_cast<const unsigned char *>(srcFirst);
  const CopyShape g = Simplify(shape);
  const int64_t e = static_cast<int64_t>(g.elementSize);
  const int64_t n = g.count[0], ds = g.dstStep[0], ss = g.srcStep[0];

  // Rows that are contiguous on both sides (forwards, or both backwards) move as one block.
  if (ds == ss && (ss == e || ss == -e)) {
    const int64_t back = ss < 0 ? (n - 1) * e : 0;  // a backward row starts at its highest address
    const size_t bytes = static_cast<size_t>(n * e);
    ForEachRow(g, [&](int64_t d, int64_t s) { memcpy(dst + d - back, src + s - back, bytes); });
    return;
  }
  switch (g.elementSize) {
    case 1:
      return CopyStrided<1>(dst, src, g);
    case 2:
      return CopyStrided<2>(dst, src, g);
    case 4:
      return CopyStrided<4>(dst, src, g);
    case 8:
      return CopyStrided<8>(dst, src, g);
    case 16:
      return CopyStrided<16>(dst, src, g);
    default:
      return CopyStridedAnySize(dst, src, g);
  }
}

void CopyBlockInOrder(void *dstFirst, const void *srcFirst, const CopyShape &shape) {
  auto *dst = static_cast<unsigned char *>(dstFirst);
  const auto *src = static_cast<const unsigned char *>(srcFirst);
  const CopyShape g = Simplify(shape);
  switch (g.elementSize) {
    case 1:
      return CopyOrdered<1>(dst, src, g);
    case 2:
      return CopyOrdered<2>(dst, src, g);
    case 4:
      return CopyOrdered<4>(dst, src, g);
    case 8:
      return CopyOrdered<8>(dst, src, g);
    case 16:
      return CopyOrdered<16>(dst, src, g);
    default:
      return CopyOrderedAnySize(dst, src, g);
  }
}

}  // namespace slab
}  // namespace kalders
