// GUNZIP from a variable: into a named variable (with both decoders, which must agree), and on
// request into a file in the run's folder, removed again afterwards. OFFSET and LENGTH come from
// the input (see gunzip_model.h); flag bits 2-6 choose the rest:
//   bit 2: also into a file;  bits 3-4: the source's type (byte vector, byte scalar, INT or LONG
//   vector: GUNZIP takes any variable's bytes);  bit 5: the source is the destination variable;
//   bit 6: the data also goes through GZIP into a variable and back through GUNZIP, which must give
//   it back unchanged.
//
// Checked beyond crashes: a result for every input, no temporaries, host memory or descriptors
// left, the output file removed; the variable form gives the file form's result and bytes (-1
// for both on unsound data, no file left then), and for data that is unmistakably gzip (or
// plainly not) both forms deliver exactly the documented bytes.

#include "gunzip_memory/gunzip_model.h"

namespace {

// Inputs past this are cut, so that no run expands more than a few megabytes.
constexpr size_t kMaxData = 2048;

// The source variable of the input's type, holding its data bytes (nullptr when none are left).
IDL_VPTR Source(const gunzipfuzz::Input &in, size_t *bytes) {
  switch ((in.flags >> 3) & 3) {
    case 0:
      *bytes = in.size;
      return in.size ? khost::ArrayOf(IDL_TYP_BYTE, {static_cast<IDL_MEMINT>(in.size)}, in.data)
                     : nullptr;
    case 1:
      *bytes = 1;
      return in.size ? khost::Scalar<UCHAR>(IDL_TYP_BYTE, in.data[0]) : nullptr;
    case 2:
      *bytes = in.size / 2 * 2;
      return *bytes ? khost::ArrayOf(IDL_TYP_INT, {static_cast<IDL_MEMINT>(in.size / 2)}, in.data)
                    : nullptr;
    default:
      *bytes = in.size / 4 * 4;
      return *bytes ? khost::ArrayOf(IDL_TYP_LONG, {static_cast<IDL_MEMINT>(in.size / 4)}, in.data)
                    : nullptr;
  }
}

struct VariableOutcome {
  int64_t result;
  bool defined;
  std::vector<uint8_t> bytes;
};

// GUNZIP(source, D) with the decoder chosen by the environment.
VariableOutcome IntoVariable(const gunzipfuzz::Input &in, bool zlibOnly) {
  if (zlibOnly)
    setenv("KALDERS_DECODER", "zlib", 1);
  else
    unsetenv("KALDERS_DECODER");
  size_t bytes = 0;
  IDL_VPTR source = Source(in, &bytes);
  kfuzz::NamedVariable destination("D");
  VariableOutcome out{};
  if (in.flags & 32) {
    // The source lives in the destination variable itself.
    IDL_VarCopy(source, destination.get());
    out.result = gunzipfuzz::Call("GUNZIP", {destination.get(), destination.get()},
                                  gunzipfuzz::Keywords(in));
    out.defined = out.result > 0;
    if (out.result <= 0) {
      // Left as it was: still the source.
      const int kinds[4] = {IDL_TYP_BYTE, IDL_TYP_BYTE, IDL_TYP_INT, IDL_TYP_LONG};
      kfuzz::Require(destination.get()->type == kinds[in.flags >> 3 & 3],
                     "GUNZIP changed a destination it did not fill");
    }
  } else {
    out.result = gunzipfuzz::Call("GUNZIP", {source, destination.get()}, gunzipfuzz::Keywords(in));
    out.defined = destination.get()->type != IDL_TYP_UNDEF;
    kfuzz::Require(out.defined == (out.result > 0),
                   "GUNZIP: the destination is filled exactly when the result is positive");
  }
  if (out.result > 0) {
    IDL_VPTR d = destination.get();
    kfuzz::Require(d->type == IDL_TYP_BYTE && (d->flags & IDL_V_ARR) &&
                       d->value.arr->n_elts == out.result && d->value.arr->n_dim == 1,
                   "GUNZIP into a variable: not a byte vector of the result's length");
    out.bytes = gunzipfuzz::BytesOf(d);
  }
  unsetenv("KALDERS_DECODER");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gunzipfuzz::Input in;
  if (!gunzipfuzz::Parse(data, size, &in)) return -1;
  if (in.size > kMaxData) in.size = kMaxData;
  size_t bytes = 0;
  if (IDL_VPTR probe = Source(in, &bytes)) {
    khost::Release(probe);
  } else {
    return -1;
  }
  kfuzz::LoadModuleOnce();
  const int descriptors = kfuzz::OpenDescriptors();
  kfuzz::Balance balance;

  const VariableOutcome fast = IntoVariable(in, false);
  const VariableOutcome slow = IntoVariable(in, true);
  kfuzz::Require(fast.result == slow.result && fast.bytes == slow.bytes,
                 "GUNZIP: the fast decoder and zlib give different variables");

  std::vector<uint8_t> all;
  const bool known = gunzipfuzz::Expected(in.data, bytes, &all);
  if (known) gunzipfuzz::CheckVariable(fast.result, fast.bytes, all, in);

  if (in.flags & 4) {
    const std::string path = gunzipfuzz::TempPath("gunzip_memory.out");
    IDL_VPTR source = Source(in, &bytes);
    const int64_t r =
        gunzipfuzz::Call("GUNZIP", {source, khost::StringOf(path)}, gunzipfuzz::Keywords(in));
    const std::vector<uint8_t> written = gunzipfuzz::CheckFileOutput(path, r, known, all, in);
    gunzipfuzz::CheckFormsAgree(fast.result, fast.bytes, r, written);
    unlink(path.c_str());
  }

  if (in.flags & 64) {
    kfuzz::NamedVariable packed("GZ"), back("BACK");
    IDL_VPTR source = Source(in, &bytes);
    const int64_t length = gunzipfuzz::Call("GZIP", {source, packed.get()}, {});
    kfuzz::Require(
        length > 0 && gunzipfuzz::BytesOf(packed.get()).size() == static_cast<size_t>(length),
        "GZIP into a variable: not a byte vector of the result's length");
    const int64_t r = gunzipfuzz::Call("GUNZIP", {packed.get(), back.get()}, {});
    kfuzz::Require(
        r == static_cast<int64_t>(bytes) &&
            gunzipfuzz::BytesOf(back.get()) == std::vector<uint8_t>(in.data, in.data + bytes),
        "GUNZIP of what GZIP made is not the data");
  }

  balance.Check();
  kfuzz::Require(kfuzz::OpenDescriptors() == descriptors, "a descriptor was left open");
  return 0;
}
