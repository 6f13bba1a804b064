// GZIP and GUNZIP: gzip data between files and variables. A file on the compressed side goes
// through zlib's gzip file functions; memory on the compressed side through MemGzipStream.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/messages.h"
#include "mem_gzip.h"
#include "pack.h"

namespace kalders {

namespace {

constexpr size_t kPiece = 65536;     // file reads and writes
constexpr size_t kSkipPiece = 4096;  // expanded bytes discarded per read while skipping OFFSET
// zlib's gzip file buffer: larger than its default so that each 64 KiB piece goes out in one call.
constexpr unsigned kGzFileBuffer = 128 * 1024;
constexpr int64_t kCountMax = INT32_MAX;  // results are signed 32-bit counts

/* ---- Arguments ----------------------------------------------------------------------------- */

bool IsPath(IDL_VPTR v) { return HostApi::IsString(v); }

// A path argument: a scalar string (aborts otherwise).
const char *PathOf(IDL_VPTR v) {
  if (HostApi::IsArray(v)) HostApi::RequireScalar(v, IDL_MSG_LONGJMP);
  return HostApi::StringText(HostApi::StringOf(v));
}

void RequireNamedOutput(IDL_VPTR v) {
  if (!HostApi::IsNamed(v)) HostApi::RequireNamed(v, IDL_MSG_LONGJMP);
}

// The data bytes of any simple variable (aborts for structures, files, pointers, objects).
struct Bytes {
  const unsigned char *data;
  size_t size;
};
Bytes DataOf(IDL_VPTR v) {
  IDL_MEMINT count = 0;
  char *data = nullptr;
  HostApi::VarData(v, &count, &data, 1);
  return {reinterpret_cast<const unsigned char *>(data),
          static_cast<size_t>(count * HostApi::TypeSize(HostApi::TypeOf(v)))};
}

// Capacity of the gzip block for n input bytes: 30 + 1.1 n.
size_t GzipCapacity(size_t n) { return 30 + n + n / 10; }

// Moves `length` bytes into a new byte vector stored in the destination.
void StoreBytes(const unsigned char *data, int64_t length, IDL_VPTR destination) {
  IDL_VPTR vector = nullptr;
  char *out = HostApi::MakeVector(IDL_TYP_BYTE, length, IDL_ARR_INI_NOP, &vector);
  memcpy(out, data, static_cast<size_t>(length));
  HostApi::CopyVar(vector, destination);
}

/* ---- GZIP ---------------------------------------------------------------------------------- */

int64_t GzipFileToFile(const char *inPath, const char *outPath) {
  IDL_VPTR scratch = nullptr;
  char *buffer = HostApi::Scratch(&scratch, kPiece, 1);
  FILE *in = fopen(inPath, "rb");
  gzFile out = in ? gzopen(outPath, "wb") : nullptr;
  if (!in || !out) {
    if (in) fclose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  gzbuffer(out, kGzFileBuffer);
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    const size_t got = fread(buffer, 1, kPiece, in);
    if (got && gzwrite(out, buffer, static_cast<unsigned>(got)) != static_cast<int>(got)) ok = false;
    total += static_cast<int64_t>(got);
    if (got < kPiece || !ok) break;
  }
  if (ferror(in)) ok = false;
  fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  HostApi::FreeTemp(scratch);
  return ok && total <= kCountMax ? total : -1;
}

int64_t GzipFileToVar(const char *inPath, IDL_VPTR destination) {
  // The size comes first so that the one scratch block is taken before the file is open.
  struct stat st;
  if (stat(inPath, &st) != 0) return -1;
  const size_t capacity = GzipCapacity(static_cast<size_t>(st.st_size));
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(kPiece + capacity), 1));
  unsigned char *block = buffer + kPiece;
  FILE *in = fopen(inPath, "rb");
  MemGzipStream *z = in ? MemGzipOpen(block, capacity, "wb") : nullptr;
  if (!z) {
    if (in) fclose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  bool ok = true;
  for (;;) {
    const size_t got = fread(buffer, 1, kPiece, in);
    if (got && MemGzipWrite(z, buffer, got) != got) ok = false;
    if (got < kPiece || !ok) break;
  }
  if (ferror(in)) ok = false;
  fclose(in);
  const int64_t length = MemGzipClose(z);
  if (ok && length > 0 && length <= kCountMax) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok && length > 0 && length <= kCountMax ? length : -1;
}

int64_t GzipVarToFile(Bytes source, const char *outPath) {
  if (source.size > static_cast<size_t>(kCountMax)) return -1;
  gzFile out = gzopen(outPath, "wb");
  if (!out) return -1;
  gzbuffer(out, kGzFileBuffer);
  bool ok = source.size == 0 ||
            gzwrite(out, source.data, static_cast<unsigned>(source.size)) ==
                static_cast<int>(source.size);
  if (gzclose(out) != Z_OK) ok = false;
  return ok ? static_cast<int64_t>(source.size) : -1;
}

int64_t GzipVarToVar(Bytes source, IDL_VPTR destination) {
  const size_t capacity = GzipCapacity(source.size);
  IDL_VPTR scratch = nullptr;
  auto *block = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(capacity), 1));
  MemGzipStream *z = MemGzipOpen(block, capacity, "wb");
  if (!z) {
    HostApi::FreeTemp(scratch);
    return -1;
  }
  const bool ok = MemGzipWrite(z, source.data, source.size) == source.size;
  const int64_t length = MemGzipClose(z);
  // The source is no longer read: the destination may be the same variable.
  if (ok && length > 0 && length <= kCountMax) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok && length > 0 && length <= kCountMax ? length : -1;
}

/* ---- GUNZIP -------------------------------------------------------------------------------- */

// Keyword slots of GUNZIP, zero when absent.
IDL_LONG gLength;  // most expanded bytes to deliver, 0 = no limit
IDL_LONG gOffset;  // expanded bytes to skip first

IDL_KW_PAR kGunzipKeywords[] = {
    {const_cast<char *>("LENGTH"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gLength)},
    {const_cast<char *>("OFFSET"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gOffset)},
    {nullptr, 0, 0, 0, nullptr, nullptr}};

// Expanded-data readers: a count, 0 at the end, -1 after an error.
int64_t ReadExpanded(gzFile in, unsigned char *buffer, size_t n) {
  return gzread(in, buffer, static_cast<unsigned>(n));
}
int64_t ReadExpanded(MemGzipStream *in, unsigned char *buffer, size_t n) {
  return MemGzipRead(in, buffer, n);
}

// Reads and discards `offset` expanded bytes in pieces of kSkipPiece (buffer holds that many),
// stopping early once the data runs out.
template <typename Reader>
void SkipExpanded(Reader in, unsigned char *buffer, int64_t offset) {
  while (offset > 0) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(offset, kSkipPiece));
    if (ReadExpanded(in, buffer, piece) < static_cast<int64_t>(piece)) return;
    offset -= static_cast<int64_t>(kSkipPiece);
  }
}

// Expands into an open file in pieces of up to kPiece, at most `length` bytes when length > 0.
// Stops after a short read. Returns the bytes written, or -1 when the file refused some.
template <typename Reader>
int64_t ExpandToFile(Reader in, unsigned char *buffer, FILE *out, int64_t length) {
  int64_t total = 0;
  for (;;) {
    size_t piece = kPiece;
    if (length > 0 && total + static_cast<int64_t>(kPiece) > length)
      piece = static_cast<size_t>(length - total);
    const int64_t got = piece ? ReadExpanded(in, buffer, piece) : 0;
    if (got > 0) {
      if (fwrite(buffer, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return -1;
      total += got;
    }
    if (got < static_cast<int64_t>(kPiece)) break;
  }
  return total;
}

// Size of the expanded result for a variable destination: the trailer's length less OFFSET, at
// most LENGTH, and at most what `compressed` bytes can expand to (the trailer is outside data).
// -1 when OFFSET passes the trailer's length or the result cannot be counted in 32 bits.
int64_t ExpandedSize(uint32_t trailer, int64_t compressed, int64_t offset, int64_t length) {
  const int64_t skip = std::max<int64_t>(offset, 0);
  int64_t n = static_cast<int64_t>(trailer) - skip;
  if (n < 0) return -1;
  if (length > 0 && n >= length) n = length;
  n = std::min(n, std::max<int64_t>(kMaxInflateRatio * compressed - skip, 0));
  return n <= kCountMax ? n : -1;
}

uint32_t LittleEndian32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t GunzipFileToFile(const char *inPath, const char *outPath, int64_t offset, int64_t length) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  gzFile in = gzopen(inPath, "rb");
  FILE *out = in ? fopen(outPath, "wb") : nullptr;
  if (!out) {
    if (in) gzclose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  gzbuffer(in, kGzFileBuffer);
  SkipExpanded(in, buffer, offset);
  int64_t total = ExpandToFile(in, buffer, out, length);
  gzclose(in);
  if (fclose(out) != 0) total = -1;
  HostApi::FreeTemp(scratch);
  return total <= kCountMax ? total : -1;
}

int64_t GunzipVarToFile(Bytes source, const char *outPath, int64_t offset, int64_t length) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  MemGzipStream *in = MemGzipOpen(const_cast<unsigned char *>(source.data), source.size, "rb");
  FILE *out = in ? fopen(outPath, "wb") : nullptr;
  if (!out) {
    if (in) MemGzipClose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  SkipExpanded(in, buffer, offset);
  int64_t total = ExpandToFile(in, buffer, out, length);
  MemGzipClose(in);
  if (fclose(out) != 0) total = -1;
  HostApi::FreeTemp(scratch);
  return total <= kCountMax ? total : -1;
}

// Reads the last 4 bytes of a file and its size; false when it cannot be read or is under 4 bytes.
bool FileTrailer(const char *path, uint32_t *trailer, int64_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  unsigned char last[4];
  struct stat st;
  const bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 4 && fseeko(f, -4, SEEK_END) == 0 &&
                  fread(last, 1, 4, f) == 4;
  fclose(f);
  if (!ok) return false;
  *trailer = LittleEndian32(last);
  *size = st.st_size;
  return true;
}

// Both variable-destination forms expand into a new vector that reaches the destination only
// once the source has been read, so source and destination may be the same variable. N = 0 has
// no vector to make: the destination is left as it was and the result is 0.
int64_t GunzipFileToVar(const char *inPath, IDL_VPTR destination, int64_t offset, int64_t length) {
  uint32_t trailer = 0;
  int64_t fileSize = 0;
  if (!FileTrailer(inPath, &trailer, &fileSize)) return -1;
  const int64_t n = ExpandedSize(trailer, fileSize, offset, length);
  if (n <= 0) return n;
  IDL_VPTR scratch = nullptr;
  auto *skip = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kSkipPiece, 1));
  IDL_VPTR vector = nullptr;
  auto *out = reinterpret_cast<unsigned char *>(
      HostApi::MakeVector(IDL_TYP_BYTE, n, IDL_ARR_INI_ZERO, &vector));
  gzFile in = gzopen(inPath, "rb");
  if (!in) {
    HostApi::FreeTemp(vector);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  gzbuffer(in, kGzFileBuffer);
  SkipExpanded(in, skip, offset);
  ReadExpanded(in, out, static_cast<size_t>(n));
  gzclose(in);
  HostApi::CopyVar(vector, destination);
  HostApi::FreeTemp(scratch);
  return n;
}

int64_t GunzipVarToVar(Bytes source, IDL_VPTR destination, int64_t offset, int64_t length) {
  if (source.size < 4) return -1;
  const uint32_t trailer = LittleEndian32(source.data + source.size - 4);
  const int64_t n = ExpandedSize(trailer, static_cast<int64_t>(source.size), offset, length);
  if (n <= 0) return n;
  IDL_VPTR scratch = nullptr;
  auto *skip = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kSkipPiece, 1));
  IDL_VPTR vector = nullptr;
  auto *out = reinterpret_cast<unsigned char *>(
      HostApi::MakeVector(IDL_TYP_BYTE, n, IDL_ARR_INI_ZERO, &vector));
  MemGzipStream *in = MemGzipOpen(const_cast<unsigned char *>(source.data), source.size, "rb");
  if (!in) {
    HostApi::FreeTemp(vector);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  SkipExpanded(in, skip, offset);
  MemGzipRead(in, out, static_cast<size_t>(n));
  MemGzipClose(in);
  HostApi::CopyVar(vector, destination);
  HostApi::FreeTemp(scratch);
  return n;
}

}  // namespace

IDL_VPTR GZIP(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR source = argv[0];
  IDL_VPTR destination = argv[1];
  if (HostApi::IsUndefined(source)) HostApi::RejectUndefined(source, IDL_MSG_LONGJMP);
  int64_t result;
  if (IsPath(source)) {
    const char *inPath = PathOf(source);
    if (IsPath(destination)) {
      result = GzipFileToFile(inPath, PathOf(destination));
    } else {
      RequireNamedOutput(destination);
      result = GzipFileToVar(inPath, destination);
    }
  } else if (IsPath(destination)) {
    const char *outPath = PathOf(destination);
    result = GzipVarToFile(DataOf(source), outPath);
  } else {
    RequireNamedOutput(destination);
    result = GzipVarToVar(DataOf(source), destination);
  }
  return HostApi::MakeLong(static_cast<IDL_LONG>(result));
}

IDL_VPTR GUNZIP(int argc, IDL_VPTR *argv, char *argk) {
  HostApi::KeywordCleanup(IDL_KW_MARK);
  IDL_VPTR plain[2] = {nullptr, nullptr};
  HostApi::GetKeywords(argc, argv, argk, kGunzipKeywords, plain, 1);
  IDL_VPTR source = plain[0];
  IDL_VPTR destination = plain[1];
  const int64_t offset = gOffset;
  const int64_t length = gLength;
  if (HostApi::IsUndefined(source)) HostApi::RejectUndefined(source, IDL_MSG_LONGJMP);
  int64_t result;
  if (IsPath(source)) {
    const char *inPath = PathOf(source);
    if (IsPath(destination)) {
      result = GunzipFileToFile(inPath, PathOf(destination), offset, length);
    } else {
      RequireNamedOutput(destination);
      result = GunzipFileToVar(inPath, destination, offset, length);
    }
  } else if (IsPath(destination)) {
    const char *outPath = PathOf(destination);
    result = GunzipVarToFile(DataOf(source), outPath, offset, length);
  } else {
    RequireNamedOutput(destination);
    result = GunzipVarToVar(DataOf(source), destination, offset, length);
  }
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::MakeLong(static_cast<IDL_LONG>(result));
}

}  // namespace kalders
