// GUNZIP from a file: the input's data is written to a file in the run's folder, then expanded
// into a named variable and into another file (members that follow one another included); both
// files are removed again. OFFSET and LENGTH come from the input (see gunzip_model.h).
//
// Checked beyond crashes: a result for every input, no temporaries, host memory or descriptors
// left; the variable form gives the file form's result and bytes (-1 for both on unsound data, no
// file left then), and for data that is unmistakably gzip (or plainly not) both deliver exactly
// the documented bytes.

#include "gunzip_memory/gunzip_model.h"

namespace {

constexpr size_t kMaxData = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gunzipfuzz::Input in;
  if (!gunzipfuzz::Parse(data, size, &in)) return -1;
  if (in.size > kMaxData) in.size = kMaxData;
  kfuzz::LoadModuleOnce();
  const std::string inPath = gunzipfuzz::TempPath("gunzip_file.gz");
  const std::string outPath = gunzipfuzz::TempPath("gunzip_file.out");
  gunzipfuzz::WriteFile(inPath, in.data, in.size);
  const int descriptors = kfuzz::OpenDescriptors();
  kfuzz::Balance balance;

  std::vector<uint8_t> got;
  int64_t r;
  {
    kfuzz::NamedVariable destination("D");
    r = gunzipfuzz::Call("GUNZIP", {khost::StringOf(inPath), destination.get()},
                         gunzipfuzz::Keywords(in));
    IDL_VPTR d = destination.get();
    if (r > 0) {
      kfuzz::Require(d->type == IDL_TYP_BYTE && (d->flags & IDL_V_ARR) &&
                         d->value.arr->n_elts == r && d->value.arr->n_dim == 1,
                     "GUNZIP into a variable: not a byte vector of the result's length");
      got = gunzipfuzz::BytesOf(d);
    } else {
      kfuzz::Require(d->type == IDL_TYP_UNDEF, "GUNZIP changed a destination it did not fill");
    }
  }
  std::vector<uint8_t> all;
  const bool known = gunzipfuzz::Expected(in.data, in.size, &all);
  if (known) gunzipfuzz::CheckVariable(r, got, all, in);

  const int64_t written = gunzipfuzz::Call(
      "GUNZIP", {khost::StringOf(inPath), khost::StringOf(outPath)}, gunzipfuzz::Keywords(in));
  const std::vector<uint8_t> file = gunzipfuzz::CheckFileOutput(outPath, written, known, all, in);
  gunzipfuzz::CheckFormsAgree(r, got, written, file);
  unlink(outPath.c_str());
  unlink(inPath.c_str());

  balance.Check();
  kfuzz::Require(kfuzz::OpenDescriptors() == descriptors, "a descriptor was left open");
  return 0;
}
