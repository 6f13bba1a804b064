// Test geometry for the mesh benchmark: a deterministic noisy torus, and the distance from points
// to a triangle surface (to measure how far a thinned mesh strays from the original).
#pragma once

#include <cstdint>
#include <vector>

namespace kbench {

struct TriangleMesh {
  std::vector<float> xyz;         // 3 floats per vertex
  std::vector<uint32_t> corners;  // 3 vertex indices per triangle
};

// A closed torus of ringSteps x tubeSteps grid vertices (two triangles per grid cell), ring radius
// 1 and tube radius 0.35, each vertex pushed along its tube normal by up to +-1% of the tube
// radius by a fixed hash of its index.
TriangleMesh NoisyTorus(int ringSteps, int tubeSteps);

// Length of the bounding-box diagonal of the points.
double BoxDiagonal(const std::vector<float> &xyz);

struct SurfaceDistance {
  double mean = 0;  // mean over the points
  double max = 0;
};

// Distance from each point of `points` (3 floats each) to the nearest triangle of the surface
// (surfaceXyz with its corner list), found through a uniform grid over the triangles.
SurfaceDistance DistanceToSurface(const std::vector<float> &points,
                                  const std::vector<float> &surfaceXyz,
                                  const std::vector<uint32_t> &surfaceCorners);

}  // namespace kbench
