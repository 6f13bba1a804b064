// ARRAY_ANY_MATCH on two 64 MiB float arrays, called through the embedded host, beside the memory
// bandwidth limit (a plain sequential read of both arrays) and a plain early-exit element loop;
// the same bytes also as 64-bit integers and as complex values.
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"

namespace {

constexpr IDL_MEMINT kCount = (64 << 20) / sizeof(float);

struct Arrays {
  IDL_VPTR a = nullptr, b = nullptr;      // named variables: not consumed by the calls
  IDL_VPTR matchFirst = nullptr;          // like b but equal to a at position 0
  IDL_VPTR a64 = nullptr, b64 = nullptr;  // a and b as 64-bit integers (no element equal)
  IDL_VPTR ac = nullptr, bc = nullptr;    // a and b as complex values (no element equal)
  const float *da = nullptr, *db = nullptr;
};

Arrays &Data() {
  static Arrays arrays = [] {
    Arrays s;
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    std::vector<float> a(kCount), b(kCount);
    for (IDL_MEMINT i = 0; i < kCount; ++i) {
      a[i] = static_cast<float>(i % 1000);
      b[i] = a[i] + 0.5f;
    }
    s.a = khost::NewNamed("A");
    s.b = khost::NewNamed("B");
    s.matchFirst = khost::NewNamed("C");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kCount}, a.data()), s.a);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kCount}, b.data()), s.b);
    s.a64 = khost::NewNamed("A64");
    s.b64 = khost::NewNamed("B64");
    s.ac = khost::NewNamed("AC");
    s.bc = khost::NewNamed("BC");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG64, {kCount / 2}, a.data()), s.a64);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG64, {kCount / 2}, b.data()), s.b64);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_COMPLEX, {kCount / 2}, a.data()), s.ac);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_COMPLEX, {kCount / 2}, b.data()), s.bc);
    b[0] = a[0];
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kCount}, b.data()), s.matchFirst);
    s.da = reinterpret_cast<const float *>(s.a->value.arr->data);
    s.db = reinterpret_cast<const float *>(s.b->value.arr->data);
    return s;
  }();
  return arrays;
}

void CallMatch(benchmark::State &state, IDL_VPTR a, IDL_VPTR b, int expected) {
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction("ARRAY_ANY_MATCH", {a, b});
    if (!r.ok || r.value->value.l != expected) state.SkipWithError("wrong result");
    khost::Release(r.value);
  }
  state.SetBytesProcessed(state.iterations() * kCount * 2 * static_cast<int64_t>(sizeof(float)));
}

void BM_AnyMatchFullScan(benchmark::State &state) { CallMatch(state, Data().a, Data().b, 0); }
void BM_AnyMatchFullScanLong64(benchmark::State &state) {
  CallMatch(state, Data().a64, Data().b64, 0);
}
void BM_AnyMatchFullScanComplex(benchmark::State &state) {
  CallMatch(state, Data().ac, Data().bc, 0);
}
void BM_AnyMatchAtZero(benchmark::State &state) {
  CallMatch(state, Data().a, Data().matchFirst, 1);
}

// The bandwidth limit: every byte of both arrays read once, in a loop the compiler vectorises.
void BM_SequentialRead(benchmark::State &state) {
  const auto *a = reinterpret_cast<const uint64_t *>(Data().da);
  const auto *b = reinterpret_cast<const uint64_t *>(Data().db);
  const IDL_MEMINT words = kCount * sizeof(float) / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t acc = 0;
    for (IDL_MEMINT i = 0; i < words; ++i) acc ^= a[i] + b[i];
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(state.iterations() * kCount * 2 * static_cast<int64_t>(sizeof(float)));
}

// What a straightforward implementation would do: stop at the first equal element.
void BM_PlainElementLoop(benchmark::State &state) {
  const float *a = Data().da, *b = Data().db;
  for (auto _ : state) {
    int found = 0;
    for (IDL_MEMINT i = 0; i < kCount; ++i) {
      if (a[i] == b[i]) {
        found = 1;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * kCount * 2 * static_cast<int64_t>(sizeof(float)));
}

BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AnyMatchFullScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AnyMatchFullScanLong64)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AnyMatchFullScanComplex)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainElementLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AnyMatchAtZero)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  return kbench::RunWithRatios(
      argc, argv,
      {{"ARRAY_ANY_MATCH full scan / sequential read of both", "BM_AnyMatchFullScan/min_time:1.000",
        "BM_SequentialRead/min_time:1.000", 0.8},
       {"ARRAY_ANY_MATCH LONG64 full scan / sequential read of both",
        "BM_AnyMatchFullScanLong64/min_time:1.000", "BM_SequentialRead/min_time:1.000", 0},
       {"ARRAY_ANY_MATCH COMPLEX full scan / sequential read of both",
        "BM_AnyMatchFullScanComplex/min_time:1.000", "BM_SequentialRead/min_time:1.000", 0},
       {"plain element loop / sequential read of both", "BM_PlainElementLoop/min_time:1.000",
        "BM_SequentialRead/min_time:1.000", 0},
       {"ARRAY_ANY_MATCH full scan / plain element loop", "BM_AnyMatchFullScan/min_time:1.000",
        "BM_PlainElementLoop/min_time:1.000", 0}});
}
