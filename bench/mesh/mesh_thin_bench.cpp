// MESH_THIN (through the embedded host, default BLOCKSIZE) against the reference simplifier
// meshopt_simplify, both taking a deterministic noisy torus of 1,000,000 triangles (1000 x 500
// grid vertices) down to 100,000 triangles; MESH_THIN with two threads and with one
// (KALDERS_THREADS, which the module reads on every call).
//
// MESH_THIN and the reference are timed in paired rounds (see support/paired_ratio.h). The ratios
// are reference time / MESH_THIN time by wall time (the goals: at least 1 with two threads,
// MESH_THIN as fast as the reference, and at least 0.75 with one) and, for information, by the
// processor time of the whole process (all threads). Then it prints how far each result strays
// from the original: the mean and largest distance from the original vertices to the thinned
// surface, relative to the bounding-box diagonal.
#include <meshoptimizer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "mesh_geometry.h"
#include "support/paired_ratio.h"

namespace {

constexpr int kRingSteps = 1000;
constexpr int kTubeSteps = 500;
constexpr int kTargetTriangles = 100000;

struct Input {
  kbench::TriangleMesh torus;
  IDL_VPTR vertices = nullptr;      // named FLOAT [3, n]: not consumed by the calls
  IDL_VPTR connectivity = nullptr;  // named LONG polygon list, 3 corners per entry
  IDL_VPTR outVertices = nullptr, outConnectivity = nullptr;
};

Input &Data() {
  static Input input = [] {
    Input s;
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    s.torus = kbench::NoisyTorus(kRingSteps, kTubeSteps);
    const IDL_MEMINT n = IDL_MEMINT(s.torus.xyz.size() / 3);
    const size_t triangles = s.torus.corners.size() / 3;
    std::vector<IDL_LONG> list;
    list.reserve(4 * triangles);
    for (size_t t = 0; t < triangles; ++t)
      list.insert(list.end(),
                  {3, IDL_LONG(s.torus.corners[3 * t]), IDL_LONG(s.torus.corners[3 * t + 1]),
                   IDL_LONG(s.torus.corners[3 * t + 2])});
    s.vertices = khost::NewNamed("V");
    s.connectivity = khost::NewNamed("C");
    s.outVertices = khost::NewNamed("OUTV");
    s.outConnectivity = khost::NewNamed("OUTC");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {3, n}, s.torus.xyz.data()), s.vertices);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG, {IDL_MEMINT(list.size())}, list.data()),
                s.connectivity);
    return s;
  }();
  return input;
}

// The last result of each side, for the error report.
struct Result {
  std::vector<float> xyz;
  std::vector<uint32_t> corners;
};
Result gThinned, gReference;
std::vector<unsigned int> gReferenceOut;
size_t gReferenceIndices = 0;

int RunMeshThin() {
  Input &in = Data();
  khost::CallResult r =
      khost::CallFunction("MESH_THIN", {in.vertices, in.connectivity,
                                        khost::Scalar<IDL_LONG>(IDL_TYP_LONG, kTargetTriangles),
                                        in.outVertices, in.outConnectivity});
  const int triangles = r.ok && r.value ? r.value->value.l : -1;
  if (r.value) khost::Release(r.value);
  return triangles;
}

size_t RunReference() {
  const kbench::TriangleMesh &torus = Data().torus;
  gReferenceOut.resize(torus.corners.size());
  float error = 0;
  gReferenceIndices = meshopt_simplify(
      gReferenceOut.data(), torus.corners.data(), torus.corners.size(), torus.xyz.data(),
      torus.xyz.size() / 3, 3 * sizeof(float), 3 * size_t(kTargetTriangles), 1.0f, 0, &error);
  return gReferenceIndices;
}

void MeshThin(int threads) {
  setenv("KALDERS_THREADS", threads == 1 ? "1" : "2", 1);
  if (RunMeshThin() <= 0) {
    fprintf(stderr, "MESH_THIN failed\n");
    exit(1);
  }
}

kbench::Comparison Against(int threads, double goal) {
  const std::string count = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
  return {"MeshThinAgainstReference/threads:" + std::to_string(threads),
          {{"mesh_thin", [threads] { MeshThin(threads); }}, {"meshopt", [] { RunReference(); }}},
          {{"MESH_THIN " + count + " / meshopt_simplify, 1M -> 100k triangles", 0, 1,
            kbench::AtLeast(goal)},
           {"MESH_THIN " + count + " / meshopt_simplify, processor time",
            0,
            1,
            {},
            kbench::Clock::kCpu}},
          7,
          0};
}

// The last result of each side, for the error report.
void KeepResults() {
  Input &in = Data();
  std::vector<double> xyz = khost::ValuesAsDouble(in.outVertices);
  std::vector<double> list = khost::ValuesAsDouble(in.outConnectivity);
  gThinned.xyz.assign(xyz.begin(), xyz.end());
  gThinned.corners.clear();
  for (size_t i = 0; i + 3 < list.size(); i += 4)
    gThinned.corners.insert(gThinned.corners.end(),
                            {uint32_t(list[i + 1]), uint32_t(list[i + 2]), uint32_t(list[i + 3])});
  gReference.xyz = Data().torus.xyz;
  gReference.corners.assign(gReferenceOut.begin(), gReferenceOut.begin() + long(gReferenceIndices));
}

void ReportError(const char *name, const Result &r, double diagonal) {
  if (r.corners.empty()) {
    printf("%-18s not run\n", name);
    return;
  }
  kbench::SurfaceDistance d = kbench::DistanceToSurface(Data().torus.xyz, r.xyz, r.corners);
  printf("%-18s %9zu triangles   mean %.3e   max %.3e\n", name, r.corners.size() / 3,
         d.mean / diagonal, d.max / diagonal);
}

}  // namespace

int main(int argc, char **argv) {
  Data();
  kbench::Comparisons() = {Against(2, 1.0), Against(1, 0.75)};
  const int rc = kbench::RunComparisons(argc, argv);
  if (kbench::Comparisons()[0].wall.empty() && kbench::Comparisons()[1].wall.empty()) return rc;
  KeepResults();
  const double diagonal = kbench::BoxDiagonal(Data().torus.xyz);
  printf("\ndistance from the original vertices to the result, relative to the box diagonal\n");
  ReportError("MESH_THIN", gThinned, diagonal);
  ReportError("meshopt_simplify", gReference, diagonal);
  return rc;
}
