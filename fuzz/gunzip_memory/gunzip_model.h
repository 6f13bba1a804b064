// What the GUNZIP targets share: the layout of their inputs, the keywords made from it, a model
// of the documented result built on zlib, and the file helpers.
//
// Input: one flag byte, OFFSET and LENGTH as 32-bit little-endian numbers, then the data.
//   flag bit 0: OFFSET is given; bit 1: LENGTH is given; bits 2-7: left to each target.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace gunzipfuzz {

struct Input {
  uint8_t flags = 0;
  int32_t offset = 0;  // keyword value (0 when not given)
  int32_t length = 0;
  const uint8_t *data = nullptr;
  size_t size = 0;
};

inline bool Parse(const uint8_t *bytes, size_t size, Input *in) {
  if (size < 9) return false;
  in->flags = bytes[0];
  uint32_t offset, length;
  memcpy(&offset, bytes + 1, 4);
  memcpy(&length, bytes + 5, 4);
  in->offset = in->flags & 1 ? static_cast<int32_t>(offset) : 0;
  in->length = in->flags & 2 ? static_cast<int32_t>(length) : 0;
  in->data = bytes + 9;
  in->size = size - 9;
  return true;
}

// The keywords the input asks for (temporaries, consumed by the call).
inline std::vector<khost::Keyword> Keywords(const Input &in) {
  std::vector<khost::Keyword> k;
  if (in.flags & 1) k.push_back({"OFFSET", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, in.offset)});
  if (in.flags & 2) k.push_back({"LENGTH", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, in.length)});
  return k;
}

// The bytes the data expands to when it is unmistakable: one or more complete, correct gzip
// members and nothing after them, or data whose first byte cannot start the gzip signature
// (delivered as it is). False for anything else (corrupt, cut, trailing bytes), where the readers
// may reasonably differ.
inline bool Expected(const uint8_t *data, size_t size, std::vector<uint8_t> *out) {
  out->clear();
  if (size == 0) return false;
  if (data[0] != 0x1f) {
    out->assign(data, data + size);
    return true;
  }
  size_t at = 0;
  while (at < size) {
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return false;
    s.next_in = const_cast<Bytef *>(data + at);
    s.avail_in = static_cast<uInt>(size - at);
    uint8_t piece[16384];
    int status;
    do {
      s.next_out = piece;
      s.avail_out = sizeof piece;
      status = inflate(&s, Z_NO_FLUSH);
      out->insert(out->end(), piece, piece + (sizeof piece - s.avail_out));
      // The same bound the routine has: no input expands more than this.
      if (out->size() > 8u << 20) status = Z_DATA_ERROR;
    } while (status == Z_OK);
    at = size - s.avail_in;
    inflateEnd(&s);
    if (status != Z_STREAM_END) return false;
  }
  return true;
}

// What GUNZIP into a file delivers for expanded bytes `all`: OFFSET skipped, at most LENGTH.
inline std::vector<uint8_t> FileWindow(const std::vector<uint8_t> &all, const Input &in) {
  const size_t skip = in.offset > 0 ? std::min<size_t>(in.offset, all.size()) : 0;
  size_t n = all.size() - skip;
  if (in.length > 0 && n > static_cast<size_t>(in.length)) n = static_cast<size_t>(in.length);
  return std::vector<uint8_t>(all.begin() + skip, all.begin() + skip + n);
}

// Checks what GUNZIP into a variable gave (result r, the variable's bytes `got`, empty when it
// was left alone) against the expanded bytes `all`: the window after OFFSET, at most LENGTH; -1
// when OFFSET passes the end of the data.
inline void CheckVariable(int64_t r, const std::vector<uint8_t> &got,
                          const std::vector<uint8_t> &all, const Input &in) {
  if (in.offset > 0 && static_cast<size_t>(in.offset) > all.size()) {
    kfuzz::Require(r == -1, "GUNZIP: an OFFSET past the end of the data did not give -1");
    return;
  }
  const std::vector<uint8_t> want = FileWindow(all, in);
  kfuzz::Require(r == static_cast<int64_t>(want.size()),
                 "GUNZIP into a variable: the result is not the size of the expanded data");
  kfuzz::Require(got == want, "GUNZIP into a variable: the bytes differ from the expanded data");
}

// The variable form (result rv, bytes `got`) against the file form (result rf, bytes `file`)
// of the same source: the same bytes and result, both -1 on unsound data, except that an OFFSET
// past the end of the data is -1 for a variable and an empty file.
inline void CheckFormsAgree(int64_t rv, const std::vector<uint8_t> &got, int64_t rf,
                            const std::vector<uint8_t> &file) {
  if (rf < 0) {
    kfuzz::Require(rv == -1, "GUNZIP: the file form failed, the variable form did not");
  } else if (rv < 0) {
    kfuzz::Require(rf == 0, "GUNZIP: the variable form failed, the file form delivered data");
  } else {
    kfuzz::Require(rv == rf && got == file,
                   "GUNZIP: the variable and the file forms expand differently");
  }
}

inline bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The bytes of a byte variable (empty for anything else).
inline std::vector<uint8_t> BytesOf(IDL_VPTR v) {
  if (v->type != IDL_TYP_BYTE) return {};
  if (v->flags & IDL_V_ARR)
    return std::vector<uint8_t>(v->value.arr->data, v->value.arr->data + v->value.arr->arr_len);
  return {v->value.c};
}

// A path in the run's folder (TMPDIR), unique to this process.
inline std::string TempPath(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

inline bool ReadFile(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out->insert(out->end(), piece, piece + n);
  fclose(f);
  return true;
}

// GUNZIP's result into the new file at `path` against the file it left: -1 (unsound data only)
// and no file, or the file's length, and for data whose expansion is `known` (`all`) exactly the
// documented bytes. Gives the bytes.
inline std::vector<uint8_t> CheckFileOutput(const std::string &path, int64_t result, bool known,
                                            const std::vector<uint8_t> &all, const Input &in) {
  std::vector<uint8_t> file;
  if (result < 0) {
    kfuzz::Require(!known, "GUNZIP of sound data into a file in a writable folder gave -1");
    kfuzz::Require(!Exists(path), "GUNZIP into a file failed and left a file");
    return file;
  }
  kfuzz::Require(ReadFile(path, &file), "GUNZIP into a file left no file");
  kfuzz::Require(static_cast<int64_t>(file.size()) == result,
                 "GUNZIP into a file: the result is not the bytes written");
  if (known)
    kfuzz::Require(file == FileWindow(all, in),
                   "GUNZIP into a file: the bytes differ from the expanded data");
  return file;
}

inline void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  kfuzz::Require(f != nullptr, "cannot write the input file");
  kfuzz::Require(fwrite(data, 1, size, f) == size, "cannot write the input file");
  fclose(f);
}

// A function's long result (stops the program when the call aborted).
inline int64_t Call(const char *name, const std::vector<IDL_VPTR> &args,
                    const std::vector<khost::Keyword> &keywords) {
  khost::CallResult r = khost::CallFunction(name, args, keywords);
  kfuzz::Require(r.ok, "GZIP or GUNZIP aborted on data they should answer");
  const std::vector<double> values = khost::ValuesAsDouble(r.value);
  khost::Release(r.value);
  kfuzz::Require(values.size() == 1, "GUNZIP gave no scalar");
  return static_cast<int64_t>(values[0]);
}

}  // namespace gunzipfuzz
