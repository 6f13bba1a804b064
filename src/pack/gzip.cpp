// GZIP and GUNZIP: gzip data between files and variables. Files go through the family's platform
// layer (plain files and gzip files); memory on the compressed side through MemGzipStream, or, for
// a whole block expanded into a variable, through the fast decoder first.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/messages.h"
#include "frame/worker_pool.h"
#include "gzip_blocks.h"
#include "mem_gzip.h"
#include "pack.h"
#include "pack_codec.h"
#include "pack_platform.h"

namespace kalders {

namespace {

constexpr size_t kPiece = 65536;  // file reads and writes, expanded bytes discarded per read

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

/* ---- Large inputs in blocks on the module's threads ---------------------------------------- */

// How a large input is compressed: blocks of kGzipBlockSize from kGzipBlocksFrom bytes on, on as
// many threads as KALDERS_THREADS allows. KALDERS_GZIP_BLOCK (a byte count the block settings
// accept) sets another block size and puts every input, however small, in blocks: the tests use
// it to reach the edges of blocks with small inputs.
struct BlockPlan {
  GzipBlockSettings settings;
  int64_t from = kGzipBlocksFrom;
};
BlockPlan PlanBlocks() {
  BlockPlan plan;
  plan.settings.threads = workers::ThreadsFromEnvironment();
  if (const char *text = getenv("KALDERS_GZIP_BLOCK")) {
    char *end = nullptr;
    const unsigned long long n = strtoull(text, &end, 10);
    if (end != text && *end == '\0' && n >= kGzipSmallestBlock && n <= kGzipLargestBlock) {
      plan.settings.blockSize = static_cast<size_t>(n);
      plan.from = 0;
    }
  }
  return plan;
}

bool WriteToFile(void *context, const unsigned char *data, size_t n) {
  return packplat::Write(static_cast<packplat::OutFile *>(context), data, n) == n;
}

bool ReadFromFile(void *context, unsigned char *buffer, size_t n, size_t *got) {
  auto *in = static_cast<packplat::PlainFile *>(context);
  *got = packplat::Read(in, buffer, n);
  return !packplat::ReadFailed(in);
}

int64_t GzipFileToFileInBlocks(const char *inPath, const char *outPath, const BlockPlan &plan) {
  packplat::PlainFile *in = packplat::OpenForReading(inPath);
  packplat::OutFile *out = in ? packplat::OpenForWriting(outPath) : nullptr;
  if (!out) {
    if (in) packplat::Close(in);
    return -1;
  }
  uint64_t total = 0;
  bool ok = GzipBlocksFromStream({ReadFromFile, in}, plan.settings, {WriteToFile, out}, &total);
  packplat::Close(in);
  ok = packplat::Finish(out, ok);
  return ok ? static_cast<int64_t>(total) : -1;
}

/* ---- GZIP ---------------------------------------------------------------------------------- */

// The written file replaces the destination only when everything went well.
int64_t GzipFileToFile(const char *inPath, const char *outPath) {
  // Refused as before the files were written aside, when writing would have emptied the source.
  if (packplat::SameFile(inPath, outPath)) return -1;
  const BlockPlan plan = PlanBlocks();
  int64_t size = 0;
  if (packplat::SizeOf(inPath, &size) && size >= plan.from)
    return GzipFileToFileInBlocks(inPath, outPath, plan);
  IDL_VPTR scratch = nullptr;
  char *buffer = HostApi::Scratch(&scratch, kPiece, 1);
  packplat::PlainFile *in = packplat::OpenForReading(inPath);
  packplat::GzipOut *out = in ? packplat::GzipOpenForWriting(outPath) : nullptr;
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
  ok = packplat::GzipFinish(out, ok);
  HostApi::FreeTemp(scratch);
  return ok ? total : -1;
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
  ok = ok && length > 0;
  if (ok) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok ? length : -1;
}

int64_t GzipVarToFile(Bytes source, const char *outPath) {
  const BlockPlan plan = PlanBlocks();
  if (static_cast<int64_t>(source.size) >= plan.from) {
    packplat::OutFile *file = packplat::OpenForWriting(outPath);
    if (!file) return -1;
    bool ok = GzipBlocksFromMemory(source.data, source.size, plan.settings, {WriteToFile, file});
    ok = packplat::Finish(file, ok);
    return ok ? static_cast<int64_t>(source.size) : -1;
  }
  packplat::GzipOut *out = packplat::GzipOpenForWriting(outPath);
  if (!out) return -1;
  const bool ok = packplat::GzipWrite(out, source.data, source.size);
  return packplat::GzipFinish(out, ok) ? static_cast<int64_t>(source.size) : -1;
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
  bool ok = MemGzipWrite(z, source.data, source.size) == source.size;
  const int64_t length = MemGzipClose(z);
  ok = ok && length > 0;
  // The source is no longer read: the destination may be the same variable.
  if (ok) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok ? length : -1;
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

// The two gzip sources behind one face: each opens a new reader over the same data, which gives
// expanded bytes (a count, 0 at the end, -1 after an error) and says at the end whether the data
// was sound (complete members, matching CRCs and lengths).
struct FileSource {
  const char *path;
  using Reader = packplat::GzipFile *;
  Reader Open() const { return packplat::GzipOpenForReading(path); }
  static int64_t Read(Reader r, unsigned char *buffer, size_t n) {
    return packplat::GzipRead(r, buffer, n);
  }
  static bool Failed(Reader r) { return packplat::GzipFailed(r); }
  static void Close(Reader r) { packplat::GzipClose(r); }
};

struct MemorySource {
  Bytes bytes;
  using Reader = MemGzipStream *;
  Reader Open() const {
    return MemGzipOpen(const_cast<unsigned char *>(bytes.data), bytes.size, "rb");
  }
  static int64_t Read(Reader r, unsigned char *buffer, size_t n) {
    return MemGzipRead(r, buffer, n);
  }
  static bool Failed(Reader r) {
    const int error = MemGzipErrorOf(r);
    return error != kMemGzipOk && error != kMemGzipEnd;
  }
  static void Close(Reader r) { MemGzipClose(r); }
};

// Reads up to n expanded bytes into buffer, as many as the data holds. Errors show in Failed.
template <typename Source>
int64_t ReadUpTo(typename Source::Reader in, unsigned char *buffer, int64_t n) {
  int64_t total = 0;
  while (total < n) {
    const int64_t got = Source::Read(in, buffer + total, static_cast<size_t>(n - total));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// Reads and discards up to n expanded bytes through the buffer of kPiece bytes; the count read.
template <typename Source>
int64_t Discard(typename Source::Reader in, unsigned char *buffer, int64_t n) {
  int64_t total = 0;
  while (n < 0 || total < n) {
    const int64_t piece = n < 0 ? kPiece : std::min<int64_t>(n - total, kPiece);
    const int64_t got = Source::Read(in, buffer, static_cast<size_t>(piece));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// Expands into an open file after OFFSET, at most `length` bytes when length > 0. The result: the
// bytes written, or -1 when the data was unsound or the file refused some. An OFFSET past the end
// of the data delivers nothing.
template <typename Source>
int64_t ExpandToFile(typename Source::Reader in, unsigned char *buffer, packplat::OutFile *out,
                     int64_t offset, int64_t length) {
  if (offset > 0) Discard<Source>(in, buffer, offset);
  int64_t total = 0;
  while (!Source::Failed(in)) {
    int64_t piece = kPiece;
    if (length > 0) piece = std::min(piece, length - total);
    if (piece == 0) break;
    const int64_t got = Source::Read(in, buffer, static_cast<size_t>(piece));
    if (got <= 0) break;
    if (packplat::Write(out, buffer, static_cast<size_t>(got)) != static_cast<size_t>(got))
      return -1;
    total += got;
  }
  return Source::Failed(in) ? -1 : total;
}

// Expands into a file written aside: the destination is replaced only on success.
template <typename Source>
int64_t GunzipToFile(const Source &source, const char *outPath, int64_t offset, int64_t length) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  typename Source::Reader in = source.Open();
  packplat::OutFile *out = in ? packplat::OpenForWriting(outPath) : nullptr;
  if (!out) {
    if (in) Source::Close(in);
    HostApi::FreeTemp(scratch);
    return -1;
  }
  int64_t total = ExpandToFile<Source>(in, buffer, out, offset, length);
  Source::Close(in);
  if (!packplat::Finish(out, total >= 0)) total = -1;
  HostApi::FreeTemp(scratch);
  return total;
}

int64_t GunzipFileToFile(const char *inPath, const char *outPath, int64_t offset, int64_t length) {
  // Refused as before the files were written aside, when writing would have emptied the source.
  if (packplat::SameFile(inPath, outPath)) return -1;
  return GunzipToFile(FileSource{inPath}, outPath, offset, length);
}

uint32_t LittleEndian32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool HasMagic(const unsigned char *first, size_t size) {
  return size >= 2 && first[0] == 0x1F && first[1] == 0x8B;
}

// Guesses at the size of the result for a variable destination, after OFFSET and at most LENGTH.
// Data without the gzip magic is delivered as it is, so its size is known. Gzip data gives the
// trailer's length, never more than the compressed bytes can expand to; when the data goes on
// past that, a single member of more than 4 GiB is the likely reason, and the next length its
// trailer allows (4 GiB further on) the second guess, when the compressed bytes can expand to it.
struct SizeGuess {
  int64_t first, second;  // second: 0 when there is none
};
SizeGuess GuessSize(bool magic, uint32_t trailer, int64_t compressed, int64_t offset,
                    int64_t length) {
  const int64_t skip = std::max<int64_t>(offset, 0);
  const int64_t bound = magic ? kMaxInflateRatio * compressed : compressed;
  auto limit = [&](int64_t whole) {
    int64_t n = std::max<int64_t>(std::min(whole, bound) - skip, 0);
    return length > 0 ? std::min(n, length) : n;
  };
  SizeGuess guess{limit(magic ? trailer : compressed), 0};
  if (magic) {
    int64_t whole = trailer;
    while (whole - skip <= guess.first) whole += int64_t{1} << 32;
    if (whole <= bound) guess.second = limit(whole);
  }
  return guess;
}

// Expands the whole data after OFFSET (at most LENGTH bytes) into a new byte vector and moves it
// into the destination only when the data was sound. The vector is first made the first guess
// long (or is `made`, a vector of that size the caller already made and passes on), then, when
// the data goes on, the second guess long; data that ends earlier moves into a vector of its
// size, and data that goes on past both is counted to its end and then expanded once more into a
// vector of its whole size. The source is read to the end before the destination changes, so both
// may be the same variable. The result: the bytes delivered; 0 (the destination left as it was)
// when there are none; -1 when the data was unsound or OFFSET passes its end.
template <typename Source>
int64_t GunzipToVar(const Source &source, IDL_VPTR destination, int64_t offset, int64_t length,
                    SizeGuess guess, IDL_VPTR made = nullptr) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  IDL_VPTR vector = made;
  int64_t size = guess.first;
  auto *out = vector ? HostApi::ArrayOf(vector)->data : nullptr;
  if (!vector && size > 0)
    out = reinterpret_cast<unsigned char *>(
        HostApi::MakeVector(IDL_TYP_BYTE, size, IDL_ARR_INI_NOP, &vector));
  auto fail = [&] {
    if (vector) HostApi::FreeTemp(vector);
    HostApi::FreeTemp(scratch);
    return int64_t{-1};
  };
  typename Source::Reader in = source.Open();
  if (!in) return fail();
  const int64_t skip = std::max<int64_t>(offset, 0);
  const bool skipped = Discard<Source>(in, buffer, skip) == skip;
  int64_t got = skipped ? ReadUpTo<Source>(in, out, size) : 0;
  // Bytes LENGTH still allows (-1: no limit), and those read past the vector, counted only.
  auto room = [&] { return length > 0 ? length - got : int64_t{-1}; };
  int64_t beyond = 0;
  if (skipped && got == size && room() != 0) {
    // Whether the data goes on at all is seen from one piece more.
    const int64_t probe =
        ReadUpTo<Source>(in, buffer, room() < 0 ? kPiece : std::min<int64_t>(room(), kPiece));
    if (probe > 0 && guess.second >= size + probe && !Source::Failed(in)) {
      IDL_VPTR larger = nullptr;
      auto *into = reinterpret_cast<unsigned char *>(
          HostApi::MakeVector(IDL_TYP_BYTE, guess.second, IDL_ARR_INI_NOP, &larger));
      if (got > 0) memcpy(into, out, static_cast<size_t>(got));
      memcpy(into + got, buffer, static_cast<size_t>(probe));
      if (vector) HostApi::FreeTemp(vector);
      vector = larger;
      out = into;
      size = guess.second;
      got += probe;
      got += ReadUpTo<Source>(in, out + got, size - got);
      if (got == size && room() != 0) beyond = Discard<Source>(in, buffer, room());
    } else if (probe > 0) {
      beyond = probe + Discard<Source>(in, buffer, room() < 0 ? -1 : room() - probe);
    }
  }
  // Anything past the guesses has been counted (and checked) to the end, within LENGTH.
  const int64_t total = got + beyond;
  const bool failed = !skipped || Source::Failed(in);
  Source::Close(in);
  if (failed) return fail();
  if (total != size) {
    IDL_VPTR whole = nullptr;
    unsigned char *into = nullptr;
    if (total > 0) {
      if (total > size && vector) {  // not needed any more: let it go before the larger one
        HostApi::FreeTemp(vector);
        vector = nullptr;
      }
      into = reinterpret_cast<unsigned char *>(
          HostApi::MakeVector(IDL_TYP_BYTE, total, IDL_ARR_INI_NOP, &whole));
    }
    if (total < size) {
      if (total > 0) memcpy(into, out, static_cast<size_t>(total));
    } else {
      in = source.Open();
      if (!in) {
        HostApi::FreeTemp(whole);
        return fail();
      }
      Discard<Source>(in, buffer, skip);
      const int64_t again = ReadUpTo<Source>(in, into, total);
      const bool same = again == total && !Source::Failed(in);
      Source::Close(in);
      if (!same) {
        HostApi::FreeTemp(whole);
        return fail();
      }
    }
    if (vector) HostApi::FreeTemp(vector);
    vector = whole;
  }
  if (vector) HostApi::CopyVar(vector, destination);
  HostApi::FreeTemp(scratch);
  return total;
}

int64_t GunzipFileToVar(const char *inPath, IDL_VPTR destination, int64_t offset, int64_t length) {
  unsigned char first[2], last[4];
  int64_t fileSize = 0;
  if (!packplat::ReadEnds(inPath, first, last, &fileSize)) return -1;
  const bool magic = HasMagic(first, static_cast<size_t>(fileSize));
  return GunzipToVar(FileSource{inPath}, destination, offset, length,
                     GuessSize(magic, LittleEndian32(last), fileSize, offset, length));
}

int64_t GunzipVarToVar(Bytes source, IDL_VPTR destination, int64_t offset, int64_t length) {
  const bool magic = HasMagic(source.data, source.size);
  const uint32_t trailer = source.size >= 4 ? LittleEndian32(source.data + source.size - 4) : 0;
  const SizeGuess guess =
      GuessSize(magic, trailer, static_cast<int64_t>(source.size), offset, length);
  // The common case, one member whose trailer is right, in one pass of the fast decoder, which
  // checks the CRC and the length and that nothing follows the member; anything it leaves
  // undecided goes through the reader into the same vector.
  IDL_VPTR vector = nullptr;
  const int64_t n = guess.first;
  if (magic && ChosenDecoder() == Decoder::kFast && offset <= 0 && n > 0 && n == trailer) {
    auto *out = reinterpret_cast<unsigned char *>(
        HostApi::MakeVector(IDL_TYP_BYTE, n, IDL_ARR_INI_NOP, &vector));
    if (MemGzipExpandWhole(source.data, source.size, out, static_cast<size_t>(n))) {
      HostApi::CopyVar(vector, destination);
      return n;
    }
  }
  return GunzipToVar(MemorySource{source}, destination, offset, length, guess, vector);
}

// Results beyond the 32-bit range come back as 64-bit integers.
IDL_VPTR CountResult(int64_t n) {
  return n >= INT32_MIN && n <= INT32_MAX ? HostApi::MakeLong(static_cast<IDL_LONG>(n))
                                          : HostApi::MakeMemInt(static_cast<IDL_MEMINT>(n));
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
  return CountResult(result);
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
    result = GunzipToFile(MemorySource{DataOf(source, true)}, outPath, offset, length);
  } else {
    RequireNamedOutput(destination, true);
    result = GunzipVarToVar(DataOf(source, true), destination, offset, length);
  }
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return CountResult(result);
}

}  // namespace kalders
