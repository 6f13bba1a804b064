// Small meshes for the thinning tests: vertex arrays and polygon lists.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace mtest {

struct PolyMesh {
  std::vector<float> xyz;     // 3 floats per vertex
  std::vector<int32_t> list;  // polygon list: count, then that many indices, ...
  int32_t vertexCount() const { return static_cast<int32_t>(xyz.size() / 3); }
};

// A fixed pseudo-random sequence in [-1, 1).
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }

 private:
  uint32_t state_;
};

inline void AddTriangle(PolyMesh &m, int32_t a, int32_t b, int32_t c) {
  m.list.insert(m.list.end(), {3, a, b, c});
}

// A closed torus of ring x tube grid vertices, two triangles per grid cell, each vertex pushed
// along its tube normal by up to `noise` of the tube radius.
inline PolyMesh torus(int ring, int tube, float noise, uint32_t seed) {
  PolyMesh m;
  Noise rnd(seed);
  const float pi = 3.14159265f;
  for (int i = 0; i < ring; ++i)
    for (int j = 0; j < tube; ++j) {
      float u = 2 * pi * i / ring, v = 2 * pi * j / tube, r = 0.35f * (1 + noise * rnd.next());
      m.xyz.insert(m.xyz.end(), {(1 + r * std::cos(v)) * std::cos(u),
                                 (1 + r * std::cos(v)) * std::sin(u), r * std::sin(v)});
    }
  auto at = [&](int i, int j) { return static_cast<int32_t>((i % ring) * tube + (j % tube)); };
  for (int i = 0; i < ring; ++i)
    for (int j = 0; j < tube; ++j) {
      AddTriangle(m, at(i, j), at(i + 1, j), at(i + 1, j + 1));
      AddTriangle(m, at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  return m;
}

// An open grid of (cells+1)^2 vertices in the plane z = 0 (heights perturbed by `noise`), one quad
// per cell written as a 4-vertex polygon.
inline PolyMesh grid(int cells, float noise, uint32_t seed) {
  PolyMesh m;
  Noise rnd(seed);
  for (int i = 0; i <= cells; ++i)
    for (int j = 0; j <= cells; ++j)
      m.xyz.insert(m.xyz.end(), {float(j), float(i), noise * rnd.next()});
  auto at = [&](int i, int j) { return static_cast<int32_t>(i * (cells + 1) + j); };
  for (int i = 0; i < cells; ++i)
    for (int j = 0; j < cells; ++j)
      m.list.insert(m.list.end(), {4, at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i + 1, j)});
  return m;
}

// A regular octahedron: vertices +-x, +-y, +-z (0..5), eight outward triangles.
inline PolyMesh octahedron() {
  PolyMesh m;
  m.xyz = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
  const int32_t tris[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                              {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (auto &t : tris) AddTriangle(m, t[0], t[1], t[2]);
  return m;
}

// Every triangle of m split in three round a new vertex near its centre (a vertex with three
// neighbours and three triangles), lifted along z by up to `lift`.
inline PolyMesh splitTriangles(const PolyMesh &m, float lift, uint32_t seed) {
  PolyMesh out;
  out.xyz = m.xyz;
  Noise rnd(seed);
  for (size_t p = 0; p + 3 < m.list.size(); p += 4) {
    const int32_t a = m.list[p + 1], b = m.list[p + 2], c = m.list[p + 3];
    const int32_t mid = out.vertexCount();
    for (int k = 0; k < 3; ++k)
      out.xyz.push_back((m.xyz[3 * a + k] + m.xyz[3 * b + k] + m.xyz[3 * c + k]) / 3 +
                        (k == 2 ? lift * rnd.next() : 0.0f));
    AddTriangle(out, a, b, mid);
    AddTriangle(out, b, c, mid);
    AddTriangle(out, c, a, mid);
  }
  return out;
}

// A tetrahedron on vertices first .. first+3 (appended to m), outward triangles.
inline void appendTetrahedron(PolyMesh &m, float x, float y, float z) {
  const int32_t f = m.vertexCount();
  m.xyz.insert(m.xyz.end(), {x, y, z, x + 1, y, z, x, y + 1, z, x, y, z + 1});
  AddTriangle(m, f, f + 2, f + 1);
  AddTriangle(m, f, f + 1, f + 3);
  AddTriangle(m, f, f + 3, f + 2);
  AddTriangle(m, f + 1, f + 2, f + 3);
}

}  // namespace mtest
