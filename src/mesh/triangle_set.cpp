// The triangle table of mesh thinning: fixed slots, removal by marking, normals.

#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

// On a failed allocation, anything already taken is freed and null is returned. The vertex and aux
// pointers are stored as given, and the triangle block is cleared on allocation.
TriangleSet *CreateTriangleSet(int32_t capacity, float *vertices, int32_t auxType,
                               int32_t auxLength, const void *auxData, const float *auxWeights) {
  auto *set = static_cast<TriangleSet *>(MeshAlloc(sizeof(TriangleSet), false));
  if (!set) return nullptr;
  // One slot more than asked, so that an empty table still owns a block.
  set->triangles = static_cast<Triangle *>(
      MeshAllocArray(static_cast<size_t>(capacity) + 1, sizeof(Triangle), true));
  if (!set->triangles) {
    MeshFree(set);
    return nullptr;
  }
  set->capacity = capacity;
  set->count = 0;
  set->used = 0;
  set->vertices = vertices;
  set->auxType = auxType;
  set->auxLength = auxLength;
  set->auxData = auxData;
  set->auxWeights = auxWeights;
  return set;
}

// Frees only the triangle block and the set itself, so the vertex and aux data stay the caller's
// to free. A null set is accepted.
void DestroyTriangleSet(TriangleSet *set) {
  if (!set) return;
  MeshFree(set->triangles);
  MeshFree(set);
}

// Appends at slot count and returns 0 once count reaches capacity. Used follows count, and no
// normal is computed here.
int PlaceTriangle(TriangleSet *set, int32_t corner0, int32_t corner1, int32_t corner2) {
  if (set->count >= set->capacity) return 0;
  Triangle &tri = set->triangles[set->count];
  tri.corner0 = corner0;
  tri.corner1 = corner1;
  tri.corner2 = corner2;
  set->used = ++set->count;
  return 1;
}

int AddTriangle(TriangleSet *set, int32_t corner0, int32_t corner1, int32_t corner2) {
  if (!PlaceTriangle(set, corner0, corner1, corner2)) return 0;
  // count was already incremented, so count - 1 is the slot just filled.
  UpdateNormal(set, set->count - 1);
  return 1;
}

// For the triangle (4, 7, 9) with u = 7 and w = 4, corners 0 and 1 are marked and 9 is returned.
int32_t ThirdVertex(const Triangle &triangle, int32_t u, int32_t w) {
  const int32_t corners[3] = {triangle.corner0, triangle.corner1, triangle.corner2};
  bool marked[3] = {false, false, false};
  int matches = 0;
  for (int i = 0; i < 3; ++i) {
    if (corners[i] == u) {
      marked[i] = true;
      ++matches;
    }
    if (corners[i] == w) {
      marked[i] = true;
      ++matches;
    }
  }
  // A triangle without both u and w gives -1.
  if (matches != 2) return -1;
  for (int i = 0; i < 3; ++i)
    if (!marked[i]) return corners[i];
  return -1;
}

}  // namespace mesh
}  // namespace kalders
