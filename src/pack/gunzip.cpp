// GUNZIP: gzip data from a file or a variable into a file or a byte vector. Files go through the
// family's platform layer; memory on the compressed side through MemGzipStream, or, for a whole
// block expanded into a variable, through the fast decoder first.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frame/byte_reader.h"
#include "frame/keyword_table.h"
#include "gzip_common.h"
#include "pack.h"
#include "pack_core.h"
#include "pack_platform.h"

namespace kalders::pack {

using platform::Platform;

namespace {

// GUNZIP's keywords, zero when absent.
struct GunzipKeywords {
  int release;
  IDL_LONG length;  // most expanded bytes to deliver, 0 = no limit
  IDL_LONG offset;  // expanded bytes to skip first
};
constexpr KeywordTable<GunzipKeywords, 2> kGunzipKeywords{{
    KeywordValue("LENGTH", IDL_TYP_LONG, offsetof(GunzipKeywords, length)),
    KeywordValue("OFFSET", IDL_TYP_LONG, offsetof(GunzipKeywords, offset)),
}};

// The two gzip sources behind one face: each opens a new reader over the same data, which gives
// expanded bytes (a count, 0 at the end, -1 after an error) and says at the end whether the data
// was sound (complete members, matching CRCs and lengths).
struct FileSource {
  const char *path;
  using Reader = platform::GzipFile *;
  Reader Open() const { return Platform().gzipOpenForReading(path); }
  static int64_t Read(Reader r, unsigned char *buffer, size_t n) {
    return Platform().gzipRead(r, buffer, n);
  }
  static bool Failed(Reader r) { return Platform().gzipFailed(r); }
  static void Close(Reader r) { Platform().gzipClose(r); }
};

struct MemorySource {
  Bytes bytes;
  using Reader = MemGzipStream *;
  Reader Open() const { return MemGzipOpen(bytes.data, bytes.size, "rb"); }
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

// A count of bytes that sets no limit: read to the end.
constexpr int64_t kToTheEnd = -1;

// Reads and discards up to n expanded bytes (all there are for kToTheEnd) through the buffer of
// kPiece bytes; the count read.
template <typename Source>
int64_t Discard(typename Source::Reader in, unsigned char *buffer, int64_t n) {
  int64_t total = 0;
  while (n == kToTheEnd || total < n) {
    const int64_t piece = n == kToTheEnd ? kPiece : std::min<int64_t>(n - total, kPiece);
    const int64_t got = Source::Read(in, buffer, static_cast<size_t>(piece));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// Expands into an open file after OFFSET, at most `length` bytes when length > 0. The result: the
// bytes written, or kFailed when the data was unsound or the file refused some. An OFFSET past the
// end of the data delivers nothing.
template <typename Source>
int64_t ExpandToFile(typename Source::Reader in, unsigned char *buffer, platform::OutFile *out,
                     int64_t offset, int64_t length) {
  if (offset > 0) Discard<Source>(in, buffer, offset);
  int64_t total = 0;
  while (!Source::Failed(in)) {
    int64_t piece = kPiece;
    if (length > 0) piece = std::min(piece, length - total);
    if (piece == 0) break;
    const int64_t got = Source::Read(in, buffer, static_cast<size_t>(piece));
    if (got <= 0) break;
    if (Platform().write(out, buffer, static_cast<size_t>(got)) != static_cast<size_t>(got))
      return kFailed;
    total += got;
  }
  return Source::Failed(in) ? int64_t{kFailed} : total;
}

// Expands into a file written aside: the destination is replaced only on success.
template <typename Source>
int64_t GunzipToFile(const Source &source, const char *outPath, int64_t offset, int64_t length) {
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(HostApi::Scratch(&scratch, kPiece, 1));
  typename Source::Reader in = source.Open();
  platform::OutFile *out = in ? Platform().openForWriting(outPath) : nullptr;
  if (!out) {
    if (in) Source::Close(in);
    HostApi::FreeTemp(scratch);
    return kFailed;
  }
  int64_t total = ExpandToFile<Source>(in, buffer, out, offset, length);
  Source::Close(in);
  if (!Platform().finish(out, total >= 0)) total = kFailed;
  HostApi::FreeTemp(scratch);
  return total;
}

int64_t GunzipFileToFile(const char *inPath, const char *outPath, int64_t offset, int64_t length) {
  // Refused as before the files were written aside, when writing would have emptied the source.
  if (Platform().sameFile(inPath, outPath)) return kFailed;
  return GunzipToFile(FileSource{inPath}, outPath, offset, length);
}

// The size field of a gzip member's trailer, in its last four bytes.
uint32_t SizeField(const unsigned char *last4) { return ByteReader(last4, 4).U32LE(); }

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
// when there are none; kFailed when the data was unsound or OFFSET passes its end.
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
    return int64_t{kFailed};
  };
  typename Source::Reader in = source.Open();
  if (!in) return fail();
  const int64_t skip = std::max<int64_t>(offset, 0);
  const bool skipped = Discard<Source>(in, buffer, skip) == skip;
  int64_t got = skipped ? ReadUpTo<Source>(in, out, size) : 0;
  // Bytes LENGTH still allows (kToTheEnd: no limit), and those read past the vector, counted only.
  auto room = [&] { return length > 0 ? length - got : kToTheEnd; };
  int64_t beyond = 0;
  if (skipped && got == size && room() != 0) {
    // Whether the data goes on at all is seen from one piece more.
    const int64_t probe = ReadUpTo<Source>(
        in, buffer, room() == kToTheEnd ? kPiece : std::min(room(), int64_t{kPiece}));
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
      beyond =
          probe + Discard<Source>(in, buffer, room() == kToTheEnd ? kToTheEnd : room() - probe);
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
  if (!Platform().readEnds(inPath, first, last, &fileSize)) return kFailed;
  const bool magic = HasMagic(first, static_cast<size_t>(fileSize));
  return GunzipToVar(FileSource{inPath}, destination, offset, length,
                     GuessSize(magic, SizeField(last), fileSize, offset, length));
}

int64_t GunzipVarToVar(Bytes source, IDL_VPTR destination, int64_t offset, int64_t length) {
  const bool magic = HasMagic(source.data, source.size);
  const uint32_t trailer = source.size >= 4 ? SizeField(source.data + source.size - 4) : 0;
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

// GUNZIP's four ways, with its keywords' values.
struct GunzipWays {
  int64_t offset, length;
  int64_t FileToFile(const char *in, const char *out) const {
    return GunzipFileToFile(in, out, offset, length);
  }
  int64_t FileToVar(const char *in, IDL_VPTR out) const {
    return GunzipFileToVar(in, out, offset, length);
  }
  int64_t VarToFile(Bytes in, const char *out) const {
    return GunzipToFile(MemorySource{in}, out, offset, length);
  }
  int64_t VarToVar(Bytes in, IDL_VPTR out) const { return GunzipVarToVar(in, out, offset, length); }
};

}  // namespace

IDL_VPTR GUNZIP(int argc, IDL_VPTR *argv, char *argk) {
  GunzipKeywords kw;
  IDL_VPTR plain[2] = {nullptr, nullptr};
  kGunzipKeywords.Read(argc, argv, argk, plain, &kw);
  const GunzipWays ways{kw.offset, kw.length};
  kGunzipKeywords.Release(&kw);
  return CountResult(RunWay(plain[0], plain[1], ways));
}

}  // namespace kalders::pack
