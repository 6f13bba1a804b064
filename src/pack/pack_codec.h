// Whole-buffer compression and expansion: a zlib stream into or out of one block of memory, and
// the deflate data of a gzip member whose expanded size is known. No host calls.
//
// Expansion has two decoders that give the same results. zlib's inflate is the reference; the fast
// decoder (libdeflate, plus a copy loop for stored blocks that folds the CRC-32 into the copy) only
// claims the cases it can settle exactly: a complete stream with a matching
// check value and the size the caller expects. Everything else (corrupt or truncated data, a size
// that disagrees, data that is not a stream at all) it hands back undecided, and the caller
// restores its output and runs the reference, so that failures keep their exact outputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::pack {

enum class Decoder { kZlib, kFast };

// The decoder expansions use: kFast, unless the environment variable KALDERS_DECODER is "zlib".
// It is read at every call, so that a test can run the same case through both.
Decoder ChosenDecoder();

// zlib stream of n bytes at the default level into out[0, capacity); false when it does not fit.
bool ZlibPack(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
              size_t *written);
// Room a zlib stream of n bytes can need.
size_t ZlibPackBound(size_t n);

// Expands a zlib stream into out[0, capacity) with zlib's one-shot expansion: true when the stream
// ended with a matching check value within the room. *produced is the count of bytes written
// either way; a failure leaves in out what the expansion had written by then.
bool ZlibExpand(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                size_t *produced);
// The fast decoder's attempt at the same: true when the stream is whole, valid and fits, with
// *produced bytes in out, exactly what ZlibExpand gives. False: undecided, out holds unspecified
// bytes, and the caller restores it and calls ZlibExpand.
bool ZlibExpandFast(const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                    size_t *produced);

// The fast decoder on raw deflate data at in[0, n) that must expand to exactly `expected` bytes:
// true when it did, with the bytes in out, *crc their CRC-32 and *consumed the length of the
// deflate data. False: undecided (out holds unspecified bytes).
bool DeflateExpandFast(const unsigned char *in, size_t n, unsigned char *out, size_t expected,
                       uint32_t *crc, size_t *consumed);

}  // namespace kalders::pack
