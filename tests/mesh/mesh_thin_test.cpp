// MESH_THIN through the embedded host: outputs, keywords, messages, argument checks, the user
// interrupt, and agreement with the thinning core driven directly.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/worker_pool.h"
#include "mesh/mesh_core.h"
#include "mesh_fixtures.h"
#include "support/child_process.h"
#include "support/module_test.h"
#include "support/thread_count.h"

namespace {

using ktest::Flag;
using ktest::Kw;
namespace core = kalders::mesh;

struct Thinned {
  bool ok = false;
  std::string error;
  int result = 0;
  std::vector<float> xyz;  // output vertices
  std::vector<IDL_MEMINT> xyzDims;
  std::vector<int32_t> corners;  // 3 per output triangle
};

class MeshThin : public ktest::ModuleTest {
 protected:
  IDL_VPTR VertexArray(const mtest::PolyMesh &m) {
    return khost::ArrayOf(IDL_TYP_FLOAT, {3, m.vertexCount()}, m.xyz.data());
  }
  IDL_VPTR ListArray(const std::vector<int32_t> &list) {
    return khost::Vector<IDL_LONG>(IDL_TYP_LONG, list);
  }

  // Calls MESH_THIN into fresh named outputs and reads them back, checking the shape of the
  // connectivity output and that the result counts its entries.
  Thinned Thin(const mtest::PolyMesh &m, int count,
               const std::vector<khost::Keyword> &keywords = {}) {
    return ThinArgs(VertexArray(m), ListArray(m.list), count, keywords);
  }
  Thinned ThinArgs(IDL_VPTR vertices, IDL_VPTR list, int count,
                   const std::vector<khost::Keyword> &keywords = {}) {
    outVertices_ = Named("OUT_V" + std::to_string(calls_));
    outList_ = Named("OUT_C" + std::to_string(calls_++));
    khost::CallResult r =
        Call("MESH_THIN",
             {vertices, list, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, count), outVertices_, outList_},
             keywords);
    Thinned t;
    t.ok = r.ok;
    t.error = r.error;
    if (!r.ok) return t;
    EXPECT_EQ(r.value->type, IDL_TYP_LONG);
    t.result = r.value->value.l;
    if (t.result <= 0) {
      EXPECT_EQ(outVertices_->type, IDL_TYP_UNDEF) << "outputs must stay untouched";
      EXPECT_EQ(outList_->type, IDL_TYP_UNDEF);
      return t;
    }
    EXPECT_EQ(outVertices_->type, IDL_TYP_FLOAT);
    t.xyzDims = khost::DimsOf(outVertices_);
    for (double x : khost::ValuesAsDouble(outVertices_)) t.xyz.push_back(static_cast<float>(x));
    EXPECT_EQ(outList_->type, IDL_TYP_LONG);
    EXPECT_EQ(khost::DimsOf(outList_),
              std::vector<IDL_MEMINT>{4 * static_cast<IDL_MEMINT>(t.result)});
    std::vector<double> entries = khost::ValuesAsDouble(outList_);
    for (size_t i = 0; i + 3 < entries.size(); i += 4) {
      EXPECT_EQ(entries[i], 3) << "entry " << i / 4;
      for (int k = 1; k <= 3; ++k) t.corners.push_back(static_cast<int32_t>(entries[i + k]));
    }
    return t;
  }

  // The output is a mesh: [3, m] vertices, every corner in range, no repeated corner.
  void ExpectValid(const Thinned &t) {
    ASSERT_TRUE(t.ok) << t.error;
    ASSERT_GT(t.result, 0);
    const IDL_MEMINT kept = static_cast<IDL_MEMINT>(t.xyz.size() / 3);
    EXPECT_EQ(t.xyzDims, (std::vector<IDL_MEMINT>{3, kept}));
    for (size_t i = 0; i < t.corners.size(); i += 3) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(t.corners[i + k], 0);
        EXPECT_LT(t.corners[i + k], kept);
      }
      EXPECT_TRUE(t.corners[i] != t.corners[i + 1] && t.corners[i + 1] != t.corners[i + 2] &&
                  t.corners[i] != t.corners[i + 2]);
    }
  }

  // Input index of each output vertex, matched by position (the meshes used have distinct
  // positions); -1 for a vertex that moved.
  static std::vector<int32_t> Origins(const mtest::PolyMesh &m, const Thinned &t) {
    std::map<std::vector<float>, int32_t> at;
    for (int32_t v = 0; v < m.vertexCount(); ++v)
      at[{m.xyz[3 * v], m.xyz[3 * v + 1], m.xyz[3 * v + 2]}] = v;
    std::vector<int32_t> origin;
    for (size_t i = 0; i + 2 < t.xyz.size(); i += 3) {
      auto it = at.find({t.xyz[i], t.xyz[i + 1], t.xyz[i + 2]});
      origin.push_back(it == at.end() ? -1 : it->second);
    }
    return origin;
  }

  IDL_VPTR outVertices_ = nullptr, outList_ = nullptr;
  int calls_ = 0;
};

// The same thinning run on the core directly: output vertices and corners as MESH_THIN makes them.
struct CoreRun {
  std::vector<float> inputAfter;  // every vertex's position after thinning
  std::vector<int32_t> state;     // output index per input vertex, -1 for removed
  std::vector<int32_t> corners;
  std::vector<float> xyz;
};

CoreRun RunCore(const mtest::PolyMesh &m, int requested, int64_t block, bool newVerts,
                bool preserve, bool smooth) {
  CoreRun run;
  run.inputAfter = m.xyz;
  run.state.assign(static_cast<size_t>(m.vertexCount()), 0);
  core::MeshInput in{};
  in.vertices = run.inputAfter.data();
  in.vertexCount = m.vertexCount();
  in.list = m.list.data();
  in.listLength = static_cast<int64_t>(m.list.size());
  in.capacity = static_cast<int32_t>(core::CountTriangleSlots(in.list, in.listLength));
  in.preserveEdges = preserve;
  core::MeshWork *work = core::CreateMeshWork(in, run.state.data());
  EXPECT_NE(work, nullptr);
  if (!work) return run;
  core::ThinSettings s{};
  s.blockSize = block > 0 ? block : 1 + in.capacity / 10;
  s.moveToMidpoint = newVerts;
  s.preserveEdges = preserve;
  s.mode = smooth ? core::kCurvatureMean : core::kCurvatureMaxMin;
  s.diag = core::BoundingDiagonal(m.xyz.data(), m.vertexCount());
  core::ThinMesh(work, requested, s);
  run.corners.resize(3 * static_cast<size_t>(work->set->count));
  int32_t kept = 0;
  run.corners.resize(3 * static_cast<size_t>(core::FinishMesh(work, run.corners.data(), &kept)));
  core::DestroyMeshWork(work);
  for (int32_t v = 0; v < m.vertexCount(); ++v)
    if (run.state[v] >= 0)
      run.xyz.insert(run.xyz.end(), &run.inputAfter[3 * v], &run.inputAfter[3 * v + 3]);
  return run;
}

/* ---- Polygon lists --------------------------------------------------------------------------- */

TEST_F(MeshThin, QuadsBecomeTwoTrianglesWhenNothingIsToBeRemoved) {
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  m.list = {4, 0, 1, 2, 3};
  for (int count : {2, 3, 1000}) {
    SCOPED_TRACE(count);
    Thinned t = Thin(m, count);
    ExpectValid(t);
    EXPECT_EQ(t.result, 2);
    EXPECT_EQ(t.corners, (std::vector<int32_t>{0, 1, 3, 1, 2, 3}));
    EXPECT_EQ(t.xyz, m.xyz);
  }
  EXPECT_EQ(Output(), "");
}

TEST_F(MeshThin, NegativeCountEndsTheListAndUnusedVerticesStay) {
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5, 6, 6, 6, 7, 0, 7};
  m.list = {3, 0, 1, 2, -1, 3, 0, 2, 5};
  Thinned t = Thin(m, 1);
  ExpectValid(t);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.corners, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(t.xyz, m.xyz);  // vertices 3, 4, 5 belong to no triangle and survive
}

TEST_F(MeshThin, BadPolygonsAreDropped) {
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  m.list = {3, 0,  0, 1,   // repeated corner
            3, 0,  1, 4,   // index past the vertices
            3, -2, 1, 2,   // negative index
            2, 0,  1,      // too short
            3, 1,  3, 2,   // the one triangle
            6, 0,  1, 2};  // runs past the end of the list
  Thinned t = Thin(m, 5);
  ExpectValid(t);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.corners, (std::vector<int32_t>{1, 3, 2}));
}

TEST_F(MeshThin, NoTriangleLeavesTheOutputsUntouched) {
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.list = {3, 0, 1, 7};
  Thinned t = Thin(m, 0);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.result, 0);
  // A vertex array too short for one vertex: no vertex, no triangle.
  t = ThinArgs(khost::Vector<float>(IDL_TYP_FLOAT, {1, 2}), ListArray({3, 0, 1, 2}), 0);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.result, 0);
}

/* ---- Thinning -------------------------------------------------------------------------------- */

TEST_F(MeshThin, BlockSizeOneTakesTheCheapestCollapseFirst) {
  const mtest::PolyMesh m = mtest::torus(18, 9, 0.3f, 21);
  const int start = 2 * 18 * 9;
  // The cheapest candidate over all vertices (lowest index among equal costs), found with the core.
  std::vector<float> xyz = m.xyz;
  std::vector<int32_t> state(static_cast<size_t>(m.vertexCount()));
  core::MeshInput in{};
  in.vertices = xyz.data();
  in.vertexCount = m.vertexCount();
  in.list = m.list.data();
  in.listLength = static_cast<int64_t>(m.list.size());
  in.capacity = start;
  std::unique_ptr<core::MeshWork, void (*)(core::MeshWork *)> work(
      core::CreateMeshWork(in, state.data()), core::DestroyMeshWork);
  const float diag = core::BoundingDiagonal(xyz.data(), m.vertexCount());
  int32_t cheapest = -1;
  float best = 0;
  for (int32_t v = 0; v < m.vertexCount(); ++v) {
    float cost;
    if (core::BestTarget(v, work->neighboursOf, work->set, work->trianglesOf, 0, diag, &cost) >=
            0 &&
        (cheapest < 0 || cost < best)) {
      cheapest = v;
      best = cost;
    }
  }
  ASSERT_GE(cheapest, 0);

  Thinned one = Thin(m, start - 2, {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1))});
  ExpectValid(one);
  EXPECT_EQ(one.result, start - 2);
  std::vector<int32_t> origin = Origins(m, one);
  ASSERT_EQ(origin.size(), static_cast<size_t>(m.vertexCount() - 1));
  for (size_t i = 0; i < origin.size(); ++i)
    EXPECT_EQ(origin[i], static_cast<int32_t>(i) + (i >= size_t(cheapest)));

  // On a closed surface each collapse takes two triangles.
  for (int collapses : {3, 17}) {
    Thinned t =
        Thin(m, start - 2 * collapses, {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1))});
    EXPECT_EQ(t.result, start - 2 * collapses);
  }
}

// Every keyword combination gives what the core gives for the same input, and a valid mesh whose
// kept vertices are in their original order.
struct OptionCase {
  const char *name;
  int64_t block;
  bool newVerts, preserve, smooth;
};
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class MeshThinOptions : public MeshThin, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(MeshThinOptions, MatchesTheCoreAndKeepsOrder) {
  const OptionCase &c = GetParam();
  mtest::PolyMesh m = mtest::torus(20, 10, 0.25f, 31);
  mtest::PolyMesh g = mtest::grid(8, 0.3f, 32);  // an open part beside the torus
  const int32_t shift = m.vertexCount();
  for (size_t i = 0; i < g.list.size(); i += 5) {
    m.list.push_back(4);
    for (int k = 1; k <= 4; ++k) m.list.push_back(g.list[i + k] + shift);
  }
  for (float x : g.xyz) m.xyz.push_back(x + 5);
  const int triangles = 2 * 20 * 10 + 2 * 8 * 8;

  std::vector<khost::Keyword> kw;
  if (c.block)
    kw.push_back(
        Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(c.block))));
  if (c.newVerts) kw.push_back(Flag("NEW_VERTS"));
  if (c.preserve) kw.push_back(Flag("PRESERVE_EDGES"));
  if (c.smooth) kw.push_back(Flag("SMOOTH"));
  Thinned t = Thin(m, triangles / 5, kw);
  ExpectValid(t);
  EXPECT_LT(t.result, triangles / 2);

  CoreRun run = RunCore(m, triangles / 5, c.block, c.newVerts, c.preserve, c.smooth);
  EXPECT_EQ(t.corners, run.corners);
  EXPECT_EQ(t.xyz, run.xyz);
  if (!c.newVerts) {
    std::vector<int32_t> origin = Origins(m, t);
    for (size_t i = 0; i < origin.size(); ++i) {
      ASSERT_GE(origin[i], 0);
      if (i > 0) {
        EXPECT_GT(origin[i], origin[i - 1]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, MeshThinOptions,
    ::testing::Values(OptionCase{"defaults", 0, false, false, false},
                      OptionCase{"blocksize_negative", -5, false, false, false},
                      OptionCase{"blocksize_3", 3, false, false, false},
                      OptionCase{"blocksize_huge", 2000000000, false, false, false},
                      OptionCase{"new_verts", 0, true, false, false},
                      OptionCase{"preserve_edges", 0, false, true, false},
                      OptionCase{"smooth", 7, false, false, true},
                      OptionCase{"all", 5, true, true, true}),
    [](const ::testing::TestParamInfo<OptionCase> &row) { return std::string(row.param.name); });

TEST_F(MeshThin, DefaultBlockSizeIsOneTenthOfTheSlots) {
  const mtest::PolyMesh m = mtest::torus(20, 10, 0.25f, 41);
  Thinned byDefault = Thin(m, 100);
  Thinned explicitBlock =
      Thin(m, 100, {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1 + 400 / 10))});
  Thinned other = Thin(m, 100, {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 40))});
  EXPECT_EQ(byDefault.corners, explicitBlock.corners);
  EXPECT_NE(byDefault.corners, other.corners);
}

TEST_F(MeshThin, PreserveEdgesKeepsTheRimAtAnyCount) {
  const mtest::PolyMesh m = mtest::grid(9, 0.3f, 51);
  std::vector<int32_t> rim;
  for (int i = 0; i <= 9; ++i)
    for (int j = 0; j <= 9; ++j)
      if (i == 0 || i == 9 || j == 0 || j == 9) rim.push_back(i * 10 + j);
  for (int count : {0, 20, 100}) {
    SCOPED_TRACE(count);
    Thinned t = Thin(m, count, {Flag("PRESERVE_EDGES")});
    ExpectValid(t);
    std::vector<int32_t> origin = Origins(m, t);
    for (int32_t r : rim)
      EXPECT_NE(std::find(origin.begin(), origin.end(), r), origin.end()) << "rim vertex " << r;
    EXPECT_LT(origin.size(), 100u);  // the inside did thin
  }
  // With midpoints a rim vertex that keeps a collapse still moves: rim vertices all survive (by
  // index), and some of them are no longer where they were.
  Thinned moved = Thin(m, 0, {Flag("PRESERVE_EDGES"), Flag("NEW_VERTS")});
  ExpectValid(moved);
  CoreRun run = RunCore(m, 0, 0, true, true, false);
  EXPECT_EQ(moved.xyz, run.xyz);
  int rimMoved = 0;
  for (int32_t r : rim) {
    ASSERT_GE(run.state[r], 0) << "rim vertex " << r;
    rimMoved +=
        run.inputAfter[3 * r] != m.xyz[3 * r] || run.inputAfter[3 * r + 1] != m.xyz[3 * r + 1];
  }
  EXPECT_GT(rimMoved, 0);
}

TEST_F(MeshThin, NewVertsMovesTheKeptVertexToTheMidpoint) {
  const mtest::PolyMesh m = mtest::torus(14, 7, 0.3f, 61);
  const int start = 2 * 14 * 7;
  const auto one = Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1));
  Thinned plain = Thin(m, start - 2, {one});
  Thinned moved = Thin(
      m, start - 2, {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)), Flag("NEW_VERTS")});
  ExpectValid(moved);
  EXPECT_EQ(moved.corners,
            plain.corners);  // the first collapse does not depend on positions moved later
  std::vector<int32_t> origin = Origins(m, plain);
  int32_t gone = -1;
  for (int32_t v = 0; v < m.vertexCount() && gone < 0; ++v)
    if (v >= static_cast<int32_t>(origin.size()) || origin[v] != v) gone = v;
  ASSERT_GE(gone, 0);
  int differ = 0;
  for (size_t i = 0; i < origin.size(); ++i) {
    const float *p = &plain.xyz[3 * i], *q = &moved.xyz[3 * i];
    if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
    ++differ;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(q[k], (m.xyz[3 * gone + k] + p[k]) * 0.5f);
  }
  EXPECT_EQ(differ, 1);
  // The caller's own float array is not moved.
  IDL_VPTR v = Named("VERTS");
  IDL_VarCopy(VertexArray(m), v);
  Thinned again =
      ThinArgs(v, ListArray(m.list), start - 2,
               {Kw("BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)), Flag("NEW_VERTS")});
  EXPECT_EQ(again.xyz, moved.xyz);
  std::vector<double> still = khost::ValuesAsDouble(v);
  for (size_t i = 0; i < still.size(); ++i) EXPECT_EQ(static_cast<float>(still[i]), m.xyz[i]);
}

TEST_F(MeshThin, OutputsMayBeTheInputVariables) {
  const mtest::PolyMesh m = mtest::torus(12, 6, 0.3f, 71);
  Thinned expect = Thin(m, 60);
  IDL_VPTR v = Named("V"), c = Named("C");
  IDL_VarCopy(VertexArray(m), v);
  IDL_VarCopy(ListArray(m.list), c);
  khost::CallResult r = Call("MESH_THIN", {v, c, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 60), v, c});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value->value.l, expect.result);
  std::vector<double> xyz = khost::ValuesAsDouble(v);
  ASSERT_EQ(xyz.size(), expect.xyz.size());
  for (size_t i = 0; i < xyz.size(); ++i) EXPECT_EQ(static_cast<float>(xyz[i]), expect.xyz[i]);
  EXPECT_EQ(khost::DimsOf(c), std::vector<IDL_MEMINT>{4 * static_cast<IDL_MEMINT>(expect.result)});
}

TEST_F(MeshThin, OtherInputTypesAreConverted) {
  mtest::PolyMesh m;
  m.xyz = {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0, 2, 2, 1};
  m.list = {3, 0, 1, 4, 3, 1, 2, 4, 3, 2, 3, 4, 3, 3, 0, 4};
  Thinned expect = Thin(m, 2);
  std::vector<double> xyz(m.xyz.begin(), m.xyz.end());
  std::vector<int16_t> list(m.list.begin(), m.list.end());
  Thinned t = ThinArgs(khost::ArrayOf(IDL_TYP_DOUBLE, {5, 3}, xyz.data()),
                       khost::Vector<int16_t>(IDL_TYP_INT, list), 2);
  ExpectValid(t);
  EXPECT_EQ(t.corners, expect.corners);
  EXPECT_EQ(t.xyz, expect.xyz);
}

/* ---- Auxiliary data -------------------------------------------------------------------------- */

TEST_F(MeshThin, AuxiliaryDataFollowsTheKeptVertices) {
  const mtest::PolyMesh m = mtest::torus(12, 6, 0.3f, 81);
  const int32_t n = m.vertexCount();
  // Records that name their vertex: bytes (v mod 200, 1, 2) and floats (v, -v).
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
  for (int32_t v = 0; v < n; ++v) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(v % 200), 1, 2});
    floats.insert(floats.end(), {float(v), float(-v)});
  }
  struct Case {
    const char *name;
    IDL_VPTR aux;
    int type;
    std::vector<IDL_MEMINT> dims;  // of the output for m kept vertices: last replaced
  };
  std::vector<int32_t> ints(floats.begin(), floats.end());
  const Case cases[] = {
      {"bytes [3, n]", khost::ArrayOf(IDL_TYP_BYTE, {3, n}, bytes.data()), IDL_TYP_BYTE, {3, 0}},
      {"floats [2, 1, n]",
       khost::ArrayOf(IDL_TYP_FLOAT, {2, 1, n}, floats.data()),
       IDL_TYP_FLOAT,
       {2, 1, 0}},
      {"longs become floats",
       khost::ArrayOf(IDL_TYP_LONG, {2, n}, ints.data()),
       IDL_TYP_FLOAT,
       {2, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IDL_VPTR out = Named(std::string("AUX_") + std::to_string(&c - cases));
    Thinned t = Thin(m, 50, {Kw("AUXDATA_IN", c.aux), Kw("AUXDATA_OUT", out)});
    ExpectValid(t);
    const IDL_MEMINT kept = static_cast<IDL_MEMINT>(t.xyz.size() / 3);
    std::vector<IDL_MEMINT> dims = c.dims;
    dims.back() = kept;
    EXPECT_EQ(out->type, c.type);
    EXPECT_EQ(khost::DimsOf(out), dims);
    std::vector<int32_t> origin = Origins(m, t);
    std::vector<double> values = khost::ValuesAsDouble(out);
    const size_t k = values.size() / static_cast<size_t>(kept);
    for (size_t i = 0; i < origin.size(); ++i) {
      ASSERT_GE(origin[i], 0);
      if (c.type == IDL_TYP_BYTE) {
        EXPECT_EQ(values[3 * i], origin[i] % 200);
        EXPECT_EQ(values[3 * i + 2], 2);
      } else {
        EXPECT_EQ(values[k * i], origin[i]);
        EXPECT_EQ(values[k * i + 1], -origin[i]);
      }
    }
  }
}

TEST_F(MeshThin, AuxiliaryDifferencesSteerTheCollapses) {
  // On a flat grid every geometric cost is 0; a weighted auxiliary value makes collapses across
  // a step in the values expensive, so with weights the step line survives longer.
  const mtest::PolyMesh m = mtest::grid(8, 0, 91);
  std::vector<float> values;
  for (int32_t v = 0; v < m.vertexCount(); ++v) values.push_back((v % 9) < 4 ? 0.0f : 10.0f);
  Thinned without = Thin(m, 60);
  Thinned with =
      Thin(m, 60,
           {Kw("AUXDATA_IN", khost::ArrayOf(IDL_TYP_FLOAT, {1, m.vertexCount()}, values.data())),
            Kw("AUXDATA_WEIGHTS", khost::Vector<float>(IDL_TYP_FLOAT, {3.0f, 99.0f}))});
  ExpectValid(with);
  EXPECT_NE(with.corners, without.corners);
  // Weights scale the term: weight 0 is the same as no auxiliary data at all.
  Thinned zero =
      Thin(m, 60,
           {Kw("AUXDATA_IN", khost::ArrayOf(IDL_TYP_FLOAT, {1, m.vertexCount()}, values.data())),
            Kw("AUXDATA_WEIGHTS", khost::Vector<float>(IDL_TYP_FLOAT, {0.0f}))});
  EXPECT_EQ(zero.corners, without.corners);
}

TEST_F(MeshThin, AuxiliaryShapeAndWeightErrors) {
  const mtest::PolyMesh m = mtest::torus(6, 4, 0.3f, 101);
  const int32_t n = m.vertexCount();  // 24
  std::vector<float> aux(3 * static_cast<size_t>(n), 1.0f);
  struct Case {
    const char *name;
    std::vector<khost::Keyword> keywords;
    const char *error;
  };
  auto auxOf = [&](std::vector<IDL_MEMINT> dims) {
    return Kw("AUXDATA_IN", khost::ArrayOf(IDL_TYP_FLOAT, dims, aux.data()));
  };
  const Case cases[] = {
      {"last dimension is not n",
       {auxOf({n, 3})},
       "MESH_THIN: Number of AUX vectors must match the number of vertices."},
      {"too few weights",
       {auxOf({3, n}), Kw("AUXDATA_WEIGHTS", khost::Vector<float>(IDL_TYP_FLOAT, {1, 1}))},
       "MESH_THIN: Number of weights must match the length of the AUX vector."},
      {"output without input",
       {Kw("AUXDATA_OUT", Named("AUX_OUT"))},
       "MESH_THIN: Error: AUXDATA_OUT requires AUXDATA_IN."},
      {"input not an array",
       {Kw("AUXDATA_IN", khost::Scalar<float>(IDL_TYP_FLOAT, 1))},
       "Expression must be an array"},
      {"weights not an array",
       {auxOf({3, n}), Kw("AUXDATA_WEIGHTS", khost::Scalar<float>(IDL_TYP_FLOAT, 1))},
       "Expression must be an array"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Thinned t = Thin(m, 10, c.keywords);
    EXPECT_FALSE(t.ok);
    EXPECT_NE(t.error.find(c.error), std::string::npos) << t.error;
    EXPECT_EQ(outVertices_->type, IDL_TYP_UNDEF);
    EXPECT_EQ(outList_->type, IDL_TYP_UNDEF);
  }
  // Extra weights are ignored; [n, 3] is fine when n is 3.
  Thinned extra = Thin(
      m, 10,
      {auxOf({3, n}), Kw("AUXDATA_WEIGHTS", khost::Vector<float>(IDL_TYP_FLOAT, {1, 1, 1, 7}))});
  EXPECT_TRUE(extra.ok) << extra.error;
  mtest::PolyMesh three;
  three.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  three.list = {3, 0, 1, 2};
  Thinned square =
      Thin(three, 1, {Kw("AUXDATA_IN", khost::ArrayOf(IDL_TYP_FLOAT, {3, 3}, aux.data()))});
  EXPECT_TRUE(square.ok) << square.error;
  // No vertex at all: there is nothing the auxiliary records could belong to.
  Thinned none = ThinArgs(khost::Vector<float>(IDL_TYP_FLOAT, {1, 2}), ListArray({3, 0, 1, 2}), 0,
                          {Kw("AUXDATA_IN", khost::Vector<float>(IDL_TYP_FLOAT, {1, 2}))});
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.find("MESH_THIN: Error: AUXDATA_IN requires at least one vertex."),
            std::string::npos)
      << none.error;
}

/* ---- Working memory -------------------------------------------------------------------------- */

// With the address space capped just above what the process already uses, the inputs and the
// result's small host arrays still fit but the working structures do not: the result is -1 and
// the outputs stay as they were. Run in a child, whose cap cannot hurt the other tests. Working
// memory kept from earlier calls would count as used: the family's exit handler gives it back
// first.
TEST_F(MeshThin, WithoutWorkingMemoryTheResultIsMinusOne) {
#if defined(KALDERS_ADDRESS_SANITIZER) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space cap cannot coexist with a sanitizer's shadow memory";
#else
  khost::Shutdown();
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1) << khost::LastLoadError();
  const mtest::PolyMesh m =
      mtest::torus(400, 200, 0.2f, 131);  // 80,000 vertices, 160,000 triangles
  IDL_VPTR v = Named("V"), c = Named("C");
  IDL_VarCopy(VertexArray(m), v);
  IDL_VarCopy(ListArray(m.list), c);
  const int status = ktest::RunInChild(
      [&] {
        IDL_VPTR outV = khost::NewNamed("OV"), outC = khost::NewNamed("OC");
        khost::CallResult r = khost::CallFunction(
            "MESH_THIN", {v, c, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 100), outV, outC});
        if (!r.ok) return 4;
        if (r.value->value.l != -1) return 5;
        return outV->type == IDL_TYP_UNDEF && outC->type == IDL_TYP_UNDEF ? 0 : 6;
      },
      8 << 20);
  EXPECT_EQ(status, 0) << "4: aborted, 5: result not -1, 6: outputs written";
  // Without the cap the same call thins.
  Thinned t = ThinArgs(v, c, 100);
  ExpectValid(t);
#endif
}

/* ---- Interrupt and argument checks ----------------------------------------------------------- */

TEST_F(MeshThin, AnInterruptReturnsTheMeshAsItStands) {
  const mtest::PolyMesh m = mtest::torus(12, 6, 0.3f, 111);
  Thinned full = Thin(m, 1000);
  khost::SetInterrupt(true);
  Thinned t = Thin(m, 10);
  ExpectValid(t);
  EXPECT_EQ(t.result, 2 * 12 * 6);  // asked before the first collapses
  EXPECT_EQ(t.corners, full.corners);
  EXPECT_EQ(Output(), "");
}

// The result is the same with any number of threads; the module's helper threads end with the
// family's exit handler and start again after the module is loaded afresh. Only the helpers are
// counted (by their name): other families run threads of their own, some only for a moment (the
// sound family's connection attempt at load, when no server answers).
TEST_F(MeshThin, HelperThreadsGiveTheSameMeshAndEndWithTheModule) {
  const mtest::PolyMesh m = mtest::torus(40, 20, 0.3f, 131);
  const char *helper = kalders::workers::kHelperThreadName;
  khost::Shutdown();
  EXPECT_EQ(mtest::settledThreadCount(0, helper), 0);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1) << khost::LastLoadError();
  setenv("KALDERS_THREADS", "1", 1);
  Thinned alone = Thin(m, 300, {Flag("SMOOTH")});
  EXPECT_EQ(mtest::threadCount(helper), 0);
  setenv("KALDERS_THREADS", "3", 1);
  Thinned shared = Thin(m, 300, {Flag("SMOOTH")});
  EXPECT_EQ(mtest::threadCount(helper), 2);
  ExpectValid(shared);
  EXPECT_EQ(shared.corners, alone.corners);
  EXPECT_EQ(shared.xyz, alone.xyz);

  khost::Shutdown();
  EXPECT_EQ(mtest::settledThreadCount(0, helper), 0);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1) << khost::LastLoadError();
  Thinned reloaded = Thin(m, 300, {Flag("SMOOTH")});
  unsetenv("KALDERS_THREADS");
  EXPECT_EQ(reloaded.corners, alone.corners);
}

TEST_F(MeshThin, ArgumentChecksInOrder) {
  const mtest::PolyMesh m = mtest::torus(6, 4, 0.3f, 121);
  struct Case {
    const char *name;
    int bad;  // which argument is replaced by a constant scalar
    const char *error;
  };
  const Case cases[] = {
      {"vertices output", 3, "MESH_THIN: Expression must be named variable in this context"},
      {"list output", 4, "MESH_THIN: Expression must be named variable in this context"},
      {"vertices", 0, "MESH_THIN: Expression must be an array in this context"},
      {"list", 1, "MESH_THIN: Expression must be an array in this context"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A bad output is paired with a bad input, which is checked later.
    auto bad = [&](int i) {
      return i == c.bad || (c.bad == 3 && i == 0) || (c.bad == 4 && i == 1);
    };
    auto scalar = [] { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0); };
    std::vector<IDL_VPTR> args = {bad(0) ? scalar() : VertexArray(m),
                                  bad(1) ? scalar() : ListArray(m.list),
                                  khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5),
                                  bad(3) ? scalar() : Named("A"), bad(4) ? scalar() : Named("B")};
    khost::CallResult r = Call("MESH_THIN", args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  // The count must be a scalar, an undefined one has no value; the host's own errors.
  struct CountCase {
    const char *name;
    IDL_VPTR count;
    const char *error;
  };
  for (const CountCase &c :
       {CountCase{"array count", khost::Vector<IDL_LONG>(IDL_TYP_LONG, {5, 6}),
                  "MESH_THIN: Expression must be a scalar in this context"},
        CountCase{"undefined count", Named("NO_VALUE"), "MESH_THIN: Variable is undefined"}}) {
    SCOPED_TRACE(c.name);
    khost::CallResult r =
        Call("MESH_THIN", {VertexArray(m), ListArray(m.list), c.count, Named("A"), Named("B")},
             {Flag("SMOOTH")});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

}  // namespace
