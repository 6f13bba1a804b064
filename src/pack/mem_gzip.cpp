// MemGzipStream: gzip over one fixed memory block, with zlib's raw deflate and inflate doing the
// compression and this file the gzip framing (RFC 1952).
#include "mem_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kalders {

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};
constexpr size_t kModeScanLimit = 80;
// zlib counts in unsigned int; larger requests go in pieces of this size.
constexpr size_t kZlibChunk = 1u << 30;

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
  unsigned char *work;    // kMemGzipWorkSize bytes: writer output, reader input
  uint32_t crc;           // CRC-32 of the uncompressed bytes of the current member
  uint64_t totalIn;       // writer: uncompressed bytes taken
  int error;              // MemGzipError
  bool endOfInput;        // reader: the block has given all its bytes
  bool transparent;       // reader: the data (or what follows a member) is not gzip
};

namespace {

/* ---- Block access -------------------------------------------------------------------------- */

size_t BlockRead(MemGzipStream *s, void *out, size_t n) {
  const size_t take = std::min(n, s->capacity - s->position);
  if (take) memcpy(out, s->block + s->position, take);
  s->position += take;
  return take;
}

size_t BlockWrite(MemGzipStream *s, const void *in, size_t n) {
  const size_t put = std::min(n, s->capacity - s->position);
  if (put) memcpy(s->block + s->position, in, put);
  s->position += put;
  return put;
}

/* ---- Reader input ------------------------------------------------------------------------- */

// Tops the input buffer up from the block, keeping unread bytes at its front.
void Refill(MemGzipStream *s) {
  if (s->z.avail_in && s->z.next_in != s->work) memmove(s->work, s->z.next_in, s->z.avail_in);
  s->z.next_in = s->work;
  const size_t got = BlockRead(s, s->work + s->z.avail_in, kMemGzipWorkSize - s->z.avail_in);
  s->z.avail_in += static_cast<uInt>(got);
  if (s->position == s->capacity) s->endOfInput = true;
}

// The next input byte, or -1 once the block is exhausted.
int GetByte(MemGzipStream *s) {
  if (s->z.avail_in == 0) Refill(s);
  if (s->z.avail_in == 0) return -1;
  --s->z.avail_in;
  return *s->z.next_in++;
}

// A little-endian 32-bit value; false when the block ends first.
bool GetLong(MemGzipStream *s, uint32_t *value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = GetByte(s);
    if (c < 0) return false;
    v |= static_cast<uint32_t>(c) << (8 * i);
  }
  *value = v;
  return true;
}

// Parses a member header at the current input. Without the magic the bytes stay unread and the
// rest of the data is delivered as it is (unless nothing is left: then the end).
void ParseHeader(MemGzipStream *s) {
  if (s->z.avail_in < 2) Refill(s);
  if (s->z.avail_in < 2 || s->z.next_in[0] != kGzipHeader[0] || s->z.next_in[1] != kGzipHeader[1]) {
    s->transparent = s->z.avail_in != 0;
    s->error = s->z.avail_in == 0 ? kMemGzipEnd : kMemGzipOk;
    return;
  }
  s->z.next_in += 2;
  s->z.avail_in -= 2;
  const int method = GetByte(s);
  const int flags = GetByte(s);
  if (method != Z_DEFLATED || flags < 0 || (flags & kFlagReserved)) {
    s->error = kMemGzipDataError;
    return;
  }
  bool ended = false;
  for (int i = 0; i < 6; ++i) ended |= GetByte(s) < 0;  // time, extra flags, operating system
  if (flags & kFlagExtra) {
    const int lo = GetByte(s);
    const int hi = GetByte(s);
    ended |= lo < 0 || hi < 0;
    for (int len = ended ? 0 : lo | hi << 8; len > 0 && !ended; --len) ended = GetByte(s) < 0;
  }
  if (flags & kFlagName) {
    int c;
    while ((c = GetByte(s)) > 0) {
    }
    ended |= c < 0;
  }
  if (flags & kFlagComment) {
    int c;
    while ((c = GetByte(s)) > 0) {
    }
    ended |= c < 0;
  }
  if (flags & kFlagHeaderCrc) ended |= GetByte(s) < 0 || GetByte(s) < 0;
  s->error = ended ? kMemGzipDataError : kMemGzipOk;
}

// Reader: copies the input buffer's bytes and then the block's, as they are.
size_t ReadTransparent(MemGzipStream *s, unsigned char *out, size_t n) {
  size_t done = std::min<size_t>(n, s->z.avail_in);
  if (done) {
    memcpy(out, s->z.next_in, done);
    s->z.next_in += done;
    s->z.avail_in -= static_cast<uInt>(done);
  }
  done += BlockRead(s, out + done, n - done);
  if (s->position == s->capacity) s->endOfInput = true;
  return done;
}

// End of a member: check its CRC, skip its length, and look for another member.
void EndMember(MemGzipStream *s) {
  uint32_t crc, length;
  if (!GetLong(s, &crc) || crc != s->crc || !GetLong(s, &length)) {
    s->error = kMemGzipDataError;
    return;
  }
  ParseHeader(s);
  if (s->error == kMemGzipOk && !s->transparent) {
    inflateReset(&s->z);
    s->crc = crc32(0L, Z_NULL, 0);
  }
}

/* ---- Writer output ------------------------------------------------------------------------ */

// Moves the output buffer's pending bytes to the block; false (and the error set) when it is full.
bool FlushWork(MemGzipStream *s) {
  const size_t pending = kMemGzipWorkSize - s->z.avail_out;
  if (pending == 0) return true;
  if (BlockWrite(s, s->work, pending) != pending) {
    s->error = kMemGzipBlockFull;
    return false;
  }
  s->z.next_out = s->work;
  s->z.avail_out = kMemGzipWorkSize;
  return true;
}

void Release(MemGzipStream *s) {
  if (s->mode == 'w')
    deflateEnd(&s->z);
  else
    inflateEnd(&s->z);
  free(s->work);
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
  s->crc = crc32(0L, Z_NULL, 0);
  s->work = static_cast<unsigned char *>(malloc(kMemGzipWorkSize));
  const int status = which == 'w'
                         ? deflateInit2(&s->z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy)
                         : inflateInit2(&s->z, -MAX_WBITS);
  if (!s->work || status != Z_OK) {
    if (status == Z_OK) {
      if (which == 'w')
        deflateEnd(&s->z);
      else
        inflateEnd(&s->z);
    }
    free(s->work);
    free(s);
    return nullptr;
  }
  if (which == 'w') {
    s->z.next_out = s->work;
    s->z.avail_out = kMemGzipWorkSize;
    if (BlockWrite(s, kGzipHeader, sizeof kGzipHeader) != sizeof kGzipHeader)
      s->error = kMemGzipBlockFull;
  } else {
    s->z.next_in = s->work;
    s->z.avail_in = 0;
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
    const size_t piece = std::min(n - taken, kZlibChunk);
    s->z.next_in = const_cast<Bytef *>(in + taken);
    s->z.avail_in = static_cast<uInt>(piece);
    while (s->z.avail_in) {
      if (s->z.avail_out == 0 && !FlushWork(s)) break;
      if (deflate(&s->z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
        s->error = kMemGzipDataError;
        break;
      }
    }
    const size_t consumed = piece - s->z.avail_in;
    s->crc = crc32_z(s->crc, in + taken, consumed);
    s->totalIn += consumed;
    taken += consumed;
    s->z.avail_in = 0;
  }
  return taken;
}

int64_t MemGzipRead(MemGzipStream *s, void *buffer, size_t n) {
  if (s->mode != 'r') {
    s->error = kMemGzipWrongMode;
    return -1;
  }
  if (s->error == kMemGzipDataError || s->error == kMemGzipBlockFull) return -1;
  if (s->error == kMemGzipEnd) return 0;
  auto *out = static_cast<unsigned char *>(buffer);
  size_t produced = 0;
  while (produced < n && s->error == kMemGzipOk) {
    if (s->transparent) {
      produced += ReadTransparent(s, out + produced, n - produced);
      break;
    }
    if (s->z.avail_in == 0 && !s->endOfInput) Refill(s);
    unsigned char *start = out + produced;
    s->z.next_out = start;
    s->z.avail_out = static_cast<uInt>(std::min(n - produced, kZlibChunk));
    const int status = inflate(&s->z, Z_NO_FLUSH);
    const size_t made = static_cast<size_t>(s->z.next_out - start);
    s->crc = crc32_z(s->crc, start, made);
    produced += made;
    if (status == Z_STREAM_END) {
      EndMember(s);
    } else if (status == Z_BUF_ERROR || (status == Z_OK && made == 0)) {
      // No progress: the block ended inside the member.
      if (s->z.avail_in == 0 && s->endOfInput) break;
    } else if (status != Z_OK) {
      s->error = kMemGzipDataError;
    }
  }
  return static_cast<int64_t>(produced);
}

int MemGzipErrorOf(const MemGzipStream *s) { return s->error; }

int64_t MemGzipClose(MemGzipStream *s) {
  int64_t result = static_cast<int64_t>(s->position);
  if (s->mode == 'w') {
    s->z.next_in = Z_NULL;
    s->z.avail_in = 0;
    int status = Z_OK;
    while (s->error == kMemGzipOk) {
      if (!FlushWork(s)) break;
      if (status == Z_STREAM_END) break;
      status = deflate(&s->z, Z_FINISH);
      // With room in the buffer, finishing always makes progress: anything else is a fault.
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

}  // namespace kalders
