// MemGzipStream: a gzip (RFC 1952) writer or reader over one fixed block of memory, built on raw
// deflate and inflate. One stream per operation; no host calls, so tests can use it directly.
//
// Writer: the block receives the 10-byte header 1F 8B 08 00 00000000 00 0B (deflate, no flags, no
// time, operating-system code 11), the raw deflate data, then the CRC-32 and the input length
// modulo 2^32, each 4 bytes least significant first. The block never grows: when it is full the
// stream fails with kMemGzipBlockFull.
//
// Reader: parses a header, inflates, checks each member's CRC-32 and length field (the member's
// size modulo 2^32), and goes on into a following member. A member cut short, corrupt deflate data
// or a failed check is a data error. Both directions work on the block in place (deflate writes
// into it, inflate reads from it), so the gzip bytes are never copied through a buffer of the
// stream's own. Data that does not start with the gzip magic, and trailing bytes after a member
// that do not start a header, are delivered as they are. The reader never reads outside the block
// it was given, whatever the block holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::pack {

// The stream's error state: 0, or a zlib-style status.
enum MemGzipError {
  kMemGzipOk = 0,
  kMemGzipEnd = 1,         // reader: no more members
  kMemGzipBlockFull = -1,  // writer: the block is exhausted
  kMemGzipWrongMode = -2,  // read on a writer or write on a reader
  kMemGzipDataError = -3,  // reader: bad header, corrupt or cut data, CRC or length mismatch
};

struct MemGzipStream;

// Opens a stream over block[0, capacity). mode: 'r' reads; 'w' or 'a' writes; a digit 0-9 is the
// compression level; 'f' filtered, 'h' Huffman-only strategy; other characters are ignored, and
// only the first 80 are looked at. Returns nullptr for no mode or when memory runs out. A reader
// leaves the block untouched; a writer puts the header in at once (a block under 10 bytes is then
// already full). Close every stream that opened.
MemGzipStream *MemGzipOpen(void *block, size_t capacity, const char *mode);

// Writer: compresses n bytes into the block. Returns the count taken: n, or less once the block is
// full (the stream's error is then kMemGzipBlockFull and later writes take nothing).
size_t MemGzipWrite(MemGzipStream *stream, const void *data, size_t n);

// Reader: delivers up to n expanded bytes into buffer (which must hold n). Returns the count
// delivered (less than n at the end of the data or after an error), 0 at the end, or
// kMemGzipReadFailed after a data error or on a writer. Bytes delivered before an error in the same
// call are counted: a reader that must know whether all went well asks MemGzipErrorOf at the end.
constexpr int64_t kMemGzipReadFailed = -1;
int64_t MemGzipRead(MemGzipStream *stream, void *buffer, size_t n);

// The fast way to a whole gzip block that is one member expanding to n bytes, for a caller that
// expects that size: true when the block is exactly one gzip member whose data expands to n bytes
// and whose CRC and length field match; out then holds everything a reader would deliver. False:
// undecided (not gzip, a bad or cut member, another size, anything after the member), and out
// holds unspecified bytes: the caller reads the block with a reader instead.
bool MemGzipExpandWhole(const void *block, size_t size, void *out, size_t n);

// The stream's current error (MemGzipError).
int MemGzipErrorOf(const MemGzipStream *stream);

// Closes the stream and releases all it holds. A writer finishes the deflate data and appends the
// trailer, and returns the whole gzip length, or kMemGzipBlockFull when the block could not take
// it all. A reader returns its position in the block.
int64_t MemGzipClose(MemGzipStream *stream);

}  // namespace kalders::pack
