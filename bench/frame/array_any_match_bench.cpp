// ARRAY_ANY_MATCH on two 64 MiB float arrays, called through the embedded host, beside the memory
// bandwidth limit (a plain sequential read of both arrays) and a plain early-exit element loop,
// all in the same paired rounds (see support/paired_ratio.h); the same bytes also as 64-bit
// integers and as complex values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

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

void CallMatch(IDL_VPTR a, IDL_VPTR b, int expected) {
  khost::CallResult r = khost::CallFunction("ARRAY_ANY_MATCH", {a, b});
  if (!r.ok || r.value->value.l != expected) {
    fprintf(stderr, "ARRAY_ANY_MATCH: wrong result\n");
    abort();
  }
  khost::Release(r.value);
}

void AnyMatchFullScan() { CallMatch(Data().a, Data().b, 0); }
void AnyMatchFullScanLong64() { CallMatch(Data().a64, Data().b64, 0); }
void AnyMatchFullScanComplex() { CallMatch(Data().ac, Data().bc, 0); }

// The bandwidth limit: every byte of both arrays read once, in a loop the compiler vectorises.
void SequentialRead() {
  const auto *a = reinterpret_cast<const uint64_t *>(Data().da);
  const auto *b = reinterpret_cast<const uint64_t *>(Data().db);
  const IDL_MEMINT words = kCount * sizeof(float) / sizeof(uint64_t);
  uint64_t acc = 0;
  for (IDL_MEMINT i = 0; i < words; ++i) acc ^= a[i] + b[i];
  benchmark::DoNotOptimize(acc);
}

// What a straightforward implementation would do: stop at the first equal element.
void PlainElementLoop() {
  const float *a = Data().da, *b = Data().db;
  int found = 0;
  for (IDL_MEMINT i = 0; i < kCount; ++i) {
    if (a[i] == b[i]) {
      found = 1;
      break;
    }
  }
  benchmark::DoNotOptimize(found);
}

// A match at the first element: the call's fixed cost, for information.
void BM_AnyMatchAtZero(benchmark::State &state) {
  for (auto _ : state) CallMatch(Data().a, Data().matchFirst, 1);
}
BENCHMARK(BM_AnyMatchAtZero)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  Data();
  kbench::Comparisons() = {
      {"ARRAY_ANY_MATCH_full_scan",
       {{"any_match", AnyMatchFullScan},
        {"sequential_read", SequentialRead},
        {"element_loop", PlainElementLoop},
        {"any_match_long64", AnyMatchFullScanLong64},
        {"any_match_complex", AnyMatchFullScanComplex}},
       {{"ARRAY_ANY_MATCH full scan / sequential read of both", 0, 1, kbench::AtLeast(0.8)},
        {"ARRAY_ANY_MATCH LONG64 full scan / sequential read of both", 3, 1, {}},
        {"ARRAY_ANY_MATCH COMPLEX full scan / sequential read of both", 4, 1, {}},
        {"plain element loop / sequential read of both", 2, 1, {}},
        {"ARRAY_ANY_MATCH full scan / plain element loop", 0, 2, {}}}},
  };
  return kbench::RunComparisons(argc, argv);
}
