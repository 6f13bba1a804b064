// MemGzipStream: gzip over one fixed memory block, with zlib's raw deflate and inflate doing the
// compression and this file the gzip framing (RFC 1952). Both directions work on the block in
// place: deflate writes straight into it and inflate reads straight from it, so no byte of the
// gzip data is copied on the way.
#include "mem_gzip.h"

// next_in as a pointer to const bytes: the input is never written through it.
#define ZLIB_CONST

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "frame/byte_reader.h"
#include "pack_codec.h"

namespace kalders::pack {

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};
constexpr size_t kModeScanLimit = 80;
// zlib counts in unsigned int: larger spans go in pieces of this size.
constexpr size_t kZlibSpan = 1u << 30;
// Uncompressed data passes through deflate or out of inflate in pieces of this size, and its CRC
// is taken right after, while the piece is still in the cache.
constexpr size_t kCrcPiece = 128 * 1024;

// Header flag bits.
constexpr int kFlagHeaderCrc = 0x02;
constexpr int kFlagExtra = 0x04;
constexpr int kFlagName = 0x08;
constexpr int kFlagComment = 0x10;
constexpr int kFlagReserved = 0xE0;

}  // namespace

struct MemGzipStream {
  char mode;              // 'w' writer, 'r' reader
  unsigned char *block;   // the gzip data (the reader never writes to it)
  size_t capacity;        // bytes in the block
  size_t position;        // next byte of the block to write or read
  z_stream z;             // raw deflate (writer) or raw inflate (reader)
  uint32_t crc;           // CRC-32 of the uncompressed bytes of the current member
  uint32_t memberLength;  // reader: uncompressed bytes of the current member, modulo 2^32
  uint64_t totalIn;       // writer: uncompressed bytes taken
  int error;              // MemGzipError
  bool transparent;       // reader: the data (or what follows a member) is not gzip
};

namespace {

size_t Remaining(const MemGzipStream *s) { return s->capacity - s->position; }

/* ---- Reader ------------------------------------------------------------------------------- */

// A little-endian 32-bit value; false when the block ends first (the rest of the block is then
// consumed).
bool GetLong(MemGzipStream *s, uint32_t *value) {
  ByteReader in(s->block + s->position, Remaining(s));
  *value = in.U32LE();
  s->position = in.ok() ? s->position + in.offset() : s->capacity;
  return in.ok();
}

enum class HeaderOutcome {
  kMember,   // a whole member header: the deflate data follows
  kNotGzip,  // no gzip magic: nothing is consumed
  kBad,      // the magic, then a header that is cut short or not one this reader takes
};

// Parses a member header at data[0, size). *consumed: the header's length for a member; for a
// header that is cut short, all of the bytes; for one that is refused, the bytes read up to the
// refusal.
HeaderOutcome ParseHeaderAt(const unsigned char *data, size_t size, size_t *consumed) {
  ByteReader in(data, size);
  *consumed = 0;
  if (size < 2 || data[0] != kGzipHeader[0] || data[1] != kGzipHeader[1])
    return HeaderOutcome::kNotGzip;
  in.Skip(2);
  const int method = in.U8();
  const int flags = in.U8();
  if (in.ok() && (method != Z_DEFLATED || (flags & kFlagReserved))) {
    *consumed = in.offset();
    return HeaderOutcome::kBad;
  }
  in.Skip(6);  // time, extra flags, operating system
  if (flags & kFlagExtra) in.Skip(in.U16LE());
  if (flags & kFlagName) in.CString();
  if (flags & kFlagComment) in.CString();
  if (flags & kFlagHeaderCrc) in.Skip(2);
  *consumed = in.ok() ? in.offset() : size;
  return in.ok() ? HeaderOutcome::kMember : HeaderOutcome::kBad;
}

// Parses a member header at the current position. Without the magic nothing is consumed and the
// rest of the block is delivered as it is (unless nothing is left: then the end).
void ParseHeader(MemGzipStream *s) {
  size_t consumed = 0;
  const HeaderOutcome outcome = ParseHeaderAt(s->block + s->position, Remaining(s), &consumed);
  s->position += consumed;
  if (outcome == HeaderOutcome::kNotGzip) {
    s->transparent = Remaining(s) != 0;
    s->error = s->transparent ? kMemGzipOk : kMemGzipEnd;
    return;
  }
  s->error = outcome == HeaderOutcome::kMember ? kMemGzipOk : kMemGzipDataError;
}

// End of a member: check its CRC and length, and look for another member.
void EndMember(MemGzipStream *s) {
  uint32_t stored = 0, length = 0;
  if (!GetLong(s, &stored) || stored != s->crc || !GetLong(s, &length) ||
      length != s->memberLength) {
    s->error = kMemGzipDataError;
    return;
  }
  ParseHeader(s);
  if (s->error == kMemGzipOk && !s->transparent) {
    inflateReset(&s->z);
    s->crc = 0;
    s->memberLength = 0;
  }
}

// Inflates up to n bytes into out, straight from the block. Returns the count produced.
size_t Inflate(MemGzipStream *s, unsigned char *out, size_t n) {
  size_t produced = 0;
  while (produced < n && s->error == kMemGzipOk && !s->transparent) {
    const size_t piece = std::min(n - produced, kCrcPiece);
    s->z.next_in = s->block + s->position;
    s->z.avail_in = static_cast<uInt>(std::min(Remaining(s), kZlibSpan));
    s->z.next_out = out + produced;
    s->z.avail_out = static_cast<uInt>(piece);
    const int status = inflate(&s->z, Z_NO_FLUSH);
    s->position = static_cast<size_t>(s->z.next_in - s->block);
    const size_t made = piece - s->z.avail_out;
    s->crc = Crc32Update(s->crc, out + produced, made);
    s->memberLength += static_cast<uint32_t>(made);
    produced += made;
    if (status == Z_STREAM_END) {
      EndMember(s);
    } else if (status == Z_BUF_ERROR || (status == Z_OK && made == 0 && Remaining(s) == 0)) {
      s->error = kMemGzipDataError;  // the block ended inside the member: it was cut short
    } else if (status != Z_OK) {
      s->error = kMemGzipDataError;
    }
  }
  return produced;
}

/* ---- Writer ------------------------------------------------------------------------------- */

size_t BlockWrite(MemGzipStream *s, const void *in, size_t n) {
  const size_t put = std::min(n, Remaining(s));
  if (put) memcpy(s->block + s->position, in, put);
  s->position += put;
  return put;
}

// One deflate call writing straight into the block. False (and the error set) when the block is
// full while deflate still has input to take or, when finishing, output to give.
bool Deflate(MemGzipStream *s, int flush, int *status) {
  const uInt room = static_cast<uInt>(std::min(Remaining(s), kZlibSpan));
  s->z.next_out = s->block + s->position;
  s->z.avail_out = room;
  *status = deflate(&s->z, flush);
  s->position += room - s->z.avail_out;
  if (*status == Z_STREAM_ERROR) {
    s->error = kMemGzipDataError;
    return false;
  }
  if (*status != Z_STREAM_END && Remaining(s) == 0 && (flush == Z_FINISH || s->z.avail_in != 0)) {
    s->error = kMemGzipBlockFull;
    return false;
  }
  return true;
}

void Release(MemGzipStream *s) {
  if (s->mode == 'w')
    deflateEnd(&s->z);
  else
    inflateEnd(&s->z);
  free(s);
}

}  // namespace

MemGzipStream *MemGzipOpen(void *block, size_t capacity, const char *mode) {
  char which = 0;
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  for (size_t i = 0; mode && mode[i] && i < kModeScanLimit; ++i) {
    const char c = mode[i];
    if (c == 'r') which = 'r';
    if (c == 'w' || c == 'a') which = 'w';
    if (c >= '0' && c <= '9') level = c - '0';
    if (c == 'f') strategy = Z_FILTERED;
    if (c == 'h') strategy = Z_HUFFMAN_ONLY;
  }
  if (!which) return nullptr;

  auto *s = static_cast<MemGzipStream *>(calloc(1, sizeof(MemGzipStream)));
  if (!s) return nullptr;
  s->mode = which;
  s->block = static_cast<unsigned char *>(block);
  s->capacity = block ? capacity : 0;
  const int status = which == 'w' ? deflateInit2(&s->z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy)
                                  : inflateInit2(&s->z, -MAX_WBITS);
  if (status != Z_OK) {
    free(s);
    return nullptr;
  }
  if (which == 'w') {
    if (BlockWrite(s, kGzipHeader, sizeof kGzipHeader) != sizeof kGzipHeader)
      s->error = kMemGzipBlockFull;
  } else {
    ParseHeader(s);
  }
  return s;
}

size_t MemGzipWrite(MemGzipStream *s, const void *data, size_t n) {
  if (s->mode != 'w') {
    s->error = kMemGzipWrongMode;
    return 0;
  }
  const auto *in = static_cast<const unsigned char *>(data);
  size_t taken = 0;
  while (taken < n && s->error == kMemGzipOk) {
    const size_t piece = std::min(n - taken, kCrcPiece);
    s->z.next_in = in + taken;
    s->z.avail_in = static_cast<uInt>(piece);
    int status = Z_OK;
    while (s->z.avail_in && Deflate(s, Z_NO_FLUSH, &status)) {
    }
    const size_t consumed = piece - s->z.avail_in;
    s->crc = Crc32Update(s->crc, in + taken, consumed);
    s->totalIn += consumed;
    taken += consumed;
  }
  s->z.avail_in = 0;
  return taken;
}

int64_t MemGzipRead(MemGzipStream *s, void *buffer, size_t n) {
  if (s->mode != 'r') {
    s->error = kMemGzipWrongMode;
    return kMemGzipReadFailed;
  }
  if (s->error == kMemGzipDataError || s->error == kMemGzipBlockFull) return kMemGzipReadFailed;
  if (s->error == kMemGzipEnd) return 0;
  auto *out = static_cast<unsigned char *>(buffer);
  size_t produced = Inflate(s, out, n);
  if (s->transparent && produced < n) {
    // Data that is not gzip, or trailing bytes after a member, go out as they are.
    const size_t copy = std::min(n - produced, Remaining(s));
    if (copy) memcpy(out + produced, s->block + s->position, copy);
    s->position += copy;
    produced += copy;
  }
  return static_cast<int64_t>(produced);
}

bool MemGzipExpandWhole(const void *block, size_t size, void *out, size_t n) {
  const auto *data = static_cast<const unsigned char *>(block);
  if (!data) size = 0;
  size_t header = 0;
  if (ParseHeaderAt(data, size, &header) != HeaderOutcome::kMember) return false;
  uint32_t crc = 0;
  size_t consumed = 0;
  if (!DeflateExpandFast(data + header, size - header, static_cast<unsigned char *>(out), n, &crc,
                         &consumed))
    return false;
  ByteReader trailer(data + header + consumed, size - header - consumed);
  const uint32_t stored = trailer.U32LE();
  const uint32_t length = trailer.U32LE();
  return trailer.ok() && stored == crc && length == static_cast<uint32_t>(n) &&
         trailer.remaining() == 0;
}

int MemGzipErrorOf(const MemGzipStream *s) { return s->error; }

int64_t MemGzipClose(MemGzipStream *s) {
  int64_t result = static_cast<int64_t>(s->position);
  if (s->mode == 'w') {
    s->z.next_in = Z_NULL;
    s->z.avail_in = 0;
    int status = Z_OK;
    while (s->error == kMemGzipOk && status != Z_STREAM_END && Deflate(s, Z_FINISH, &status)) {
      // With room in the block, finishing always makes progress: anything else is a fault.
      if (status != Z_OK && status != Z_STREAM_END) s->error = kMemGzipDataError;
    }
    if (s->error == kMemGzipOk) {
      unsigned char trailer[8];
      const uint32_t length = static_cast<uint32_t>(s->totalIn);
      for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(s->crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
      }
      if (BlockWrite(s, trailer, sizeof trailer) != sizeof trailer) s->error = kMemGzipBlockFull;
    }
    result = s->error == kMemGzipOk ? static_cast<int64_t>(s->position) : s->error;
  }
  Release(s);
  return result;
}

}  // namespace kalders::pack
