// Mesh thinning by edge collapses: the working structures, their operations, the collapse cost,
// the vertex locks and the pass loop. Plain data only (flat arrays plus counts), no host calls, so
// that every piece can be driven and checked directly; MESH_THIN (mesh_thin.cpp) does the host
// work before and after.
//
// All geometry is in 32-bit floats, evaluated in the order written in the .cpp files; these files
// are built with floating-point contraction off so that no compiler fuses a multiply and an add and
// the thinning result is the same on every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/core_assert.h"
#include "frame/interrupt.h"

namespace kalders {
namespace mesh {

/* ---- Working memory -------------------------------------------------------------------------- */

// Blocks for the working structures (large ones on huge pages where the system offers them).
// Null when memory is exhausted; zero asks for zero-filled memory. MeshFree accepts null.
void *MeshAlloc(size_t bytes, bool zero);
void *MeshAllocArray(size_t count, size_t size, bool zero);
// Resizes a block, keeping its contents up to the smaller size; null (the block unchanged) when
// memory is exhausted.
void *MeshRealloc(void *p, size_t bytes);
// Frees a block; large ones are kept for later blocks (see mesh_memory.cpp) until
// ReleaseRetainedMemory.
void MeshFree(void *p);
void ReleaseRetainedMemory();

/* ---- Triangle table -------------------------------------------------------------------------- */

// One slot of the triangle table (24 bytes).
struct Triangle {
  int32_t corner0;  // first vertex index; -1 marks a removed triangle
  int32_t corner1;  // second vertex index
  int32_t corner2;  // third vertex index
  float nx;         // unit normal, computed from the corners when they were last set
  float ny;
  float nz;
};

struct Normal {
  float x, y, z;
};

// Auxiliary values of type 1 are unsigned bytes; any other type code means 32-bit floats.
constexpr int32_t kAuxBytes = 1;

struct TriangleSet {
  int32_t capacity;         // slots, fixed at creation
  int32_t count;            // live triangles
  float *vertices;          // x, y, z per vertex; not owned (written only by midpoint collapses)
  int32_t auxLength;        // auxiliary values per vertex, k (0: none)
  int32_t auxType;          // kAuxBytes, or floats
  const void *auxData;      // n*k values, vertex-major; may be null; not owned
  const float *auxWeights;  // k weights; may be null; not owned
  Triangle *triangles;      // capacity slots, zero-filled at creation; owned
  int32_t used;             // slots ever filled (0 .. used-1); slots above were never triangles
};

// A table of `capacity` slots over the given vertices and auxiliary data, or null when memory is
// exhausted (nothing is left allocated). capacity must be >= 0.
TriangleSet *CreateTriangleSet(int32_t capacity, float *vertices, int32_t auxType,
                               int32_t auxLength, const void *auxData, const float *auxWeights);
// Frees the slots and the set, not the arrays it points to. Null is allowed.
void DestroyTriangleSet(TriangleSet *set);
// Fills the next slot with the triangle and its normal: 1, or 0 when the table is full.
int AddTriangle(TriangleSet *set, int32_t corner0, int32_t corner1, int32_t corner2);
// The same without the normal, for a caller that computes the normals afterwards (UpdateNormal).
int PlaceTriangle(TriangleSet *set, int32_t corner0, int32_t corner1, int32_t corner2);
// Marks slot t removed: 1, or 0 when it already was.
inline int RemoveTriangle(TriangleSet *set, int32_t t);
// Recomputes the stored normal of slot t from its corners; nothing for a removed slot.
inline void UpdateNormal(TriangleSet *set, int32_t t);
// The unit normal of the triangle (i0, i1, i2); (0, 0, 0) when it has no area.
inline Normal TriangleNormal(const float *vertices, int32_t i0, int32_t i1, int32_t i2);
// The same normal before it is scaled to unit length: (p1 - p0) x (p2 - p0).
inline Normal TriangleCross(const float *vertices, int32_t i0, int32_t i1, int32_t i2) {
  const float *p0 = vertices + 3 * static_cast<int64_t>(i0);
  const float *p1 = vertices + 3 * static_cast<int64_t>(i1);
  const float *p2 = vertices + 3 * static_cast<int64_t>(i2);
  float ex = p1[0] - p0[0], ey = p1[1] - p0[1], ez = p1[2] - p0[2];
  float fx = p2[0] - p0[0], fy = p2[1] - p0[1], fz = p2[2] - p0[2];
  return {ey * fz - ez * fy, ez * fx - ex * fz, ex * fy - ey * fx};
}
// A cross product scaled to unit length; the zero vector stays zero.
inline Normal UnitLength(Normal n) {
  float s = n.x * n.x + n.y * n.y + n.z * n.z;
  float length = s > 0 ? __builtin_sqrtf(s) : 1.0f;
  return {n.x / length, n.y / length, n.z / length};
}

inline Normal TriangleNormal(const float *vertices, int32_t i0, int32_t i1, int32_t i2) {
  return UnitLength(TriangleCross(vertices, i0, i1, i2));
}

inline void UpdateNormal(TriangleSet *set, int32_t t) {
  Triangle &tri = set->triangles[t];
  if (tri.corner0 < 0) return;
  const Normal n = TriangleNormal(set->vertices, tri.corner0, tri.corner1, tri.corner2);
  tri.nx = n.x;
  tri.ny = n.y;
  tri.nz = n.z;
}

inline int RemoveTriangle(TriangleSet *set, int32_t t) {
  Triangle &tri = set->triangles[t];
  if (tri.corner0 < 0) return 0;
  tri.corner0 = -1;
  --set->count;
  return 1;
}

inline int ReplaceVertex(TriangleSet *set, int32_t a, int32_t t, int32_t b) {
  Triangle &tri = set->triangles[t];
  if (tri.corner0 < 0) return 0;
  int onB = 0;
  for (int32_t *c : {&tri.corner0, &tri.corner1, &tri.corner2}) {
    *c = *c == a ? b : *c;
    onB += *c == b;
  }
  if (onB >= 2) {
    RemoveTriangle(set, t);
    return 2;
  }
  if (onB == 1) UpdateNormal(set, t);
  return 1;
}
// Re-points slot t from vertex a to vertex b. 0: slot t is removed, nothing changes. 2: two or
// more corners are now b, the triangle is removed. 1: otherwise (the normal is recomputed when
// exactly one corner is b).
inline int ReplaceVertex(TriangleSet *set, int32_t a, int32_t t, int32_t b);
// The corner of the triangle that is neither u nor w when exactly two of its corners match them
// (a corner equal to both counts twice); -1 otherwise.
int32_t ThirdVertex(const Triangle &triangle, int32_t u, int32_t w);

/* ---- Index rows ------------------------------------------------------------------------------ */

// One row: a slice of a pool of entries. Capacity grows in steps of 10 entries.
struct IndexRow {
  int64_t offset;    // first entry in the pool
  int32_t len;       // entries in use
  int32_t capacity;  // entries reserved at offset
};

// Entries of the rows of one or two lists. A row that outgrows its slice moves to the end; the
// slice it leaves is not reused.
struct IndexPool {
  int32_t *entries;  // owned; may be null while empty
  int64_t used;      // entries handed out to rows so far
  int64_t capacity;  // entries allocated
};

// A set of rows. The two lists of a mesh are made as a pair that shares one pool and interleaves
// its row records, so a vertex's rows of both lists sit side by side in memory. A list made alone
// leaves every other record unused, so that the record of row r is always rows[2 * r].
constexpr int64_t kRowStride = 2;
struct IndexLists {
  int32_t rowCount;  // rows (one per vertex)
  IndexRow *rows;    // row records (the record of row r is rows[r * kRowStride]), all empty at
                     // creation
  IndexPool *pool;   // the entries
  int32_t role;      // 0: alone (owns rows and pool); 1: first of a pair (owns both lists' rows,
                     // the pool and the second list); 2: second of a pair (owns nothing)
};

constexpr int32_t kRowStep = 10;

// rowCount empty rows, or null when memory is exhausted (nothing left allocated).
IndexLists *CreateIndexLists(int32_t rowCount);
// Two lists of rowCount empty rows sharing one pool: true, or false when memory is exhausted
// (nothing left allocated). Destroying the first frees both.
bool CreateIndexListPair(int32_t rowCount, IndexLists **first, IndexLists **second);
// Frees what the list owns (see role). Null is allowed.
void DestroyIndexLists(IndexLists *lists);
// Appends value unless the row holds it already: 1. 0 when the row had to grow and could not; the
// row is then emptied (its entries are given up) and the value is not added.
int AddUnique(IndexLists *lists, int32_t row, int32_t value);
// Removes the first occurrence of value, keeping the order of the rest: 1, or 0 when absent.
inline int RemoveValue(IndexLists *lists, int32_t row, int32_t value);
// 0 when a is not in the row. Otherwise 1: a's entry becomes b when b is absent, else it is
// removed as by RemoveValue.
inline int ReplaceOrDrop(IndexLists *lists, int32_t row, int32_t a, int32_t b);
// Makes room for `extra` more entries in the row without changing its entries: 1, or 0 when the
// pool cannot grow (the row is then unchanged).
int ReserveRow(IndexLists *lists, int32_t row, int32_t extra);

inline IndexRow &RowOf(const IndexLists *lists, int32_t row) {
  return lists->rows[static_cast<int64_t>(row) * kRowStride];
}
inline int32_t *RowData(const IndexLists *lists, int32_t row) {
  return lists->pool->entries + RowOf(lists, row).offset;
}
inline int32_t RowLength(const IndexLists *lists, int32_t row) { return RowOf(lists, row).len; }

// Position of value in row data[0 .. len), or -1. A row of one to eight entries is compared all at
// once, without a branch per entry (where the match lies is different every time, and a loop that
// stops there is mispredicted once per search): every row that holds an entry has room for at
// least kRowStep, so its first eight places can be read.
static_assert(kRowStep >= 8, "rows of up to eight entries are read as eight");
inline int32_t RowFind(const int32_t *data, int32_t len, int32_t value) {
#if defined(__SSE2__)
  if (len <= 0) return -1;  // an empty row may have no room at all
  if (len <= 8) {
    const __m128i key = _mm_set1_epi32(value);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 4));
    const unsigned equal =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, key)))) |
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(high, key)))) << 4;
    const unsigned inRow = equal & ((1u << len) - 1);
    return inRow ? __builtin_ctz(inRow) : -1;
  }
#endif
  for (int32_t i = 0; i < len; ++i)
    if (data[i] == value) return i;
  return -1;
}

// Rows are a few entries long: the operations that run inside every collapse are inline.
inline void RowErase(IndexRow &row, int32_t *data, int32_t at) {
  KALDERS_ASSERT(at >= 0 && at < row.len);
#if defined(__SSE2__)
  // A row of up to eight entries (with room for kRowStep >= 9) is rewritten whole: each place from
  // `at` on takes the entry after it, without a loop whose length changes from call to call.
  static_assert(kRowStep >= 9, "a row of eight entries can be read one place further");
  if (row.len <= 8) {
    auto *places = reinterpret_cast<__m128i *>(data);
    const __m128i from = _mm_set1_epi32(at - 1);
    const __m128i laneLow = _mm_set_epi32(3, 2, 1, 0), laneHigh = _mm_set_epi32(7, 6, 5, 4);
    const __m128i low = _mm_loadu_si128(places), high = _mm_loadu_si128(places + 1);
    const __m128i nextLow = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 1));
    const __m128i nextHigh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 5));
    const __m128i shiftLow = _mm_cmpgt_epi32(laneLow, from);  // lanes at or after `at`
    const __m128i shiftHigh = _mm_cmpgt_epi32(laneHigh, from);
    _mm_storeu_si128(
        places, _mm_or_si128(_mm_and_si128(shiftLow, nextLow), _mm_andnot_si128(shiftLow, low)));
    _mm_storeu_si128(places + 1, _mm_or_si128(_mm_and_si128(shiftHigh, nextHigh),
                                              _mm_andnot_si128(shiftHigh, high)));
    --row.len;
    return;
  }
#endif
  for (int32_t i = at + 1; i < row.len; ++i) data[i - 1] = data[i];
  --row.len;
}

inline int RemoveValue(IndexLists *lists, int32_t r, int32_t value) {
  IndexRow &row = RowOf(lists, r);
  int32_t *data = lists->pool->entries + row.offset;
  const int32_t at = RowFind(data, row.len, value);
  if (at < 0) return 0;
  RowErase(row, data, at);
  return 1;
}

inline int ReplaceOrDrop(IndexLists *lists, int32_t r, int32_t a, int32_t b) {
  IndexRow &row = RowOf(lists, r);
  int32_t *data = lists->pool->entries + row.offset;
  const int32_t at = RowFind(data, row.len, a);
  if (at < 0) return 0;
  if (RowFind(data, row.len, b) >= 0) {
    RowErase(row, data, at);
  } else {
    data[at] = b;
  }
  return 1;
}

/* ---- Collapses ------------------------------------------------------------------------------- */

// Vertex states.
enum VertexState : int32_t {
  kVertexRemoved = -1,  // merged into a neighbour
  kVertexFree = 0,      // may be removed
  kVertexLocked = 1,    // stays (it may still be the target of a collapse)
};

// A proposed collapse (12 bytes).
struct CollapseCandidate {
  int32_t vertex;  // the vertex that would disappear; -1 = withdrawn
  int32_t target;  // the neighbour it would merge into
  float cost;
};

// Orders candidates cheapest first. Equal costs (0 and -0 included) are ordered by vertex index and
// a NaN cost comes after every number, so the order is total and every sort gives the same result.
// Returns -1, 0 or 1 (0 only for the same vertex with the same cost); usable with qsort.
int CompareCandidates(const void *p, const void *q);
// The order of costs as unsigned integers: CostOrder(x) < CostOrder(y) exactly when cost x comes
// before cost y (-0 and +0 alike, NaN last).
inline uint32_t CostOrder(float cost) {
  uint32_t bits;
  if (__builtin_isnan(cost)) {
    bits = 0xffffffffu;  // after every number
  } else {
    if (cost == 0) cost = 0;  // -0 and +0 are one cost
    __builtin_memcpy(&bits, &cost, sizeof bits);
    // Flip negatives entirely and set the sign bit of positives: the integers then order like the
    // floats they came from.
    bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  }
  return bits;
}
// The same order as one unsigned integer: key(p) < key(q) exactly when p comes first.
inline uint64_t CandidateKey(int32_t vertex, float cost) {
  return (static_cast<uint64_t>(CostOrder(cost)) << 32) | static_cast<uint32_t>(vertex);
}

// Merges vertex a into its neighbour b: a's triangles are re-pointed to b (those on edge a-b
// disappear) and the rows of both lists are brought up to date; with moveToMidpoint b moves to
// the middle of the edge. Returns 1, or 0 when the collapse is refused: more than two triangles
// would degenerate, or the rows of b cannot grow. A refusal changes nothing. Row a of each list is
// left as it was; the caller retires a.
int CollapseEdge(int32_t a, int32_t b, TriangleSet *set, IndexLists *trianglesOf,
                 IndexLists *neighboursOf, bool moveToMidpoint);

/* ---- Cost and locks -------------------------------------------------------------------------- */

// Curvature terms: mode 0 takes the largest of the per-triangle minima, mode 1 averages.
enum CurvatureMode : int { kCurvatureMaxMin = 0, kCurvatureMean = 1 };

// Whether a may merge into b (no surviving triangle around a turns over by more than the allowed
// angle) and, when it may, the cost in *cost. diag is the mesh size the edge length is measured
// against (> 0).
bool CollapseCost(int32_t a, int32_t b, const TriangleSet *set, const IndexLists *trianglesOf,
                  int mode, float diag, float *cost);
// The cheapest allowed neighbour of v (the first of equally cheap ones) with its cost in *cost, or
// -1 when no neighbour is allowed.
int32_t BestTarget(int32_t v, const IndexLists *neighboursOf, const TriangleSet *set,
                   const IndexLists *trianglesOf, int mode, float diag, float *cost);
// BestTarget that also gives, in *edgeTriangles (unless null), how many live triangles of v's row
// have the answer as a corner (more than two refuse the collapse); 0 when there is no answer.
int32_t BestTargetAndEdge(int32_t v, const IndexLists *neighboursOf, const TriangleSet *set,
                          const IndexLists *trianglesOf, int mode, float diag, float *cost,
                          int *edgeTriangles);
// BestTargetAndEdge for each of due[0 .. count) in turn, with what the vertices a few places on
// will read requested ahead: vertex v's answer goes to target[v], its cost as CostOrder gives it
// to order[v], and whether more than two triangles lie on the edge to crowded[v].
void EvaluateVertices(const int32_t *due, int32_t count, const IndexLists *neighboursOf,
                      const TriangleSet *set, const IndexLists *trianglesOf, int mode, float diag,
                      int32_t *target, uint32_t *order, uint8_t *crowded);
// Evaluation of common fans in 256-bit registers, where the processor has them (the default): off
// or on again; returns the previous setting. Both ways give the same answers.
bool UseWideEvaluation(bool enable);
// 1 when v lies on an open edge, has no triangles, or its fan cannot be walked round (non-manifold
// fans); 0 when the triangles around v close into a ring.
int IsBoundaryVertex(int32_t v, const IndexLists *trianglesOf, const TriangleSet *set);
// Locks v and its three neighbours when they form a free-standing tetrahedron and v is free.
// Returns the number of vertices it locked.
int LockIsolatedTetrahedron(int32_t v, int32_t *vertexState, const IndexLists *neighboursOf,
                            const IndexLists *trianglesOf);

/* ---- Thinning -------------------------------------------------------------------------------- */

// Length of the bounding-box diagonal of n vertices, or 1 when it is 0 (or n is 0).
float BoundingDiagonal(const float *vertices, int64_t n);

// Leaves the `take` smallest of keys[0 .. count) (distinct values) in ascending order at the front;
// the rest of the array is left in some order. spare holds count entries, counts kKeyDigitCount.
// lowHalvesAscending tells that the lower 32 bits of the keys ascend through the array (candidate
// keys as collected, in vertex order), which makes the sorting faster.
constexpr size_t kKeyDigitCount = 65536;
constexpr int64_t kRadixFrom = 4096;  // selections of at least this many keys are radix sorted
void CheapestKeys(uint64_t *keys, int64_t count, int64_t take, uint64_t *spare, uint32_t *counts,
                  bool lowHalvesAscending = false);

// Triangle slots a polygon list needs: the sum of c - 2 over its polygons with c >= 3. The list is
// counts each followed by that many vertex indices; it ends at a negative count, at its end, or at
// a polygon that would run past its end (that polygon and the rest are ignored).
int64_t CountTriangleSlots(const int32_t *list, int64_t length);

// Everything one thinning works on. Made by CreateMeshWork, changed by ThinMesh.
struct MeshWork {
  int32_t vertexCount;       // n
  TriangleSet *set;          // owned
  IndexLists *trianglesOf;   // row v: live triangles using v; owned
  IndexLists *neighboursOf;  // row v: vertices sharing an edge with v; owned
  int32_t *vertexState;      // n entries (VertexState); not owned
  // Per-vertex memory of the last BestTarget answer, reused while nothing around the vertex
  // changes (a collapse marks stale the kept vertex and the removed one's former neighbours, or
  // with midpoints the kept vertex's neighbours).
  int32_t *target;      // n entries: cheapest allowed neighbour, or -1
  uint32_t *costOrder;  // n entries: its cost as CostOrder gives it (the upper half of the key)
  uint8_t *stale;       // n entries: 1 = evaluate again
  // n entries: 1 when more than two triangles lie on the edge from the vertex to its target, so
  // that the collapse would be refused; read with target (planning need not read the triangles).
  uint8_t *crowdedEdge;
  uint8_t *touched;  // n entries: 1 = disturbed by a collapse of the current pass
  // n entries: the target of each selected candidate, in the order of keys, so that planning
  // reads it in sequence rather than from target[] at the candidate's vertex.
  int32_t *candidateTarget;
  uint64_t *keys;         // n entries: the pass's candidates as CandidateKey values
  uint64_t *spare;        // n entries: room for sorting the keys
  uint32_t *digitCounts;  // 65536 entries: counts of one 16-bit digit of the keys
  // The vertices due for evaluation after each collapse of a pass (it changes them last, and they
  // are free), listed as the collapses are made in vertex order: those of the i-th are
  // affected[affectedStart[i] .. affectedStart[i + 1]).
  int32_t *affected;  // affectedCapacity entries, grown as needed
  int64_t affectedCapacity;
  int64_t *affectedStart;  // n + 1 entries
  // n entries: the last collapse of the pass that changes the vertex's evaluation, as the pass
  // number in the upper 32 bits and the removed vertex in the lower (collapses are made in vertex
  // order); zero-filled at creation.
  uint64_t *lastChange;
};

// The polygon list and the options that shape the working structures.
struct MeshInput {
  float *vertices;  // 3*vertexCount floats (written only with midpoint collapses)
  int32_t vertexCount;
  const int32_t *list;  // polygon list
  int64_t listLength;
  int32_t capacity;         // CountTriangleSlots(list, listLength)
  int32_t auxType;          // kAuxBytes or floats
  int32_t auxLength;        // k, 0 for none
  const void *auxData;      // vertexCount*k values or null
  const float *auxWeights;  // k weights or null
  bool preserveEdges;       // lock the vertices on open edges
  int threads = 1;          // threads that may share the building (see workers::RunParts)
};

// Builds the triangle table (each polygon as a fan around its last vertex; triangles with an index
// outside 0..n-1 or a repeated corner are skipped), both lists and the vertex states (written into
// vertexState, n entries). Null when memory is exhausted; nothing is then left allocated.
MeshWork *CreateMeshWork(const MeshInput &input, int32_t *vertexState);
void DestroyMeshWork(MeshWork *work);

struct ThinSettings {
  int64_t blockSize;    // collapses chosen per pass, >= 1
  bool moveToMidpoint;  // the kept vertex moves to the middle of the collapsed edge
  bool preserveEdges;   // lock free-standing tetrahedra as they come up
  int mode;             // CurvatureMode
  float diag;           // BoundingDiagonal of the vertices
  // Threads that evaluate the vertices of a pass (the calling thread and helpers); 0 or 1: the
  // calling thread alone. The result is the same for every count.
  int threads;
  // Asked once per pass, after selection; a stop request ends thinning. May be empty.
  InterruptCheck interrupted;
};

// Collapses edges, cheapest first in passes of up to blockSize, until the live triangle count
// minus `requested` is no longer positive (every collapse counts as two triangles). Stops early
// when no vertex has an allowed collapse, when a pass changes nothing (no collapse, no lock; a
// collapse that cannot get memory for its rows is not made), or when interrupted. Returns the
// number of passes run.
int64_t ThinMesh(MeshWork *work, int64_t requested, const ThinSettings &settings);

// Final numbering: each kept vertex's state becomes its output index (in ascending old order) and
// the corners of every live triangle, in slot order and new numbering, go to corners (3 per
// triangle; room for 3*set->count). *keptCount receives the number of kept vertices. Returns the
// number of triangles written.
int32_t FinishMesh(MeshWork *work, int32_t *corners, int32_t *keptCount);

}  // namespace mesh
}  // namespace kalders
