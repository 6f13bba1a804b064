// UNPACKVAR on any bytes: the header checks, the zlib stream and the rebuilt variable. The input is
// the packed byte vector itself. Each input is unpacked three ways that must agree: with the fast
// decoder, with zlib alone (KALDERS_DECODER=zlib), and with the packed bytes given in the very
// variable that receives the result. A failure (-1) leaves the variable as it was.
#include <cstdlib>
#include <cstring>

#include "support/fuzz_host.h"

namespace {

// Type, dimensions and data bytes of a variable (a string: its text); empty when undefined.
std::vector<uint8_t> Content(IDL_VPTR v) {
  std::vector<uint8_t> out;
  if (v->type == IDL_TYP_UNDEF) return out;
  out.push_back(v->type);
  if (v->flags & IDL_V_ARR) {
    const IDL_ARRAY *a = v->value.arr;
    for (int i = 0; i < a->n_dim; ++i) {
      const auto *d = reinterpret_cast<const uint8_t *>(&a->dim[i]);
      out.insert(out.end(), d, d + sizeof a->dim[i]);
    }
    out.insert(out.end(), a->data, a->data + a->arr_len);
  } else if (v->type == IDL_TYP_STRING) {
    if (v->value.str.s) out.insert(out.end(), v->value.str.s, v->value.str.s + v->value.str.slen);
  } else {
    static const size_t sizes[16] = {0, 1, 2, 4, 4, 8, 8, 0, 0, 16, 0, 0, 2, 4, 8, 8};
    const auto *b = reinterpret_cast<const uint8_t *>(&v->value);
    out.insert(out.end(), b, b + sizes[v->type & 15]);
  }
  return out;
}

struct Outcome {
  double result;
  std::vector<uint8_t> content;
  bool operator==(const Outcome &o) const { return result == o.result && content == o.content; }
};

Outcome Unpack(const uint8_t *data, size_t size, bool zlibOnly, bool inPlace) {
  if (zlibOnly)
    setenv("KALDERS_DECODER", "zlib", 1);
  else
    unsetenv("KALDERS_DECODER");
  Outcome out{};
  {
    kfuzz::NamedVariable variable("V");
    IDL_VPTR packed = kfuzz::ByteVector(data, size);
    std::vector<uint8_t> given;
    if (inPlace) {
      IDL_VarCopy(packed, variable.get());
      packed = variable.get();
      given = Content(packed);
    }
    khost::CallResult r = khost::CallFunction("UNPACKVAR", {packed, variable.get()});
    kfuzz::Require(r.ok, "UNPACKVAR of a byte vector aborted");
    out.result = khost::ValuesAsDouble(r.value).at(0);
    khost::Release(r.value);
    out.content = Content(variable.get());
    // A failure leaves the variable alone: in place it still holds the packed bytes, which counts
    // as the untouched (undefined) variable of the other ways.
    if (out.result == -1) {
      kfuzz::Require(out.content == given, "UNPACKVAR failed and changed the variable");
      out.content.clear();
    }
  }
  unsetenv("KALDERS_DECODER");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  kfuzz::Balance balance;
  const Outcome fast = Unpack(data, size, false, false);
  const Outcome slow = Unpack(data, size, true, false);
  kfuzz::Require(fast == slow, "UNPACKVAR: the fast decoder and zlib give different variables");
  const Outcome inPlace = Unpack(data, size, false, true);
  kfuzz::Require(inPlace == fast, "UNPACKVAR into the packed variable itself differs");
  balance.Check();
  return 0;
}
