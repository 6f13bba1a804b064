// SLAB with shapes, types, positions, strides, sizes, /CLIP and the paste keywords from the input.
// Arrays stay small (at most 2048 elements) so that a run is quick.
//
// Input, read front to back (reading past the end gives zeros):
//   flags (1 byte): bit 0 CLIP, 1 PASTE_ARRAY, 2 PASTE_POSITION, 3 PASTE_STRIDE, 4 POSITION,
//     5 SIZE, 6 STRIDE, 7 the source variable is the destination too (a paste into the array
//     being read, or a block that replaces its own source);
//   source type (1 byte), dimension count (1 byte, 1-8), the source's dimensions (1 byte each,
//     1-8, a dimension that would pass 2048 elements is 1); with a paste: the target's type and
//     dimension count bytes (another type or count when the byte says so) and its dimensions;
//   each vector keyword asked for: its value count (1 byte, 1-9), then its values: a byte b;
//     b < 240 gives b % 24 - 8, else the next 4 bytes as a raw integer.
//
// Checked beyond crashes: the call stops exactly when a documented error applies, with its text,
// and leaves the destination as it was; otherwise the result is the plain reference's block (for
// values within a few thousand, where the reference is quick); nothing is left behind.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "slab_reference.h"
#include "support/fuzz_host.h"

namespace {

using Reader = kfuzz::InputReader;

// The element types a block may be made of (numbers of every kind), and a string for the refusal.
constexpr int kTypes[] = {IDL_TYP_BYTE,   IDL_TYP_INT,     IDL_TYP_LONG,     IDL_TYP_FLOAT,
                          IDL_TYP_DOUBLE, IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX, IDL_TYP_UINT,
                          IDL_TYP_ULONG,  IDL_TYP_LONG64,  IDL_TYP_ULONG64,  IDL_TYP_STRING};
constexpr size_t kSizes[] = {1, 2, 4, 4, 8, 8, 16, 2, 4, 8, 8, 0};
constexpr int kTypeCount = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);

std::vector<int64_t> Dims(Reader &r, int n) {
  std::vector<int64_t> dims;
  int64_t elements = 1;
  for (int i = 0; i < n; ++i) {
    int64_t d = 1 + r.Byte() % 8;
    if (elements * d > 2048) d = 1;
    elements *= d;
    dims.push_back(d);
  }
  return dims;
}

// An array of the type holding the bytes 0, 1, 2, ... (strings: short texts).
IDL_VPTR ArrayOfType(int typeIndex, const std::vector<int64_t> &dims, uint8_t seed) {
  std::vector<IDL_MEMINT> d(dims.begin(), dims.end());
  IDL_MEMINT n = 1;
  for (int64_t x : dims) n *= x;
  if (kTypes[typeIndex] == IDL_TYP_STRING)
    return khost::StringArrayOf(d, std::vector<std::string>(static_cast<size_t>(n), "s"));
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * kSizes[typeIndex]);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return khost::ArrayOf(kTypes[typeIndex], d, bytes.data());
}

std::vector<uint8_t> BytesOf(IDL_VPTR v) {
  if (!(v->flags & IDL_V_ARR)) return {};
  return {v->value.arr->data, v->value.arr->data + v->value.arr->arr_len};
}

struct Vector {
  std::optional<std::vector<int32_t>> values;
  bool small = true;  // every value within a few thousand
};

Vector ReadVector(Reader &r, bool given) {
  Vector v;
  if (!given) return v;
  const int count = 1 + r.Byte() % 9;
  v.values.emplace();
  for (int i = 0; i < count; ++i) {
    const uint8_t b = r.Byte();
    int32_t x = b < 240 ? b % 24 - 8 : static_cast<int32_t>(r.Word());
    if (x < -4096 || x > 4096) v.small = false;
    v.values->push_back(x);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  Reader r(data, size);
  const uint8_t flags = r.Byte();
  const bool clip = flags & 1, paste = flags & 2, self = flags & 128;
  const int srcType = r.Byte() % kTypeCount;
  const int nDim = 1 + r.Byte() % 8;
  const std::vector<int64_t> srcDims = Dims(r, nDim);
  int dstType = srcType, dstDimCount = nDim;
  std::vector<int64_t> dstDims;
  if (paste && !self) {
    const uint8_t t = r.Byte(), c = r.Byte();
    if (t >= 240) dstType = t % kTypeCount;
    if (c >= 240) dstDimCount = 1 + c % 8;
    dstDims = Dims(r, dstDimCount);
  } else if (paste) {
    dstDims = srcDims;
  }
  Vector pastePosition = ReadVector(r, flags & 4), pasteStride = ReadVector(r, flags & 8);
  Vector position = ReadVector(r, flags & 16), sizeValues = ReadVector(r, flags & 32),
         stride = ReadVector(r, flags & 64);

  kfuzz::Balance balance;
  {
    kfuzz::NamedVariable src("S"), dst("D");
    IDL_VarCopy(ArrayOfType(srcType, srcDims, 1), src.get());
    if (paste && !self)
      IDL_VarCopy(ArrayOfType(dstType, dstDims, 2), dst.get());
    else if (!paste && !self)
      IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 7), dst.get());  // a value to keep
    IDL_VPTR target = self ? src.get() : dst.get();
    const std::vector<uint8_t> before = BytesOf(target);
    const std::vector<uint8_t> source = BytesOf(src.get());

    std::vector<khost::Keyword> keywords;
    if (clip) keywords.push_back({"CLIP", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
    if (paste) keywords.push_back({"PASTE_ARRAY", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
    const std::pair<const char *, Vector *> vectors[] = {{"PASTE_POSITION", &pastePosition},
                                                         {"PASTE_STRIDE", &pasteStride},
                                                         {"POSITION", &position},
                                                         {"SIZE", &sizeValues},
                                                         {"STRIDE", &stride}};
    bool tooMany = false, small = true;
    for (const auto &[name, v] : vectors) {
      if (!v->values) continue;
      keywords.push_back({name, khost::Vector<IDL_LONG>(IDL_TYP_LONG, *v->values)});
      if (v->values->size() > 8) tooMany = true;
      small = small && v->small;
    }

    // What the documentation says comes of it: "" for a block, "*" for the host's own message.
    std::string expected;
    slabref::Outcome plan;
    if (tooMany) {
      expected = "*";  // the host refuses a ninth value
    } else if (!paste && (pastePosition.values || pasteStride.values)) {
      expected = "SLAB: PASTE_ARRAY is required for the PASTE_ keywords.";
    } else if (kTypes[srcType] == IDL_TYP_STRING) {
      expected = "*";
    } else if (paste && (dstType != srcType || dstDimCount != nDim)) {
      expected = "SLAB: Arrays must have the same type and dimensionality for /PASTE.";
    } else if (small) {
      slabref::Args a;
      a.srcDims = srcDims;
      if (paste) a.dstDims = dstDims;
      a.clip = clip;
      a.pastePosition = pastePosition.values;
      a.pasteStride = pasteStride.values;
      a.position = position.values;
      a.stride = stride.values;
      a.size = sizeValues.values;
      plan = slabref::Plan(a);
      if (plan.code == -6) expected = "SLAB: The " + plan.word + " values are invalid.";
      if (plan.code == -7) expected = "SLAB: The block bounds fall outside the src or dst.";
    } else {
      expected = "?";  // no reference: any documented outcome
    }

    khost::CallResult result = khost::CallProcedure("SLAB", {src.get(), target}, keywords);
    if (expected == "?") {
      if (!result.ok)
        kfuzz::Require(result.error.rfind("SLAB: The ", 0) == 0,
                       "SLAB stopped with an undocumented text");
    } else if (!expected.empty()) {
      kfuzz::Require(!result.ok, "SLAB did not stop for a documented error");
      kfuzz::Require(expected == "*" || result.error == expected,
                     "SLAB stopped with another text than documented");
    } else {
      kfuzz::Require(result.ok, "SLAB stopped for a block the reference makes");
    }
    if (!result.ok) {
      kfuzz::Require(
          BytesOf(target) == before &&
              (paste || self || (dst.get()->type == IDL_TYP_LONG && dst.get()->value.l == 7)),
          "SLAB changed the destination of a refused call");
    } else if (expected.empty()) {
      // The reference's block.
      const size_t e = kSizes[srcType];
      std::vector<uint8_t> want;
      std::vector<int64_t> wantDims;
      if (paste) {
        want = before;
        wantDims = dstDims;
      } else {
        wantDims = plan.size;
        size_t n = e;
        for (int64_t d : wantDims) n *= static_cast<size_t>(d);
        want.assign(n, 0);
      }
      slabref::Copy(plan, srcDims, wantDims, e, self && paste ? want.data() : source.data(),
                    want.data());
      IDL_VPTR got = target;
      kfuzz::Require(got->type == kTypes[srcType] && (got->flags & IDL_V_ARR),
                     "SLAB: the destination is not an array of the source's type");
      std::vector<IDL_MEMINT> gotDims = khost::DimsOf(got);
      // The host drops trailing dimensions of size 1 (a [3, 1] array is a [3] vector).
      while (wantDims.size() > 1 && wantDims.back() == 1) wantDims.pop_back();
      while (gotDims.size() > 1 && gotDims.back() == 1) gotDims.pop_back();
      kfuzz::Require(std::vector<int64_t>(gotDims.begin(), gotDims.end()) == wantDims,
                     "SLAB: the block's dimensions differ from the reference");
      kfuzz::Require(BytesOf(got) == want, "SLAB: the block differs from the reference");
    }
  }
  balance.Check();
  return 0;
}
