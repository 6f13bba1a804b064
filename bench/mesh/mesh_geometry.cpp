/*
 * Builds the mesh benchmark's test surface and measures how far points lie from a triangle
 * surface. NoisyTorus lays vertices on a torus with a hash-derived radial jitter and splits each
 * grid cell into two triangles; BoxDiagonal gives the scale for relative errors. DistanceToSurface
 * buckets triangles into a uniform grid, then searches widening shells of cells round each point,
 * taking exact closest points from ClosestOnTriangle. Nothing is kept between calls; each function
 * works only on the vectors passed in.
 */
#include "mesh_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kbench {

namespace {

struct Vec {
  double x, y, z;
};
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The size_t cast comes before the multiply, so 3 * i cannot wrap in 32 bits for large vertex
// indices.
inline Vec At(const std::vector<float> &xyz, uint32_t i) {
  return {xyz[3 * size_t(i)], xyz[3 * size_t(i) + 1], xyz[3 * size_t(i) + 2]};
}

// splitmix64: a fixed, well-mixed hash of the vertex index.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Closest point to p on triangle abc, by the region of the triangle's plane that p projects into
// (a corner, an edge, or the inside).
Vec ClosestOnTriangle(Vec p, Vec a, Vec b, Vec c) {
  // d1..d6 project p's offsets from each corner onto the edges ab and ac; vc, vb and va are
  // barycentric area terms, and a negative one means p lies outside across the opposite edge.
  Vec ab = b - a, ac = c - a, ap = p - a;
  double d1 = Dot(ab, ap), d2 = Dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return a;
  Vec bp = p - b;
  double d3 = Dot(ab, bp), d4 = Dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  double vc = d1 * d4 - d3 * d2;
  // Edge ab: here d1 >= 0 and d3 <= 0, so t = d1 / (d1 - d3) stays in [0, 1]; d1 = 2 and d3 = -2
  // give the midpoint.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  Vec cp = p - c;
  double d5 = Dot(ab, cp), d6 = Dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  double va = d3 * d6 - d5 * d4;
  // Edge bc: the fraction runs from 0 at b to 1 at c.
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
    return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  // Inside the triangle all three area terms are positive; the weights for b and c are vb and vc
  // over their sum.
  double denom = 1.0 / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

}  // namespace

TriangleMesh NoisyTorus(int ringSteps, int tubeSteps) {
  constexpr double kPi = 3.14159265358979323846;
  const double ring = 1.0, tube = 0.35;
  TriangleMesh mesh;
  mesh.xyz.reserve(size_t(3) * ringSteps * tubeSteps);
  for (int i = 0; i < ringSteps; ++i) {
    double u = 2 * kPi * i / ringSteps;
    for (int j = 0; j < tubeSteps; ++j) {
      double v = 2 * kPi * j / tubeSteps;
      // Keyed on the same linear index the triangles use, so each vertex gets the same jitter on
      // every run.
      uint64_t h = Mix(uint64_t(i) * uint64_t(tubeSteps) + uint64_t(j));
      // The top 53 bits of the hash over 2^53 give [0, 1); doubling and subtracting 1 gives [-1,
      // 1), so r varies by at most 1% of the tube radius.
      double noise = (double(h >> 11) / double(1ull << 53)) * 2 - 1;  // [-1, 1)
      double r = tube * (1 + 0.01 * noise);
      mesh.xyz.push_back(float((ring + r * std::cos(v)) * std::cos(u)));
      mesh.xyz.push_back(float((ring + r * std::cos(v)) * std::sin(u)));
      mesh.xyz.push_back(float(r * std::sin(v)));
    }
  }
  mesh.corners.reserve(size_t(6) * ringSteps * tubeSteps);
  // The modulo wraps row and column ringSteps or tubeSteps back to 0, which closes the torus; i +
  // 1 never exceeds ringSteps, so one modulo suffices.
  auto index = [&](int i, int j) {
    return uint32_t((i % ringSteps) * tubeSteps + (j % tubeSteps));
  };
  for (int i = 0; i < ringSteps; ++i) {
    for (int j = 0; j < tubeSteps; ++j) {
      uint32_t a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1), d = index(i, j + 1);
      // Both triangles share the diagonal a-c: six corners per grid cell, matching the reserve
      // above.
      mesh.corners.insert(mesh.corners.end(), {a, b, c, a, c, d});
    }
  }
  return mesh;
}

double BoxDiagonal(const std::vector<float> &xyz) {
  double lo[3], hi[3];
  // Seeds the box from the first vertex, so xyz must hold at least one; element i belongs to axis
  // i % 3.
  for (int c = 0; c < 3; ++c) lo[c] = hi[c] = xyz[c];
  for (size_t i = 0; i < xyz.size(); ++i) {
    lo[i % 3] = std::min(lo[i % 3], double(xyz[i]));
    hi[i % 3] = std::max(hi[i % 3], double(xyz[i]));
  }
  return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

SurfaceDistance DistanceToSurface(const std::vector<float> &points,
                                  const std::vector<float> &surfaceXyz,
                                  const std::vector<uint32_t> &surfaceCorners) {
  SurfaceDistance result;
  const size_t triangles = surfaceCorners.size() / 3;
  const size_t count = points.size() / 3;
  // With no triangles or no points, mean and max stay 0.
  if (triangles == 0 || count == 0) return result;

  // Grid over the surface's box, about one cell per triangle.
  double lo[3], hi[3];
  for (int c = 0; c < 3; ++c) {
    lo[c] = std::numeric_limits<double>::max();
    hi[c] = -lo[c];
  }
  for (uint32_t i : surfaceCorners)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], double(surfaceXyz[3 * size_t(i) + c]));
      hi[c] = std::max(hi[c], double(surfaceXyz[3 * size_t(i) + c]));
    }
  double volume = 1;
  // The 1e-9 floor keeps a flat surface from giving zero volume and a zero cell size.
  for (int c = 0; c < 3; ++c) volume *= std::max(hi[c] - lo[c], 1e-9);
  // Cell edge is the cube root of box volume per triangle: a box of volume 2.8 holding 1,000,000
  // triangles gives cells of about 0.0141.
  const double cell = std::cbrt(volume / double(triangles));
  int dims[3];
  // The +1 leaves room for the top coordinate; cellOf clamps anything beyond.
  for (int c = 0; c < 3; ++c) dims[c] = std::max(1, int((hi[c] - lo[c]) / cell) + 1);
  auto cellOf = [&](double x, int c) {
    return std::clamp(int((x - lo[c]) / cell), 0, dims[c] - 1);
  };
  auto cellIndex = [&](int x, int y, int z) { return (size_t(z) * dims[1] + y) * dims[0] + x; };

  // Each triangle goes into every cell its box overlaps: count, prefix sums, fill.
  const size_t cells = size_t(dims[0]) * dims[1] * dims[2];
  // start becomes offsets, so cell k holds items[start[k] .. start[k+1]); a triangle spanning
  // several cells appears once in each.
  std::vector<uint32_t> start(cells + 1, 0), items;
  auto boxOf = [&](size_t t, int *from, int *to) {
    for (int c = 0; c < 3; ++c) {
      double a = surfaceXyz[3 * size_t(surfaceCorners[3 * t]) + c];
      double b = surfaceXyz[3 * size_t(surfaceCorners[3 * t + 1]) + c];
      double d = surfaceXyz[3 * size_t(surfaceCorners[3 * t + 2]) + c];
      from[c] = cellOf(std::min({a, b, d}), c);
      to[c] = cellOf(std::max({a, b, d}), c);
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint32_t> fill;
    if (pass == 1) {
      // Counts 2, 0, 3 in start[1..3] become 2, 2, 5, giving ranges [0,2), [2,2), [2,5).
      for (size_t i = 0; i < cells; ++i) start[i + 1] += start[i];
      items.resize(start[cells]);
      // fill is each cell's write cursor, starting at its range's beginning.
      fill.assign(start.begin(), start.end() - 1);
    }
    for (size_t t = 0; t < triangles; ++t) {
      int from[3], to[3];
      boxOf(t, from, to);
      for (int z = from[2]; z <= to[2]; ++z)
        for (int y = from[1]; y <= to[1]; ++y)
          for (int x = from[0]; x <= to[0]; ++x) {
            size_t k = cellIndex(x, y, z);
            if (pass == 0)
              ++start[k + 1];
            else
              items[fill[k]++] = uint32_t(t);
          }
    }
  }

  // Rings of cells round the point's cell, until the nearest triangle found is closer than any
  // triangle outside the rings searched can be.
  const int maxRing = std::max({dims[0], dims[1], dims[2]});
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    Vec p{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
    int home[3] = {cellOf(p.x, 0), cellOf(p.y, 1), cellOf(p.z, 2)};
    double best2 = std::numeric_limits<double>::max();
    // Ring r visits only cells at exactly distance r, so no cell is searched twice; unseen
    // triangles lie at least r cells beyond the home cell, hence at least r * cell away, which
    // justifies the stop test below.
    for (int ring = 0; ring <= maxRing; ++ring) {
      for (int z = home[2] - ring; z <= home[2] + ring; ++z) {
        if (z < 0 || z >= dims[2]) continue;
        for (int y = home[1] - ring; y <= home[1] + ring; ++y) {
          if (y < 0 || y >= dims[1]) continue;
          for (int x = home[0] - ring; x <= home[0] + ring; ++x) {
            if (x < 0 || x >= dims[0]) continue;
            bool shell = std::abs(x - home[0]) == ring || std::abs(y - home[1]) == ring ||
                         std::abs(z - home[2]) == ring;
            if (!shell) continue;
            size_t k = cellIndex(x, y, z);
            for (uint32_t s = start[k]; s < start[k + 1]; ++s) {
              size_t t = items[s];
              Vec q = ClosestOnTriangle(p, At(surfaceXyz, surfaceCorners[3 * t]),
                                        At(surfaceXyz, surfaceCorners[3 * t + 1]),
                                        At(surfaceXyz, surfaceCorners[3 * t + 2]));
              // Squared distances are compared; the square root is taken once per point.
              best2 = std::min(best2, Dot(p - q, p - q));
            }
          }
        }
      }
      double reach = ring * cell;
      if (best2 <= reach * reach) break;
    }
    double d = std::sqrt(best2);
    sum += d;
    result.max = std::max(result.max, d);
  }
  // count is nonzero here because of the early return above.
  result.mean = sum / double(count);
  return result;
}

}  // namespace kbench
