// Index rows of mesh thinning: per-vertex lists of triangles and of neighbours, kept as slices of
// a flat pool. Rows are short (a vertex's valence), so membership is a linear scan.
#include <cstring>

#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

namespace {

// Grows the pool so that `needed` more entries fit after those in use. Growth by half again keeps
// the number of reallocations logarithmic.
bool GrowPool(IndexPool *pool, int64_t needed) {
  int64_t want = pool->used + needed;
  if (want <= pool->capacity) return true;
  int64_t grown = pool->capacity + pool->capacity / 2;
  if (grown < want) grown = want;
  if (grown < 64) grown = 64;
  if (static_cast<uint64_t>(grown) > SIZE_MAX / sizeof(int32_t)) return false;
  auto *entries = static_cast<int32_t *>(
      MeshRealloc(pool->entries, static_cast<size_t>(grown) * sizeof(int32_t)));
  if (!entries) return false;
  pool->entries = entries;
  pool->capacity = grown;
  return true;
}

}  // namespace

IndexLists *CreateIndexLists(int32_t rowCount) {
  auto *lists = static_cast<IndexLists *>(MeshAlloc(sizeof(IndexLists) + sizeof(IndexPool), true));
  if (!lists) return nullptr;
  lists->rows = static_cast<IndexRow *>(MeshAllocArray(
      kRowStride * static_cast<size_t>(rowCount) + kRowStride, sizeof(IndexRow), true));
  if (!lists->rows) {
    MeshFree(lists);
    return nullptr;
  }
  lists->rowCount = rowCount;
  lists->pool = reinterpret_cast<IndexPool *>(lists + 1);
  lists->role = 0;
  return lists;
}

bool CreateIndexListPair(int32_t rowCount, IndexLists **first, IndexLists **second) {
  auto *lists =
      static_cast<IndexLists *>(MeshAlloc(2 * sizeof(IndexLists) + sizeof(IndexPool), true));
  if (!lists) return false;
  static_assert(kRowStride == 2, "the pair's row records interleave");
  auto *rows = static_cast<IndexRow *>(MeshAllocArray(
      kRowStride * static_cast<size_t>(rowCount) + kRowStride, sizeof(IndexRow), true));
  if (!rows) {
    MeshFree(lists);
    return false;
  }
  auto *pool = reinterpret_cast<IndexPool *>(lists + 2);
  for (int i = 0; i < 2; ++i) {
    lists[i].rowCount = rowCount;
    lists[i].rows = rows + i;
    lists[i].pool = pool;
    lists[i].role = i + 1;
  }
  *first = &lists[0];
  *second = &lists[1];
  return true;
}

void DestroyIndexLists(IndexLists *lists) {
  if (!lists || lists->role == 2) return;
  MeshFree(lists->pool->entries);
  MeshFree(lists->rows);
  MeshFree(lists);
}

int ReserveRow(IndexLists *lists, int32_t r, int32_t extra) {
  IndexRow &row = RowOf(lists, r);
  IndexPool *pool = lists->pool;
  int64_t need = static_cast<int64_t>(row.len) + extra;
  if (need <= row.capacity) return 1;
  int64_t steps = (need - row.capacity + kRowStep - 1) / kRowStep;
  int64_t capacity = row.capacity + steps * kRowStep;
  if (capacity > INT32_MAX) return 0;
  // The last slice of the pool can grow where it stands; any other row moves to the end.
  bool atEnd = row.capacity > 0 && row.offset + row.capacity == pool->used;
  if (atEnd) {
    if (!GrowPool(pool, capacity - row.capacity)) return 0;
    pool->used += capacity - row.capacity;
  } else {
    if (!GrowPool(pool, capacity)) return 0;
    if (row.len > 0)
      memcpy(pool->entries + pool->used, pool->entries + row.offset,
             static_cast<size_t>(row.len) * sizeof(int32_t));
    row.offset = pool->used;
    pool->used += capacity;
  }
  row.capacity = static_cast<int32_t>(capacity);
  return 1;
}

int AddUnique(IndexLists *lists, int32_t r, int32_t value) {
  IndexRow &row = RowOf(lists, r);
  if (RowFind(RowData(lists, r), row.len, value) >= 0) return 1;
  if (row.len == row.capacity && !ReserveRow(lists, r, 1)) {
    row.len = 0;
    row.capacity = 0;
    return 0;
  }
  RowData(lists, r)[row.len++] = value;
  return 1;
}

}  // namespace mesh
}  // namespace kalders
