// Mesh thinning on plain data: building the working structures from a polygon list, the passes of
// cheapest-first collapses, and the final numbering.
//
// Each pass ranks every free vertex by its cheapest allowed collapse and carries out up to
// blockSize of the cheapest, skipping any whose neighbourhood an earlier collapse of the same
// pass has disturbed. Ranking needs BestTarget for every free vertex, but a vertex's answer only
// changes when a collapse touches its neighbourhood (the kept vertex and its neighbours), so the
// answers are remembered and only those vertices are evaluated again; the passes choose exactly
// what evaluating everything would choose.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "frame/core_assert.h"
#include "frame/worker_pool.h"
#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

namespace {

inline int32_t RoundUpToStep(int64_t n) {
  return static_cast<int32_t>((n + kRowStep - 1) / kRowStep * kRowStep);
}

// Walks a polygon list, calling visit(vertices, count) for each polygon that lies wholly inside
// it. Ends at a negative count, at the end, or before a polygon that would run past the end.
template <typename Visit>
void WalkPolygons(const int32_t *list, int64_t length, Visit visit) {
  int64_t p = 0;
  while (p < length) {
    int64_t c = list[p];
    if (c < 0 || c > length - p - 1) return;
    visit(list + p + 1, static_cast<int32_t>(c));
    p += c + 1;
  }
}

inline void AppendUnique(int32_t *entries, IndexRow &row, int32_t value) {
  int32_t *data = entries + row.offset;
  for (int32_t i = 0; i < row.len; ++i)
    if (data[i] == value) return;
  data[row.len++] = value;
}

// Filling the pair of lists from the triangle table, shared among `parts` threads by vertex: each
// part reads every triangle in slot order and writes only the rows of its own range of vertices,
// so each row receives its entries in the order one thread alone would give them.
struct RowBuild {
  IndexLists *trianglesOf, *neighboursOf;
  const TriangleSet *set;
  int parts;
};

// The first of `n` items that part `part` of `parts` takes (ranges split as evenly as can be).
inline int32_t PartStart(int32_t n, int parts, int part) {
  return static_cast<int32_t>(static_cast<int64_t>(n) * part / parts);
}

void CountRowsOfRange(void *context, int part) {
  auto *b = static_cast<RowBuild *>(context);
  const int32_t n = b->trianglesOf->rowCount;
  const uint32_t first = static_cast<uint32_t>(PartStart(n, b->parts, part));
  const uint32_t size = static_cast<uint32_t>(PartStart(n, b->parts, part + 1)) - first;
  for (int32_t t = 0; t < b->set->used; ++t) {
    const Triangle &tri = b->set->triangles[t];
    for (int32_t c : {tri.corner0, tri.corner1, tri.corner2})
      if (static_cast<uint32_t>(c) - first < size) ++RowOf(b->trianglesOf, c).len;
  }
}

void FillRowsOfRange(void *context, int part) {
  auto *b = static_cast<RowBuild *>(context);
  const int32_t n = b->trianglesOf->rowCount;
  const uint32_t first = static_cast<uint32_t>(PartStart(n, b->parts, part));
  const uint32_t size = static_cast<uint32_t>(PartStart(n, b->parts, part + 1)) - first;
  auto mine = [&](int32_t v) { return static_cast<uint32_t>(v) - first < size; };
  int32_t *entries = b->trianglesOf->pool->entries;
  const IndexLists *nOf = b->neighboursOf;
  for (int32_t t = 0; t < b->set->used; ++t) {
    const Triangle &tri = b->set->triangles[t];
    const int32_t c0 = tri.corner0, c1 = tri.corner1, c2 = tri.corner2;
    const bool m0 = mine(c0), m1 = mine(c1), m2 = mine(c2);
    if (!(m0 || m1 || m2)) continue;
    for (int32_t c : {c0, c1, c2}) {
      if (!mine(c)) continue;
      IndexRow &row = RowOf(b->trianglesOf, c);
      entries[row.offset + row.len++] = t;
    }
    if (m0) AppendUnique(entries, RowOf(nOf, c0), c1);
    if (m1) AppendUnique(entries, RowOf(nOf, c1), c0);
    if (m0) AppendUnique(entries, RowOf(nOf, c0), c2);
    if (m2) AppendUnique(entries, RowOf(nOf, c2), c0);
    if (m2) AppendUnique(entries, RowOf(nOf, c2), c1);
    if (m1) AppendUnique(entries, RowOf(nOf, c1), c2);
  }
}

// Fills the pair of lists from the triangle table. Row v of trianglesOf: the slots of the
// triangles using v, in slot order. Row v of neighboursOf: the vertices sharing an edge with v,
// in the order the triangles list their edges. Each row's capacity is its length rounded up to
// the growth step, as row-by-row growth would have left it, and a vertex's two rows are laid out
// side by side. A triangle gives a vertex at most two neighbours, so the neighbour rows are first
// laid out at that bound and then packed.
bool BuildRows(IndexLists *trianglesOf, IndexLists *neighboursOf, const TriangleSet *set,
               int parts) {
  const int32_t n = trianglesOf->rowCount;
  RowBuild build{trianglesOf, neighboursOf, set, n > 0 ? std::min(parts, workers::kMaxThreads) : 1};
  workers::RunParts(build.parts, CountRowsOfRange, &build);
  int64_t total = 0;
  for (int32_t v = 0; v < n; ++v) {
    IndexRow &tris = RowOf(trianglesOf, v), &around = RowOf(neighboursOf, v);
    tris.offset = total;
    tris.capacity = RoundUpToStep(tris.len);
    around.offset = total + tris.capacity;
    around.capacity = RoundUpToStep(2 * static_cast<int64_t>(tris.len));
    around.len = 0;
    tris.len = 0;
    total += tris.capacity + around.capacity;
  }
  IndexPool *pool = trianglesOf->pool;
  pool->entries = static_cast<int32_t *>(
      MeshAllocArray(static_cast<size_t>(total > 0 ? total : 1), sizeof(int32_t), false));
  if (!pool->entries) return false;
  pool->capacity = total > 0 ? total : 1;
  workers::RunParts(build.parts, FillRowsOfRange, &build);
  // Packing moves every slice towards the front: no capacity grows.
  int32_t *entries = pool->entries;
  int64_t packed = 0;
  for (int32_t v = 0; v < n; ++v) {
    for (IndexRow *row : {&RowOf(trianglesOf, v), &RowOf(neighboursOf, v)}) {
      if (row->len > 0)
        memmove(entries + packed, entries + row->offset,
                static_cast<size_t>(row->len) * sizeof(int32_t));
      row->offset = packed;
      row->capacity = RoundUpToStep(row->len);
      packed += row->capacity;
    }
  }
  pool->used = packed;
  return true;
}

// The stored normals of the triangle slots, shared among threads by slot range.
struct NormalBuild {
  TriangleSet *set;
  int parts;
};

void ComputeNormalsOfRange(void *context, int part) {
  auto *b = static_cast<NormalBuild *>(context);
  const int32_t first = PartStart(b->set->used, b->parts, part);
  const int32_t end = PartStart(b->set->used, b->parts, part + 1);
  for (int32_t t = first; t < end; ++t) UpdateNormal(b->set, t);
}

template <typename T>
T *AllocateArray(int64_t n, bool zero = false) {
  return static_cast<T *>(MeshAllocArray(static_cast<size_t>(n > 0 ? n : 1), sizeof(T), zero));
}

// Marks for evaluation in the next pass the vertices whose BestTarget answer a collapse of
// `gone` into `kept` may have changed. That answer reads the vertex's rows, its triangles (corners
// and normals) and the positions of its neighbours. The collapse changes the rows and triangles of
// kept and of gone's former neighbours only: a neighbour of kept that was not next to gone shares
// no triangle with it, and its rows hold neither gone nor a vanished triangle. Moving kept to the
// midpoint changes what every neighbour of kept reads.
void MarkStale(MeshWork *work, int32_t gone, int32_t kept, bool moved) {
  work->stale[kept] = 1;
  const int32_t around = moved ? kept : gone;
  const int32_t *row = RowData(work->neighboursOf, around);
  for (int32_t i = 0, len = RowLength(work->neighboursOf, around); i < len; ++i)
    work->stale[row[i]] = 1;
}

// The vertices whose evaluation a collapse of gone into kept changes, those MarkStale marks:
// without a midpoint gone's neighbours, kept among them; with one, kept's too, less gone. Written
// to `list` (room for both rows); returns their count.
int32_t ListAffectedVertices(const IndexLists *nOf, int32_t gone, int32_t kept, bool moved,
                             int32_t *list) {
  const int32_t goneLen = RowLength(nOf, gone);
  const int32_t *around = RowData(nOf, gone);
  int32_t count = 0;
  for (int32_t k = 0; k < goneLen; ++k) list[count++] = around[k];
  if (!moved) return count;
  around = RowData(nOf, kept);
  for (int32_t k = 0, len = RowLength(nOf, kept); k < len; ++k) {
    const int32_t x = around[k];
    bool listed = x == gone;
    for (int32_t j = 0; j < goneLen && !listed; ++j) listed = list[j] == x;
    if (!listed) list[count++] = x;
  }
  return count;
}

// Stamps the vertices ListAffectedVertices would list for a collapse of gone into kept: each one's
// lastChange becomes this collapse's stamp (pass | gone) when that is later in vertex order than
// the one it holds. Read before any collapse of the pass is made (the rows of a planned collapse's
// two vertices are not changed by the others; see below). Returns the room their list needs.
int64_t StampAffectedVertices(MeshWork *work, int32_t gone, int32_t kept, bool moved,
                              uint64_t pass) {
  const IndexLists *nOf = work->neighboursOf;
  const uint64_t stamp = pass | static_cast<uint32_t>(gone);
  uint64_t *lastChange = work->lastChange;
  const int32_t goneLen = RowLength(nOf, gone);
  const int32_t *around = RowData(nOf, gone);
  for (int32_t k = 0; k < goneLen; ++k)
    lastChange[around[k]] = std::max(lastChange[around[k]], stamp);
  if (!moved) return goneLen;
  // kept's neighbours as well, but not gone (those next to both are stamped twice, to no effect).
  const int32_t keptLen = RowLength(nOf, kept);
  around = RowData(nOf, kept);
  for (int32_t k = 0; k < keptLen; ++k)
    if (around[k] != gone) lastChange[around[k]] = std::max(lastChange[around[k]], stamp);
  return static_cast<int64_t>(goneLen) + keptLen;
}

// Room for `need` entries in the lists of affected vertices; false when it cannot be had.
bool ReserveAffected(MeshWork *work, int64_t need) {
  if (need <= work->affectedCapacity) return true;
  const int64_t capacity = std::max<int64_t>(need, 2 * work->affectedCapacity);
  auto *grown = static_cast<int32_t *>(
      MeshRealloc(work->affected, static_cast<size_t>(capacity) * sizeof(int32_t)));
  if (!grown) return false;
  work->affected = grown;
  work->affectedCapacity = capacity;
  return true;
}

// The two vertices of a planned collapse, from its key.
inline int32_t GoneOf(uint64_t plannedKey) { return static_cast<int32_t>(plannedKey >> 32); }
inline int32_t KeptOf(uint64_t plannedKey) {
  return static_cast<int32_t>(static_cast<uint32_t>(plannedKey));
}

// Collapses scattered over the mesh in cost order make every access a cache miss. The collapses of
// a pass can instead be decided first, in cost order, and carried out afterwards in vertex order:
//
// A candidate that is not withdrawn has neither of its vertices next to an earlier collapse of the
// pass (withdrawal covers the removed vertex and every neighbour of the kept one, and the kept
// one's neighbours include all of the removed one's). An earlier collapse of a into b changes only
// the rows of b and of a's former neighbours and a's triangles, so the rows of such a candidate's
// two vertices and the triangles round its removed vertex are still as the pass found them. Its
// outcome (refused when more than two triangles lie on the edge) and the vertices it withdraws (the
// neighbours of both ends) can therefore be read before any collapse is made. So can the
// tetrahedron lock: it needs the candidate's three neighbours to have three neighbours each, the
// first exactly the other three vertices; an earlier collapse next to one of them leaves b among
// its neighbours, and b cannot be one of the four without the candidate being withdrawn, so the
// lock holds neither before nor after that collapse. Two collapses that both go ahead share no
// triangle and no row they rewrite, except rows of vertices next to both, where each replaces or
// drops its own removed vertex; the order of those edits does not change the row. So the planned
// collapses give the same mesh in any order, and vertex order walks the memory forwards.
//
// PlanCollapses fills keys[0 .. result) with the planned collapses, each as the vertex to remove
// in the upper 32 bits and its target in the lower 32 (which sorting by vertex carries along, so
// that the collapses need not read target[]). It lowers *remaining by two for each, applies the
// tetrahedron locks when preserveEdges is set, sets *locked when it locked anything, and adds to
// *poolGrowth a bound on the pool entries the collapses can take. With `published`, it stores
// there the count of collapses planned so far after each one (see PlanAndNote).
int32_t PlanCollapses(MeshWork *work, int64_t take, bool preserveEdges, int64_t *remaining,
                      bool *locked, int64_t *poolGrowth, std::atomic<int32_t> *published) {
  const IndexLists *tOf = work->trianglesOf, *nOf = work->neighboursOf;
  int32_t *state = work->vertexState;
  uint64_t *keys = work->keys;
  const int32_t *targetAt = work->candidateTarget;  // by place in the keys
  const uint8_t *crowded = work->crowdedEdge;
  uint8_t *touched = work->touched;
  int32_t planned = 0;
  auto vertexAt = [&](int64_t j) { return static_cast<int32_t>(static_cast<uint32_t>(keys[j])); };
  // Most candidates are withdrawn, which only their two touched flags tell: what the candidates a
  // few places ahead will read is requested now, in stages, and beyond the flags only for those
  // not withdrawn yet.
  auto open = [&](int64_t j) { return !touched[vertexAt(j)] && !touched[targetAt[j]]; };
  for (int64_t i = 0; i < take; ++i) {
    if (*remaining <= 0) break;
    if (i + 16 < take) {
      __builtin_prefetch(&touched[vertexAt(i + 16)]);
      __builtin_prefetch(&touched[targetAt[i + 16]]);
    }
    if (i + 8 < take && open(i + 8)) {
      const int32_t x = vertexAt(i + 8);
      __builtin_prefetch(&RowOf(tOf, x));
      __builtin_prefetch(&RowOf(tOf, targetAt[i + 8]));
      __builtin_prefetch(&state[x]);
      __builtin_prefetch(&crowded[x]);
    }
    if (i + 4 < take && open(i + 4)) {
      // Both rows are read whole, and each may run into the next cache line.
      const int32_t *from = RowData(nOf, vertexAt(i + 4)), *to = RowData(nOf, targetAt[i + 4]);
      __builtin_prefetch(from);
      __builtin_prefetch(from + 7);
      __builtin_prefetch(to);
      __builtin_prefetch(to + 7);
    }
    const int32_t v = vertexAt(i);
    const int32_t w = targetAt[i];
    KALDERS_ASSERT(w == work->target[v]);
    // Only free vertices with an allowed collapse become candidates, each once.
    KALDERS_ASSERT(w >= 0 && w != v && state[v] != kVertexRemoved);
    if (touched[v] || touched[w]) continue;
    if (preserveEdges && LockIsolatedTetrahedron(v, state, nOf, tOf) > 0) *locked = true;
    if (state[v] != kVertexFree) continue;
    // Noted when v was evaluated; its row and triangles are still as they were then.
    const bool refused = crowded[v] != 0;
    touched[v] = 1;
    const int32_t *around = RowData(nOf, w);
    for (int32_t k = 0, len = RowLength(nOf, w); k < len; ++k) touched[around[k]] = 1;
    if (refused) continue;
    around = RowData(nOf, v);
    for (int32_t k = 0, len = RowLength(nOf, v); k < len; ++k)
      if (around[k] != w) touched[around[k]] = 1;
    // Row w of each list takes at most row v's entries; a row that outgrows its slice moves to a
    // new one at most one growth step longer than its entries.
    for (const IndexLists *lists : {tOf, nOf}) {
      const IndexRow &from = RowOf(lists, v), &to = RowOf(lists, w);
      const int64_t need = static_cast<int64_t>(from.len) + to.len;
      if (need > to.capacity) *poolGrowth += need + kRowStep;
    }
    // The plan in place: candidate i moves to place `planned` (<= i, read already).
    keys[planned] = static_cast<uint64_t>(v) << 32 | static_cast<uint32_t>(w);
    ++planned;
    *remaining -= 2;
    if (published) published->store(planned, std::memory_order_release);
  }
  return planned;
}

// Planning with the stamps of affected vertices set beside it: the calling thread plans, and a
// helper follows the planned collapses as they are published, stamping for each the vertices whose
// evaluation it changes (StampAffectedVertices). Both only read the rows, which nothing changes
// while a pass is planned; the helper writes only the stamps, and at the end makes room for the
// lists the collapses will write.
struct Planning {
  MeshWork *work;
  int64_t take;
  bool preserveEdges, moveToMidpoint;
  int64_t *remaining;
  bool *locked;
  int64_t *poolGrowth;
  uint64_t pass;                   // see MeshWork::lastChange
  std::atomic<int32_t> published;  // collapses planned so far
  std::atomic<bool> finished;      // planning is over
  int32_t planned;
  bool noted;  // the stamps are set and the lists have room (false when memory ran out)
};

void NoteBehindPlanning(Planning *p) {
  MeshWork *work = p->work;
  int64_t listRoom = 0;
  int32_t i = 0;
  for (int step = 0;; ++step) {
    int32_t ready = p->published.load(std::memory_order_acquire);
    if (i == ready) {
      if (!p->finished.load(std::memory_order_acquire)) {
        workers::PauseWhileWaiting(step);
        continue;
      }
      ready = p->published.load(std::memory_order_acquire);
      if (i == ready) break;
    }
    // Usually a few collapses behind: what the ones further on read is requested first, the
    // removed vertex's row record, then its row, then the stamps of the vertices there.
    const IndexLists *nOf = work->neighboursOf;
    auto goneAt = [&](int32_t j) { return GoneOf(work->keys[j]); };
    auto keptAt = [&](int32_t j) { return KeptOf(work->keys[j]); };
    for (; i < ready; ++i) {
      if (i + 8 < ready) __builtin_prefetch(&RowOf(nOf, goneAt(i + 8)));
      if (i + 4 < ready) __builtin_prefetch(RowData(nOf, goneAt(i + 4)));
      if (i + 2 < ready) {
        const int32_t *around = RowData(nOf, goneAt(i + 2));
        for (int32_t k = 0, len = RowLength(nOf, goneAt(i + 2)); k < len; ++k)
          __builtin_prefetch(&work->lastChange[around[k]]);
      }
      listRoom += StampAffectedVertices(work, goneAt(i), keptAt(i), p->moveToMidpoint, p->pass);
    }
    step = 0;
  }
  // The collapses list their vertices as they are made (see CollapsePlanned).
  p->noted = ReserveAffected(work, listRoom);
}

void PlanAndNote(void *context, int part) {
  auto *p = static_cast<Planning *>(context);
  if (part == 0) {
    p->planned = PlanCollapses(p->work, p->take, p->preserveEdges, p->remaining, p->locked,
                               p->poolGrowth, &p->published);
    p->finished.store(true, std::memory_order_release);
  } else if (part == 1) {
    NoteBehindPlanning(p);
  }
}

// Carries out the planned collapses (sorted by vertex) and returns how many were made. A collapse
// refused for want of memory (the only way a planned one can fail) is left out. Without `done`,
// each collapse marks stale what it changes for the next pass's evaluation; with it, the
// evaluation follows the collapses (see CollapseAndEvaluate): each collapse first lists the
// vertices due after it (made or not, as they were stamped in `pass`), and `done` counts the
// collapses finished so far.
int32_t CollapsePlanned(MeshWork *work, int32_t planned, bool moveToMidpoint,
                        std::atomic<int32_t> *done, uint64_t pass = 0) {
  const uint64_t *keys = work->keys;
  auto goneAt = [&](int32_t j) { return GoneOf(keys[j]); };
  auto keptAt = [&](int32_t j) { return KeptOf(keys[j]); };
  const IndexLists *tOf = work->trianglesOf, *nOf = work->neighboursOf;
  const Triangle *tris = work->set->triangles;
  int32_t made = 0;
  work->affectedStart[0] = 0;
  for (int32_t i = 0; i < planned; ++i) {
    // Requests ahead, in stages, what the collapses a few places on will read: the two vertices'
    // row records, then their rows, then the removed vertex's triangles and its neighbours' rows.
    if (i + 12 < planned) {
      __builtin_prefetch(&RowOf(tOf, goneAt(i + 12)));
      __builtin_prefetch(&RowOf(tOf, keptAt(i + 12)));
    }
    if (i + 6 < planned) {
      const int32_t x = goneAt(i + 6), y = keptAt(i + 6);
      __builtin_prefetch(RowData(tOf, x));
      __builtin_prefetch(RowData(nOf, x));
      __builtin_prefetch(RowData(tOf, y));
      __builtin_prefetch(RowData(nOf, y));
    }
    if (i + 3 < planned) {
      const int32_t x = goneAt(i + 3);
      const int32_t *row = RowData(tOf, x);
      for (int32_t k = 0, len = RowLength(tOf, x); k < len; ++k) __builtin_prefetch(&tris[row[k]]);
      const int32_t *around = RowData(nOf, x);
      for (int32_t k = 0, len = RowLength(nOf, x); k < len; ++k)
        __builtin_prefetch(&RowOf(nOf, around[k]));
    }
    if (i + 1 < planned) {
      const int32_t x = goneAt(i + 1);
      const int32_t *around = RowData(nOf, x);
      for (int32_t k = 0, len = RowLength(nOf, x); k < len; ++k) {
        __builtin_prefetch(RowData(tOf, around[k]));
        __builtin_prefetch(RowData(nOf, around[k]));
        __builtin_prefetch(RowData(nOf, around[k]) + 7);  // searches read eight entries
        __builtin_prefetch(work->set->vertices + 3 * static_cast<int64_t>(around[k]));
        if (done) {
          __builtin_prefetch(&work->lastChange[around[k]]);
          __builtin_prefetch(&work->vertexState[around[k]]);
        }
      }
    }
    const int32_t v = goneAt(i), w = keptAt(i);
    KALDERS_ASSERT(w == work->target[v]);
    if (done) {
      // Of the vertices it affects, those whose last change this is and that are free are due.
      int32_t *list = work->affected + work->affectedStart[i];
      const int32_t affected = ListAffectedVertices(nOf, v, w, moveToMidpoint, list);
      const uint64_t stamp = pass | static_cast<uint32_t>(v);
      int32_t due = 0;
      for (int32_t k = 0; k < affected; ++k) {
        const int32_t x = list[k];
        list[due] = x;
        due += (work->lastChange[x] == stamp) & (work->vertexState[x] == kVertexFree);
      }
      work->affectedStart[i + 1] = work->affectedStart[i] + due;
    }
    if (CollapseEdge(v, w, work->set, work->trianglesOf, work->neighboursOf, moveToMidpoint)) {
      work->vertexState[v] = kVertexRemoved;
      if (!done) MarkStale(work, v, w, moveToMidpoint);
      ++made;
    }
    if (done) done->store(i + 1, std::memory_order_release);
  }
  return made;
}

// The evaluation of a pass: BestTarget for every free vertex whose remembered answer is stale.
// Each vertex's answer reads the mesh, which nothing changes where the evaluation reads it (see
// CollapseAndEvaluate for evaluation beside collapses), and is written into that vertex's own
// entries, so the vertices can be shared among threads in any way and the answers are the same.
// Threads take runs of vertices in turn from a shared counter, which keeps them equally busy
// however the stale vertices are spread (and however other programs on the machine slow one of
// them down); runs are short enough for about eight per thread on a small mesh and long enough
// that taking one costs nothing next to evaluating it.
constexpr int32_t kShortestRun = 32;
constexpr int32_t kLongestRun = 512;

struct Evaluation {
  MeshWork *work;
  int mode;
  float diag;
  int32_t run;                // vertices per run
  std::atomic<int32_t> next;  // first vertex of the next run not yet taken
};

// BestTarget for the given vertices (see EvaluateVertices in collapse_cost.cpp, where the
// answers are found with what the vertices a few places on will read requested ahead).
void EvaluateDue(const Evaluation *e, const int32_t *due, int32_t count) {
  MeshWork *work = e->work;
  EvaluateVertices(due, count, work->neighboursOf, work->set, work->trianglesOf, e->mode, e->diag,
                   work->target, work->costOrder, work->crowdedEdge);
}

void EvaluateRuns(void *context, int) {
  auto *e = static_cast<Evaluation *>(context);
  MeshWork *work = e->work;
  const int32_t n = work->vertexCount;
  const int32_t *state = work->vertexState;
  uint8_t *stale = work->stale;
  for (;;) {
    const int32_t first = e->next.fetch_add(e->run, std::memory_order_relaxed);
    if (first >= n) return;
    const int32_t end = n - first > e->run ? first + e->run : n;
    int32_t due[kLongestRun];
    int32_t count = 0;
    // Which vertices are due follows no pattern: each is written and counted only if due.
    for (int32_t v = first; v < end; ++v) {
      due[count] = v;
      count += (state[v] == kVertexFree) & (stale[v] != 0);
      stale[v] = 0;
    }
    EvaluateDue(e, due, count);
  }
}

// The collapses of a pass with the evaluation for the next pass beside them. The evaluation of a
// vertex reads its rows, its triangles and the positions of its neighbours; planning stamped each
// vertex with the last collapse (in vertex order) that changes its evaluation, and each collapse,
// as it is made, lists the free vertices whose last change it makes (a vertex next to a collapse
// is removed by no other collapse of the pass, so whether it stays free is known then). The
// calling thread makes the collapses in vertex order while helpers follow: once collapses i to j
// are done, their lists (one stretch, in the order of the collapses) are evaluated, and when the
// collapses are over the calling thread joins them. Each vertex is evaluated after every collapse
// that concerns it, so its answer is the one evaluating after the whole pass would give; nothing
// else reads or writes that vertex's entries meanwhile (a vertex a collapse removes is next to no
// other collapse of the pass). Nothing the helpers read moves either: the pool of rows is only
// overlapped when it has room for every row the pass can move.
struct Overlap {
  Evaluation *evaluation;
  int32_t planned;
  bool moveToMidpoint;
  std::atomic<int32_t> done;  // collapses made so far
  std::atomic<int32_t> next;  // first collapse whose vertices no thread has taken yet
  uint64_t pass;              // the pass number in the upper 32 bits (see MeshWork::lastChange)
  int32_t made;
};

// Collapses per share of the evaluation behind them: a few hundred, enough for the evaluation's
// requests ahead to pay off (short shares evaluate far more slowly), few enough that the helpers
// stay close behind.
constexpr int32_t kCollapsesPerShare = 256;

void EvaluateBehindCollapses(Overlap *o) {
  const Evaluation *e = o->evaluation;
  const MeshWork *work = e->work;
  for (;;) {
    const int32_t first = o->next.fetch_add(kCollapsesPerShare, std::memory_order_relaxed);
    if (first >= o->planned) return;
    const int32_t end = std::min(first + kCollapsesPerShare, o->planned);
    for (int step = 0; o->done.load(std::memory_order_acquire) < end; ++step)
      workers::PauseWhileWaiting(step);
    const int64_t from = work->affectedStart[first];
    EvaluateDue(e, work->affected + from, static_cast<int32_t>(work->affectedStart[end] - from));
  }
}

void CollapseAndEvaluate(void *context, int part) {
  auto *o = static_cast<Overlap *>(context);
  if (part == 0)
    o->made =
        CollapsePlanned(o->evaluation->work, o->planned, o->moveToMidpoint, &o->done, o->pass);
  EvaluateBehindCollapses(o);
}

// The pass's candidates, every free vertex with an allowed collapse, as keys at the start of
// work->keys; returns their count. Each part collects a range of vertices into the same range of
// the keys, and the ranges are then closed up; the order of the keys does not matter (the
// selection below sorts them).
struct Collection {
  MeshWork *work;
  int parts;
  int64_t found[workers::kMaxThreads];
};

constexpr int32_t kSharedCollectionFrom = 65536;  // vertices; fewer are collected by one thread

void CollectRange(void *context, int part) {
  auto *c = static_cast<Collection *>(context);
  const MeshWork *work = c->work;
  const int32_t *state = work->vertexState, *target = work->target;
  const uint32_t *order = work->costOrder;
  const int32_t first = PartStart(work->vertexCount, c->parts, part);
  const int32_t end = PartStart(work->vertexCount, c->parts, part + 1);
  uint64_t *keys = work->keys + first;
  int64_t found = 0;
  for (int32_t v = first; v < end; ++v) {
    // CandidateKey, its upper half made when v was evaluated; kept only for a candidate.
    keys[found] = static_cast<uint64_t>(order[v]) << 32 | static_cast<uint32_t>(v);
    found += (state[v] == kVertexFree) & (target[v] >= 0);
  }
  c->found[part] = found;
}

int64_t CollectCandidates(MeshWork *work, int parts) {
  Collection c{work, parts, {}};
  workers::RunParts(parts, CollectRange, &c);
  int64_t count = c.found[0];
  for (int part = 1; part < parts; ++part) {
    memmove(work->keys + count, work->keys + PartStart(work->vertexCount, parts, part),
            static_cast<size_t>(c.found[part]) * sizeof(uint64_t));
    count += c.found[part];
  }
  return count;
}

// The targets of the selected candidates in key order (MeshWork::candidateTarget). Reading target[]
// at each candidate's vertex is a scattered read: a range per thread, with requests ahead.
struct TargetCopy {
  MeshWork *work;
  int32_t take;
  int parts;
};

void CopyTargetsOfRange(void *context, int part) {
  auto *c = static_cast<TargetCopy *>(context);
  const uint64_t *keys = c->work->keys;
  const int32_t *target = c->work->target;
  int32_t *out = c->work->candidateTarget;
  const int32_t end = PartStart(c->take, c->parts, part + 1);
  constexpr int32_t kAhead = 16;
  for (int32_t i = PartStart(c->take, c->parts, part); i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(&target[static_cast<uint32_t>(keys[i + kAhead])]);
    out[i] = target[static_cast<uint32_t>(keys[i])];
  }
}

void CopyCandidateTargets(MeshWork *work, int64_t take, int threads) {
  TargetCopy copy{work, static_cast<int32_t>(take), take >= kSharedCollectionFrom ? threads : 1};
  workers::RunParts(copy.parts, CopyTargetsOfRange, &copy);
}

constexpr int kDigitBits = 16;
constexpr size_t kDigits = kKeyDigitCount;
static_assert(kDigits == size_t(1) << kDigitBits, "one count per 16-bit digit");

// Sorts keys[0 .. count) ascending by their bits from `lowestBit` (0 or a multiple of 16) up,
// through `spare` (count entries), 16 bits at a time from the lowest; digits that all keys share
// are skipped. The result ends in keys.
void RadixSort(uint64_t *keys, uint64_t *spare, int64_t count, uint32_t *counts, int lowestBit) {
  uint64_t *from = keys, *to = spare;
  for (int shift = lowestBit; shift < 64; shift += kDigitBits) {
    memset(counts, 0, kDigits * sizeof(uint32_t));
    for (int64_t i = 0; i < count; ++i) ++counts[(from[i] >> shift) & (kDigits - 1)];
    if (counts[(from[0] >> shift) & (kDigits - 1)] == static_cast<uint32_t>(count)) continue;
    uint32_t sum = 0;
    for (size_t d = 0; d < kDigits; ++d) {
      const uint32_t c = counts[d];
      counts[d] = sum;
      sum += c;
    }
    for (int64_t i = 0; i < count; ++i) to[counts[(from[i] >> shift) & (kDigits - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys) memcpy(keys, from, static_cast<size_t>(count) * sizeof(uint64_t));
}

}  // namespace

// Small selections are left to the library; large ones take the keys below the bucket (of their
// top 16 bits) that holds the take-th key plus the smallest ones of that bucket, then radix sort
// those. The keys are distinct, so every way gives the same result. With lowHalvesAscending, the
// keys below the bucket keep their order, which the radix sort then keeps among keys of equal
// upper halves: sorting the upper halves alone orders them fully, in half the passes (the
// bucket's chosen few are sorted first, whole).
void CheapestKeys(uint64_t *keys, int64_t count, int64_t take, uint64_t *spare, uint32_t *counts,
                  bool lowHalvesAscending) {
  if (take < kRadixFrom || count < kRadixFrom) {
    if (take < count) std::nth_element(keys, keys + take, keys + count);
    std::sort(keys, keys + take);
    return;
  }
  if (take < count) {
    memset(counts, 0, kDigits * sizeof(uint32_t));
    for (int64_t i = 0; i < count; ++i) ++counts[keys[i] >> (64 - kDigitBits)];
    uint64_t bucket = 0;
    int64_t below = 0;
    while (below + counts[bucket] < take) below += counts[bucket++];
    int64_t low = 0, mid = below;
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t b = keys[i] >> (64 - kDigitBits);
      if (b < bucket)
        spare[low++] = keys[i];
      else if (b == bucket)
        spare[mid++] = keys[i];
    }
    if (mid > take) std::nth_element(spare + below, spare + take, spare + mid);
    if (lowHalvesAscending) std::sort(spare + below, spare + take);
    memcpy(keys, spare, static_cast<size_t>(take) * sizeof(uint64_t));
  }
  RadixSort(keys, spare, take, counts, lowHalvesAscending ? 32 : 0);
}

float BoundingDiagonal(const float *vertices, int64_t n) {
  if (n <= 0) return 1.0f;
  float lo[3] = {vertices[0], vertices[1], vertices[2]};
  float hi[3] = {vertices[0], vertices[1], vertices[2]};
  for (int64_t v = 1; v < n; ++v) {
    for (int c = 0; c < 3; ++c) {
      float x = vertices[3 * v + c];
      if (x < lo[c]) lo[c] = x;
      if (x > hi[c]) hi[c] = x;
    }
  }
  float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  float d2 = dx * dx + dy * dy + dz * dz;
  return d2 > 0 ? std::sqrt(d2) : 1.0f;
}

int64_t CountTriangleSlots(const int32_t *list, int64_t length) {
  int64_t slots = 0;
  WalkPolygons(list, length, [&](const int32_t *, int32_t c) {
    if (c >= 3) slots += c - 2;
  });
  return slots;
}

MeshWork *CreateMeshWork(const MeshInput &input, int32_t *vertexState) {
  const int32_t n = input.vertexCount;
  auto *work = static_cast<MeshWork *>(MeshAlloc(sizeof(MeshWork), true));
  if (!work) return nullptr;
  work->vertexCount = n;
  work->vertexState = vertexState;
  work->set = CreateTriangleSet(input.capacity, input.vertices, input.auxType, input.auxLength,
                                input.auxData, input.auxWeights);
  if (!CreateIndexListPair(n, &work->trianglesOf, &work->neighboursOf))
    work->trianglesOf = work->neighboursOf = nullptr;
  // Zero-filled: candidates are collected by reading every vertex's entries, also of those never
  // evaluated (locked ones), and kept only for free vertices with a target.
  work->target = AllocateArray<int32_t>(n, true);
  work->costOrder = AllocateArray<uint32_t>(n, true);
  work->stale = AllocateArray<uint8_t>(n);
  work->crowdedEdge = AllocateArray<uint8_t>(n);
  work->touched = AllocateArray<uint8_t>(n);
  work->candidateTarget = AllocateArray<int32_t>(n);
  work->keys = AllocateArray<uint64_t>(n);
  work->spare = AllocateArray<uint64_t>(n);
  work->digitCounts = AllocateArray<uint32_t>(static_cast<int64_t>(kDigits));
  work->affectedStart = AllocateArray<int64_t>(static_cast<int64_t>(n) + 1);
  work->lastChange = static_cast<uint64_t *>(
      MeshAllocArray(static_cast<size_t>(n > 0 ? n : 1), sizeof(uint64_t), true));
  if (!work->set || !work->trianglesOf || !work->neighboursOf || !work->target ||
      !work->costOrder || !work->stale || !work->crowdedEdge || !work->touched ||
      !work->candidateTarget || !work->keys || !work->spare || !work->digitCounts ||
      !work->affectedStart || !work->lastChange) {
    DestroyMeshWork(work);
    return nullptr;
  }

  // Each polygon becomes the fan round its last vertex: (q_i, q_i+1, q_last). Triangles with an
  // index outside the vertices or a repeated corner are not triangles of the mesh.
  TriangleSet *set = work->set;
  WalkPolygons(input.list, input.listLength, [&](const int32_t *q, int32_t c) {
    if (c < 3) return;
    const int32_t last = q[c - 1];
    for (int32_t i = 0; i + 2 < c; ++i) {
      const int32_t i0 = q[i], i1 = q[i + 1], i2 = last;
      if (i0 < 0 || i0 >= n || i1 < 0 || i1 >= n || i2 < 0 || i2 >= n) continue;
      if (i0 == i1 || i1 == i2 || i0 == i2) continue;
      PlaceTriangle(set, i0, i1, i2);  // normals below, on every thread
    }
  });
  const int parts = std::max(1, std::min(input.threads, workers::kMaxThreads));
  NormalBuild normals{set, parts};
  workers::RunParts(parts, ComputeNormalsOfRange, &normals);

  if (!BuildRows(work->trianglesOf, work->neighboursOf, set, parts)) {
    DestroyMeshWork(work);
    return nullptr;
  }
  for (int32_t v = 0; v < n; ++v)
    vertexState[v] = input.preserveEdges && IsBoundaryVertex(v, work->trianglesOf, set)
                         ? kVertexLocked
                         : kVertexFree;
  memset(work->stale, 1, static_cast<size_t>(n));
  return work;
}

void DestroyMeshWork(MeshWork *work) {
  if (!work) return;
  DestroyTriangleSet(work->set);
  DestroyIndexLists(work->neighboursOf);
  DestroyIndexLists(work->trianglesOf);
  MeshFree(work->target);
  MeshFree(work->costOrder);
  MeshFree(work->stale);
  MeshFree(work->crowdedEdge);
  MeshFree(work->touched);
  MeshFree(work->candidateTarget);
  MeshFree(work->keys);
  MeshFree(work->spare);
  MeshFree(work->digitCounts);
  MeshFree(work->affected);
  MeshFree(work->affectedStart);
  MeshFree(work->lastChange);
  MeshFree(work);
}

int64_t ThinMesh(MeshWork *work, int64_t requested, const ThinSettings &settings) {
  const int32_t n = work->vertexCount;
  TriangleSet *set = work->set;
  uint64_t *keys = work->keys;
  // A pass never has more candidates than vertices, so a larger block takes them all.
  const int64_t block = std::min<int64_t>(std::max<int64_t>(settings.blockSize, 1), n > 0 ? n : 1);
  const int threads = std::max(1, std::min(settings.threads, workers::kMaxThreads));
  const int32_t run =
      static_cast<int32_t>(std::clamp<int64_t>(n / (8 * threads), kShortestRun, kLongestRun));

  int64_t remaining = static_cast<int64_t>(set->count) - requested;
  int64_t passes = 0;
  const IndexPool *pool = work->trianglesOf->pool;
  bool evaluated = false;  // beside the last pass's collapses
  while (remaining > 0) {
    // Selection: every free vertex with an allowed collapse is a candidate.
    if (!evaluated) {
      Evaluation evaluation{work, settings.mode, settings.diag, run, {0}};
      workers::RunParts(threads, EvaluateRuns, &evaluation);
    }
    evaluated = false;
    const int64_t candidates = CollectCandidates(work, n >= kSharedCollectionFrom ? threads : 1);
    if (candidates == 0) break;
    if (settings.interrupted()) break;

    // The block's cheapest candidates, in order; the key order is total, so this is the same set
    // and order however the selection is done.
    const int64_t take = std::min(block, candidates);
    CheapestKeys(keys, candidates, take, work->spare, work->digitCounts, true);
    CopyCandidateTargets(work, take, threads);

    // Collapses. Once a vertex has collapsed into w, later candidates that involve it or any
    // neighbour of w are withdrawn: their ranking no longer describes the mesh. The collapses are
    // decided in cost order, then made in vertex order (see PlanCollapses).
    ++passes;
    memset(work->touched, 0, static_cast<size_t>(n));
    bool locked = false;
    int64_t poolGrowth = 0;
    const uint64_t pass = static_cast<uint64_t>(passes) << 32;
    bool noted = false;
    int32_t planned;
    if (threads > 1) {
      Planning planning{work,
                        take,
                        settings.preserveEdges,
                        settings.moveToMidpoint,
                        &remaining,
                        &locked,
                        &poolGrowth,
                        pass,
                        {0},
                        {false},
                        0,
                        false};
      workers::RunParts(threads, PlanAndNote, &planning);
      planned = planning.planned;
      noted = planning.noted;
    } else {
      planned = PlanCollapses(work, take, settings.preserveEdges, &remaining, &locked, &poolGrowth,
                              nullptr);
    }
    // Into vertex order: the upper halves of the keys are the vertices, all different.
    if (planned < kRadixFrom)
      std::sort(keys, keys + planned);
    else
      RadixSort(keys, work->spare, planned, work->digitCounts, 32);
    int32_t made;
    if (noted && planned > 0 && remaining > 0 && pool->capacity - pool->used >= poolGrowth) {
      // The next pass's evaluation behind the collapses (see CollapseAndEvaluate).
      Evaluation evaluation{work, settings.mode, settings.diag, run, {0}};
      Overlap overlap{&evaluation, planned, settings.moveToMidpoint, {0}, {0}, pass, 0};
      workers::RunParts(threads, CollapseAndEvaluate, &overlap);
      made = overlap.made;
      evaluated = true;
    } else {
      made = CollapsePlanned(work, planned, settings.moveToMidpoint, nullptr);
    }
    KALDERS_ASSERT(made <= planned && set->count >= 0);
    remaining += 2 * static_cast<int64_t>(planned - made);
    // A pass that neither collapsed nor locked anything leaves the mesh as it found it; the next
    // one would choose the same candidates again.
    if (made == 0 && !locked) break;
  }
  return passes;
}

int32_t FinishMesh(MeshWork *work, int32_t *corners, int32_t *keptCount) {
  int32_t *state = work->vertexState;
  int32_t kept = 0;
  for (int32_t v = 0; v < work->vertexCount; ++v)
    if (state[v] != kVertexRemoved) state[v] = kept++;
  *keptCount = kept;
  const TriangleSet *set = work->set;
  int32_t written = 0;
  for (int32_t t = 0; t < set->used; ++t) {
    const Triangle &tri = set->triangles[t];
    if (tri.corner0 < 0) continue;
    corners[3 * static_cast<int64_t>(written)] = state[tri.corner0];
    corners[3 * static_cast<int64_t>(written) + 1] = state[tri.corner1];
    corners[3 * static_cast<int64_t>(written) + 2] = state[tri.corner2];
    ++written;
  }
  KALDERS_ASSERT(written == set->count);
  return written;
}

}  // namespace mesh
}  // namespace kalders
