// GZIP and GUNZIP: gzip data between files and variables. Files go through the family's platform
// layer (plain files and gzip files); memory on the compressed side through MemGzipStream, or, for
// a whole block expanded into a variable, through the fast decoder first.
#include <algorithm>
#include <cstring>

#include "frame/messages.h"
#include "mem_gzip.h"
#include "pack.h"
#include "pack_codec.h"
#include "pack_platform.h"

namespace kalders {

namespace {

constexpr size_t kPiece = 65536;          // file reads and writes
constexpr size_t kSkipPiece = 4096;       // expanded bytes discarded per read while skipping OFFSET
constexpr int64_t kCountMax = INT32_MAX;  // results are signed 32-bit counts

/* ---- Arguments ----------------------------------------------------------------------------- */

bool IsPath(IDL_VPTR v) { return HostApi::IsString(v); }

// The argument checks abort through the host. GUNZIP has processed keywords by then: `keywords`
// releases that processing first, so that no way out leaves it open.
void Refuse(void (*check)(IDL_VPTR, int), IDL_VPTR v, bool keywords) {
  if (keywords) HostApi::KeywordCleanup(IDL_KW_CLEAN);
  check(v, IDL_MSG_LONGJMP);
}

// A path argument: a scalar string (aborts otherwise).
const char *PathOf(IDL_VPTR v, bool keywords) {
  if (HostApi::IsArray(v)) Refuse(HostApi::RequireScalar, v, keywords);
  return HostApi::StringText(HostApi::StringOf(v));
}

void RequireNamedOutput(IDL_VPTR v, bool keywords) {
  if (!HostApi::IsNamed(v)) Refuse(HostApi::RequireNamed, v, keywords);
}

// The data bytes of any simple variable (aborts for structures, files, pointers, objects).
struct Bytes {
  const unsigned char *data;
  size_t size;
};
Bytes DataOf(IDL_VPTR v, bool keywords) {
  const int type = HostApi::TypeOf(v);
  if (HostApi::IsStruct(v) || HostApi::IsFile(v) || type == IDL_TYP_PTR || type == IDL_TYP_OBJREF)
    Refuse([](IDL_VPTR bad, int) { HostApi::EnsureSimple(bad); }, v, keywords);
  IDL_MEMINT count = 0;
  char *data = nullptr;
  HostApi::VarData(v, &count, &data, 1);
  return {reinterpret_cast<const unsigned char *>(data),
          static_cast<size_t>(count * HostApi::TypeSize(type))};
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
  // Opening the destination would empty the source before a byte of it is read.
  if (packplat::SameFile(inPath, outPath)) return -1;
  IDL_VPTR scratch = nullptr;
  char *buffer = HostApi::Scratch(&scratch, kPiece, 1);
  packplat::PlainFile *in = packplat::OpenForReading(inPath);
  packplat::GzipFile *out = in ? packplat::GzipOpenForWriting(outPath) : nullptr;
  if (!in || !out) {
    if (in) packplat::Close(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    const size_t got = packplat::Read(in, buffer, kPiece);
    if (got && !packplat::GzipWrite(out, buffer, got)) ok = false;
    total += static_cast<int64_t>(got);
    if (got < kPiece || !ok) break;
  }
  if (packplat::ReadFailed(in)) ok = false;
  packplat::Close(in);
  if (!packplat::GzipClose(out)) ok = false;
  HostApi::FreeTemp(scratch);
  return ok && total <= kCountMax ? total : -1;
}

int64_t GzipFileToVar(const char *inPath, IDL_VPTR destination) {
  // The size comes first so that the one scratch block is taken before the file is open.
  int64_t size = 0;
  if (!packplat::SizeOf(inPath, &size)) return -1;
  const size_t capacity = GzipCapacity(static_cast<size_t>(size));
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(kPiece + capacity), 1));
  unsigned char *block = buffer + kPiece;
  packplat::PlainFile *in = packplat::OpenForReading(inPath);
  MemGzipStream *z = in ? MemGzipOpen(block, capacity, "wb") : nullptr;
  if (!z) {
    if (in) packplat::Close(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  bool ok = true;
  for (;;) {
    const size_t got = packplat::Read(in, buffer, kPiece);
    if (got && MemGzipWrite(z, buffer, got) != got) ok = false;
    if (got < kPiece || !ok) break;
  }
  if (packplat::ReadFailed(in)) ok = false;
  packplat::Close(in);
  const int64_t length = MemGzipClose(z);
  if (ok && length > 0 && length <= kCountMax) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok && length > 0 && length <= kCountMax ? length : -1;
}

int64_t GzipVarToFile(Bytes source, const char *outPath) {
  if (source.size > static_cast<size_t>(kCountMax)) return -1;
  packplat::GzipFile *out = packplat::GzipOpenForWriting(outPath);
  if (!out) return -1;
  bool ok = packplat::GzipWrite(out, source.data, source.size);
  if (!packplat::GzipClose(out)) ok = false;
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

// Fast-scan marker first, then the keywords in alphabetical order.
IDL_KW_PAR kGunzipKeywords[] = {{const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
                                {const_cast<char *>("LENGTH"), IDL_TYP_LONG, 1, IDL_KW_ZERO,
                                 nullptr, reinterpret_cast<char *>(&gLength)},
                                {const_cast<char *>("OFFSET"), IDL_TYP_LONG, 1, IDL_KW_ZERO,
                                 nullptr, reinterpret_cast<char *>(&gOffset)},
                                {nullptr, 0, 0, 0, nullptr, nullptr}};

// Expanded-data readers: a count, 0 at the end, -1 after an error.
int64_t ReadExpanded(packplat::GzipFile *in, unsigned char *buffer, size_t n) {
  return packplat::GzipRead(in, buffer, n);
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
int64_t ExpandToFile(Reader in, unsigned char *buffer, packplat::PlainFile *out, int64_t length) {
  int64_t total = 0;
  for (;;) {
    size_t piece = kPiece;
    if (length > 0 && total + static_cast<int64_t>(kPiece) > length)
      piece = static_cast<size_t>(length - total);
    const int64_t got = piece ? ReadExpanded(in, buffer, piece) : 0;
    if (got > 0) {
      if (packplat::Write(out, buffer, static_cast<size_t>(got)) != static_cast<size_t>(got))
        return -1;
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
  // Opening the destination would empty the source before a byte of it is read.
  if (packplat::SameFile(inPath, outPath)) return -1;
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  packplat::GzipFile *in = packplat::GzipOpenForReading(inPath);
  packplat::PlainFile *out = in ? packplat::OpenForWriting(outPath) : nullptr;
  if (!out) {
    if (in) packplat::GzipClose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  SkipExpanded(in, buffer, offset);
  int64_t total = ExpandToFile(in, buffer, out, length);
  packplat::GzipClose(in);
  if (!packplat::Close(out)) total = -1;
  HostApi::FreeTemp(scratch);
  return total <= kCountMax ? total : -1;
}

int64_t GunzipVarToFile(Bytes source, const char *outPath, int64_t offset, int64_t length) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  MemGzipStream *in = MemGzipOpen(const_cast<unsigned char *>(source.data), source.size, "rb");
  packplat::PlainFile *out = in ? packplat::OpenForWriting(outPath) : nullptr;
  if (!out) {
    if (in) MemGzipClose(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  SkipExpanded(in, buffer, offset);
  int64_t total = ExpandToFile(in, buffer, out, length);
  MemGzipClose(in);
  if (!packplat::Close(out)) total = -1;
  HostApi::FreeTemp(scratch);
  return total <= kCountMax ? total : -1;
}

// Both variable-destination forms expand into a new vector that reaches the destination only
// once the source has been read, so source and destination may be the same variable. N = 0 has
// no vector to make: the destination is left as it was and the result is 0.
int64_t GunzipFileToVar(const char *inPath, IDL_VPTR destination, int64_t offset, int64_t length) {
  unsigned char last[4];
  int64_t fileSize = 0;
  if (!packplat::ReadLastFour(inPath, last, &fileSize)) return -1;
  const int64_t n = ExpandedSize(LittleEndian32(last), fileSize, offset, length);
  if (n <= 0) return n;
  IDL_VPTR scratch = nullptr;
  auto *skip = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kSkipPiece, 1));
  IDL_VPTR vector = nullptr;
  auto *out = reinterpret_cast<unsigned char *>(
      HostApi::MakeVector(IDL_TYP_BYTE, n, IDL_ARR_INI_ZERO, &vector));
  packplat::GzipFile *in = packplat::GzipOpenForReading(inPath);
  if (!in) {
    HostApi::FreeTemp(vector);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  SkipExpanded(in, skip, offset);
  ReadExpanded(in, out, static_cast<size_t>(n));
  packplat::GzipClose(in);
  HostApi::CopyVar(vector, destination);
  HostApi::FreeTemp(scratch);
  return n;
}

int64_t GunzipVarToVar(Bytes source, IDL_VPTR destination, int64_t offset, int64_t length) {
  if (source.size < 4) return -1;
  const uint32_t trailer = LittleEndian32(source.data + source.size - 4);
  const int64_t n = ExpandedSize(trailer, static_cast<int64_t>(source.size), offset, length);
  if (n <= 0) return n;
  // The whole member at once when nothing is skipped and the trailer's size is taken as it is;
  // every other case, and any the fast decoder leaves undecided, goes through the reader.
  const bool whole = ChosenDecoder() == Decoder::kFast && offset <= 0 && n == trailer;
  IDL_VPTR vector = nullptr;
  auto *out = reinterpret_cast<unsigned char *>(
      HostApi::MakeVector(IDL_TYP_BYTE, n, whole ? IDL_ARR_INI_NOP : IDL_ARR_INI_ZERO, &vector));
  if (whole && MemGzipExpandWhole(source.data, source.size, out, static_cast<size_t>(n))) {
    HostApi::CopyVar(vector, destination);
    return n;
  }
  if (whole) memset(out, 0, static_cast<size_t>(n));
  IDL_VPTR scratch = nullptr;
  auto *skip = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kSkipPiece, 1));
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
  if (HostApi::IsUndefined(source)) Refuse(HostApi::RejectUndefined, source, false);
  int64_t result;
  if (IsPath(source)) {
    const char *inPath = PathOf(source, false);
    if (IsPath(destination)) {
      result = GzipFileToFile(inPath, PathOf(destination, false));
    } else {
      RequireNamedOutput(destination, false);
      result = GzipFileToVar(inPath, destination);
    }
  } else if (IsPath(destination)) {
    const char *outPath = PathOf(destination, false);
    result = GzipVarToFile(DataOf(source, false), outPath);
  } else {
    RequireNamedOutput(destination, false);
    result = GzipVarToVar(DataOf(source, false), destination);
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
  // Every check below releases the keyword processing before it aborts.
  if (HostApi::IsUndefined(source)) Refuse(HostApi::RejectUndefined, source, true);
  int64_t result;
  if (IsPath(source)) {
    const char *inPath = PathOf(source, true);
    if (IsPath(destination)) {
      result = GunzipFileToFile(inPath, PathOf(destination, true), offset, length);
    } else {
      RequireNamedOutput(destination, true);
      result = GunzipFileToVar(inPath, destination, offset, length);
    }
  } else if (IsPath(destination)) {
    const char *outPath = PathOf(destination, true);
    result = GunzipVarToFile(DataOf(source, true), outPath, offset, length);
  } else {
    RequireNamedOutput(destination, true);
    result = GunzipVarToVar(DataOf(source, true), destination, offset, length);
  }
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::MakeLong(static_cast<IDL_LONG>(result));
}

}  // namespace kalders
