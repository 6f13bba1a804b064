// MESH_THIN (through the embedded host, default BLOCKSIZE) against the reference simplifier
// meshopt_simplify, both taking a deterministic noisy torus of 1,000,000 triangles (1000 x 500
// grid vertices) down to 100,000 triangles. After the timings it prints the ratio and how far each
// result strays from the original: the mean and largest distance from the original vertices to
// the thinned surface, relative to the bounding-box diagonal.
#include <meshoptimizer.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "mesh_geometry.h"
#include "support/ratio_report.h"

namespace {

constexpr int kRingSteps = 1000;
constexpr int kTubeSteps = 500;
constexpr int kTargetTriangles = 100000;

struct Input {
  kbench::TriangleMesh torus;
  IDL_VPTR vertices = nullptr;      // named FLOAT [3, n]: not consumed by the calls
  IDL_VPTR connectivity = nullptr;  // named LONG polygon list, 3 corners per entry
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
      list.insert(list.end(), {3, IDL_LONG(s.torus.corners[3 * t]), IDL_LONG(s.torus.corners[3 * t + 1]),
                               IDL_LONG(s.torus.corners[3 * t + 2])});
    s.vertices = khost::NewNamed("V");
    s.connectivity = khost::NewNamed("C");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {3, n}, s.torus.xyz.data()), s.vertices);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG, {IDL_MEMINT(list.size())}, list.data()), s.connectivity);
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

void BM_MeshThin(benchmark::State &state) {
  Input &in = Data();
  IDL_VPTR outVertices = khost::NewNamed("OUTV");
  IDL_VPTR outConnectivity = khost::NewNamed("OUTC");
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction(
        "MESH_THIN", {in.vertices, in.connectivity, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, kTargetTriangles),
                      outVertices, outConnectivity});
    if (!r.ok || r.value->value.l <= 0) state.SkipWithError("MESH_THIN failed");
    if (r.value) khost::Release(r.value);
  }
  std::vector<double> xyz = khost::ValuesAsDouble(outVertices);
  std::vector<double> list = khost::ValuesAsDouble(outConnectivity);
  gThinned.xyz.assign(xyz.begin(), xyz.end());
  gThinned.corners.clear();
  for (size_t i = 0; i + 3 < list.size(); i += 4)
    gThinned.corners.insert(gThinned.corners.end(), {uint32_t(list[i + 1]), uint32_t(list[i + 2]), uint32_t(list[i + 3])});
  state.counters["triangles"] = double(gThinned.corners.size() / 3);
  khost::DeleteNamed(outVertices);
  khost::DeleteNamed(outConnectivity);
}

void BM_MeshoptSimplify(benchmark::State &state) {
  const kbench::TriangleMesh &torus = Data().torus;
  std::vector<unsigned int> out(torus.corners.size());
  size_t written = 0;
  for (auto _ : state) {
    float error = 0;
    written = meshopt_simplify(out.data(), torus.corners.data(), torus.corners.size(), torus.xyz.data(),
                               torus.xyz.size() / 3, 3 * sizeof(float), 3 * size_t(kTargetTriangles),
                               1.0f, 0, &error);
    benchmark::DoNotOptimize(out.data());
  }
  gReference.xyz = torus.xyz;
  gReference.corners.assign(out.begin(), out.begin() + long(written));
  state.counters["triangles"] = double(written / 3);
}

BENCHMARK(BM_MeshThin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MeshoptSimplify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ReportError(const char *name, const Result &r, double diagonal) {
  if (r.corners.empty()) {
    printf("%-18s not run\n", name);
    return;
  }
  kbench::SurfaceDistance d = kbench::DistanceToSurface(Data().torus.xyz, r.xyz, r.corners);
  printf("%-18s %9zu triangles   mean %.3e   max %.3e\n", name, r.corners.size() / 3, d.mean / diagonal,
         d.max / diagonal);
}

}  // namespace

int main(int argc, char **argv) {
  int status = kbench::RunWithRatios(argc, argv,
                                     {{"meshopt_simplify time / MESH_THIN time (1M -> 100k triangles)",
                                       "BM_MeshThin/iterations:3/real_time",
                                       "BM_MeshoptSimplify/iterations:3/real_time", 0.5}});
  const double diagonal = kbench::BoxDiagonal(Data().torus.xyz);
  printf("\ndistance from the original vertices to the result, relative to the box diagonal\n");
  ReportError("MESH_THIN", gThinned, diagonal);
  ReportError("meshopt_simplify", gReference, diagonal);
  return status;
}
