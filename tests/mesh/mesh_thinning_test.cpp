// Thinning passes on plain data, against a literal model of the algorithm.
//
// The model is built only from the primitive operations and follows the stated order of work step
// by step: rows filled one AddUnique at a time, every free vertex evaluated in every pass with
// BestTarget's one-neighbour-at-a-time rule, the candidate buffer of 2 x BLOCKSIZE records sorted
// with CompareCandidates whenever it fills, collapses whose steps walk the kept vertex's whole
// neighbour row, and later candidates withdrawn by scanning the buffer. The real passes take
// shortcuts (remembered evaluations, a selection of the cheapest keys, exact-row reasoning in the
// collapse); they must end in exactly the same mesh, rows included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/worker_pool.h"
#include "mesh/mesh_core.h"
#include "mesh_fixtures.h"

namespace {

using namespace kalders::mesh;

std::vector<int32_t> rowList(const IndexLists *lists, int32_t r) {
  const int32_t *d = RowData(lists, r);
  return std::vector<int32_t>(d, d + RowLength(lists, r));
}

bool inRow(const IndexLists *lists, int32_t r, int32_t value) {
  for (int32_t x : rowList(lists, r))
    if (x == value) return true;
  return false;
}

struct Options {
  int64_t blockSize = 0;  // 0: the default, 1 + slots / 10
  bool newVerts = false;
  bool preserveEdges = false;
  int mode = kCurvatureMaxMin;
  int auxKind = 0;  // 0 none, 1 bytes with weights, 2 floats without weights, 3 four weighted
                    // floats, 4 six weighted bytes,
                    // 5 three floats of a few levels
};

struct Aux {
  int32_t type = 0, length = 0;
  std::vector<uint8_t> bytes;
  std::vector<float> floats, weights;
  const void *data() const {
    return type == kAuxBytes ? static_cast<const void *>(bytes.data()) : floats.data();
  }
};

Aux makeAux(int kind, int32_t n) {
  Aux a;
  mtest::Noise rnd(11);
  if (kind == 1) {
    a.type = kAuxBytes;
    a.length = 3;
    for (int32_t i = 0; i < 3 * n; ++i)
      a.bytes.push_back(static_cast<uint8_t>(128 + 127 * rnd.next()));
    a.weights = {0.002f, 0.001f, 0.0005f};
  } else if (kind == 2) {
    a.type = 4;
    a.length = 2;
    for (int32_t i = 0; i < 2 * n; ++i) a.floats.push_back(0.05f * rnd.next());
  } else if (kind == 3) {
    // Four weighted float components about as large as the geometric costs, so that the rounding
    // of each addition to the cost shows in the ranking.
    a.type = 4;
    a.length = 4;
    for (int32_t i = 0; i < 4 * n; ++i) a.floats.push_back(0.01f * rnd.next());
    a.weights = {1.0f, 0.37f, 2.9f, 0.013f};
  } else if (kind == 4) {
    // Six weighted byte components on the same scale.
    a.type = kAuxBytes;
    a.length = 6;
    for (int32_t i = 0; i < 6 * n; ++i)
      a.bytes.push_back(static_cast<uint8_t>(128 + 127 * rnd.next()));
    a.weights = {3e-5f, 7e-5f, 1.1e-4f, 1.3e-5f, 5e-5f, 9e-5f};
  } else if (kind == 5) {
    // Three float components from a few levels (like quantised colours): many edges tie when the
    // differences are summed first, and only the order of the additions separates them.
    a.type = 4;
    a.length = 3;
    for (int32_t i = 0; i < 3 * n; ++i)
      a.floats.push_back(0.1f * static_cast<float>(static_cast<int>(2 * rnd.next() + 2)));
  }
  return a;
}

/* ---- The literal model ----------------------------------------------------------------------- */

struct Model {
  std::vector<float> xyz;
  std::vector<int32_t> state;
  TriangleSet *set = nullptr;
  IndexLists *tris = nullptr;
  IndexLists *around = nullptr;
  ~Model() {
    DestroyTriangleSet(set);
    DestroyIndexLists(tris);
    DestroyIndexLists(around);
  }
};

void buildModel(Model &m, const mtest::PolyMesh &mesh, const Aux &aux, bool preserveEdges) {
  const int32_t n = mesh.vertexCount();
  m.xyz = mesh.xyz;
  const int64_t len = static_cast<int64_t>(mesh.list.size());
  m.set = CreateTriangleSet(static_cast<int32_t>(CountTriangleSlots(mesh.list.data(), len)),
                            m.xyz.data(), aux.type, aux.length, aux.length ? aux.data() : nullptr,
                            aux.weights.empty() ? nullptr : aux.weights.data());
  for (int64_t p = 0; p < len;) {
    int32_t c = mesh.list[p];
    if (c < 0 || c > len - p - 1) break;
    const int32_t *q = &mesh.list[p + 1];
    for (int32_t i = 0; i + 2 < c; ++i) {
      int32_t t[3] = {q[i], q[i + 1], q[c - 1]};
      bool ok = t[0] != t[1] && t[1] != t[2] && t[0] != t[2];
      for (int32_t x : t) ok = ok && x >= 0 && x < n;
      if (ok) AddTriangle(m.set, t[0], t[1], t[2]);
    }
    p += c + 1;
  }
  m.tris = CreateIndexLists(n);
  for (int32_t t = 0; t < m.set->used; ++t) {
    const Triangle &tri = m.set->triangles[t];
    for (int32_t c : {tri.corner0, tri.corner1, tri.corner2}) AddUnique(m.tris, c, t);
  }
  m.state.assign(static_cast<size_t>(n), 0);
  for (int32_t v = 0; v < n; ++v)
    m.state[v] = preserveEdges ? IsBoundaryVertex(v, m.tris, m.set) : 0;
  m.around = CreateIndexLists(n);
  for (int32_t t = 0; t < m.set->used; ++t) {
    const Triangle &tri = m.set->triangles[t];
    const int32_t c0 = tri.corner0, c1 = tri.corner1, c2 = tri.corner2;
    AddUnique(m.around, c0, c1);
    AddUnique(m.around, c1, c0);
    AddUnique(m.around, c0, c2);
    AddUnique(m.around, c2, c0);
    AddUnique(m.around, c2, c1);
    AddUnique(m.around, c1, c2);
  }
}

// The cost of merging a into b, written out step by step in its own right (the real one takes
// shortcuts: the fold-over test skips the unit normal when the unscaled one already decides, the
// fans are evaluated in vector lanes), so that a change of evaluation order there shows up here.
bool modelCollapseCost(const Model &m, int32_t a, int32_t b, int mode, float diag, float *cost) {
  const std::vector<int32_t> row = rowList(m.tris, a);
  const Triangle *tris = m.set->triangles;
  // Edge triangles: each triangle of a's row once per corner equal to b, at most two.
  std::vector<int32_t> edge;
  for (int32_t t : row)
    for (int32_t corner : {tris[t].corner0, tris[t].corner1, tris[t].corner2})
      if (corner == b && edge.size() < 2) edge.push_back(t);
  // Fold-over: every surviving triangle's stored normal against its normal with a moved onto b.
  for (int32_t t : row) {
    const Triangle &tri = tris[t];
    if (tri.corner0 == b || tri.corner1 == b || tri.corner2 == b) continue;
    const Normal n =
        TriangleNormal(m.set->vertices, tri.corner0 == a ? b : tri.corner0,
                       tri.corner1 == a ? b : tri.corner1, tri.corner2 == a ? b : tri.corner2);
    const float d = tri.nx * n.x + tri.ny * n.y + tri.nz * n.z;
    if (d < -0.6f) return false;
  }
  auto term = [&](int32_t s, int32_t t) {
    const float d = tris[s].nx * tris[t].nx + tris[s].ny * tris[t].ny + tris[s].nz * tris[t].nz;
    return (1.0f - d) * 0.5f;
  };
  float c = 0;
  if (mode == kCurvatureMean) {
    float sum = 0;
    for (int32_t t : row)
      for (int32_t s : edge) sum += term(s, t);
    if (!row.empty()) c = sum / static_cast<float>(2 * row.size());
  } else {
    for (int32_t t : row) {
      float e = 1.0f;
      for (int32_t s : edge) e = std::min(e, term(s, t));
      c = std::max(c, e);
    }
  }
  const float *pa = &m.xyz[3 * static_cast<size_t>(a)], *pb = &m.xyz[3 * static_cast<size_t>(b)];
  const float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
  const float length2 = dx * dx + dy * dy + dz * dz;
  const float length = length2 > 0 ? std::sqrt(length2) / diag : length2;
  float total = length * c;
  // Each weighted auxiliary difference joins the running cost in turn.
  const TriangleSet *set = m.set;
  if (set->auxData && set->auxLength > 0) {
    const int64_t k = set->auxLength;
    for (int64_t i = 0; i < k; ++i) {
      float d;
      if (set->auxType == kAuxBytes) {
        const auto *bytes = static_cast<const uint8_t *>(set->auxData);
        d = std::fabs(static_cast<float>(bytes[a * k + i]) - static_cast<float>(bytes[b * k + i]));
      } else {
        const auto *floats = static_cast<const float *>(set->auxData);
        d = std::fabs(floats[a * k + i] - floats[b * k + i]);
      }
      if (set->auxWeights) d = d * set->auxWeights[i];
      total += d;
    }
  }
  *cost = total;
  return true;
}

int32_t modelBestTarget(const Model &m, int32_t v, int mode, float diag, float *cost) {
  int32_t best = -1;
  for (int32_t w : rowList(m.around, v)) {
    float c;
    if (modelCollapseCost(m, v, w, mode, diag, &c) && (best < 0 || c < *cost)) {
      best = w;
      *cost = c;
    }
  }
  return best;
}

int modelCollapse(Model &m, int32_t a, int32_t b, bool midpoint) {
  int degenerate = 0;
  for (int32_t t : rowList(m.tris, a)) {
    const Triangle &tri = m.set->triangles[t];
    if (tri.corner0 < 0) continue;
    int onEdge = 0;
    for (int32_t c : {tri.corner0, tri.corner1, tri.corner2}) onEdge += c == a || c == b;
    degenerate += onEdge >= 2;
  }
  if (degenerate > 2) return 0;
  std::vector<int32_t> removed;
  for (int32_t t : rowList(m.tris, a))
    if (ReplaceVertex(m.set, a, t, b) == 2) removed.push_back(t);
  for (int32_t t : rowList(m.tris, a)) AddUnique(m.tris, b, t);
  for (int32_t w : rowList(m.around, a)) AddUnique(m.around, b, w);
  for (int32_t t : removed) RemoveValue(m.tris, b, t);
  RemoveValue(m.around, b, a);
  RemoveValue(m.around, b, b);
  for (int32_t w : rowList(m.around, b)) {
    for (int32_t t : removed) RemoveValue(m.tris, w, t);
    ReplaceOrDrop(m.around, w, a, b);
  }
  if (midpoint) {
    for (int c = 0; c < 3; ++c) {
      float &kept = m.xyz[3 * b + c];
      kept = m.xyz[3 * a + c] + kept;
      kept = kept * 0.5f;
    }
  }
  return 1;
}

void modelThin(Model &m, int64_t requested, int64_t block, const Options &o, float diag) {
  const int32_t n = static_cast<int32_t>(m.state.size());
  int64_t remaining = m.set->count - requested;
  while (remaining > 0) {
    std::vector<CollapseCandidate> buffer;
    if (block == 1) {
      CollapseCandidate best{-1, -1, 0};
      for (int32_t v = 0; v < n; ++v) {
        if (m.state[v] != 0) continue;
        float cost;
        int32_t w = modelBestTarget(m, v, o.mode, diag, &cost);
        if (w >= 0 && (best.vertex < 0 || cost < best.cost)) best = {v, w, cost};
      }
      if (best.vertex >= 0) buffer.push_back(best);
    } else {
      for (int32_t v = 0; v < n; ++v) {
        if (m.state[v] != 0) continue;
        float cost;
        int32_t w = modelBestTarget(m, v, o.mode, diag, &cost);
        if (w < 0) continue;
        buffer.push_back({v, w, cost});
        if (static_cast<int64_t>(buffer.size()) == 2 * block) {
          qsort(buffer.data(), buffer.size(), sizeof buffer[0], CompareCandidates);
          buffer.resize(static_cast<size_t>(block));
        }
      }
      if (!buffer.empty()) qsort(buffer.data(), buffer.size(), sizeof buffer[0], CompareCandidates);
      if (static_cast<int64_t>(buffer.size()) > block) buffer.resize(static_cast<size_t>(block));
    }
    if (buffer.empty()) break;
    bool changed = false;
    for (size_t i = 0; i < buffer.size() && remaining > 0; ++i) {
      const int32_t v = buffer[i].vertex, w = buffer[i].target;
      if (v < 0) continue;
      if (o.preserveEdges && LockIsolatedTetrahedron(v, m.state.data(), m.around, m.tris) > 0)
        changed = true;
      if (m.state[v] != 0) continue;
      if (modelCollapse(m, v, w, o.newVerts)) {
        remaining -= 2;
        m.state[v] = -1;
        changed = true;
      }
      for (size_t k = i + 1; k < buffer.size(); ++k) {
        const int32_t x = buffer[k].vertex, y = buffer[k].target;
        if (x < 0) continue;
        if (x == v || y == v || inRow(m.around, w, x) || inRow(m.around, w, y))
          buffer[k].vertex = -1;
      }
    }
    if (!changed) break;
  }
}

/* ---- The real passes ------------------------------------------------------------------------- */

struct WorkDeleter {
  void operator()(MeshWork *w) const { DestroyMeshWork(w); }
};
using Work = std::unique_ptr<MeshWork, WorkDeleter>;

struct Real {
  std::vector<float> xyz;
  std::vector<int32_t> state;
  Work work;
  int64_t passes = 0;
};

struct Interrupt {
  int64_t after;  // pass at which the callback says stop (0: never)
  int64_t asked = 0;
};

bool countingInterrupt(void *context) {
  auto *i = static_cast<Interrupt *>(context);
  return ++i->asked == i->after;
}

// threads 0: the count the environment asks for (KALDERS_THREADS).
void runReal(Real &r, const mtest::PolyMesh &mesh, const Aux &aux, const Options &o,
             int64_t requested, int64_t block, Interrupt *interrupt = nullptr, int threads = 0) {
  r.xyz = mesh.xyz;
  r.state.assign(static_cast<size_t>(mesh.vertexCount()), 0);
  MeshInput in{};
  in.vertices = r.xyz.data();
  in.vertexCount = mesh.vertexCount();
  in.list = mesh.list.data();
  in.listLength = static_cast<int64_t>(mesh.list.size());
  in.capacity = static_cast<int32_t>(CountTriangleSlots(in.list, in.listLength));
  in.auxType = aux.type;
  in.auxLength = aux.length;
  in.auxData = aux.length ? aux.data() : nullptr;
  in.auxWeights = aux.weights.empty() ? nullptr : aux.weights.data();
  in.preserveEdges = o.preserveEdges;
  in.threads = threads > 0 ? threads : kalders::workers::ThreadsFromEnvironment();
  r.work.reset(CreateMeshWork(in, r.state.data()));
  ASSERT_TRUE(r.work);
  ThinSettings s{};
  s.blockSize = block;
  s.moveToMidpoint = o.newVerts;
  s.preserveEdges = o.preserveEdges;
  s.mode = o.mode;
  s.diag = BoundingDiagonal(mesh.xyz.data(), mesh.vertexCount());
  s.threads = in.threads;
  if (interrupt) {
    s.interrupted = kalders::InterruptCheck{countingInterrupt, interrupt};
  }
  r.passes = ThinMesh(r.work.get(), requested, s);
}

// Every live triangle has three distinct kept corners and is listed in exactly their rows; rows
// list only live triangles and kept vertices; x lists y exactly when y lists x.
void expectConsistent(const MeshWork *w, const std::vector<int32_t> &state) {
  const int32_t n = w->vertexCount;
  const TriangleSet *set = w->set;
  int32_t live = 0;
  for (int32_t t = 0; t < set->used; ++t) {
    const Triangle &tri = set->triangles[t];
    if (tri.corner0 < 0) continue;
    ++live;
    const int32_t c[3] = {tri.corner0, tri.corner1, tri.corner2};
    EXPECT_TRUE(c[0] != c[1] && c[1] != c[2] && c[0] != c[2]) << "triangle " << t;
    for (int32_t x : c) {
      EXPECT_NE(state[x], -1) << "triangle " << t << " uses removed vertex " << x;
      EXPECT_TRUE(inRow(w->trianglesOf, x, t)) << "triangle " << t << " missing from row " << x;
    }
  }
  EXPECT_EQ(live, set->count);
  for (int32_t v = 0; v < n; ++v) {
    if (state[v] == -1) continue;
    for (int32_t t : rowList(w->trianglesOf, v)) {
      const Triangle &tri = set->triangles[t];
      EXPECT_GE(tri.corner0, 0) << "row " << v << " lists removed triangle " << t;
      if (tri.corner0 >= 0) {
        EXPECT_TRUE(tri.corner0 == v || tri.corner1 == v || tri.corner2 == v);
      }
    }
    for (int32_t x : rowList(w->neighboursOf, v)) {
      EXPECT_NE(x, v);
      EXPECT_NE(state[x], -1) << "row " << v << " names removed vertex " << x;
      EXPECT_TRUE(inRow(w->neighboursOf, x, v)) << v << " lists " << x << " but not the reverse";
    }
  }
}

/* ---- Cases ----------------------------------------------------------------------------------- */

struct Case {
  const char *name;
  mtest::PolyMesh (*mesh)();
  Options options;
  int percentKept;  // requested count as a percentage of the triangles
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

mtest::PolyMesh noisyTorus() { return mtest::torus(22, 11, 0.25f, 1); }
mtest::PolyMesh smoothTorus() { return mtest::torus(16, 8, 0.0f, 2); }
mtest::PolyMesh spikyTorus() { return mtest::torus(18, 9, 2.5f, 6); }

mtest::PolyMesh noisyGrid() { return mtest::grid(14, 0.3f, 3); }
mtest::PolyMesh flatGrid() { return mtest::grid(12, 0.0f, 4); }
mtest::PolyMesh ridgedGrid() {
  // Heights alternating 0 and 1/2 on whole-number x and y: every edge's geometric cost recurs
  // exactly wherever its neighbourhood does.
  mtest::PolyMesh m = mtest::grid(14, 0.0f, 4);
  for (int32_t v = 0; v < m.vertexCount(); ++v) m.xyz[3 * v + 2] = 0.5f * ((v / 15 + v % 15) % 2);
  return m;
}
mtest::PolyMesh splitWithTetrahedra() {
  // Many vertices with three neighbours inside a larger surface, beside free-standing tetrahedra.
  mtest::PolyMesh m = mtest::splitTriangles(mtest::torus(14, 7, 0.2f, 8), 0.05f, 9);
  for (int i = 0; i < 8; ++i) mtest::appendTetrahedron(m, 10.0f + 3 * i, 0, 0);
  return m;
}
mtest::PolyMesh mixed() {
  // Pentagons and quads over a bumpy grid, a few bad polygons, two free-standing tetrahedra.
  mtest::PolyMesh m = mtest::grid(10, 0.5f, 5);
  m.list.insert(m.list.end(), {5, 0, 1, 2, 13, 12, 3, 5, 5, 6, 3, 7, 999, 8, 2, 9, 10});
  mtest::appendTetrahedron(m, 20, 20, 20);
  mtest::appendTetrahedron(m, -20, 5, 0);
  return m;
}

class ThinningMatchesModel : public ::testing::TestWithParam<Case> {};

TEST_P(ThinningMatchesModel, SameMeshAndRows) {
  const Case &c = GetParam();
  const mtest::PolyMesh mesh = c.mesh();
  const Aux aux = makeAux(c.options.auxKind, mesh.vertexCount());
  const int64_t slots =
      CountTriangleSlots(mesh.list.data(), static_cast<int64_t>(mesh.list.size()));
  const int64_t block = c.options.blockSize > 0 ? c.options.blockSize : 1 + slots / 10;

  Model model;
  buildModel(model, mesh, aux, c.options.preserveEdges);
  const int64_t requested = model.set->count * c.percentKept / 100;
  modelThin(model, requested, block, c.options,
            BoundingDiagonal(mesh.xyz.data(), mesh.vertexCount()));

  // Both ways of evaluating fans (where the processor has the wide one), on the calling thread
  // alone and shared with helper threads.
  for (int threads : {1, 2, 3})
    for (bool wide : {true, false}) {
      SCOPED_TRACE(std::string(wide ? "wide evaluation, " : "narrow evaluation, ") +
                   std::to_string(threads) + " threads");
      const bool before = UseWideEvaluation(wide);
      Real real;
      runReal(real, mesh, aux, c.options, requested, block, nullptr, threads);
      UseWideEvaluation(before);
      const MeshWork *w = real.work.get();

      ASSERT_EQ(w->set->count, model.set->count);
      EXPECT_LT(w->set->count, mesh.list.size() / 4);  // something was thinned
      EXPECT_EQ(real.state, model.state);
      if (c.options.preserveEdges) {
        EXPECT_GT(std::count(model.state.begin(), model.state.end(), kVertexLocked), 0);
      }
      for (int32_t t = 0; t < model.set->used; ++t) {
        const Triangle &a = w->set->triangles[t], &b = model.set->triangles[t];
        ASSERT_EQ(a.corner0, b.corner0) << "slot " << t;
        if (a.corner0 < 0) continue;
        EXPECT_EQ(a.corner1, b.corner1) << "slot " << t;
        EXPECT_EQ(a.corner2, b.corner2) << "slot " << t;
        EXPECT_EQ(memcmp(&a.nx, &b.nx, 3 * sizeof(float)), 0) << "normal of slot " << t;
      }
      EXPECT_EQ(real.xyz, model.xyz);
      for (int32_t v = 0; v < mesh.vertexCount(); ++v) {
        if (model.state[v] == -1) continue;
        EXPECT_EQ(rowList(w->trianglesOf, v), rowList(model.tris, v)) << "triangle row " << v;
        EXPECT_EQ(rowList(w->neighboursOf, v), rowList(model.around, v)) << "neighbour row " << v;
      }
      expectConsistent(w, real.state);
    }
}

Options opts(int64_t block, bool newVerts = false, bool preserve = false,
             int mode = kCurvatureMaxMin, int aux = 0) {
  Options o;
  o.blockSize = block;
  o.newVerts = newVerts;
  o.preserveEdges = preserve;
  o.mode = mode;
  o.auxKind = aux;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, ThinningMatchesModel,
    ::testing::Values(
        // Block sizes: one collapse per pass, small blocks, the default.
        Case{"torus_block1", noisyTorus, opts(1), 80},
        Case{"torus_block7", noisyTorus, opts(7), 30},
        Case{"torus_default", noisyTorus, opts(0), 20},
        Case{"torus_everything", noisyTorus, opts(0), 0},
        // Options.
        Case{"torus_midpoints", noisyTorus, opts(0, true), 25},
        Case{"torus_mean", noisyTorus, opts(9, false, false, kCurvatureMean), 25},
        Case{"torus_aux_bytes", noisyTorus, opts(0, false, false, kCurvatureMaxMin, 1), 25},
        Case{"torus_aux_floats_mean", noisyTorus, opts(5, true, false, kCurvatureMean, 2), 25},
        Case{"torus_aux_four_floats", noisyTorus, opts(0, false, false, kCurvatureMaxMin, 3), 25},
        Case{"torus_aux_four_floats_block1", noisyTorus, opts(1, false, false, kCurvatureMaxMin, 3),
             70},
        Case{"torus_aux_six_bytes_mean", noisyTorus, opts(6, true, false, kCurvatureMean, 4), 25},
        Case{"grid_aux_four_floats", noisyGrid, opts(0, false, false, kCurvatureMaxMin, 3), 20},
        Case{"ridged_grid_aux_levels", ridgedGrid, opts(0, false, false, kCurvatureMaxMin, 5), 20},
        Case{"ridged_grid_aux_levels_block1", ridgedGrid,
             opts(1, false, false, kCurvatureMaxMin, 5), 50},
        Case{"ridged_grid_aux_levels_mean", ridgedGrid, opts(5, false, false, kCurvatureMean, 5),
             20},
        Case{"torus_aux_levels", noisyTorus, opts(3, false, false, kCurvatureMaxMin, 5), 20},
        Case{"smooth_torus_ties", smoothTorus, opts(0), 10},
        Case{"spiky_torus_folds", spikyTorus, opts(0), 30},
        Case{"spiky_torus_mean", spikyTorus, opts(3, true, false, kCurvatureMean), 30},
        // Open meshes, rims locked or not.
        Case{"grid_default", noisyGrid, opts(0), 20},
        Case{"grid_preserve", noisyGrid, opts(3, true, true), 0},
        Case{"flat_grid_ties", flatGrid, opts(0), 15},
        Case{"flat_grid_preserve", flatGrid, opts(1, false, true), 50},
        Case{"mixed_polygons_preserve", mixed, opts(0, false, true), 10},
        Case{"split_tetrahedra_preserve", splitWithTetrahedra, opts(0, false, true), 10},
        Case{"split_tetrahedra_preserve_block40", splitWithTetrahedra, opts(40, true, true), 0},
        Case{"split_tetrahedra", splitWithTetrahedra, opts(0), 10},
        Case{"mixed_polygons_midpoints", mixed, opts(4, true), 10}),
    [](const ::testing::TestParamInfo<Case> &row) { return std::string(row.param.name); });

// Every edge's cost and every vertex's answer, bit for bit the literal steps', on meshes whose
// geometric and auxiliary costs are of one size (where the order of the additions decides the
// last bits), in both curvature modes and both ways of evaluating fans.
TEST(CollapseCostMatchesModel, EveryEdgeAndEveryVertex) {
  struct CostCase {
    const char *name;
    mtest::PolyMesh (*mesh)();
    int auxKind;
  };
  for (const CostCase &c :
       {CostCase{"torus four floats", noisyTorus, 3}, CostCase{"torus six bytes", noisyTorus, 4},
        CostCase{"torus two floats", noisyTorus, 2},
        CostCase{"spiky torus three bytes", spikyTorus, 1},
        CostCase{"grid four floats", noisyGrid, 3},
        CostCase{"ridged grid levels", ridgedGrid, 5}}) {
    const mtest::PolyMesh mesh = c.mesh();
    const Aux aux = makeAux(c.auxKind, mesh.vertexCount());
    Model m;
    buildModel(m, mesh, aux, false);
    const float diag = BoundingDiagonal(mesh.xyz.data(), mesh.vertexCount());
    for (int mode : {kCurvatureMaxMin, kCurvatureMean}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kCurvatureMean ? " mean" : " max-min"));
      int32_t mismatches = 0;
      for (int32_t v = 0; v < mesh.vertexCount(); ++v) {
        for (int32_t w : rowList(m.around, v)) {
          float real = 0, literal = 0;
          const bool allowed = CollapseCost(v, w, m.set, m.tris, mode, diag, &real);
          ASSERT_EQ(allowed, modelCollapseCost(m, v, w, mode, diag, &literal)) << v << "->" << w;
          if (allowed && memcmp(&real, &literal, sizeof real) != 0) ++mismatches;
        }
        float literal = 0;
        const int32_t expect = modelBestTarget(m, v, mode, diag, &literal);
        for (bool wide : {true, false}) {
          const bool before = UseWideEvaluation(wide);
          float real = 0;
          const int32_t got = BestTarget(v, m.around, m.set, m.tris, mode, diag, &real);
          UseWideEvaluation(before);
          EXPECT_EQ(got, expect) << "vertex " << v << (wide ? " wide" : " narrow");
          if (got >= 0 && got == expect) {
            EXPECT_EQ(memcmp(&real, &literal, sizeof real), 0) << v;
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << "edge costs differing from the literal steps";
    }
  }
}

// The pass's selection: the cheapest keys in order, on both sides of the size where it switches
// to radix sorting, with costs spread widely or crowded into one bucket of top bits.
TEST(ThinningPasses, CheapestKeysAreTheSortedPrefix) {
  mtest::Noise rnd(5);
  struct KeyCase {
    int64_t count, take;
    float spread;
  };
  for (KeyCase c :
       {KeyCase{10, 3, 1}, KeyCase{5000, 100, 1}, KeyCase{5000, 4096, 1}, KeyCase{5000, 5000, 1},
        KeyCase{20000, 4500, 1e-6f}, KeyCase{20000, 19999, 100}, KeyCase{70000, 30000, 1e-3f}}) {
    // Vertices scattered, or ascending as collected (which the selection may rely on when told).
    for (bool ascending : {false, true}) {
      SCOPED_TRACE(std::to_string(c.count) + " take " + std::to_string(c.take) +
                   (ascending ? ", vertices ascending" : ""));
      std::vector<uint64_t> keys;
      for (int64_t v = 0; v < c.count; ++v)
        keys.push_back(CandidateKey(static_cast<int32_t>(ascending ? v : v * 7919 % c.count),
                                    1 + c.spread * rnd.next()));
      std::vector<uint64_t> expect = keys;
      std::sort(expect.begin(), expect.end());
      std::vector<uint64_t> spare(keys.size());
      std::vector<uint32_t> counts(kKeyDigitCount);
      CheapestKeys(keys.data(), c.count, c.take, spare.data(), counts.data(), ascending);
      EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + c.take, keys.begin()));
    }
  }
}

// Passes large enough for the paths only they take (candidates collected and their targets copied
// by every thread, thousands of planned collapses put in vertex order by radix) give one mesh with
// any number of threads. One thread marks what each collapse changes, in any order; helpers
// evaluate behind the collapses, which is only right when those are made in vertex order.
TEST(ThinningPasses, LargePassesGiveOneMeshWithAnyThreadCount) {
  const mtest::PolyMesh mesh = mtest::torus(400, 200, 0.25f, 7);  // 80,000 vertices
  const Aux none = makeAux(0, mesh.vertexCount());
  // About 25,000 collapses: a first pass of thousands, evaluated behind, and a second.
  const int64_t requested = 2 * static_cast<int64_t>(mesh.vertexCount()) - 50000;
  Real alone;
  runReal(alone, mesh, none, opts(70000), requested, 70000, nullptr, 1);
  ASSERT_GT(alone.passes, 1);
  expectConsistent(alone.work.get(), alone.state);
  auto sameRows = [](const IndexLists *a, const IndexLists *b, int32_t v) {
    return RowLength(a, v) == RowLength(b, v) &&
           memcmp(RowData(a, v), RowData(b, v), sizeof(int32_t) * RowLength(a, v)) == 0;
  };
  for (int threads : {2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Real shared;
    runReal(shared, mesh, none, opts(70000), requested, 70000, nullptr, threads);
    EXPECT_EQ(shared.passes, alone.passes);
    EXPECT_EQ(shared.state, alone.state);
    const TriangleSet *a = shared.work->set, *b = alone.work->set;
    ASSERT_EQ(a->used, b->used);
    EXPECT_EQ(memcmp(a->triangles, b->triangles, sizeof(Triangle) * a->used), 0);
    for (int32_t v = 0; v < mesh.vertexCount(); ++v) {
      if (alone.state[v] == kVertexRemoved) continue;
      ASSERT_TRUE(sameRows(shared.work->neighboursOf, alone.work->neighboursOf, v)) << v;
      ASSERT_TRUE(sameRows(shared.work->trianglesOf, alone.work->trianglesOf, v)) << v;
    }
  }
}

// The thinning of meshes shaped like the benchmark's (a noisy torus, large passes) gives the
// result recorded from an earlier state of the core: changes made for speed must keep the result
// bit for bit. The digest covers the triangle table (corners and
// normals), the vertex states and the positions, with one thread and with two.
uint64_t digest(const Real &r) {
  uint64_t h = 1469598103934665603ull;  // 64-bit FNV-1a
  auto add = [&h](const void *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<const unsigned char *>(p)[i];
      h *= 1099511628211ull;
    }
  };
  const TriangleSet *set = r.work->set;
  add(set->triangles, sizeof(Triangle) * static_cast<size_t>(set->used));
  add(r.state.data(), sizeof(int32_t) * r.state.size());
  add(r.xyz.data(), sizeof(float) * r.xyz.size());
  return h;
}

TEST(ThinningPasses, LargeThinningsGiveTheRecordedResult) {
  struct Recorded {
    const char *name;
    mtest::PolyMesh (*mesh)();
    Options options;
    uint64_t digest;
  };
  auto torus = [] { return mtest::torus(240, 120, 0.02f, 5); };  // 28,800 vertices
  auto grid = [] { return mtest::grid(150, 0.3f, 9); };          // open, quads
  const Recorded cases[] = {
      {"torus", torus, opts(0), 0xc007c6234235b2e7ull},
      {"torus_midpoints", torus, opts(0, true), 0x3fe21aa5150f6173ull},
      {"torus_mean_aux", torus, opts(0, false, false, kCurvatureMean, 2), 0x3a78bb477cccf4b7ull},
      {"grid_preserve_edges", grid, opts(0, false, true), 0xba3ab4a3ca181367ull},
  };
  for (const Recorded &c : cases) {
    const mtest::PolyMesh mesh = c.mesh();
    const Aux aux = makeAux(c.options.auxKind, mesh.vertexCount());
    const int64_t slots =
        CountTriangleSlots(mesh.list.data(), static_cast<int64_t>(mesh.list.size()));
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      Real real;
      // Down to a tenth, in passes of a tenth of the slots, as MESH_THIN does by default.
      runReal(real, mesh, aux, c.options, slots / 10, 1 + slots / 10, nullptr, threads);
      expectConsistent(real.work.get(), real.state);
      EXPECT_EQ(digest(real), c.digest) << std::hex << digest(real);
    }
  }
}

TEST(ThinningPasses, RequestAtOrAboveTheCountChangesNothing) {
  const mtest::PolyMesh mesh = noisyTorus();
  Real real;
  runReal(real, mesh, Aux{}, opts(0), 1000000, 100);
  EXPECT_EQ(real.passes, 0);
  EXPECT_EQ(real.work->set->count, 2 * 22 * 11);
  EXPECT_EQ(real.xyz, mesh.xyz);
}

TEST(ThinningPasses, OneCollapsePerPassTakesTwoTrianglesOfAClosedSurface) {
  const mtest::PolyMesh mesh = noisyTorus();
  const int32_t start = 2 * 22 * 11;
  for (int32_t collapses : {1, 2, 5, 40}) {
    SCOPED_TRACE(collapses);
    Real real;
    runReal(real, mesh, Aux{}, opts(1), start - 2 * collapses, 1);
    EXPECT_EQ(real.work->set->count, start - 2 * collapses);
    EXPECT_EQ(real.passes, collapses);
  }
}

TEST(ThinningPasses, InterruptStopsBetweenPassesWithAValidMesh) {
  const mtest::PolyMesh mesh = noisyTorus();
  Interrupt stop{3};
  Real real;
  runReal(real, mesh, Aux{}, opts(0), 0, 20, &stop);
  EXPECT_EQ(stop.asked, 3);
  EXPECT_EQ(real.passes, 2);
  const int32_t start = 2 * 22 * 11, left = real.work->set->count;
  EXPECT_LT(left, start);
  EXPECT_GE(left, start - 2 * 2 * 20);  // at most two passes of twenty collapses
  expectConsistent(real.work.get(), real.state);

  std::vector<int32_t> corners(3 * static_cast<size_t>(real.work->set->count));
  int32_t kept = 0;
  const int32_t written = FinishMesh(real.work.get(), corners.data(), &kept);
  EXPECT_EQ(written, real.work->set->count);
  EXPECT_EQ(kept, mesh.vertexCount() - (start - left) / 2);
  for (int32_t c : corners) {
    EXPECT_GE(c, 0);
    EXPECT_LT(c, kept);
  }
}

TEST(ThinningPasses, EndsWhenNothingCanChange) {
  // A lone tetrahedron with its rim locked: no vertex is free, the loop must not spin.
  mtest::PolyMesh m;
  mtest::appendTetrahedron(m, 0, 0, 0);
  Real real;
  runReal(real, m, Aux{}, opts(0, false, true), 0, 1);
  EXPECT_EQ(real.work->set->count, 4);
  EXPECT_EQ(real.state, (std::vector<int32_t>{1, 1, 1, 1}));
  // Unlocked, it thins as far as collapses allow and then stops.
  Real free;
  runReal(free, m, Aux{}, opts(0), 0, 1);
  expectConsistent(free.work.get(), free.state);
}

TEST(ThinningPasses, FinalNumberingKeepsTheOldOrder) {
  const mtest::PolyMesh mesh = noisyGrid();
  Real real;
  runReal(real, mesh, Aux{}, opts(0), 40, 100);
  std::vector<int32_t> before = real.state;
  std::vector<int32_t> corners(3 * static_cast<size_t>(real.work->set->count));
  int32_t kept = 0;
  const int32_t written = FinishMesh(real.work.get(), corners.data(), &kept);
  int32_t next = 0;
  for (size_t v = 0; v < before.size(); ++v) {
    if (before[v] == -1) {
      EXPECT_EQ(real.state[v], -1);
    } else {
      EXPECT_EQ(real.state[v], next++);
    }
  }
  EXPECT_EQ(next, kept);
  int32_t t = 0;
  for (int32_t s = 0; s < real.work->set->used; ++s) {
    const Triangle &tri = real.work->set->triangles[s];
    if (tri.corner0 < 0) continue;
    EXPECT_EQ(corners[3 * t], real.state[tri.corner0]);
    EXPECT_EQ(corners[3 * t + 2], real.state[tri.corner2]);
    ++t;
  }
  EXPECT_EQ(t, written);
}

}  // namespace
