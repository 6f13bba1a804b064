// A defined l(l,l) routine that adds two numbers, called through the embedded host, beside the
// same library function through a raw libffi call and a direct C call, and beside the host's own
// dispatch floor: a module routine of two arguments that does next to nothing (ARRAY_ANY_MATCH of
// two one-element arrays).
// The goal is that the defined routine costs at most one and a half raw libffi calls more than the
// floor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ffi.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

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

// The four calls measured, each once.
void CallDefined(Setup &s) {
  khost::CallResult r = khost::CallFunction("BENCH_ADD", {s.a, s.b});
  if (!r.ok || r.value->value.l != 42) abort();
  khost::Release(r.value);
}

void CallFloor(Setup &s) {
  khost::CallResult r = khost::CallFunction("ARRAY_ANY_MATCH", {s.oneA, s.oneB});
  if (!r.ok || r.value->value.l != 0) abort();
  khost::Release(r.value);
}

void CallRawFfi(Setup &s) {
  int a = 20, b = 22;
  void *values[2] = {&a, &b};
  ffi_arg result;
  ffi_call(&s.cif, reinterpret_cast<void (*)(void)>(s.add), &result, values);
  benchmark::DoNotOptimize(result);
}

void CallDirect(Setup &s) {
  AddFunction add = s.add;
  int a = 20, b = 22;
  benchmark::DoNotOptimize(add);
  benchmark::DoNotOptimize(a);
  int result = add(a, b);
  benchmark::DoNotOptimize(result);
}

template <void (*kCall)(Setup &)>
void BM_Call(benchmark::State &state) {
  Setup &s = Data();
  for (auto _ : state) kCall(s);
}

BENCHMARK_TEMPLATE(BM_Call, CallDefined)->Name("BM_DefinedRoutine")->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_Call, CallFloor)->Name("BM_HostFloor")->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_Call, CallRawFfi)->Name("BM_RawFfiCall")->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_Call, CallDirect)->Name("BM_DirectCall")->Unit(benchmark::kNanosecond);

/* ---- Ratios from rounds -------------------------------------------------------------------- */

// The goal is a difference of two times about ten raw calls apart, so load that comes and goes
// between two separate measurements swamps it. The ratios therefore come from rounds: each round
// times a batch of every call back to back (about a millisecond each, the order rotating from round
// to round), and each ratio is the median over the rounds of that round's own ratio, printed with
// its quartiles (see support/paired_ratio.h).
constexpr int kRounds = 301;
struct Kind {
  void (*call)(Setup &);
  int calls;  // per batch: about the same time for each kind
};
constexpr Kind kKinds[] = {
    {CallDefined, 2000}, {CallFloor, 2000}, {CallRawFfi, 20000}, {CallDirect, 400000}};
enum { kDefined, kFloor, kFfi, kDirect, kKindCount };

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

double WallNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Nanoseconds per call of one batch, by wall and by CPU time.
std::pair<double, double> TimeBatch(Setup &s, const Kind &kind) {
  const double wall = WallNs(), cpu = ThreadCpuNs();
  for (int i = 0; i < kind.calls; ++i) kind.call(s);
  return {(WallNs() - wall) / kind.calls, (ThreadCpuNs() - cpu) / kind.calls};
}

void PrintRatiosFromRounds() {
  Setup &s = Data();
  for (const Kind &kind : kKinds) TimeBatch(s, kind);  // warm-up
  // ratios[cpu][r]: overhead, defined / floor, ffi / direct, defined / direct
  std::vector<double> ratios[2][4];
  for (int round = 0; round < kRounds; ++round) {
    std::pair<double, double> t[kKindCount];
    for (int i = 0; i < kKindCount; ++i) {
      const int k = (i + round) % kKindCount;
      t[k] = TimeBatch(s, kKinds[k]);
    }
    for (int cpu = 0; cpu < 2; ++cpu) {
      auto at = [&](int k) { return cpu ? t[k].second : t[k].first; };
      ratios[cpu][0].push_back((at(kDefined) - at(kFloor)) / at(kFfi));
      ratios[cpu][1].push_back(at(kDefined) / at(kFloor));
      ratios[cpu][2].push_back(at(kFfi) / at(kDirect));
      ratios[cpu][3].push_back(at(kDefined) / at(kDirect));
    }
  }
  // The goal by real and by CPU time; the other ratios, for information, by real time.
  kbench::AddFigure("(defined routine - host floor) / raw ffi_call, real time", ratios[0][0],
                    kbench::AtMost(1.5));
  kbench::AddFigure("(defined routine - host floor) / raw ffi_call, CPU time", ratios[1][0],
                    kbench::AtMost(1.5));
  kbench::AddFigure("defined routine / host floor", ratios[0][1], {});
  kbench::AddFigure("raw ffi_call / direct C call", ratios[0][2], {});
  kbench::AddFigure("defined routine / direct C call", ratios[0][3], {});
  printf("\n(%d rounds of a batch of each call)\n", kRounds);
  kbench::PrintFigures();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintRatiosFromRounds();
  benchmark::Shutdown();
  return 0;
}
