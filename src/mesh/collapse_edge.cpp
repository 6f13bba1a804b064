// The edge collapse, the one operation that changes the mesh during thinning, and the order of
// collapse candidates.
#include <cmath>
#include <cstring>

#include "frame/core_assert.h"
#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

int CompareCandidates(const void *p, const void *q) {
  const auto *a = static_cast<const CollapseCandidate *>(p);
  const auto *b = static_cast<const CollapseCandidate *>(q);
  uint64_t ka = CandidateKey(a->vertex, a->cost), kb = CandidateKey(b->vertex, b->cost);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

namespace {

// Rows of a collapsed vertex up to this length have their additions to the kept vertex listed
// in a local buffer; longer ones are added entry by entry.
constexpr int32_t kListed = 64;

// The entries of row `from` that row `to` does not hold, in order, into out (unless null); their
// number.
int32_t ListMissing(const IndexLists *lists, int32_t from, int32_t to, int32_t *out) {
  const int32_t *source = RowData(lists, from), *dest = RowData(lists, to);
  const int32_t sourceLen = RowLength(lists, from), destLen = RowLength(lists, to);
  int32_t missing = 0;
  // Whether an entry is missing is different for every entry: counted, not branched on.
  for (int32_t i = 0; i < sourceLen; ++i) {
    if (out) out[missing] = source[i];
    missing += RowFind(dest, destLen, source[i]) < 0;
  }
  return missing;
}

// Appends count entries to a row that has room for them (a few, copied in place rather than by a
// call).
void AppendAll(IndexLists *lists, int32_t r, const int32_t *values, int32_t count) {
  IndexRow &row = RowOf(lists, r);
  int32_t *to = RowData(lists, r) + row.len;
  for (int32_t i = 0; i < count; ++i) to[i] = values[i];
  row.len += count;
}

}  // namespace

int CollapseEdge(int32_t a, int32_t b, TriangleSet *set, IndexLists *trianglesOf,
                 IndexLists *neighboursOf, bool moveToMidpoint) {
  KALDERS_ASSERT(a != b && a >= 0 && b >= 0);
  KALDERS_ASSERT(a < trianglesOf->rowCount && b < trianglesOf->rowCount);
  // Everything that can refuse the collapse comes before the first change, so that a refusal
  // leaves the triangles and both lists consistent. A triangle degenerates when two of its corners
  // are a or b; on a manifold surface there are at most two (one on an open edge).
  {
    const int32_t *row = RowData(trianglesOf, a);
    int32_t len = RowLength(trianglesOf, a);
    int degenerate = 0;
    for (int32_t i = 0; i < len; ++i) {
      const Triangle &tri = set->triangles[row[i]];
      if (tri.corner0 < 0) continue;
      const int onEdge = ((tri.corner0 == a) | (tri.corner0 == b)) +
                         ((tri.corner1 == a) | (tri.corner1 == b)) +
                         ((tri.corner2 == a) | (tri.corner2 == b));
      if (onEdge >= 2 && ++degenerate > 2) return 0;
    }
  }
  // Row b of each list takes the entries of row a it lacks, in row a's order; they are listed and
  // room is made for them first, so the additions below cannot fail halfway.
  int32_t missingTris[kListed], missingNeighbours[kListed];
  const int32_t lenTrisA = RowLength(trianglesOf, a);
  const int32_t lenNeighboursA = RowLength(neighboursOf, a);
  const bool listed = lenTrisA <= kListed && lenNeighboursA <= kListed;
  int32_t missingTriCount, missingNeighbourCount;
  if (listed) {
    missingTriCount = ListMissing(trianglesOf, a, b, missingTris);
    missingNeighbourCount = ListMissing(neighboursOf, a, b, missingNeighbours);
  } else {
    missingTriCount = ListMissing(trianglesOf, a, b, nullptr);
    missingNeighbourCount = ListMissing(neighboursOf, a, b, nullptr);
  }
  // Row b usually has the room already: asked here before the call.
  auto hasRoom = [b](const IndexLists *lists, int32_t extra) {
    const IndexRow &row = RowOf(lists, b);
    return static_cast<int64_t>(row.len) + extra <= row.capacity;
  };
  if (!hasRoom(trianglesOf, missingTriCount) && !ReserveRow(trianglesOf, b, missingTriCount))
    return 0;
  if (!hasRoom(neighboursOf, missingNeighbourCount) &&
      !ReserveRow(neighboursOf, b, missingNeighbourCount))
    return 0;

  // Re-point a's triangles to b, remembering the ones that disappear.
  const int32_t *trisA = RowData(trianglesOf, a);
  int32_t removed[2];
  Triangle removedCorners[2];  // as they were: removal overwrites corner0
  int removedCount = 0;
  for (int32_t i = 0; i < lenTrisA; ++i) {
    const Triangle before = set->triangles[trisA[i]];
    if (ReplaceVertex(set, a, trisA[i], b) == 2) {
      removedCorners[removedCount] = before;
      removed[removedCount++] = trisA[i];
    }
  }

  // b takes over a's triangles and neighbours.
  const int32_t *neighboursA = RowData(neighboursOf, a);
  if (listed) {
    AppendAll(trianglesOf, b, missingTris, missingTriCount);
    AppendAll(neighboursOf, b, missingNeighbours, missingNeighbourCount);
  } else {
    for (int32_t i = 0; i < lenTrisA; ++i) AddUnique(trianglesOf, b, trisA[i]);
    for (int32_t i = 0; i < lenNeighboursA; ++i) AddUnique(neighboursOf, b, neighboursA[i]);
  }

  // The vanished triangles leave b's row; b is no longer next to a, nor to itself.
  for (int k = 0; k < removedCount; ++k) RemoveValue(trianglesOf, b, removed[k]);
  RemoveValue(neighboursOf, b, a);
  RemoveValue(neighboursOf, b, b);

  // Every neighbour of b forgets the vanished triangles and sees b where it saw a. The rows are
  // exact (a triangle is listed by its corners only, and x lists y exactly when y lists x), so
  // only a corner of a vanished triangle lists it and only a former neighbour of a lists a; both
  // kinds are among a's neighbours, which are now all b's too. The rows of b's other neighbours,
  // which these operations would leave as they are, are not visited.
  for (int32_t i = 0; i < lenNeighboursA; ++i) {
    const int32_t w = neighboursA[i];
    if (w == b) continue;
    for (int k = 0; k < removedCount; ++k) {
      const Triangle &gone = removedCorners[k];
      if ((gone.corner0 == w) | (gone.corner1 == w) | (gone.corner2 == w))
        RemoveValue(trianglesOf, w, removed[k]);
    }
    ReplaceOrDrop(neighboursOf, w, a, b);
  }

  // The normals above used b's old position; moving it does not refresh them.
  if (moveToMidpoint) {
    float *pa = set->vertices + 3 * static_cast<int64_t>(a);
    float *pb = set->vertices + 3 * static_cast<int64_t>(b);
    for (int c = 0; c < 3; ++c) {
      pb[c] = pa[c] + pb[c];
      pb[c] = pb[c] * 0.5f;
    }
  }
  return 1;
}

}  // namespace mesh
}  // namespace kalders
