// What a collapse costs, which collapses are allowed, and which vertices are never removed.
//
// The cost of merging a into b is the edge length (relative to the mesh size) times a curvature
// term built from the normals of a's triangles against the normals of the triangles on edge a-b,
// plus the weighted difference of the two vertices' auxiliary values. A collapse that would turn a
// surviving triangle over (old and new normal more than about 127 degrees apart) is not allowed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

namespace {

// Dot products below this between a triangle's normal before and after a collapse refuse it.
constexpr float kFoldOver = -0.6f;

inline float dot(const Triangle &s, float x, float y, float z) {
  return s.nx * x + s.ny * y + s.nz * z;
}

// (1 - cos) / 2 of the angle between two stored normals: 0 for parallel, 1 for opposite. The
// same value whichever triangle comes first (each product commutes, the sum order is fixed).
inline float term(const Triangle &s, const Triangle &t) {
  return (1.0f - dot(s, t.nx, t.ny, t.nz)) * 0.5f;
}

// The live triangles of a's row with b as a corner.
int TrianglesOnEdge(const IndexLists *trianglesOf, const TriangleSet *set, int32_t a, int32_t b) {
  int count = 0;
  const int32_t *row = RowData(trianglesOf, a);
  for (int32_t i = 0, len = RowLength(trianglesOf, a); i < len; ++i) {
    const Triangle &t = set->triangles[row[i]];
    if (t.corner0 >= 0) count += t.corner0 == b || t.corner1 == b || t.corner2 == b;
  }
  return count;
}

// Adds the weighted difference of a's and b's auxiliary values to `total`, one component at a
// time: each difference goes into the running cost in turn, so the rounding of every addition is
// that of the cost itself, not of a separate sum of the differences.
float AddAuxDifferences(const TriangleSet *set, int32_t a, int32_t b, float total) {
  const int64_t k = set->auxLength;
  const float *weights = set->auxWeights;
  if (set->auxType == kAuxBytes) {
    const auto *data = static_cast<const uint8_t *>(set->auxData);
    const uint8_t *pa = data + a * k, *pb = data + b * k;
    for (int64_t i = 0; i < k; ++i) {
      float d = std::fabs(static_cast<float>(pa[i]) - static_cast<float>(pb[i]));
      if (weights) d = d * weights[i];
      total += d;
    }
  } else {
    const auto *data = static_cast<const float *>(set->auxData);
    const float *pa = data + a * k, *pb = data + b * k;
    for (int64_t i = 0; i < k; ++i) {
      float d = std::fabs(pa[i] - pb[i]);
      if (weights) d = d * weights[i];
      total += d;
    }
  }
  return total;
}

// Whether triangle t of a's fan turns over when a moves onto b: the dot product of its stored
// normal with its new unit normal is below the limit. When the dot product with the new normal
// before scaling is not negative, the scaled one is at least about -1e-6, far above the limit, so
// the square root and divisions are needed only for triangles that tilt by more than 90 degrees.
inline bool TurnsOver(const Triangle &t, const float *vertices, int32_t a, int32_t b) {
  Normal cross = TriangleCross(vertices, t.corner0 == a ? b : t.corner0,
                               t.corner1 == a ? b : t.corner1, t.corner2 == a ? b : t.corner2);
  if (dot(t, cross.x, cross.y, cross.z) >= 0) return false;
  Normal n = UnitLength(cross);
  return dot(t, n.x, n.y, n.z) < kFoldOver;
}

// Whether merging a into b turns any surviving triangle of a's fan over; fan(i) is the i-th
// triangle of a's row.
template <typename Fan>
bool FoldsOver(Fan fan, int32_t len, const float *vertices, int32_t a, int32_t b) {
  for (int32_t i = 0; i < len; ++i) {
    const Triangle &t = fan(i);
    if (t.corner0 < 0) continue;  // rows hold live triangles only; never read a removed slot
    if (t.corner0 == b || t.corner1 == b || t.corner2 == b) continue;  // vanishes with the edge
    if (TurnsOver(t, vertices, a, b)) return true;
  }
  return false;
}

// The curvature term from the terms between the edge triangles (row positions edge[0..edgeCount))
// and every triangle of the row; termAt(s, t) is the term of the row's s-th and t-th triangles.
template <typename TermAt>
inline float curvature(int mode, int32_t len, const int32_t *edge, int edgeCount, TermAt termAt) {
  float c = 0;
  if (mode == kCurvatureMean) {
    float sum = 0;
    for (int32_t i = 0; i < len; ++i)
      for (int s = 0; s < edgeCount; ++s) sum += termAt(edge[s], i);
    // An empty row would divide 0 by 0; it has no curvature.
    if (len > 0) c = sum / static_cast<float>(2 * static_cast<int64_t>(len));
  } else {
    for (int32_t i = 0; i < len; ++i) {
      float e = 1.0f;
      for (int s = 0; s < edgeCount; ++s) {
        float x = termAt(edge[s], i);
        e = x < e ? x : e;
      }
      c = e > c ? e : c;
    }
  }
  return c;
}

// Edge length relative to the mesh size, times the curvature, plus the auxiliary term.
inline float TotalCost(const TriangleSet *set, int32_t a, int32_t b, float c, float diag) {
  const float *pa = set->vertices + 3 * static_cast<int64_t>(a);
  const float *pb = set->vertices + 3 * static_cast<int64_t>(b);
  float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
  float length2 = dx * dx + dy * dy + dz * dz;
  float length = length2 > 0 ? std::sqrt(length2) / diag : length2;
  float total = length * c;
  // Auxiliary values, not scaled by the mesh size.
  if (set->auxData && set->auxLength > 0) total = AddAuxDifferences(set, a, b, total);
  return total;
}

// BestTarget one neighbour at a time, exactly as stated: the first allowed neighbour, replaced by
// any later allowed one that is strictly cheaper.
int32_t BestTargetInOrder(int32_t v, const IndexLists *neighboursOf, const TriangleSet *set,
                          const IndexLists *trianglesOf, int mode, float diag, float *cost) {
  const int32_t *row = RowData(neighboursOf, v);
  const int32_t len = RowLength(neighboursOf, v);
  int32_t best = -1;
  float bestCost = 0;
  for (int32_t i = 0; i < len; ++i) {
    float c;
    if (!CollapseCost(v, row[i], set, trianglesOf, mode, diag, &c)) continue;
    if (best < 0 || c < bestCost) {
      best = row[i];
      bestCost = c;
    }
  }
  *cost = bestCost;
  return best;
}

#if defined(__SSE2__)
// BestTarget for a fan of at most 4 * kBlocks triangles, four lanes at a time. Every lane does
// exactly the scalar operations in the scalar order, and the minimum and maximum instructions
// pick the same operand as the scalar comparisons (the second one when unordered), so the answer
// is bit for bit the one-at-a-time answer. Returns false, with nothing decided, for what it does
// not handle: a triangle without v, a ring longer than twice the fan's lanes, a NaN cost.
template <int kBlocks>
__attribute__((always_inline)) inline bool BestTargetBlocks(int32_t v, const int32_t *ring,
                                                            int32_t ringLen, const int32_t *row,
                                                            int32_t len, const TriangleSet *set,
                                                            int mode, float diag, int32_t *best,
                                                            float *bestCost) {
  constexpr int kLanes = 4 * kBlocks;
  if (ringLen > 2 * kLanes) return false;

  // The fan's normals side by side, and each triangle's corners other than v in corner order.
  const Triangle *fan[kLanes];
  alignas(16) float nx[kLanes], ny[kLanes], nz[kLanes];
  alignas(16) int32_t others[2 * kLanes];
  for (int32_t i = 0; i < kLanes; ++i) {
    if (i >= len) {
      nx[i] = ny[i] = nz[i] = 0;
      others[2 * i] = others[2 * i + 1] = -1;
      continue;
    }
    const Triangle &t = set->triangles[row[i]];
    fan[i] = &t;
    nx[i] = t.nx;
    ny[i] = t.ny;
    nz[i] = t.nz;
    if (t.corner0 == v) {
      others[2 * i] = t.corner1;
      others[2 * i + 1] = t.corner2;
    } else if (t.corner1 == v) {
      others[2 * i] = t.corner0;
      others[2 * i + 1] = t.corner2;
    } else if (t.corner2 == v) {
      others[2 * i] = t.corner0;
      others[2 * i + 1] = t.corner1;
    } else {
      return false;
    }
  }

  // Terms between every two triangles of the fan: terms[s][t] = term(fan s, fan t).
  __m128 x4[kBlocks], y4[kBlocks], z4[kBlocks], inside[kBlocks];
  const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
  for (int q = 0; q < kBlocks; ++q) {
    x4[q] = _mm_load_ps(nx + 4 * q);
    y4[q] = _mm_load_ps(ny + 4 * q);
    z4[q] = _mm_load_ps(nz + 4 * q);
    inside[q] = _mm_castsi128_ps(
        _mm_cmplt_epi32(_mm_add_epi32(lane, _mm_set1_epi32(4 * q)), _mm_set1_epi32(len)));
  }
  const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
  alignas(16) float terms[kLanes][kLanes];
  for (int32_t s = 0; s < len; ++s) {
    const __m128 x = _mm_set1_ps(nx[s]), y = _mm_set1_ps(ny[s]), z = _mm_set1_ps(nz[s]);
    for (int q = 0; q < kBlocks; ++q) {
      __m128 d =
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x4[q]), _mm_mul_ps(y, y4[q])), _mm_mul_ps(z, z4[q]));
      _mm_store_ps(&terms[s][4 * q], _mm_mul_ps(_mm_sub_ps(one, d), half));
    }
  }

  __m128i others4[2 * kBlocks];
  for (int q = 0; q < 2 * kBlocks; ++q)
    others4[q] = _mm_load_si128(reinterpret_cast<const __m128i *>(others + 4 * q));

  float costs[2 * kLanes];
  for (int32_t j = 0; j < ringLen; ++j) {
    // The edge triangles of neighbour j: those with ring[j] as a corner, in row order, at most
    // two. Bit k of the mask marks others[k] == ring[j].
    const __m128i key = _mm_set1_epi32(ring[j]);
    uint32_t matches = 0;
    for (int q = 0; q < 2 * kBlocks; ++q)
      matches |=
          static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(others4[q], key))))
          << (4 * q);
    int edgeCount = 0;
    int32_t edge[2];
    while (matches && edgeCount < 2) {
      edge[edgeCount++] = __builtin_ctz(matches) / 2;
      matches &= matches - 1;
    }

    float c;
    if (mode == kCurvatureMean) {
      c = curvature(mode, len, edge, edgeCount, [&](int32_t s, int32_t t) { return terms[s][t]; });
    } else if (edgeCount == 0) {
      c = len > 0 ? 1.0f : 0.0f;
    } else {
      // max over t < len of min(1, first[t], second[t]) from 0; one edge triangle is taken twice
      // (the smaller of x and x is x). Lanes past the row become 0, which cannot raise a maximum
      // that starts at 0.
      const float *first = terms[edge[0]], *second = terms[edge[edgeCount - 1]];
      __m128 m = _mm_setzero_ps();
      for (int q = 0; q < kBlocks; ++q) {
        __m128 e = _mm_min_ps(_mm_load_ps(first + 4 * q), one);  // first < 1 ? first : 1
        e = _mm_min_ps(_mm_load_ps(second + 4 * q), e);          // second < e ? second : e
        m = _mm_max_ps(_mm_and_ps(e, inside[q]), m);             // e > m ? e : m
      }
      // The lanes hold no NaN (a NaN e never replaces m) and no -0 (terms are (1 - d) / 2), so
      // their maximum is the same in any order.
      m = _mm_max_ps(m, _mm_movehl_ps(m, m));
      m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
      c = _mm_cvtss_f32(m);
    }
    costs[j] = TotalCost(set, v, ring[j], c, diag);
    // With a NaN cost, "strictly cheaper" depends on the order of the neighbours, not only on
    // the costs.
    if (std::isnan(costs[j])) return false;
  }

  // The allowed neighbour of least cost, the first in row order among equal costs: the fold-over
  // test runs from the cheapest up until one passes, usually the first.
  uint64_t untested = ringLen == 64 ? ~uint64_t(0) : (uint64_t(1) << ringLen) - 1;
  auto fanAt = [&](int32_t i) -> const Triangle & { return *fan[i]; };
  while (untested) {
    int32_t pick = -1;
    for (uint64_t rest = untested; rest; rest &= rest - 1) {
      const int32_t j = __builtin_ctzll(rest);
      if (pick < 0 || costs[j] < costs[pick]) pick = j;
    }
    untested &= ~(uint64_t(1) << pick);
    if (!FoldsOver(fanAt, len, set->vertices, v, ring[pick])) {
      *best = ring[pick];
      *bestCost = costs[pick];
      return true;
    }
  }
  *best = -1;
  *bestCost = 0;
  return true;
}
#endif

#if defined(__SSE2__) && defined(__x86_64__)
#define KALDERS_MESH_WIDE 1
// Whether the processor runs 256-bit vector code (decided once, when the module loads).
const bool gWideAvailable = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
bool gWide = gWideAvailable;

// A triangle slot in 32-bit words: three corners, then the normal.
constexpr int32_t kTriangleWords = 6;
static_assert(sizeof(Triangle) == kTriangleWords * 4 && offsetof(Triangle, nx) == 12,
              "corners and normal are consecutive 32-bit words");

// What a lane past the end of a fan or ring reads: corners -1, normal and position 0.
alignas(16) const int32_t kNoTriangle[kTriangleWords] = {-1, -1, -1, 0, 0, 0};
alignas(16) const float kNoPosition[4] = {0, 0, 0, 0};

// Columns 0 to 3 of eight rows of four 32-bit words: lane k of out[c] is rows[k][c]. Eight
// 128-bit loads and a transpose in registers: on many processors a vector gather of eight words
// takes several times as long as this, and it would be needed once per column.
__attribute__((target("avx2"), always_inline)) inline void TransposeRows(const float *const rows[8],
                                                                         __m256 out[4],
                                                                         bool threeWords = false) {
  // With threeWords, word 3 of each row is not read (it becomes 0).
  const __m128i firstThree = _mm_set_epi32(0, -1, -1, -1);
  __m128 loaded[8];
  for (int k = 0; k < 8; ++k)
    loaded[k] = threeWords ? _mm_maskload_ps(rows[k], firstThree) : _mm_loadu_ps(rows[k]);
  __m256 pairs[4];  // rows k and k + 4
  for (int k = 0; k < 4; ++k)
    pairs[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(loaded[k]), loaded[k + 4], 1);
  const __m256 r04 = pairs[0], r15 = pairs[1], r26 = pairs[2], r37 = pairs[3];
  const __m256 low01 = _mm256_unpacklo_ps(r04, r15), low23 = _mm256_unpacklo_ps(r26, r37);
  const __m256 high01 = _mm256_unpackhi_ps(r04, r15), high23 = _mm256_unpackhi_ps(r26, r37);
  out[0] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
}

// In each lane, the value of `from` (up to sixteen, one per ring place) at that lane's place in
// `at`; `high` marks the places past the first eight.
__attribute__((target("avx2"), always_inline)) inline __m256 RingPlace(const float *from,
                                                                       __m256i at, __m256 high,
                                                                       bool twoBlocks) {
  const __m256 low = _mm256_permutevar8x32_ps(_mm256_load_ps(from), at);
  if (!twoBlocks) return low;
  return _mm256_blendv_ps(low, _mm256_permutevar8x32_ps(_mm256_load_ps(from + 8), at), high);
}

// The addresses of entries[0 .. 8) in a table of 12-byte (kShift 3) or 24-byte (kShift 4) records
// at base, computed side by side in two registers instead of one entry at a time. Lanes outside
// `take` are not read (a masked load) and get the address `outside`: they must not read a record
// of the table, which another thread may be changing meanwhile.
template <int kShift>
__attribute__((target("avx2"), always_inline)) inline void LaneAddresses(const float *base,
                                                                         const int32_t *entries,
                                                                         __m256i take,
                                                                         const float *outside,
                                                                         const float *out[8]) {
  const __m256i at = _mm256_maskload_epi32(entries, take);
  const __m256i origin = _mm256_set1_epi64x(reinterpret_cast<int64_t>(base));
  const __m256i elsewhere = _mm256_set1_epi64x(reinterpret_cast<int64_t>(outside));
  for (int part = 0; part < 2; ++part) {
    const __m256i wide =
        _mm256_cvtepi32_epi64(part ? _mm256_extracti128_si256(at, 1) : _mm256_castsi256_si128(at));
    const __m256i taken = _mm256_cvtepi32_epi64(part ? _mm256_extracti128_si256(take, 1)
                                                     : _mm256_castsi256_si128(take));
    // 12 x = 8 x + 4 x; 24 x = 16 x + 8 x.
    const __m256i bytes =
        _mm256_add_epi64(_mm256_slli_epi64(wide, kShift), _mm256_slli_epi64(wide, kShift - 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * part),
                        _mm256_blendv_epi8(elsewhere, _mm256_add_epi64(origin, bytes), taken));
  }
}

// Lanes 0-7 set where bits 0-7 of `bits` are.
__attribute__((target("avx2"), always_inline)) inline __m256 LaneMask(uint32_t bits) {
  const __m256i powers = _mm256_set_epi32(128, 64, 32, 16, 8, 4, 2, 1);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(
      _mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(bits & 0xffu)), powers), powers));
}

// The place of the least of costs[j] over the places j whose bit is set in `among` (not 0), the
// first among equal costs; none is NaN. Places past the first eight only with twoBlocks.
__attribute__((target("avx2"), always_inline)) inline int32_t FirstCheapest(const float *costs,
                                                                            uint32_t among,
                                                                            bool twoBlocks) {
  const __m256 infinite = _mm256_set1_ps(__builtin_inff());
  const __m256 low = _mm256_blendv_ps(infinite, _mm256_load_ps(costs), LaneMask(among));
  __m256 high = infinite;
  if (twoBlocks) high = _mm256_blendv_ps(infinite, _mm256_load_ps(costs + 8), LaneMask(among >> 8));
  __m256 least = _mm256_min_ps(low, high);
  least = _mm256_min_ps(least, _mm256_permute2f128_ps(least, least, 1));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t equal = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(low, least, _CMP_EQ_OQ)));
  if (twoBlocks)
    equal |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(high, least, _CMP_EQ_OQ))) << 8;
  return __builtin_ctz(equal & among);
}

// BestTargetBlocks in 256-bit registers: a fan of up to 8 * kBlocks triangles, eight to a
// register, with at most sixteen neighbours (fans of five to eight triangles are the most common,
// of nine to sixteen the next). Same operations per lane, same answers. The edge lengths,
// curvatures and fold-over tests are computed side by side too.
template <int kBlocks>
__attribute__((target("avx2"))) bool BestTargetWide(int32_t v, const int32_t *ring, int32_t ringLen,
                                                    const int32_t *row, int32_t len,
                                                    const TriangleSet *set, int mode, float diag,
                                                    int32_t *best, float *bestCost,
                                                    int *edgeTriangles) {
  constexpr int kLanes = 8;
  constexpr int kFan = kLanes * kBlocks;
  if (len > kFan || ringLen > 2 * kLanes) return false;
  const float *vertices = set->vertices;
  const __m256i laneIndex = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256i none = _mm256_set1_epi32(-1);
  const auto *tableFloats = reinterpret_cast<const float *>(set->triangles);
  const auto *noTriangle = reinterpret_cast<const float *>(kNoTriangle);

  // The fan's triangles side by side, block q holding triangles 8q to 8q + 7, fetched lane by
  // lane (lanes past the row hold corners -1 and normal 0): normals, each triangle's corners other
  // than v in corner order, and v's place among the corners.
  __m256i inside[kBlocks], first8[kBlocks], second8[kBlocks];
  __m256 x8[kBlocks], y8[kBlocks], z8[kBlocks], vFirst[kBlocks], vSecond[kBlocks], vThird[kBlocks];
  alignas(32) float nx[kFan], ny[kFan], nz[kFan];
  for (int q = 0; q < kBlocks; ++q) {
    inside[q] = _mm256_cmpgt_epi32(_mm256_set1_epi32(len - kLanes * q), laneIndex);
    // Each slot read as words 0-3 (corners and x of the normal) and 2-5 (the normal's y and z).
    // Lanes past the row read the empty record: corners -1, normal 0.
    const float *slots[kLanes];
    LaneAddresses<4>(tableFloats, row + kLanes * q, inside[q], noTriangle, slots);
    __m256 columns[4];
    TransposeRows(slots, columns);
    const __m256i c0 = _mm256_castps_si256(columns[0]), c1 = _mm256_castps_si256(columns[1]),
                  c2 = _mm256_castps_si256(columns[2]);
    x8[q] = columns[3];
    for (int k = 0; k < kLanes; ++k) slots[k] += 2;
    TransposeRows(slots, columns);
    y8[q] = columns[2];
    z8[q] = columns[3];
    const __m256i self = _mm256_set1_epi32(v);
    const __m256i at0 = _mm256_cmpeq_epi32(c0, self), at1 = _mm256_cmpeq_epi32(c1, self),
                  at2 = _mm256_cmpeq_epi32(c2, self);
    // Rows list live triangles of their vertex only; anything else is left to the narrow path.
    const __m256i removed = _mm256_cmpgt_epi32(_mm256_setzero_si256(), c0);
    const __m256i withV = _mm256_or_si256(at0, _mm256_or_si256(at1, at2));
    if (!_mm256_testz_si256(_mm256_or_si256(removed, _mm256_xor_si256(withV, none)), inside[q]))
      return false;
    first8[q] = _mm256_blendv_epi8(c0, c1, at0);   // corner0 == v ? corner1 : corner0
    second8[q] = _mm256_blendv_epi8(c2, c1, at2);  // corner2 == v ? corner1 : corner2
    vFirst[q] = _mm256_castsi256_ps(at0);
    vSecond[q] = _mm256_castsi256_ps(_mm256_andnot_si256(at0, at1));
    vThird[q] = _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_or_si256(at0, at1), at2));
    _mm256_store_ps(nx + kLanes * q, x8[q]);
    _mm256_store_ps(ny + kLanes * q, y8[q]);
    _mm256_store_ps(nz + kLanes * q, z8[q]);
  }
  alignas(32) float terms[kFan][kFan];
  for (int32_t s = 0; s < len; ++s) {
    const __m256 sx = _mm256_set1_ps(nx[s]), sy = _mm256_set1_ps(ny[s]), sz = _mm256_set1_ps(nz[s]);
    for (int q = 0; q < kBlocks; ++q) {
      const __m256 d =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sx, x8[q]), _mm256_mul_ps(sy, y8[q])),
                        _mm256_mul_ps(sz, z8[q]));
      _mm256_store_ps(terms[s] + kLanes * q, _mm256_mul_ps(_mm256_sub_ps(one, d), half));
    }
  }

  // The edge triangles of each neighbour, in row order, at most two (one taken twice when it is
  // alone), and its position; for each triangle, the places in the ring of its other corners.
  alignas(32) float curv[2 * kLanes], rx[2 * kLanes], ry[2 * kLanes], rz[2 * kLanes];
  alignas(32) int32_t firstEdge[2 * kLanes], secondEdge[2 * kLanes];
  uint32_t withoutEdge = 0;   // bit j: neighbour j lies on no triangle of the fan
  int8_t onEdge[2 * kLanes];  // triangles of the fan with neighbour j as a corner
  __m256i firstAt[kBlocks], secondAt[kBlocks];
  for (int q = 0; q < kBlocks; ++q) firstAt[q] = secondAt[q] = none;
  const int32_t padded = (ringLen + kLanes - 1) / kLanes * kLanes;
  // Each position is read as three words (a masked load): a fourth would be the next vertex's
  // first coordinate, which a collapse beside this evaluation may be moving, or lie past the end
  // of the vertices.
  for (int32_t h = 0; h < padded; h += kLanes) {
    const float *positions[kLanes];
    // Lanes past the ring read the empty position.
    const __m256i inRing = _mm256_cmpgt_epi32(_mm256_set1_epi32(ringLen - h), laneIndex);
    LaneAddresses<3>(vertices, ring + h, inRing, kNoPosition, positions);
    __m256 columns[4];
    TransposeRows(positions, columns, true);
    _mm256_store_ps(rx + h, columns[0]);
    _mm256_store_ps(ry + h, columns[1]);
    _mm256_store_ps(rz + h, columns[2]);
  }
  // Places 0 in the lanes past the ring (the loop below sets the others): one store of the last
  // block, where a loop of stores would become a call to clear memory.
  if (padded > 0) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(firstEdge + padded - kLanes),
                       _mm256_setzero_si256());
    _mm256_store_si256(reinterpret_cast<__m256i *>(secondEdge + padded - kLanes),
                       _mm256_setzero_si256());
  }
  for (int32_t j = 0; j < ringLen; ++j) {
    // Bit i: triangle i has ring[j] as a corner.
    const __m256i key = _mm256_set1_epi32(ring[j]), place = _mm256_set1_epi32(j);
    uint32_t matches = 0;
    for (int q = 0; q < kBlocks; ++q) {
      const __m256i isFirst = _mm256_cmpeq_epi32(first8[q], key);
      const __m256i isSecond = _mm256_cmpeq_epi32(second8[q], key);
      firstAt[q] = _mm256_blendv_epi8(firstAt[q], place, isFirst);
      secondAt[q] = _mm256_blendv_epi8(secondAt[q], place, isSecond);
      matches |= static_cast<uint32_t>(
                     _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(isFirst, isSecond))))
                 << (kLanes * q);
    }
    onEdge[j] = static_cast<int8_t>(__builtin_popcount(matches));
    if (matches == 0) {
      withoutEdge |= uint32_t(1) << j;
      firstEdge[j] = secondEdge[j] = 0;
    } else {
      firstEdge[j] = __builtin_ctz(matches);
      matches &= matches - 1;
      secondEdge[j] = matches ? __builtin_ctz(matches) : firstEdge[j];
    }
  }

  // Curvature of each neighbour. Mode 0 takes eight neighbours at a time: the terms are symmetric
  // (terms[s][t] == terms[t][s], bit for bit), so row t of the matrix, permuted by the neighbours'
  // edge triangles, holds each neighbour's two terms against triangle t. Each lane then takes
  // max over t of min(1, first, second) from 0 with the same operands in the same roles as the
  // scalar steps; a NaN never replaces the running value and no term is -0, so the order over t
  // does not change the maximum.
  const __m256i upper = _mm256_set1_epi32(kLanes - 1);
  if (mode == kCurvatureMean) {
    for (int32_t j = ringLen; j < padded; ++j) curv[j] = 0;
    for (int32_t j = 0; j < ringLen; ++j) {
      const int32_t edge[2] = {firstEdge[j], secondEdge[j]};
      const int edgeCount = (withoutEdge >> j) & 1 ? 0 : (edge[0] == edge[1] ? 1 : 2);
      curv[j] =
          curvature(mode, len, edge, edgeCount, [&](int32_t s, int32_t t) { return terms[s][t]; });
    }
  } else {
    const __m256 noEdge = len > 0 ? one : zero;
    for (int32_t h = 0; h < ringLen; h += kLanes) {
      const __m256i firstOf = _mm256_load_si256(reinterpret_cast<const __m256i *>(firstEdge + h));
      const __m256i secondOf = _mm256_load_si256(reinterpret_cast<const __m256i *>(secondEdge + h));
      const __m256 firstHigh = _mm256_castsi256_ps(_mm256_cmpgt_epi32(firstOf, upper));
      const __m256 secondHigh = _mm256_castsi256_ps(_mm256_cmpgt_epi32(secondOf, upper));
      __m256 m = zero;
      for (int32_t t = 0; t < len; ++t) {
        __m256 e = _mm256_min_ps(RingPlace(terms[t], firstOf, firstHigh, kBlocks > 1), one);
        e = _mm256_min_ps(RingPlace(terms[t], secondOf, secondHigh, kBlocks > 1), e);
        m = _mm256_max_ps(e, m);
      }
      _mm256_store_ps(curv + h, _mm256_blendv_ps(m, noEdge, LaneMask(withoutEdge >> h)));
    }
  }

  // Costs as TotalCost makes them: length (relative to the mesh size) times curvature, then the
  // auxiliary term.
  alignas(32) float costs[2 * kLanes];
  const float *pv = vertices + 3 * static_cast<int64_t>(v);
  const __m256 vx = _mm256_set1_ps(pv[0]), vy = _mm256_set1_ps(pv[1]), vz = _mm256_set1_ps(pv[2]);
  const __m256 diag8 = _mm256_set1_ps(diag);
  for (int32_t h = 0; h < ringLen; h += kLanes) {
    const __m256 dx = _mm256_sub_ps(vx, _mm256_load_ps(rx + h));
    const __m256 dy = _mm256_sub_ps(vy, _mm256_load_ps(ry + h));
    const __m256 dz = _mm256_sub_ps(vz, _mm256_load_ps(rz + h));
    const __m256 length2 = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
    const __m256 scaled = _mm256_div_ps(_mm256_sqrt_ps(length2), diag8);
    const __m256 length =
        _mm256_blendv_ps(length2, scaled, _mm256_cmp_ps(length2, zero, _CMP_GT_OQ));
    _mm256_store_ps(costs + h, _mm256_mul_ps(length, _mm256_load_ps(curv + h)));
  }
  if (set->auxData && set->auxLength > 0)
    for (int32_t j = 0; j < ringLen; ++j) costs[j] = AddAuxDifferences(set, v, ring[j], costs[j]);
  // With a NaN cost, "strictly cheaper" depends on the order of the neighbours, not only on the
  // costs. The lanes past the ring are not asked.
  uint32_t unordered = 0;
  for (int32_t h = 0; h < ringLen; h += kLanes) {
    const __m256 c = _mm256_load_ps(costs + h);
    unordered |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(c, c, _CMP_UNORD_Q))) << h;
  }
  if (unordered & ((uint32_t(1) << ringLen) - 1)) return false;

  // The fold-over test on the whole fan at once. Every other corner of a triangle is in the
  // ring, so its position comes from the ring's positions, permuted into the triangle's lane; a
  // corner the ring lacks leaves the fan to the narrow path.
  const bool twoRingBlocks = ringLen > kLanes;
  __m256 ax[kBlocks], ay[kBlocks], az[kBlocks], bx[kBlocks], by[kBlocks], bz[kBlocks];
  for (int q = 0; q < kBlocks; ++q) {
    const __m256i unplaced =
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), firstAt[q]),
                        _mm256_cmpgt_epi32(_mm256_setzero_si256(), secondAt[q]));
    if (!_mm256_testz_si256(unplaced, inside[q])) return false;
    const __m256 firstHigh = _mm256_castsi256_ps(_mm256_cmpgt_epi32(firstAt[q], upper));
    const __m256 secondHigh = _mm256_castsi256_ps(_mm256_cmpgt_epi32(secondAt[q], upper));
    ax[q] = RingPlace(rx, firstAt[q], firstHigh, twoRingBlocks);
    ay[q] = RingPlace(ry, firstAt[q], firstHigh, twoRingBlocks);
    az[q] = RingPlace(rz, firstAt[q], firstHigh, twoRingBlocks);
    bx[q] = RingPlace(rx, secondAt[q], secondHigh, twoRingBlocks);
    by[q] = RingPlace(ry, secondAt[q], secondHigh, twoRingBlocks);
    bz[q] = RingPlace(rz, secondAt[q], secondHigh, twoRingBlocks);
  }
  const __m256 limit = _mm256_set1_ps(kFoldOver);

  // The allowed neighbour of least cost, the first in row order among equal costs: the fold-over
  // test runs from the cheapest up until one passes, usually the first.
  uint32_t untested = (uint32_t(1) << ringLen) - 1;
  while (untested) {
    const int32_t pick = FirstCheapest(costs, untested, twoRingBlocks);
    untested &= ~(uint32_t(1) << pick);
    // Each triangle with v moved onto the target: corners in their order, v's place taken by the
    // target; triangles on the edge to the target vanish and are not tested. Per lane the same
    // operations as TurnsOver, in the same order.
    const __m256i target = _mm256_set1_epi32(ring[pick]);
    const __m256 tx = _mm256_set1_ps(rx[pick]), ty = _mm256_set1_ps(ry[pick]),
                 tz = _mm256_set1_ps(rz[pick]);
    bool folds = false;
    for (int q = 0; q < kBlocks && !folds; ++q) {
      const __m256i tested =
          _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpeq_epi32(first8[q], target),
                                              _mm256_cmpeq_epi32(second8[q], target)),
                              inside[q]);
      // Corner 0: the target, else the first other; corner 1: the first other when v was
      // corner 0, else the target or the second other; corner 2: the target, else the second.
      const __m256 p0x = _mm256_blendv_ps(ax[q], tx, vFirst[q]);
      const __m256 p0y = _mm256_blendv_ps(ay[q], ty, vFirst[q]);
      const __m256 p0z = _mm256_blendv_ps(az[q], tz, vFirst[q]);
      const __m256 p1x =
          _mm256_blendv_ps(_mm256_blendv_ps(bx[q], tx, vSecond[q]), ax[q], vFirst[q]);
      const __m256 p1y =
          _mm256_blendv_ps(_mm256_blendv_ps(by[q], ty, vSecond[q]), ay[q], vFirst[q]);
      const __m256 p1z =
          _mm256_blendv_ps(_mm256_blendv_ps(bz[q], tz, vSecond[q]), az[q], vFirst[q]);
      const __m256 p2x = _mm256_blendv_ps(bx[q], tx, vThird[q]);
      const __m256 p2y = _mm256_blendv_ps(by[q], ty, vThird[q]);
      const __m256 p2z = _mm256_blendv_ps(bz[q], tz, vThird[q]);
      const __m256 ex = _mm256_sub_ps(p1x, p0x), ey = _mm256_sub_ps(p1y, p0y),
                   ez = _mm256_sub_ps(p1z, p0z);
      const __m256 fx = _mm256_sub_ps(p2x, p0x), fy = _mm256_sub_ps(p2y, p0y),
                   fz = _mm256_sub_ps(p2z, p0z);
      const __m256 cx = _mm256_sub_ps(_mm256_mul_ps(ey, fz), _mm256_mul_ps(ez, fy));
      const __m256 cy = _mm256_sub_ps(_mm256_mul_ps(ez, fx), _mm256_mul_ps(ex, fz));
      const __m256 cz = _mm256_sub_ps(_mm256_mul_ps(ex, fy), _mm256_mul_ps(ey, fx));
      const __m256 d =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x8[q], cx), _mm256_mul_ps(y8[q], cy)),
                        _mm256_mul_ps(z8[q], cz));
      // Only a triangle whose dot product is not at least 0 can turn over.
      const __m256 tilted =
          _mm256_and_ps(_mm256_cmp_ps(d, zero, _CMP_NGE_UQ), _mm256_castsi256_ps(tested));
      if (_mm256_testz_ps(tilted, tilted)) continue;
      const __m256 square = _mm256_add_ps(
          _mm256_add_ps(_mm256_mul_ps(cx, cx), _mm256_mul_ps(cy, cy)), _mm256_mul_ps(cz, cz));
      const __m256 length =
          _mm256_blendv_ps(one, _mm256_sqrt_ps(square), _mm256_cmp_ps(square, zero, _CMP_GT_OQ));
      const __m256 ux = _mm256_div_ps(cx, length), uy = _mm256_div_ps(cy, length),
                   uz = _mm256_div_ps(cz, length);
      const __m256 unitDot =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x8[q], ux), _mm256_mul_ps(y8[q], uy)),
                        _mm256_mul_ps(z8[q], uz));
      const __m256 turned = _mm256_and_ps(_mm256_cmp_ps(unitDot, limit, _CMP_LT_OQ), tilted);
      folds = !_mm256_testz_ps(turned, turned);
    }
    if (!folds) {
      *best = ring[pick];
      *bestCost = costs[pick];
      if (edgeTriangles) *edgeTriangles = onEdge[pick];
      return true;
    }
  }
  *best = -1;
  *bestCost = 0;
  if (edgeTriangles) *edgeTriangles = 0;
  return true;
}
#endif

}  // namespace

bool CollapseCost(int32_t a, int32_t b, const TriangleSet *set, const IndexLists *trianglesOf,
                  int mode, float diag, float *cost) {
  const int32_t *row = RowData(trianglesOf, a);
  const int32_t len = RowLength(trianglesOf, a);
  const Triangle *tris = set->triangles;
  auto fan = [&](int32_t i) -> const Triangle & { return tris[row[i]]; };

  // The triangles on edge a-b: each triangle of a's row once for each corner equal to b, in row
  // order, at most two.
  int32_t edge[2];
  int edgeCount = 0;
  for (int32_t i = 0; i < len && edgeCount < 2; ++i) {
    const Triangle &t = fan(i);
    for (int32_t corner : {t.corner0, t.corner1, t.corner2})
      if (corner == b && edgeCount < 2) edge[edgeCount++] = i;
  }
  if (FoldsOver(fan, len, set->vertices, a, b)) return false;
  float c = curvature(mode, len, edge, edgeCount,
                      [&](int32_t s, int32_t t) { return term(fan(s), fan(t)); });
  *cost = TotalCost(set, a, b, c, diag);
  return true;
}

namespace {

// The answer is the allowed neighbour of least cost, the first in row order among equal costs. The
// costs are cheap to get for all neighbours at once: the terms between v's triangles are computed
// once, and each triangle's corners name the neighbours whose edge it lies on. The fold-over test
// then runs from the cheapest neighbour up. Fans the block form does not take are evaluated one
// neighbour at a time. Inlined into each clone of the two functions below, so that the wide form
// is chosen once per clone (not per vertex through the clone chooser).
__attribute__((always_inline)) inline int32_t AnswerOf(int32_t v, const IndexLists *neighboursOf,
                                                       const TriangleSet *set,
                                                       const IndexLists *trianglesOf, int mode,
                                                       float diag, float *cost,
                                                       int *edgeTriangles) {
  int32_t best = -1;
  bool done = false;
#if defined(__SSE2__)
  const int32_t *ring = RowData(neighboursOf, v);
  const int32_t ringLen = RowLength(neighboursOf, v);
  const int32_t *row = RowData(trianglesOf, v);
  const int32_t len = RowLength(trianglesOf, v);
#if defined(KALDERS_MESH_WIDE)
  // Fans of up to eight triangles in one register (the small ones in lanes left partly empty), of
  // nine to sixteen in two. This way counts the edge's triangles as it goes.
  if (gWide && (len <= 8 ? BestTargetWide<1>(v, ring, ringLen, row, len, set, mode, diag, &best,
                                             cost, edgeTriangles)
                         : BestTargetWide<2>(v, ring, ringLen, row, len, set, mode, diag, &best,
                                             cost, edgeTriangles)))
    return best;
#endif
  switch ((len + 3) / 4) {
    case 0:
    case 1:
      done = BestTargetBlocks<1>(v, ring, ringLen, row, len, set, mode, diag, &best, cost);
      break;
    case 2:
      done = BestTargetBlocks<2>(v, ring, ringLen, row, len, set, mode, diag, &best, cost);
      break;
    case 3:
      done = BestTargetBlocks<3>(v, ring, ringLen, row, len, set, mode, diag, &best, cost);
      break;
    case 4:
      done = BestTargetBlocks<4>(v, ring, ringLen, row, len, set, mode, diag, &best, cost);
      break;
    default:
      break;
  }
#endif
  if (!done) best = BestTargetInOrder(v, neighboursOf, set, trianglesOf, mode, diag, cost);
  if (edgeTriangles) *edgeTriangles = best >= 0 ? TrianglesOnEdge(trianglesOf, set, v, best) : 0;
  return best;
}

}  // namespace

bool UseWideEvaluation(bool enable) {
#if defined(KALDERS_MESH_WIDE)
  const bool before = gWide;
  gWide = enable && gWideAvailable;
  return before;
#else
  (void)enable;
  return false;
#endif
}

// The thread sanitizer's build has one clone only: the loader runs a clone chooser before that
// sanitizer's runtime is ready, and the sanitizer's hooks in it crash.
#if defined(__SSE2__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define KALDERS_MESH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KALDERS_MESH_CLONES
#endif

KALDERS_MESH_CLONES int32_t BestTargetAndEdge(int32_t v, const IndexLists *neighboursOf,
                                              const TriangleSet *set, const IndexLists *trianglesOf,
                                              int mode, float diag, float *cost,
                                              int *edgeTriangles) {
  return AnswerOf(v, neighboursOf, set, trianglesOf, mode, diag, cost, edgeTriangles);
}

KALDERS_MESH_CLONES void EvaluateVertices(const int32_t *due, int32_t count,
                                          const IndexLists *neighboursOf, const TriangleSet *set,
                                          const IndexLists *trianglesOf, int mode, float diag,
                                          int32_t *target, uint32_t *order, uint8_t *crowded) {
  const IndexLists *tOf = trianglesOf, *nOf = neighboursOf;
  const Triangle *tris = set->triangles;
  const float *xyz = set->vertices;
  const int32_t *entries = tOf->pool->entries;
  for (int32_t i = 0; i < count; ++i) {
    // Requests ahead, in stages: the row records, the rows, then the triangles and the
    // neighbours' positions.
    if (i + 16 < count) __builtin_prefetch(&RowOf(tOf, due[i + 16]));
    if (i + 8 < count) {
      // A row may run into the next line: its last entry is requested too.
      const int32_t x = due[i + 8];
      const IndexRow &fanRow = RowOf(tOf, x), &ringRow = RowOf(nOf, x);
      __builtin_prefetch(entries + fanRow.offset);
      __builtin_prefetch(entries + fanRow.offset + std::max(fanRow.len - 1, 0));
      __builtin_prefetch(entries + ringRow.offset);
      __builtin_prefetch(entries + ringRow.offset + std::max(ringRow.len - 1, 0));
    }
    if (i + 4 < count) {
      const int32_t x = due[i + 4];
      const int32_t *row = RowData(tOf, x);
      for (int32_t k = 0, len = RowLength(tOf, x); k < len; ++k) __builtin_prefetch(&tris[row[k]]);
      const int32_t *ring = RowData(nOf, x);
      for (int32_t k = 0, len = RowLength(nOf, x); k < len; ++k)
        __builtin_prefetch(xyz + 3 * static_cast<int64_t>(ring[k]));
    }
    const int32_t v = due[i];
    int edgeTriangles;
    float cost;
    target[v] = AnswerOf(v, nOf, set, tOf, mode, diag, &cost, &edgeTriangles);
    order[v] = CostOrder(cost);
    crowded[v] = edgeTriangles > 2;
  }
}

int32_t BestTarget(int32_t v, const IndexLists *neighboursOf, const TriangleSet *set,
                   const IndexLists *trianglesOf, int mode, float diag, float *cost) {
  return BestTargetAndEdge(v, neighboursOf, set, trianglesOf, mode, diag, cost, nullptr);
}

int IsBoundaryVertex(int32_t v, const IndexLists *trianglesOf, const TriangleSet *set) {
  const int32_t *row = RowData(trianglesOf, v);
  const int32_t len = RowLength(trianglesOf, v);
  if (len == 0) return 1;
  const Triangle &t0 = set->triangles[row[0]];
  int32_t start = t0.corner1 != v ? t0.corner1 : (t0.corner0 != v ? t0.corner0 : -1);
  if (start < 0) return 1;
  int32_t cur = ThirdVertex(t0, v, start);
  if (cur < 0) return 1;
  if (cur == start) return 0;
  int32_t prev = start;
  // Walk from triangle to triangle round v. A closed fan of len triangles returns to start within
  // len steps; a fan with an edge shared by three or more triangles may never, and counts as open.
  for (int32_t step = 0; step < len; ++step) {
    int32_t next = -1;
    for (int32_t i = 0; i < len; ++i) {
      int32_t x = ThirdVertex(set->triangles[row[i]], v, cur);
      if (x >= 0 && x != prev) {
        next = x;
        break;
      }
    }
    if (next < 0) return 1;
    prev = cur;
    cur = next;
    if (cur == start) return 0;
  }
  return 1;
}

int LockIsolatedTetrahedron(int32_t v, int32_t *vertexState, const IndexLists *neighboursOf,
                            const IndexLists *trianglesOf) {
  if (vertexState[v] != kVertexFree) return 0;
  if (RowLength(neighboursOf, v) != 3 || RowLength(trianglesOf, v) != 3) return 0;
  const int32_t *around = RowData(neighboursOf, v);
  for (int i = 0; i < 3; ++i)
    if (RowLength(neighboursOf, around[i]) != 3 || RowLength(trianglesOf, around[i]) != 3) return 0;
  const int32_t p = around[0], q = around[1], r = around[2];
  const int32_t *ofP = RowData(neighboursOf, p);
  int pairs = 0;
  for (int i = 0; i < 3; ++i) pairs += (ofP[i] == v) + (ofP[i] == q) + (ofP[i] == r);
  if (pairs != 3) return 0;
  int locked = 0;
  for (int32_t x : {v, p, q, r}) {
    if (vertexState[x] == kVertexFree) {
      vertexState[x] = kVertexLocked;
      ++locked;
    }
  }
  return locked;
}

}  // namespace mesh
}  // namespace kalders
