// A defined l(l,l) routine that adds two numbers, called through the embedded host, beside the
// same library function through a raw libffi call and a direct C call, and beside the host's own
// dispatch floor: a module routine of two arguments that does next to nothing (ARRAY_ANY_MATCH of
// two one-element arrays).
// The goal is that the defined routine costs at most two raw libffi calls more than the floor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ffi.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kalders_host/host.h"

namespace {

using AddFunction = int (*)(int, int);

struct Setup {
  IDL_VPTR a = nullptr, b = nullptr, oneA = nullptr,
           oneB = nullptr;  // named: not consumed by the calls
  void *library = nullptr;
  AddFunction add = nullptr;
  ffi_cif cif;
  ffi_type *args[2] = {&ffi_type_sint32, &ffi_type_sint32};
};

Setup &Data() {
  static Setup setup = [] {
    Setup s;
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    khost::CallResult r = khost::CallFunction(
        "EXTPROC_DEFINE", {khost::StringOf("bench_add"), khost::StringOf(KALDERS_EXTPROC_BENCHLIB),
                           khost::StringOf("bench_add"), khost::StringOf("l(l,l)")});
    if (!r.ok || r.value->value.l != 0) abort();
    khost::Release(r.value);
    s.a = khost::NewNamed("A");
    s.b = khost::NewNamed("B");
    s.oneA = khost::NewNamed("ONE_A");
    s.oneB = khost::NewNamed("ONE_B");
    IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 20), s.a);
    IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 22), s.b);
    IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {20}), s.oneA);
    IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {22}), s.oneB);
    s.library = dlopen(KALDERS_EXTPROC_BENCHLIB, RTLD_NOW | RTLD_LOCAL);
    s.add = reinterpret_cast<AddFunction>(dlsym(s.library, "bench_add"));
    if (!s.add || ffi_prep_cif(&s.cif, FFI_DEFAULT_ABI, 2, &ffi_type_sint32, s.args) != FFI_OK)
      abort();
    return s;
  }();
  return setup;
}

void BM_DefinedRoutine(benchmark::State &state) {
  Setup &s = Data();
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction("BENCH_ADD", {s.a, s.b});
    if (!r.ok || r.value->value.l != 42) state.SkipWithError("wrong result");
    khost::Release(r.value);
  }
}

void BM_HostFloor(benchmark::State &state) {
  Setup &s = Data();
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction("ARRAY_ANY_MATCH", {s.oneA, s.oneB});
    if (!r.ok || r.value->value.l != 0) state.SkipWithError("wrong result");
    khost::Release(r.value);
  }
}

void BM_RawFfiCall(benchmark::State &state) {
  Setup &s = Data();
  int a = 20, b = 22;
  void *values[2] = {&a, &b};
  for (auto _ : state) {
    ffi_arg result;
    ffi_call(&s.cif, reinterpret_cast<void (*)(void)>(s.add), &result, values);
    benchmark::DoNotOptimize(result);
  }
}

void BM_DirectCall(benchmark::State &state) {
  Setup &s = Data();
  AddFunction add = s.add;
  int a = 20, b = 22;
  for (auto _ : state) {
    benchmark::DoNotOptimize(add);
    benchmark::DoNotOptimize(a);
    int result = add(a, b);
    benchmark::DoNotOptimize(result);
  }
}

// Keeps each benchmark's real and CPU time per iteration. On a shared machine the CPU time is the
// steadier of the two, so the ratios are printed for both.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  bool Find(const std::string &name, bool cpu, double *time) const {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    *time = cpu ? it->second.second : it->second.first;
    return true;
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
};

void PrintRatios(const TimesReporter &reporter, bool cpu) {
  double defined, floor, ffi, direct;
  if (!reporter.Find("BM_DefinedRoutine", cpu, &defined) ||
      !reporter.Find("BM_HostFloor", cpu, &floor) || !reporter.Find("BM_RawFfiCall", cpu, &ffi) ||
      !reporter.Find("BM_DirectCall", cpu, &direct)) {
    printf("\nratios: not every benchmark ran\n");
    return;
  }
  printf("\n%-58s %10s %8s\n", cpu ? "ratio (CPU time)" : "ratio (real time)", "measured", "goal");
  const double overhead = (defined - floor) / ffi;
  printf("%-58s %10.3f %8s%s\n", "(defined routine - host floor) / raw ffi_call", overhead, "<= 2",
         overhead <= 2 ? "  met" : "  NOT met");
  printf("%-58s %10.3f %8s\n", "defined routine / host floor", defined / floor, "-");
  printf("%-58s %10.3f %8s\n", "raw ffi_call / direct C call", ffi / direct, "-");
  printf("%-58s %10.3f %8s\n", "defined routine / direct C call", defined / direct, "-");
}

BENCHMARK(BM_DefinedRoutine)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_HostFloor)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawFfiCall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DirectCall)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter, false);
  PrintRatios(reporter, true);
  benchmark::Shutdown();
  return 0;
}
