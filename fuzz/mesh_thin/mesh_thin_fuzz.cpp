// MESH_THIN on meshes made from the input: vertex positions that may hold NaN, infinities and huge
// values, polygon lists with any integers, and the keywords. Sizes stay small (at most 200
// vertices, 2000 list entries) so that a run is quick. Each mesh is thinned twice, with one thread
// and with two (and inputs given in the output variables, as the input asks), which must give the
// same mesh.
//
// Input, read front to back (header bytes past the end read as zeros; vertices, list entries and
// auxiliary values past the end continue a regular grid, so that a short input can still describe
// a large mesh):
//   flags (2 bytes): bit 0 NEW_VERTS, 1 PRESERVE_EDGES, 2 SMOOTH, 3 BLOCKSIZE given, 4 AUXDATA_IN,
//     5 AUXDATA_OUT, 6 AUXDATA_WEIGHTS, 7 auxiliary data as bytes (else floats), 8-9 vertex type
//     (FLOAT, DOUBLE, INT, LONG), 10 vertices as a flat vector, 11 auxiliary data one vertex short,
//     12 one weight short; in the second thinning, 13 the vertices are given in the variable that
//     receives the kept ones, 14 likewise the list, 15 likewise the auxiliary data;
//   count (4 bytes), BLOCKSIZE (4 bytes), vertex count (1 byte, up to 200), auxiliary components
//     (1 byte, 1-3), extra flat vertex elements (1 byte, 0-2), list length (2 bytes, 1-2000);
//   each vertex coordinate: a byte b; b < 224 gives (b - 112) / 8, else the next 4 bytes are the
//     value's raw bits (NaN, infinities, huge and tiny values);
//   each list entry: a byte b; b < 128 gives 3 (a triangle's count), b < 224 gives b - 128 taken
//     modulo the vertex count (an index), b < 240 gives b - 232 (small counts, negatives), else the
//     next 4 bytes as a raw integer;
//   the auxiliary values and weights: one byte each.
//
// Checked beyond crashes: a call aborts exactly for the documented errors, with their texts;
// otherwise the result is -1 or the triangles left, at most the triangles given; the outputs are
// a [3, m] FLOAT array, 4 LONGs per triangle (3, then three different corners below m), and the
// auxiliary output of m records; without NEW_VERTS every kept vertex is one of the given ones;
// outputs are left as they were when no triangle is left or the call stops; nothing is left behind
// (temporaries, host memory, open keyword processing).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace {

using Reader = kfuzz::InputReader;

struct Mesh {
  unsigned flags = 0;
  int32_t count = 0, blockSize = 0;
  int vertexCount = 0, components = 1, extra = 0;
  std::vector<float> xyz;
  std::vector<int32_t> list;
  std::vector<uint8_t> aux;
  std::vector<uint8_t> weights;
};

Mesh Read(const uint8_t *data, size_t size) {
  Reader r(data, size);
  Mesh m;
  m.flags = r.Byte() | r.Byte() << 8;
  m.count = static_cast<int32_t>(r.Word());
  m.blockSize = static_cast<int32_t>(r.Word());
  m.vertexCount = r.Byte() % 201;
  m.components = 1 + r.Byte() % 3;
  m.extra = r.Byte() % 3;
  const int listLength = 1 + (r.Byte() | r.Byte() << 8) % 2000;
  const size_t coordinates = 3 * static_cast<size_t>(m.vertexCount) + m.extra;
  for (size_t i = 0; i < coordinates; ++i) {
    if (r.AtEnd()) {
      // A grid 15 vertices wide, gently curved.
      const int64_t v = static_cast<int64_t>(i / 3);
      const float grid[3] = {static_cast<float>(v % 15), static_cast<float>(v / 15),
                             static_cast<float>((v * 7) % 5) / 4};
      m.xyz.push_back(grid[i % 3]);
      continue;
    }
    const uint8_t b = r.Byte();
    if (b < 224) {
      m.xyz.push_back((static_cast<int>(b) - 112) / 8.0f);
    } else {
      const uint32_t bits = r.Word();
      float f;
      memcpy(&f, &bits, sizeof f);
      m.xyz.push_back(f);
    }
  }
  const int modulus = m.vertexCount > 0 ? m.vertexCount : 1;
  for (int i = 0, k = 0; i < listLength; ++i) {
    if (r.AtEnd()) {
      // The grid's triangles, two per cell: 3, then three corners.
      const int t = k / 4, j = k % 4, cell = t / 2;
      const int a = cell / 14 * 15 + cell % 14;
      const int corners[2][3] = {{a, a + 1, a + 16}, {a, a + 16, a + 15}};
      m.list.push_back(j == 0 ? 3 : corners[t % 2][j - 1] % modulus);
      ++k;
      continue;
    }
    const uint8_t b = r.Byte();
    if (b < 128)
      m.list.push_back(3);
    else if (b < 224)
      m.list.push_back((b - 128) % modulus);
    else if (b < 240)
      m.list.push_back(b - 232);
    else
      m.list.push_back(static_cast<int32_t>(r.Word()));
  }
  const int records = m.vertexCount - (m.flags & 0x800 ? 1 : 0);
  for (int i = 0; i < m.components * (records > 0 ? records : 0); ++i)
    m.aux.push_back(r.AtEnd() ? static_cast<uint8_t>(i * 37) : r.Byte());
  for (int i = 0; i < m.components - (m.flags & 0x1000 ? 1 : 0); ++i) m.weights.push_back(r.Byte());
  return m;
}

// The vertices in the input's type and shape (nullptr when there is no element to give).
IDL_VPTR Vertices(const Mesh &m) {
  const size_t n = m.xyz.size();
  if (n == 0) return nullptr;
  std::vector<IDL_MEMINT> dims;
  if ((m.flags & 0x400) || m.extra || m.vertexCount == 0)
    dims = {static_cast<IDL_MEMINT>(n)};
  else
    dims = {3, m.vertexCount};
  switch (m.flags >> 8 & 3) {
    case 0:
      return khost::ArrayOf(IDL_TYP_FLOAT, dims, m.xyz.data());
    case 1: {
      std::vector<double> d(m.xyz.begin(), m.xyz.end());
      return khost::ArrayOf(IDL_TYP_DOUBLE, dims, d.data());
    }
    default: {
      // Integer vertices: the values converted as the host converts them.
      const int type = (m.flags >> 8 & 3) == 2 ? IDL_TYP_INT : IDL_TYP_LONG;
      IDL_VPTR floats = khost::ArrayOf(IDL_TYP_FLOAT, dims, m.xyz.data());
      IDL_VPTR out = khost::ArrayOf(type, dims, nullptr);
      khost::ConvertElements(IDL_TYP_FLOAT, floats->value.arr->data, type, out->value.arr->data,
                             static_cast<IDL_MEMINT>(n));
      khost::Release(floats);
      return out;
    }
  }
}

// The keyword values as variables; named outputs are owned by the caller.
std::vector<khost::Keyword> Keywords(const Mesh &m, IDL_VPTR auxOut, bool alias) {
  std::vector<khost::Keyword> k;
  if (m.flags & 1) k.push_back({"NEW_VERTS", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  if (m.flags & 2) k.push_back({"PRESERVE_EDGES", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  if (m.flags & 4) k.push_back({"SMOOTH", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  if (m.flags & 8) k.push_back({"BLOCKSIZE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, m.blockSize)});
  if ((m.flags & 16) && !m.aux.empty()) {
    const IDL_MEMINT records = static_cast<IDL_MEMINT>(m.aux.size()) / m.components;
    std::vector<IDL_MEMINT> dims = m.components == 1
                                       ? std::vector<IDL_MEMINT>{records}
                                       : std::vector<IDL_MEMINT>{m.components, records};
    IDL_VPTR aux;
    if (m.flags & 128) {
      aux = khost::ArrayOf(IDL_TYP_BYTE, dims, m.aux.data());
    } else {
      std::vector<float> f(m.aux.begin(), m.aux.end());
      aux = khost::ArrayOf(IDL_TYP_FLOAT, dims, f.data());
    }
    if (alias && (m.flags & 0x8000) && (m.flags & 32)) {
      IDL_VarCopy(aux, auxOut);
      aux = auxOut;
    }
    k.push_back({"AUXDATA_IN", aux});
  }
  if (m.flags & 32) k.push_back({"AUXDATA_OUT", auxOut});
  if ((m.flags & 64) && !m.weights.empty()) {
    std::vector<float> f(m.weights.begin(), m.weights.end());
    k.push_back({"AUXDATA_WEIGHTS", khost::Vector<float>(IDL_TYP_FLOAT, f)});
  }
  return k;
}

// The documented error this call must stop with, or "" for none.
std::string ExpectedError(const Mesh &m, IDL_MEMINT vertexCount) {
  const bool auxIn = (m.flags & 16) && !m.aux.empty();
  const bool auxOut = m.flags & 32;
  const bool weights = (m.flags & 64) && !m.weights.empty();
  if (auxOut && !auxIn) return "MESH_THIN: Error: AUXDATA_OUT requires AUXDATA_IN.";
  if (!auxIn) return "";
  if (vertexCount < 1) return "MESH_THIN: Error: AUXDATA_IN requires at least one vertex.";
  const IDL_MEMINT records = static_cast<IDL_MEMINT>(m.aux.size()) / m.components;
  if (records != vertexCount)
    return "MESH_THIN: Number of AUX vectors must match the number of vertices.";
  if (weights && static_cast<int>(m.weights.size()) < m.components)
    return "MESH_THIN: Number of weights must match the length of the AUX vector.";
  return "";
}

bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

struct Outcome {
  int64_t result = 0;
  std::vector<uint8_t> vertices, connectivity, aux;  // raw contents, empty when undefined
};

std::vector<uint8_t> Raw(IDL_VPTR v) {
  if (!(v->flags & IDL_V_ARR)) return {};
  std::vector<uint8_t> out;
  out.push_back(v->type);
  for (int i = 0; i < v->value.arr->n_dim; ++i)
    out.push_back(static_cast<uint8_t>(v->value.arr->dim[i]));
  out.insert(out.end(), v->value.arr->data, v->value.arr->data + v->value.arr->arr_len);
  return out;
}

// One thinning with the given thread count, inputs in the output variables when `alias`; checks
// everything that needs no second run.
bool Thin(const Mesh &m, const char *threads, bool alias, Outcome *outcome) {
  setenv("KALDERS_THREADS", threads, 1);
  IDL_VPTR vertices = Vertices(m);
  if (!vertices) return false;
  const IDL_MEMINT vertexCount = vertices->value.arr->n_elts / 3;
  kfuzz::NamedVariable outVertices("V2"), outConnectivity("C2"), auxOut("AUX2");
  IDL_VPTR connectivity = khost::Vector<IDL_LONG>(IDL_TYP_LONG, m.list);
  if (alias && (m.flags & 0x2000)) {
    IDL_VarCopy(vertices, outVertices.get());
    vertices = outVertices.get();
  }
  if (alias && (m.flags & 0x4000)) {
    IDL_VarCopy(connectivity, outConnectivity.get());
    connectivity = outConnectivity.get();
  }
  std::vector<khost::Keyword> keywords = Keywords(m, auxOut.get(), alias);
  IDL_VPTR v2 = outVertices.get(), c2 = outConnectivity.get(), a2 = auxOut.get();
  const std::vector<uint8_t> before[3] = {Raw(v2), Raw(c2), Raw(a2)};
  auto unchanged = [&] {
    return Raw(v2) == before[0] && Raw(c2) == before[1] && Raw(a2) == before[2] &&
           (v2->type != IDL_TYP_UNDEF) == !before[0].empty() &&
           (c2->type != IDL_TYP_UNDEF) == !before[1].empty() &&
           (a2->type != IDL_TYP_UNDEF) == !before[2].empty();
  };
  const std::string expected = ExpectedError(m, vertexCount);
  int64_t triangleSlots = 0;
  for (size_t i = 0; i < m.list.size();) {
    const int32_t c = m.list[i];
    if (c < 0 || static_cast<int64_t>(i) + 1 + c > static_cast<int64_t>(m.list.size())) break;
    if (c >= 3) triangleSlots += c - 2;
    i += 1 + static_cast<size_t>(c);
  }
  khost::CallResult r =
      khost::CallFunction("MESH_THIN",
                          {vertices, connectivity, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, m.count),
                           outVertices.get(), outConnectivity.get()},
                          keywords);
  if (!expected.empty()) {
    kfuzz::Require(!r.ok, "MESH_THIN did not stop for a documented error");
    kfuzz::Require(r.error == expected, "MESH_THIN stopped with another text than documented");
    kfuzz::Require(unchanged(), "MESH_THIN changed its outputs before it stopped");
    return false;
  }
  kfuzz::Require(r.ok, "MESH_THIN stopped for an input without a documented error");
  const std::vector<double> value = khost::ValuesAsDouble(r.value);
  khost::Release(r.value);
  kfuzz::Require(value.size() == 1, "MESH_THIN gave no scalar");
  const int64_t n = static_cast<int64_t>(value[0]);
  outcome->result = n;
  kfuzz::Require(n >= -1 && n <= triangleSlots, "MESH_THIN: a result beyond the triangles given");
  if (n <= 0) {
    kfuzz::Require(unchanged(), "MESH_THIN changed its outputs without a triangle left");
    return true;
  }
  kfuzz::Require(v2->type == IDL_TYP_FLOAT && (v2->flags & IDL_V_ARR) &&
                     v2->value.arr->n_dim == 2 && v2->value.arr->dim[0] == 3,
                 "MESH_THIN: the vertices are not a [3, m] FLOAT array");
  const IDL_MEMINT kept = v2->value.arr->dim[1];
  kfuzz::Require(kept <= vertexCount, "MESH_THIN kept more vertices than given");
  kfuzz::Require(c2->type == IDL_TYP_LONG && (c2->flags & IDL_V_ARR) && c2->value.arr->n_dim == 1 &&
                     c2->value.arr->n_elts == 4 * n,
                 "MESH_THIN: the connectivity is not 4 LONGs per triangle");
  const auto *c = reinterpret_cast<const IDL_LONG *>(c2->value.arr->data);
  for (int64_t t = 0; t < n; ++t) {
    const IDL_LONG *rec = c + 4 * t;
    kfuzz::Require(rec[0] == 3, "MESH_THIN: a polygon that is not a triangle");
    for (int j = 1; j <= 3; ++j)
      kfuzz::Require(rec[j] >= 0 && rec[j] < kept, "MESH_THIN: a corner outside the vertices");
    kfuzz::Require(rec[1] != rec[2] && rec[2] != rec[3] && rec[1] != rec[3],
                   "MESH_THIN: a triangle with a repeated corner");
  }
  if (!(m.flags & 1)) {
    // Without NEW_VERTS the kept vertices are given ones, in their given order.
    const auto *out = reinterpret_cast<const float *>(v2->value.arr->data);
    std::vector<float> given(m.xyz.begin(), m.xyz.begin() + 3 * vertexCount);
    if ((m.flags >> 8 & 3) != 0) {
      // Read the given values back as the routine saw them: converted to FLOAT.
      IDL_VPTR again = Vertices(m);
      IDL_VPTR f = khost::ArrayOf(IDL_TYP_FLOAT, {again->value.arr->n_elts}, nullptr);
      khost::ConvertElements(again->type, again->value.arr->data, IDL_TYP_FLOAT, f->value.arr->data,
                             again->value.arr->n_elts);
      memcpy(given.data(), f->value.arr->data, given.size() * sizeof(float));
      khost::Release(again);
      khost::Release(f);
    }
    IDL_MEMINT from = 0;
    for (IDL_MEMINT k = 0; k < kept; ++k) {
      while (from < vertexCount && !(SameBits(out[3 * k], given[3 * from]) &&
                                     SameBits(out[3 * k + 1], given[3 * from + 1]) &&
                                     SameBits(out[3 * k + 2], given[3 * from + 2])))
        ++from;
      kfuzz::Require(from < vertexCount, "MESH_THIN: a kept vertex that was not given");
      ++from;
    }
  }
  if (m.flags & 32) {
    kfuzz::Require((a2->flags & IDL_V_ARR) &&
                       a2->value.arr->dim[a2->value.arr->n_dim - 1] == kept &&
                       a2->type == (m.flags & 128 ? IDL_TYP_BYTE : IDL_TYP_FLOAT),
                   "MESH_THIN: the auxiliary output is not one record per kept vertex");
  }
  outcome->vertices = Raw(v2);
  outcome->connectivity = Raw(c2);
  outcome->aux = Raw(a2);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  const Mesh m = Read(data, size);
  kfuzz::Balance balance;
  Outcome one, two;
  if (Thin(m, "1", false, &one)) {
    balance.Check();
    Thin(m, "2", true, &two);
    kfuzz::Require(one.result == two.result && one.vertices == two.vertices &&
                       one.connectivity == two.connectivity && one.aux == two.aux,
                   "MESH_THIN: one thread and two give different meshes");
  }
  balance.Check();
  return 0;
}
