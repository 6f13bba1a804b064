// SLAB on a 4096 x 4096 float array, called through the embedded host, beside plain C++ doing the
// same copy, paired in rounds (see support/paired_ratio.h):
//
//   [100:3000, 100:3000] pasted into an existing 2901 x 2901 array   vs memcpy of the same rows
//                                                                      goal >= 0.8
//   STRIDE [2, 2] into a new 2048 x 2048 array                         vs a plain strided loop
//                                                                      goal >= 1.0
//
// SLAB makes a new array on every call, so the strided reference writes into new memory too,
// taken the way the embedded host takes a large array (an anonymous mapping with transparent huge
// pages). For information: the same strided copy pasted into an existing array against the plain
// loop writing into a buffer it keeps (the copy alone, no fresh memory on either side), and the
// new array against that warm loop.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

constexpr IDL_MEMINT kSide = 4096;
constexpr IDL_MEMINT kFirst = 100, kBlock = 2901;  // [100:3000]
constexpr IDL_MEMINT kHalf = kSide / 2;

struct Arrays {
  IDL_VPTR source = nullptr;   // named 4096 x 4096 floats
  IDL_VPTR pasted = nullptr;   // named 2901 x 2901 floats, the block's paste target
  IDL_VPTR strided = nullptr;  // named, receives the strided copy as a new array
  IDL_VPTR half = nullptr;     // named 2048 x 2048 floats, the strided paste target
  std::vector<float> rows;     // the references' own destinations
  std::vector<float> everyOther;
};

Arrays &Data() {
  static Arrays arrays = [] {
    Arrays s;
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    std::vector<float> values(static_cast<size_t>(kSide * kSide));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 9973);
    s.source = khost::NewNamed("A");
    s.pasted = khost::NewNamed("P");
    s.strided = khost::NewNamed("S");
    s.half = khost::NewNamed("H");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kSide, kSide}, values.data()), s.source);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kBlock, kBlock}, nullptr), s.pasted);
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {kHalf, kHalf}, nullptr), s.half);
    s.rows.assign(static_cast<size_t>(kBlock * kBlock), 0.f);
    s.everyOther.assign(static_cast<size_t>(kHalf * kHalf), 0.f);
    return s;
  }();
  return arrays;
}

const float *FloatsOf(IDL_VPTR v) { return reinterpret_cast<const float *>(v->value.arr->data); }

khost::Keyword Longs(const char *name, std::vector<IDL_LONG> values) {
  return {name, khost::Vector<IDL_LONG>(IDL_TYP_LONG, values)};
}
khost::Keyword Set(const char *name) { return {name, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}; }

void Slab(IDL_VPTR dst, std::vector<khost::Keyword> keywords) {
  khost::CallResult r = khost::CallProcedure("SLAB", {Data().source, dst}, keywords);
  if (!r.ok) {
    fprintf(stderr, "SLAB aborted: %s\n", r.error.c_str());
    abort();
  }
}

void PasteBlock() {
  Slab(Data().pasted,
       {Set("PASTE_ARRAY"), Longs("POSITION", {kFirst, kFirst}), Longs("SIZE", {kBlock, kBlock})});
}

void MemcpyRows() {
  Arrays &d = Data();
  const float *src = FloatsOf(d.source);
  for (IDL_MEMINT y = 0; y < kBlock; ++y)
    memcpy(&d.rows[static_cast<size_t>(y * kBlock)], src + (kFirst + y) * kSide + kFirst,
           kBlock * sizeof(float));
  benchmark::ClobberMemory();
}

void Stride2() { Slab(Data().strided, {Longs("STRIDE", {2, 2})}); }
void Stride2Pasted() { Slab(Data().half, {Set("PASTE_ARRAY"), Longs("STRIDE", {2, 2})}); }

// What one would write by hand for this copy.
void EveryOther(float *out) {
  const float *src = FloatsOf(Data().source);
  for (IDL_MEMINT y = 0; y < kHalf; ++y) {
    const float *row = src + 2 * y * kSide;
    for (IDL_MEMINT x = 0; x < kHalf; ++x) out[y * kHalf + x] = row[2 * x];
  }
  benchmark::ClobberMemory();
}

void EveryOtherNewMemory() {
  const size_t bytes = static_cast<size_t>(kHalf * kHalf) * sizeof(float);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  madvise(p, bytes, MADV_HUGEPAGE);
  EveryOther(static_cast<float *>(p));
  munmap(p, bytes);
}

void EveryOtherWarm() { EveryOther(Data().everyOther.data()); }

// The results must be the copies they claim to be.
void Check() {
  Arrays &d = Data();
  PasteBlock();
  Stride2();
  Stride2Pasted();
  MemcpyRows();
  EveryOtherWarm();
  const size_t blockBytes = static_cast<size_t>(kBlock * kBlock) * sizeof(float);
  const size_t halfBytes = static_cast<size_t>(kHalf * kHalf) * sizeof(float);
  if (memcmp(FloatsOf(d.pasted), d.rows.data(), blockBytes) != 0 ||
      memcmp(FloatsOf(d.strided), d.everyOther.data(), halfBytes) != 0 ||
      memcmp(FloatsOf(d.half), d.everyOther.data(), halfBytes) != 0) {
    fprintf(stderr, "SLAB and its reference disagree\n");
    abort();
  }
}

}  // namespace

int main(int argc, char **argv) {
  Check();
  // Each SLAB form against its references in the same rounds.
  kbench::Comparisons() = {
      {"SLAB_paste",
       {{"slab", PasteBlock}, {"memcpy", MemcpyRows}},
       {{"SLAB paste of [100:3000,100:3000] / memcpy of the rows", 0, 1, kbench::AtLeast(0.8)}}},
      {"SLAB_stride",
       {{"slab", Stride2}, {"loop_new", EveryOtherNewMemory}, {"loop_warm", EveryOtherWarm}},
       {{"SLAB STRIDE [2,2] / plain strided loop, both new memory", 0, 1, kbench::AtLeast(1.0)},
        {"SLAB STRIDE [2,2] new array / plain strided loop, warm", 0, 2, {}}}},
      {"SLAB_stride_pasted",
       {{"slab", Stride2Pasted}, {"loop_warm", EveryOtherWarm}},
       {{"SLAB STRIDE [2,2] pasted / plain strided loop, warm", 0, 1, {}}}},
  };
  return kbench::RunComparisons(argc, argv);
}
