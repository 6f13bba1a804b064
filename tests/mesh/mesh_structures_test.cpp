// The thinning structures, collapse cost and vertex locks, driven directly (no host).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh_core.h"
#include "mesh_fixtures.h"
#include "support/child_process.h"

namespace {

using namespace kalders::mesh;

std::vector<int32_t> rowOfList(const IndexLists *lists, int32_t r) {
  const int32_t *d = RowData(lists, r);
  return std::vector<int32_t>(d, d + RowLength(lists, r));
}

struct ListsDeleter {
  void operator()(IndexLists *l) const { DestroyIndexLists(l); }
};
using Lists = std::unique_ptr<IndexLists, ListsDeleter>;
struct SetDeleter {
  void operator()(TriangleSet *s) const { DestroyTriangleSet(s); }
};
using Set = std::unique_ptr<TriangleSet, SetDeleter>;

/* ---- Index rows ------------------------------------------------------------------------------ */

TEST(IndexRows, GrowInStepsOfTenAndHoldEachValueOnce) {
  Lists lists(CreateIndexLists(3));
  ASSERT_TRUE(lists);
  EXPECT_EQ(RowOf(lists.get(), 1).capacity, 0);
  for (int32_t v = 0; v < 10; ++v) EXPECT_EQ(AddUnique(lists.get(), 1, 100 + v), 1);
  EXPECT_EQ(RowOf(lists.get(), 1).capacity, 10);
  EXPECT_EQ(AddUnique(lists.get(), 1, 104), 1);  // present already: nothing changes
  EXPECT_EQ(RowLength(lists.get(), 1), 10);
  EXPECT_EQ(AddUnique(lists.get(), 1, 110), 1);  // the eleventh distinct value
  EXPECT_EQ(RowOf(lists.get(), 1).capacity, 20);
  EXPECT_EQ(rowOfList(lists.get(), 1),
            (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
  // Growing one row leaves the others as they were.
  AddUnique(lists.get(), 0, 7);
  AddUnique(lists.get(), 2, 8);
  for (int32_t v = 0; v < 25; ++v) AddUnique(lists.get(), 0, v + 10);
  EXPECT_EQ(RowLength(lists.get(), 0), 26);
  EXPECT_EQ(rowOfList(lists.get(), 2), std::vector<int32_t>{8});
  EXPECT_EQ(rowOfList(lists.get(), 1).back(), 110);
}

TEST(IndexRows, RemoveAndReplaceKeepTheOrderOfTheRest) {
  struct Case {
    const char *name;
    std::vector<int32_t> row;
    int op;  // 0 RemoveValue(a), 1 ReplaceOrDrop(a, b)
    int32_t a, b;
    int result;
    std::vector<int32_t> after;
  };
  const Case cases[] = {
      {"remove middle", {4, 5, 6, 7}, 0, 5, 0, 1, {4, 6, 7}},
      {"remove absent", {4, 5, 6}, 0, 9, 0, 0, {4, 5, 6}},
      {"replace in place", {4, 5, 6, 7}, 1, 5, 9, 1, {4, 9, 6, 7}},
      {"drop when b present", {4, 5, 6, 7}, 1, 5, 7, 1, {4, 6, 7}},
      {"drop when b earlier", {7, 4, 5, 6}, 1, 5, 7, 1, {7, 4, 6}},
      {"a absent", {4, 5, 6}, 1, 9, 4, 0, {4, 5, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists(CreateIndexLists(1));
    for (int32_t v : c.row) AddUnique(lists.get(), 0, v);
    int r = c.op == 0 ? RemoveValue(lists.get(), 0, c.a) : ReplaceOrDrop(lists.get(), 0, c.a, c.b);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(rowOfList(lists.get(), 0), c.after);
  }
}

/* ---- Triangle table -------------------------------------------------------------------------- */

TEST(TriangleTable, NormalsAreUnitOrZero) {
  const float xyz[] = {0, 0, 0, 2, 0, 0, 0, 3, 0, 1, 0, 0, 5, 0, 0};
  Normal up = TriangleNormal(xyz, 0, 1, 2);
  EXPECT_FLOAT_EQ(up.x, 0);
  EXPECT_FLOAT_EQ(up.y, 0);
  EXPECT_FLOAT_EQ(up.z, 1);
  EXPECT_FLOAT_EQ(TriangleNormal(xyz, 0, 2, 1).z, -1);  // the other winding
  Normal flat = TriangleNormal(xyz, 0, 3, 4);           // collinear
  EXPECT_EQ(flat.x, 0);
  EXPECT_EQ(flat.y, 0);
  EXPECT_EQ(flat.z, 0);
  Normal point = TriangleNormal(xyz, 1, 1, 1);
  EXPECT_EQ(point.z, 0);
}

TEST(TriangleTable, FillsUpToItsCapacityAndRemovesOnce) {
  float xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  Set set(CreateTriangleSet(2, xyz, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(set);
  EXPECT_EQ(AddTriangle(set.get(), 0, 1, 2), 1);
  EXPECT_EQ(AddTriangle(set.get(), 1, 3, 2), 1);
  EXPECT_EQ(AddTriangle(set.get(), 0, 1, 3), 0);
  EXPECT_EQ(set->count, 2);
  EXPECT_EQ(RemoveTriangle(set.get(), 0), 1);
  EXPECT_EQ(RemoveTriangle(set.get(), 0), 0);
  EXPECT_EQ(set->count, 1);
}

TEST(TriangleTable, ReplaceVertexRepointsOrRemoves) {
  //  2---3
  //  | \ |   triangles (0,1,2) and (1,3,2); vertex 4 lies off the plane
  //  0---1
  float xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, 2, 1};
  Set set(CreateTriangleSet(3, xyz, 0, 0, nullptr, nullptr));
  AddTriangle(set.get(), 0, 1, 2);
  AddTriangle(set.get(), 1, 3, 2);
  AddTriangle(set.get(), 0, 1, 3);

  EXPECT_EQ(ReplaceVertex(set.get(), 0, 0, 1), 2);  // (0,1,2) with 0 -> 1 degenerates
  EXPECT_EQ(set->count, 2);
  EXPECT_EQ(set->triangles[0].corner0, -1);
  EXPECT_EQ(ReplaceVertex(set.get(), 0, 0, 1), 0);  // removed slot: nothing happens
  EXPECT_EQ(set->count, 2);

  EXPECT_EQ(ReplaceVertex(set.get(), 3, 1, 4), 1);  // (1,3,2) -> (1,4,2), normal recomputed
  EXPECT_EQ(set->triangles[1].corner1, 4);
  Normal n = TriangleNormal(xyz, 1, 4, 2);
  EXPECT_EQ(set->triangles[1].nx, n.x);
  EXPECT_EQ(set->triangles[1].ny, n.y);
  EXPECT_EQ(set->triangles[1].nz, n.z);
}

TEST(TriangleTable, ThirdVertex) {
  const Triangle t{4, 7, 9, 0, 0, 1};
  EXPECT_EQ(ThirdVertex(t, 9, 4), 7);
  EXPECT_EQ(ThirdVertex(t, 4, 7), 9);
  EXPECT_EQ(ThirdVertex(t, 7, 9), 4);
  EXPECT_EQ(ThirdVertex(t, 9, 5), -1);
  // Matches are counted per position and value: a position equal to both counts twice.
  EXPECT_EQ(ThirdVertex(t, 9, 9), 4);
  const Triangle twice{4, 4, 9, 0, 0, 1};
  EXPECT_EQ(ThirdVertex(twice, 4, 5), 9);
  EXPECT_EQ(ThirdVertex(twice, 4, 9), -1);  // three matches
}

/* ---- Working structures from a polygon list -------------------------------------------------- */

struct WorkDeleter {
  void operator()(MeshWork *w) const { DestroyMeshWork(w); }
};
using Work = std::unique_ptr<MeshWork, WorkDeleter>;

struct Built {
  std::vector<float> xyz;
  std::vector<int32_t> state;
  Work work;
};

// Builds the working structures of a mesh (its own copy of the vertices).
Built build(const mtest::PolyMesh &m, bool preserveEdges = false, int32_t auxType = 0,
            int32_t auxLength = 0, const void *aux = nullptr, const float *weights = nullptr) {
  Built b;
  b.xyz = m.xyz;
  b.state.assign(static_cast<size_t>(m.vertexCount()), 99);
  MeshInput in{};
  in.vertices = b.xyz.data();
  in.vertexCount = m.vertexCount();
  in.list = m.list.data();
  in.listLength = static_cast<int64_t>(m.list.size());
  in.capacity = static_cast<int32_t>(CountTriangleSlots(m.list.data(), in.listLength));
  in.auxType = auxType;
  in.auxLength = auxLength;
  in.auxData = aux;
  in.auxWeights = weights;
  in.preserveEdges = preserveEdges;
  b.work.reset(CreateMeshWork(in, b.state.data()));
  return b;
}

TEST(PolygonList, SlotsCountTheCompletePolygonsBeforeTheEnd) {
  struct Case {
    const char *name;
    std::vector<int32_t> list;
    int64_t slots;
  };
  const Case cases[] = {
      {"triangle and quad", {3, 0, 1, 2, 4, 0, 1, 2, 3}, 3},
      {"negative count ends", {3, 0, 1, 2, -1, 3, 0, 2, 5}, 1},
      {"short polygons give nothing", {0, 1, 7, 2, 7, 8, 3, 0, 1, 2}, 1},
      {"polygon past the end is ignored", {3, 0, 1, 2, 5, 0, 1, 2}, 1},
      {"huge count", {3, 0, 1, 2, 2147483647, 0}, 1},
      {"empty", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountTriangleSlots(c.list.data(), static_cast<int64_t>(c.list.size())), c.slots);
  }
}

TEST(PolygonList, FansRoundTheLastVertexAndSkipsBadTriangles) {
  mtest::PolyMesh m;
  m.xyz.assign(3 * 6, 0);
  for (int v = 0; v < 6; ++v) m.xyz[3 * v] = float(v), m.xyz[3 * v + 1] = float(v * v % 5);
  m.list = {5, 0,  1, 2, 3, 4,  // pentagon: (0,1,4) (1,2,4) (2,3,4)
            3, 0,  0, 5,        // repeated corner: skipped
            3, 1,  9, 2,        // index out of range: skipped
            3, -1, 1, 2,        // negative index: skipped
            3, 5,  4, 3};
  Built b = build(m);
  ASSERT_TRUE(b.work);
  const TriangleSet *set = b.work->set;
  ASSERT_EQ(set->count, 4);
  const int32_t expect[4][3] = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {5, 4, 3}};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(set->triangles[t].corner0, expect[t][0]);
    EXPECT_EQ(set->triangles[t].corner1, expect[t][1]);
    EXPECT_EQ(set->triangles[t].corner2, expect[t][2]);
  }
  EXPECT_EQ(rowOfList(b.work->trianglesOf, 4), (std::vector<int32_t>{0, 1, 2, 3}));
  // Neighbour rows in the order the triangles list their edges.
  EXPECT_EQ(rowOfList(b.work->neighboursOf, 4), (std::vector<int32_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(rowOfList(b.work->neighboursOf, 0), (std::vector<int32_t>{1, 4}));
}

/* ---- Edge collapse --------------------------------------------------------------------------- */

TEST(EdgeCollapse, OctahedronVertexMergesIntoNeighbour) {
  Built b = build(mtest::octahedron());
  ASSERT_TRUE(b.work);
  MeshWork *w = b.work.get();
  ASSERT_EQ(CollapseEdge(4, 0, w->set, w->trianglesOf, w->neighboursOf, false), 1);
  EXPECT_EQ(w->set->count, 6);  // the two triangles on edge 4-0 are gone
  // Row 0: the union of both rows, without 0 and 4.
  std::vector<int32_t> merged = rowOfList(w->neighboursOf, 0);
  EXPECT_EQ(merged, (std::vector<int32_t>{2, 3, 5, 1}));
  // Nothing but row 4 itself still names vertex 4, and no row lists a removed triangle.
  for (int32_t r = 0; r < 6; ++r) {
    if (r == 4) continue;
    for (int32_t x : rowOfList(w->neighboursOf, r)) EXPECT_NE(x, 4) << "row " << r;
    for (int32_t t : rowOfList(w->trianglesOf, r))
      EXPECT_GE(w->set->triangles[t].corner0, 0) << "row " << r;
  }
  for (int32_t t = 0; t < 8; ++t) {
    const Triangle &tri = w->set->triangles[t];
    if (tri.corner0 < 0) continue;
    EXPECT_NE(tri.corner1, 4);
    EXPECT_NE(tri.corner2, 4);
  }
}

TEST(EdgeCollapse, MidpointMovesTheKeptVertexAfterTheNormals) {
  Built b = build(mtest::octahedron());
  MeshWork *w = b.work.get();
  ASSERT_EQ(CollapseEdge(4, 0, w->set, w->trianglesOf, w->neighboursOf, true), 1);
  EXPECT_FLOAT_EQ(b.xyz[0], 0.5f);
  EXPECT_FLOAT_EQ(b.xyz[1], 0.0f);
  EXPECT_FLOAT_EQ(b.xyz[2], 0.5f);
  // Triangle (2,1,4) became (2,1,0); its normal was computed with vertex 0 at (1,0,0).
  Normal n = TriangleNormal(mtest::octahedron().xyz.data(), 2, 1, 0);
  EXPECT_EQ(w->set->triangles[1].nx, n.x);
  EXPECT_EQ(w->set->triangles[1].nz, n.z);
}

TEST(EdgeCollapse, AThirdDegenerateTriangleRefusesWithoutChangingAnything) {
  // Three triangles share edge 0-1 (a fin): merging 0 into 1 would flatten all three.
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 2, 2};
  mtest::AddTriangle(m, 0, 1, 2);
  mtest::AddTriangle(m, 1, 0, 3);
  mtest::AddTriangle(m, 0, 1, 4);
  mtest::AddTriangle(m, 0, 2, 5);
  Built b = build(m);
  MeshWork *w = b.work.get();
  std::vector<Triangle> tris(w->set->triangles, w->set->triangles + 4);
  std::vector<std::vector<int32_t>> rows;
  for (int32_t r = 0; r < 6; ++r) {
    rows.push_back(rowOfList(w->trianglesOf, r));
    rows.push_back(rowOfList(w->neighboursOf, r));
  }
  EXPECT_EQ(CollapseEdge(0, 1, w->set, w->trianglesOf, w->neighboursOf, true), 0);
  EXPECT_EQ(w->set->count, 4);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(memcmp(&tris[t], &w->set->triangles[t], sizeof(Triangle)), 0) << "triangle " << t;
  }
  for (int32_t r = 0; r < 6; ++r) {
    EXPECT_EQ(rowOfList(w->trianglesOf, r), rows[2 * r]);
    EXPECT_EQ(rowOfList(w->neighboursOf, r), rows[2 * r + 1]);
  }
  EXPECT_EQ(b.xyz, m.xyz);
  // Merging the other way round along another edge still works.
  EXPECT_EQ(CollapseEdge(5, 2, w->set, w->trianglesOf, w->neighboursOf, false), 1);
}

/* ---- Candidate order ------------------------------------------------------------------------- */

TEST(CandidateOrder, CheapestFirstThenLowestVertexWithNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<CollapseCandidate> c = {{5, 0, 2.0f}, {3, 0, nan},   {9, 0, -0.0f}, {4, 0, 0.0f},
                                      {1, 0, 2.0f}, {7, 0, -1.5f}, {2, 0, nan},   {8, 0, INFINITY}};
  qsort(c.data(), c.size(), sizeof c[0], CompareCandidates);
  std::vector<int32_t> order;
  for (auto &x : c) order.push_back(x.vertex);
  EXPECT_EQ(order, (std::vector<int32_t>{7, 4, 9, 1, 5, 8, 2, 3}));
  for (size_t i = 0; i + 1 < c.size(); ++i)
    EXPECT_LT(CandidateKey(c[i].vertex, c[i].cost), CandidateKey(c[i + 1].vertex, c[i + 1].cost));
}

/* ---- Collapse cost --------------------------------------------------------------------------- */

// Vertex 0 (a) merges into vertex 1 (b); triangle (0,2,3) survives and pivots about edge 2-3 as a
// moves to b, so its old and new normals make the angle whose cosine is `cosine`.
float foldCase(float cosine, bool *allowed) {
  const float s = std::sqrt(1 - cosine * cosine);
  static std::vector<float> xyz;
  xyz = {0.5f, 1, 0, 0.5f, cosine, s, 0, 0, 0, 1, 0, 0};
  Set set(CreateTriangleSet(2, xyz.data(), 0, 0, nullptr, nullptr));
  AddTriangle(set.get(), 0, 2, 3);  // normal (0,0,1)
  AddTriangle(set.get(), 0, 1, 2);  // on edge a-b: vanishes
  Lists tri(CreateIndexLists(4));
  AddUnique(tri.get(), 0, 0);
  AddUnique(tri.get(), 0, 1);
  float cost = -1;
  *allowed = CollapseCost(0, 1, set.get(), tri.get(), kCurvatureMaxMin, 1.0f, &cost);
  return cost;
}

TEST(CollapseCost, RefusesATriangleTurnedPastTheLimit) {
  struct Case {
    float cosine;
    bool allowed;
  };
  for (Case c : {Case{1.0f, true}, Case{0.0f, true}, Case{-0.59f, true}, Case{-0.5999f, true},
                 Case{-0.6001f, false}, Case{-0.61f, false}, Case{-1.0f, false}}) {
    SCOPED_TRACE(c.cosine);
    bool allowed;
    foldCase(c.cosine, &allowed);
    EXPECT_EQ(allowed, c.allowed);
  }
}

TEST(CollapseCost, FlatRegionsCostNothingWhateverTheLength) {
  mtest::PolyMesh m = mtest::grid(4, 0, 1);
  m.xyz[3 * 12] = 1.7f;  // stretch one edge of the centre vertex 12 (x 2 -> 1.7)
  Built b = build(m);
  MeshWork *w = b.work.get();
  const float diag = BoundingDiagonal(b.xyz.data(), m.vertexCount());
  for (int32_t nb : rowOfList(w->neighboursOf, 12)) {
    float cost = -1;
    ASSERT_TRUE(CollapseCost(12, nb, w->set, w->trianglesOf, kCurvatureMaxMin, diag, &cost)) << nb;
    EXPECT_EQ(cost, 0) << nb;
    ASSERT_TRUE(CollapseCost(12, nb, w->set, w->trianglesOf, kCurvatureMean, diag, &cost)) << nb;
    EXPECT_EQ(cost, 0) << nb;
  }
}

TEST(CollapseCost, AuxiliaryDifferenceAddsUnscaled) {
  mtest::PolyMesh m = mtest::grid(2, 0, 1);  // flat: only the auxiliary term remains
  const int32_t n = m.vertexCount();
  std::vector<uint8_t> bytes(static_cast<size_t>(2 * n), 0);
  bytes[2 * 4] = 10;   // centre vertex 4, component 0
  bytes[2 * 1] = 250;  // its neighbour 1
  bytes[2 * 4 + 1] = 7, bytes[2 * 1 + 1] = 3;
  const float weights[2] = {0.5f, 2.0f};
  std::vector<float> floats(static_cast<size_t>(2 * n), 0.25f);
  floats[2 * 4] = -1.5f;
  struct Case {
    const char *name;
    int32_t type;
    const void *data;
    const float *weights;
    float expect;
  };
  const Case cases[] = {
      {"bytes weighted", kAuxBytes, bytes.data(), weights, 120.0f + 8.0f},
      {"bytes plain", kAuxBytes, bytes.data(), nullptr, 240.0f + 4.0f},
      {"floats", 4, floats.data(), nullptr, 1.75f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(m, false, c.type, 2, c.data, c.weights);
    float cost = -1;
    ASSERT_TRUE(
        CollapseCost(4, 1, b.work->set, b.work->trianglesOf, kCurvatureMaxMin, 10.0f, &cost));
    EXPECT_EQ(cost, c.expect);
  }
}

TEST(CollapseCost, NoTriangleOnTheEdgeMeansFullCurvature) {
  // Vertices 0 and 3 are neighbours in no common triangle: E is empty, so c = 1 in max-min mode and
  // the cost is the edge length over the mesh size.
  float xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, -3, -4, 0};
  Set set(CreateTriangleSet(1, xyz, 0, 0, nullptr, nullptr));
  AddTriangle(set.get(), 0, 1, 2);
  Lists tri(CreateIndexLists(4));
  AddUnique(tri.get(), 0, 0);
  float cost = -1;
  ASSERT_TRUE(CollapseCost(0, 3, set.get(), tri.get(), kCurvatureMaxMin, 10.0f, &cost));
  EXPECT_FLOAT_EQ(cost, 0.5f);
  ASSERT_TRUE(CollapseCost(0, 3, set.get(), tri.get(), kCurvatureMean, 10.0f, &cost));
  EXPECT_EQ(cost, 0.0f);  // the mean over no edge triangle is 0
}

TEST(CollapseCost, MeanModeDividesByTwiceTheFan) {
  // a = 0 with two triangles: (0,1,2) flat, (0,2,3) folded up by 90 degrees; b = 1 lies on the
  // first only. term(first, first) = 0, term(first, second) = 0.5: sum 0.5 over 2 * 2 triangles.
  float xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  Set set(CreateTriangleSet(2, xyz, 0, 0, nullptr, nullptr));
  AddTriangle(set.get(), 0, 1, 2);
  AddTriangle(set.get(), 0, 2, 3);
  Lists tri(CreateIndexLists(4));
  AddUnique(tri.get(), 0, 0);
  AddUnique(tri.get(), 0, 1);
  float cost = -1;
  ASSERT_TRUE(CollapseCost(0, 1, set.get(), tri.get(), kCurvatureMean, 1.0f, &cost));
  EXPECT_FLOAT_EQ(cost, 0.125f);
  ASSERT_TRUE(CollapseCost(0, 1, set.get(), tri.get(), kCurvatureMaxMin, 1.0f, &cost));
  EXPECT_FLOAT_EQ(cost, 0.5f);
}

// The fold-over decision equals the plain test (new unit normal, dot product below -0.6) on
// random fans, including nearly flat and sharply folded ones.
TEST(CollapseCost, FoldOverDecisionMatchesTheUnitNormalTest) {
  mtest::Noise rnd(7);
  int refused = 0, allowed = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::vector<float> xyz(3 * 4);
    const float scale = trial % 3 == 0 ? 1e-3f : 1.0f;
    for (float &x : xyz) x = rnd.next() * scale;
    Set set(CreateTriangleSet(1, xyz.data(), 0, 0, nullptr, nullptr));
    AddTriangle(set.get(), 0, 2, 3);
    Lists tri(CreateIndexLists(4));
    AddUnique(tri.get(), 0, 0);
    const Triangle &t = set->triangles[0];
    Normal moved = TriangleNormal(xyz.data(), 1, 2, 3);
    const bool plain = !(t.nx * moved.x + t.ny * moved.y + t.nz * moved.z < -0.6f);
    float cost;
    EXPECT_EQ(CollapseCost(0, 1, set.get(), tri.get(), kCurvatureMaxMin, 1.0f, &cost), plain)
        << trial;
    (plain ? allowed : refused) += 1;
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(allowed, 100);
}

// BestTarget is the allowed neighbour of least cost, the first in row order among equal costs:
// checked against that rule for every vertex of meshes with many ties (flat) and none (noisy).
// The answer BestTarget must give: the first allowed neighbour of least cost, one at a time.
int32_t stepByStepTarget(const MeshWork *w, int32_t v, int mode, float diag, float *cost) {
  int32_t best = -1;
  for (int32_t nb : rowOfList(w->neighboursOf, v)) {
    float c;
    if (CollapseCost(v, nb, w->set, w->trianglesOf, mode, diag, &c) && (best < 0 || c < *cost)) {
      best = nb;
      *cost = c;
    }
  }
  return best;
}

// Builds the mesh's structures and runs check(work, diag) with the wide evaluation and with the
// narrow one.
template <typename Check>
void withBothEvaluations(const mtest::PolyMesh &m, Check check) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide evaluation" : "narrow evaluation");
    const bool before = UseWideEvaluation(wide);
    Built b = build(m);
    check(b.work.get(), BoundingDiagonal(b.xyz.data(), m.vertexCount()));
    UseWideEvaluation(before);
  }
}

// A noisy grid with a fin standing on every third edge along its rows: those edges carry three
// triangles.
mtest::PolyMesh finnedGrid() {
  mtest::PolyMesh m = mtest::grid(6, 0.4f, 8);
  for (int32_t v = 8; v < 40; v += 3) {
    const int32_t top = m.vertexCount();
    m.xyz.insert(m.xyz.end(), {m.xyz[3 * v] + 0.5f, m.xyz[3 * v + 1], 1.5f});
    mtest::AddTriangle(m, v, v + 1, top);
  }
  return m;
}

TEST(BestTarget, IsTheFirstCheapestAllowedNeighbour) {
  struct Case {
    const char *name;
    mtest::PolyMesh mesh;
    int mode;
  };
  std::vector<Case> cases = {{"flat grid", mtest::grid(6, 0, 1), kCurvatureMaxMin},
                             {"noisy grid", mtest::grid(6, 0.4f, 2), kCurvatureMaxMin},
                             {"noisy grid, mean", mtest::grid(6, 0.4f, 3), kCurvatureMean},
                             {"torus", mtest::torus(12, 7, 0.3f, 4), kCurvatureMaxMin},
                             {"torus, mean", mtest::torus(12, 7, 0.3f, 5), kCurvatureMean},
                             {"spiky torus", mtest::torus(16, 8, 2.5f, 6), kCurvatureMaxMin},
                             {"spiky grid, mean", mtest::grid(8, 3.0f, 7), kCurvatureMean},
                             {"grid with fins", finnedGrid(), kCurvatureMaxMin}};
  int refused = 0, crowded = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    withBothEvaluations(c.mesh, [&](MeshWork *w, float diag) {
      for (int32_t v = 0; v < c.mesh.vertexCount(); ++v) {
        int32_t expect = -1;
        float expectCost = 0;
        for (int32_t nb : rowOfList(w->neighboursOf, v)) {
          float cost;
          const bool allowed = CollapseCost(v, nb, w->set, w->trianglesOf, c.mode, diag, &cost);
          refused += !allowed;
          if (allowed && (expect < 0 || cost < expectCost)) {
            expect = nb;
            expectCost = cost;
          }
        }
        float cost = -1;
        EXPECT_EQ(BestTarget(v, w->neighboursOf, w->set, w->trianglesOf, c.mode, diag, &cost),
                  expect)
            << v;
        if (expect >= 0) {
          EXPECT_EQ(cost, expectCost) << v;
        }
        // The same answer with the count of the fan's triangles on its edge.
        int onEdge = -1, expectOnEdge = 0;
        for (int32_t t : rowOfList(w->trianglesOf, v)) {
          const Triangle &tri = w->set->triangles[t];
          expectOnEdge += expect >= 0 &&
                          (tri.corner0 == expect || tri.corner1 == expect || tri.corner2 == expect);
        }
        EXPECT_EQ(BestTargetAndEdge(v, w->neighboursOf, w->set, w->trianglesOf, c.mode, diag, &cost,
                                    &onEdge),
                  expect)
            << v;
        EXPECT_EQ(onEdge, expectOnEdge) << v;
        crowded += onEdge > 2;
      }
    });
  }
  EXPECT_GT(refused, 50);  // the spiky meshes exercise the fold-over test
  EXPECT_GT(crowded, 0);   // the fins' edges carry three triangles
}

TEST(BestTarget, LongRingsWithTheFanAtTheirEnd) {
  // Three far vertices listed first in every row: rings of nine and more, whose fan corners sit
  // at ring places eight and beyond. Spiky, so that the fold-over test decides many answers.
  mtest::PolyMesh m = mtest::torus(16, 8, 2.5f, 6);
  const int32_t n = m.vertexCount();
  for (int f = 0; f < 3; ++f) m.xyz.insert(m.xyz.end(), {40.0f + f, 30.0f, -20.0f * f});
  withBothEvaluations(m, [&](MeshWork *w, float diag) {
    for (int32_t v = 0; v < n; ++v) {
      const std::vector<int32_t> around = rowOfList(w->neighboursOf, v);
      for (int32_t x : around) RemoveValue(w->neighboursOf, v, x);
      for (int32_t x : {n, n + 1, n + 2}) AddUnique(w->neighboursOf, v, x);
      for (int32_t x : around) AddUnique(w->neighboursOf, v, x);
      float expectCost = 0, cost = -1;
      const int32_t expect = stepByStepTarget(w, v, kCurvatureMaxMin, diag, &expectCost);
      EXPECT_EQ(
          BestTarget(v, w->neighboursOf, w->set, w->trianglesOf, kCurvatureMaxMin, diag, &cost),
          expect)
          << v;
      if (expect >= 0) {
        EXPECT_EQ(cost, expectCost) << v;
      }
    }
  });
}

TEST(BestTarget, NeighbourOnNoTriangleOfTheFanTakesTheFullCurvature) {
  // Rows kept by the collapses never list such a neighbour, but a row that lost entries when it
  // could not grow can. Each vertex gets an unconnected twin a hair's breadth away, listed as its
  // neighbour: the twin's curvature term is 1, and its tiny length makes it the cheapest target.
  mtest::PolyMesh m = mtest::torus(12, 7, 0.3f, 4);
  const int32_t n = m.vertexCount();
  for (int32_t v = 0; v < n; ++v)
    for (int c = 0; c < 3; ++c) m.xyz.push_back(m.xyz[3 * v + c] + (c == 0 ? 1e-4f : 0.0f));
  withBothEvaluations(m, [&](MeshWork *w, float diag) {
    for (int32_t v = 0; v < n; ++v) {
      ASSERT_EQ(AddUnique(w->neighboursOf, v, n + v), 1);
      float expectCost = -1, cost = -1;
      ASSERT_TRUE(
          CollapseCost(v, n + v, w->set, w->trianglesOf, kCurvatureMaxMin, diag, &expectCost));
      EXPECT_EQ(
          BestTarget(v, w->neighboursOf, w->set, w->trianglesOf, kCurvatureMaxMin, diag, &cost),
          n + v)
          << v;
      EXPECT_EQ(cost, expectCost) << v;
      EXPECT_GT(cost, 0) << v;
    }
  });
}

/* ---- Vertex locks ---------------------------------------------------------------------------- */

TEST(VertexLocks, BoundaryWalk) {
  mtest::PolyMesh open = mtest::grid(3, 0, 1);  // 4 x 4 vertices; 5, 6, 9, 10 inside
  open.xyz.insert(open.xyz.end(), {9, 9, 9});   // vertex 16: in no triangle
  Built b = build(open);
  const TriangleSet *set = b.work->set;
  const IndexLists *tri = b.work->trianglesOf;
  for (int32_t v : {5, 6, 9, 10}) EXPECT_EQ(IsBoundaryVertex(v, tri, set), 0) << v;
  for (int32_t v : {0, 1, 3, 4, 7, 12, 15}) EXPECT_EQ(IsBoundaryVertex(v, tri, set), 1) << v;
  EXPECT_EQ(IsBoundaryVertex(16, tri, set), 1);

  Built closed = build(mtest::octahedron());
  for (int32_t v = 0; v < 6; ++v)
    EXPECT_EQ(IsBoundaryVertex(v, closed.work->trianglesOf, closed.work->set), 0);

  // A non-manifold fan round vertex 0 whose walk, starting towards 1, enters the loop 3-4-5 and
  // never comes back: the bounded walk stops and calls it open.
  mtest::PolyMesh loop;
  mtest::Noise rnd(3);
  for (int i = 0; i < 18; ++i) loop.xyz.push_back(rnd.next());
  for (auto t :
       std::vector<std::vector<int32_t>>{{0, 1, 2}, {0, 3, 4}, {0, 4, 5}, {0, 5, 3}, {0, 2, 3}})
    mtest::AddTriangle(loop, t[0], t[1], t[2]);
  Built looped = build(loop);
  EXPECT_EQ(IsBoundaryVertex(0, looped.work->trianglesOf, looped.work->set), 1);
}

TEST(VertexLocks, FreeStandingTetrahedronLocksAllFour) {
  mtest::PolyMesh m;
  mtest::appendTetrahedron(m, 0, 0, 0);
  Built b = build(m);
  EXPECT_EQ(LockIsolatedTetrahedron(2, b.state.data(), b.work->neighboursOf, b.work->trianglesOf),
            4);
  EXPECT_EQ(b.state, (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(LockIsolatedTetrahedron(0, b.state.data(), b.work->neighboursOf, b.work->trianglesOf),
            0);
}

TEST(VertexLocks, ValenceThreeInsideALargerMeshStaysFree) {
  // A triangular bipyramid: apexes 3 and 4 have three neighbours, the equator vertices four.
  mtest::PolyMesh m;
  m.xyz = {1, 0, 0, -0.5f, 0.8f, 0, -0.5f, -0.8f, 0, 0, 0, 1, 0, 0, -1};
  for (auto t : std::vector<std::vector<int32_t>>{
           {0, 1, 3}, {1, 2, 3}, {2, 0, 3}, {1, 0, 4}, {2, 1, 4}, {0, 2, 4}})
    mtest::AddTriangle(m, t[0], t[1], t[2]);
  Built b = build(m);
  EXPECT_EQ(LockIsolatedTetrahedron(3, b.state.data(), b.work->neighboursOf, b.work->trianglesOf),
            0);
  EXPECT_EQ(b.state, (std::vector<int32_t>{0, 0, 0, 0, 0}));
  // A locked vertex is left alone.
  mtest::PolyMesh t;
  mtest::appendTetrahedron(t, 0, 0, 0);
  Built lockedTetra = build(t);
  lockedTetra.state[1] = kVertexLocked;
  EXPECT_EQ(LockIsolatedTetrahedron(1, lockedTetra.state.data(), lockedTetra.work->neighboursOf,
                                    lockedTetra.work->trianglesOf),
            0);
  EXPECT_EQ(LockIsolatedTetrahedron(0, lockedTetra.state.data(), lockedTetra.work->neighboursOf,
                                    lockedTetra.work->trianglesOf),
            3);
}

/* ---- Working memory -------------------------------------------------------------------------- */

// Large blocks are mappings of their own, kept after being freed for later requests of about the
// same size. Each test starts and ends with nothing kept.
class WorkingMemory : public ::testing::Test {
 protected:
  static constexpr size_t kMiB = size_t(1) << 20;
  void SetUp() override {
#if defined(KALDERS_ADDRESS_SANITIZER)
    GTEST_SKIP() << "blocks come from the heap under the address sanitizer";
#endif
    ReleaseRetainedMemory();
  }
  void TearDown() override { ReleaseRetainedMemory(); }

  // Whether the page holding p (which need not be aligned) is mapped.
  static bool mapped(const void *p) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident;
    void *start = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
    if (mincore(start, 1, &resident) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
  }
};

TEST_F(WorkingMemory, AFreedBlockServesTheNextAlikeZeroFilledWhenAsked) {
  auto *first = static_cast<unsigned char *>(MeshAlloc(8 * kMiB, false));
  ASSERT_NE(first, nullptr);
  memset(first, 0xab, 8 * kMiB);
  MeshFree(first);
  auto *again = static_cast<unsigned char *>(MeshAlloc(8 * kMiB - 4096, true));
  ASSERT_EQ(again, first);
  EXPECT_EQ(std::count(again, again + 8 * kMiB - 4096, 0), static_cast<long>(8 * kMiB - 4096));
  // Nothing kept now: the next one is new.
  void *other = MeshAlloc(8 * kMiB, false);
  EXPECT_NE(other, first);
  MeshFree(other);
  MeshFree(again);
}

TEST_F(WorkingMemory, OnlyABlockAtMostTwiceTheSizeIsTaken) {
  void *large = MeshAlloc(16 * kMiB, false);
  ASSERT_NE(large, nullptr);
  MeshFree(large);
  void *small = MeshAlloc(4 * kMiB, false);  // the kept block stays kept and mapped
  EXPECT_TRUE(small < large || small >= static_cast<char *>(large) + 16 * kMiB);
  auto *middle = static_cast<unsigned char *>(MeshAlloc(12 * kMiB, false));
  EXPECT_EQ(middle, large);
  // Growing within the kept block stays in place; beyond it the contents move along.
  for (size_t i = 0; i < 12 * kMiB; i += 4096) middle[i] = static_cast<unsigned char>(i >> 12);
  EXPECT_EQ(MeshRealloc(middle, 15 * kMiB), middle);
  auto *grown = static_cast<unsigned char *>(MeshRealloc(middle, 40 * kMiB));
  ASSERT_NE(grown, nullptr);
  for (size_t i = 0; i < 12 * kMiB; i += 4096)
    ASSERT_EQ(grown[i], static_cast<unsigned char>(i >> 12)) << i;
  MeshFree(grown);
  MeshFree(small);
}

TEST_F(WorkingMemory, TheOldestGoBeyondTheLimitAndReleaseUnmapsTheRest) {
  std::vector<void *> blocks;
  for (int i = 0; i < 17; ++i) blocks.push_back(MeshAlloc(3 * kMiB, false));
  for (void *b : blocks) ASSERT_NE(b, nullptr);
  for (void *b : blocks) MeshFree(b);
  EXPECT_FALSE(mapped(blocks[0])) << "sixteen blocks are kept at most";
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(mapped(blocks[i])) << i;
  ReleaseRetainedMemory();
  for (int i = 1; i < 17; ++i) EXPECT_FALSE(mapped(blocks[i])) << i;
}

// With the address space capped just above what the process uses, kept blocks too large for a
// request are given back so that the request can be met. Run in a child, whose cap cannot hurt
// the other tests.
TEST_F(WorkingMemory, KeptBlocksGiveWayWhenNoNewMemoryCanBeHad) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space cap cannot coexist with a sanitizer's shadow memory";
#else
  void *kept = MeshAlloc(64 * kMiB, false);
  ASSERT_NE(kept, nullptr);
  MeshFree(kept);
  const int status = ktest::RunInChild(
      [&] {
        void *block = MeshAlloc(20 * kMiB, false);  // a third of the kept one: not taken
        return block && block != kept ? 0 : 1;
      },
      8 * kMiB);
  EXPECT_EQ(status, 0) << "1: no block";
#endif
}

TEST(BoundingBox, DiagonalOrOne) {
  const float box[] = {0, 0, 0, 3, 0, 1, 1, 4, -1};
  EXPECT_FLOAT_EQ(BoundingDiagonal(box, 3), std::sqrt(9.0f + 16.0f + 4.0f));
  const float point[] = {2, 2, 2, 2, 2, 2};
  EXPECT_EQ(BoundingDiagonal(point, 2), 1.0f);
  EXPECT_EQ(BoundingDiagonal(point, 0), 1.0f);
}

}  // namespace
