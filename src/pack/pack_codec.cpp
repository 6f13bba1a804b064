// Whole-buffer compression and expansion with zlib, and the fast decoder: libdeflate for
// compressed blocks, a copy loop for data made only of stored blocks.
#include "pack_codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "frame/byte_reader.h"

namespace kalders::pack {

namespace {

// One decompressor per expansion: it holds only tables, and a call makes one whole buffer.
struct Decompressor {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

enum StoredOutcome { kStoredDone, kNotStored, kStoredFailed };

// Walks deflate data made of stored blocks only, copying their bytes to out and folding them into
// the CRC in the same pass (the folding runs on across the block boundaries). kNotStored as soon as
// a block of another kind starts (the caller expands the whole data with libdeflate instead);
// kStoredFailed when the blocks are malformed, cut short or give other than `expected` bytes.
StoredOutcome CopyStoredBlocks(const unsigned char *in, size_t n, unsigned char *out,
                               size_t expected, uint32_t *crc, size_t *consumed) {
  ByteReader blocks(in, n);
  size_t made = 0;
  Crc32CopyStream copy(out);
  for (;;) {
    const unsigned header = blocks.U8();
    if (!blocks.ok()) return kStoredFailed;
    if ((header >> 1 & 3) != 0) return kNotStored;
    // The rest of the header byte is padding; the length and its complement follow.
    const size_t length = blocks.U16LE();
    const size_t complement = blocks.U16LE();
    if (!blocks.ok() || (length ^ complement) != 0xFFFF) return kStoredFailed;
    const unsigned char *bytes = blocks.Bytes(length);
    if (!bytes || expected - made < length) return kStoredFailed;
    copy.Copy(bytes, length);
    made += length;
    if (header & 1) break;
  }
  if (made != expected) return kStoredFailed;
  *crc = copy.Finish();
  *consumed = blocks.offset();
  return kStoredDone;
}

// The two header bytes of a zlib stream, checked as zlib checks them: deflate, a window of at most
// 32 KiB, the check bits, and no preset dictionary (which a one-shot expansion cannot supply).
bool ZlibHeaderAccepted(const unsigned char *in, size_t n) {
  if (n < 2) return false;
  const unsigned cmf = in[0], flg = in[1];
  return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) + 8 <= MAX_WBITS && (cmf << 8 | flg) % 31 == 0 &&
         !(flg & 0x20);
}

}  // namespace

Decoder ChosenDecoder() {
  const char *choice = getenv("KALDERS_DECODER");
  return choice && strcmp(choice, "zlib") == 0 ? Decoder::kZlib : Decoder::kFast;
}

size_t ZlibPackBound(size_t n) { return compressBound(static_cast<uLong>(n)); }

bool ZlibPack(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
              size_t *written) {
  uLongf length = static_cast<uLongf>(capacity);
  const int status = compress2(out, &length, in, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
  *written = length;
  return status == Z_OK;
}

bool ZlibExpand(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                size_t *produced) {
  uLongf length = static_cast<uLongf>(capacity);
  const int status = uncompress(out, &length, in, static_cast<uLong>(n));
  *produced = std::min<size_t>(length, capacity);
  return status == Z_OK;
}

bool ZlibExpandFast(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                    size_t *produced) {
  if (!ZlibHeaderAccepted(in, n)) return false;
  Decompressor z;
  if (!z.d) return false;
  size_t used = 0, made = 0;
  // Bytes after the stream are allowed, as zlib's one-shot expansion allows them.
  if (libdeflate_zlib_decompress_ex(z.d, in, n, out, capacity, &used, &made) != LIBDEFLATE_SUCCESS)
    return false;
  *produced = made;
  return true;
}

bool DeflateExpandFast(const unsigned char *in, size_t n, unsigned char *out, size_t expected,
                       uint32_t *crc, size_t *consumed) {
  const StoredOutcome stored = CopyStoredBlocks(in, n, out, expected, crc, consumed);
  if (stored != kNotStored) return stored == kStoredDone;
  Decompressor z;
  if (!z.d) return false;
  size_t used = 0, made = 0;
  if (libdeflate_deflate_decompress_ex(z.d, in, n, out, expected, &used, &made) !=
          LIBDEFLATE_SUCCESS ||
      made != expected)
    return false;
  *crc = Crc32Update(0, out, made);
  *consumed = used;
  return true;
}

}  // namespace kalders::pack
