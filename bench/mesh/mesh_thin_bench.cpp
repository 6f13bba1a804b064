// MESH_THIN (through the embedded host, default BLOCKSIZE) against the reference simplifier
// meshopt_simplify, both taking a deterministic noisy torus of 1,000,000 triangles (1000 x 500
// grid vertices) down to 100,000 triangles; MESH_THIN with two threads and with one
// (KALDERS_THREADS, which the module reads on every call).
//
// Each iteration runs MESH_THIN and the reference back to back, alternating which goes first, so
// that load from other programs on the shared machine falls on both alike. The ratios printed at
// the end are reference time / MESH_THIN time (the goal: at least 1, MESH_THIN as fast as the
// reference, with two threads), the median over the iterations' pairs, by wall time and by the
// processor time of the whole process (all threads). Then it prints how far each result strays
// from the original: the mean and largest distance from the original vertices to the thinned
// surface, relative to the bounding-box diagonal.
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "mesh_geometry.h"

namespace {

constexpr int kRingSteps = 1000;
constexpr int kTubeSteps = 500;
constexpr int kTargetTriangles = 100000;
constexpr double kGoal = 1.0;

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
  return meshopt_simplify(gReferenceOut.data(), torus.corners.data(), torus.corners.size(),
                          torus.xyz.data(), torus.xyz.size() / 3, 3 * sizeof(float),
                          3 * size_t(kTargetTriangles), 1.0f, 0, &error);
}

double ProcessSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

struct Timings {
  std::vector<double> wall[2], cpu[2];  // [0] MESH_THIN, [1] reference
  std::vector<double> wallRatio, cpuRatio;
};
// By MESH_THIN's thread count: [0] two threads, [1] one.
Timings gTimings[2];
constexpr int kThreadCounts[2] = {2, 1};

void BM_MeshThinAgainstReference(benchmark::State &state) {
  Data();
  const int threads = int(state.range(0));
  setenv("KALDERS_THREADS", threads == 1 ? "1" : "2", 1);
  Timings &timings = gTimings[threads == 1 ? 1 : 0];
  bool thinFirst = true;
  int triangles = 0;
  size_t referenceIndices = 0;
  for (auto _ : state) {
    double wall[2], cpu[2];
    for (int step = 0; step < 2; ++step) {
      const int side = (step == 0) == thinFirst ? 0 : 1;
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ProcessSeconds();
      if (side == 0)
        triangles = RunMeshThin();
      else
        referenceIndices = RunReference();
      cpu[side] = ProcessSeconds() - cpuStart;
      wall[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (triangles <= 0) state.SkipWithError("MESH_THIN failed");
    for (int side = 0; side < 2; ++side) {
      timings.wall[side].push_back(wall[side]);
      timings.cpu[side].push_back(cpu[side]);
    }
    timings.wallRatio.push_back(wall[1] / wall[0]);
    timings.cpuRatio.push_back(cpu[1] / cpu[0]);
    thinFirst = !thinFirst;
  }
  state.counters["mesh_thin_ms"] = Median(timings.wall[0]) * 1e3;
  state.counters["reference_ms"] = Median(timings.wall[1]) * 1e3;
  state.counters["ratio"] = Median(timings.wallRatio);
  state.counters["triangles"] = triangles;
  state.counters["reference_triangles"] = double(referenceIndices / 3);

  // Keep both results for the error report.
  Input &in = Data();
  std::vector<double> xyz = khost::ValuesAsDouble(in.outVertices);
  std::vector<double> list = khost::ValuesAsDouble(in.outConnectivity);
  gThinned.xyz.assign(xyz.begin(), xyz.end());
  gThinned.corners.clear();
  for (size_t i = 0; i + 3 < list.size(); i += 4)
    gThinned.corners.insert(gThinned.corners.end(),
                            {uint32_t(list[i + 1]), uint32_t(list[i + 2]), uint32_t(list[i + 3])});
  gReference.xyz = Data().torus.xyz;
  gReference.corners.assign(gReferenceOut.begin(), gReferenceOut.begin() + long(referenceIndices));
}

BENCHMARK(BM_MeshThinAgainstReference)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    const Timings &t = gTimings[i];
    if (t.wallRatio.empty()) continue;
    if (!any)
      printf(
          "\nMESH_THIN vs meshopt_simplify, 1,000,000 -> 100,000 triangles (medians of pairs)\n"
          "  %-26s %12s %12s %8s %6s\n",
          "", "MESH_THIN", "meshopt", "ratio", "goal");
    any = true;
    const double wallRatio = Median(t.wallRatio), cpuRatio = Median(t.cpuRatio);
    const char *plural = kThreadCounts[i] == 1 ? " " : "s";
    printf("  %d thread%s wall (%zu pairs) %9.0f ms %9.0f ms %8.3f %6.2f %s\n", kThreadCounts[i],
           plural, t.wallRatio.size(), Median(t.wall[0]) * 1e3, Median(t.wall[1]) * 1e3, wallRatio,
           kGoal, wallRatio >= kGoal ? "met" : "NOT met");
    printf("  %d thread%s CPU              %9.0f ms %9.0f ms %8.3f  (all threads of the process)\n",
           kThreadCounts[i], plural, Median(t.cpu[0]) * 1e3, Median(t.cpu[1]) * 1e3, cpuRatio);
  }
  if (!any) return 0;
  printf(
      "  (ratio: meshopt time / MESH_THIN time; the goal, by wall time with two threads: at\n"
      "  least 1, MESH_THIN as fast as meshopt; the one-thread line is for comparison)\n");

  const double diagonal = kbench::BoxDiagonal(Data().torus.xyz);
  printf("\ndistance from the original vertices to the result, relative to the box diagonal\n");
  ReportError("MESH_THIN", gThinned, diagonal);
  ReportError("meshopt_simplify", gReference, diagonal);
  benchmark::Shutdown();
  return 0;
}
