// Helpers for the compression family's tests: byte views of variables, reference zlib and gzip
// encoders, temporary files and running the system's gzip tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalders_host/host.h"

namespace ktest {

using ByteVec = std::vector<uint8_t>;

// The data bytes of a variable: an array's data, a scalar's value bytes, a string's text.
ByteVec BytesOf(IDL_VPTR v);
// A byte vector temporary holding the bytes.
IDL_VPTR ByteVector(const ByteVec &bytes);

// One-shot zlib stream of the bytes (default level).
ByteVec ZlibCompress(const ByteVec &bytes);
// One gzip member made by zlib's own gzip wrapper.
ByteVec GzipMember(const ByteVec &bytes);
// Expands gzip data with zlib's own gzip wrapper (concatenated members included).
ByteVec GunzipReference(const ByteVec &gzip);

// One gzip member of `zeros` zero bytes (a whole number of mebibytes) followed by `tail`, made in
// a few megabytes at memory speed whatever its expanded size: one deflated mebibyte of zeros,
// flushed to a byte boundary, repeated.
ByteVec GzipOfZerosThen(uint64_t zeros, const ByteVec &tail);

// Little-endian 32-bit value at the end of the bytes, and CRC-32.
uint32_t TrailerLength(const ByteVec &gzip);
uint32_t Crc32(const ByteVec &bytes);

// Deterministic test bytes.
ByteVec PatternBytes(size_t n, uint32_t seed = 1);

// Chooses the module's decoder for the rest of its scope (the zlib reference or the fast one,
// which the module uses unless told otherwise), and restores the choice the process had.
class DecoderChoice {
 public:
  explicit DecoderChoice(bool zlib);
  ~DecoderChoice();

 private:
  bool had_;
  std::string previous_;
};

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

ByteVec ReadFile(const std::string &path);
void WriteFile(const std::string &path, const ByteVec &bytes);
bool FileExists(const std::string &path);

// Runs a program (found on PATH) with arguments, standard output into outPath (when not empty).
// Returns its exit status, or -1 when it could not run.
int RunTool(const std::vector<std::string> &argv, const std::string &outPath = "");

}  // namespace ktest
