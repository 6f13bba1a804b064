// One gzip member compressed in blocks that several threads share. The input is cut into blocks
// of a fixed size by input offset; each block is compressed on its own, primed with the 32 KiB of
// input before it as its dictionary, and ends on a byte boundary (an empty stored block) unless it
// is the last, which ends the deflate data. The blocks' CRCs are combined in order. Since every
// block's bytes depend only on the input, the member is the same for any thread count.
//
// The input always gives size / blockSize + 1 blocks: when it ends on a block boundary (an empty
// input too) the last block is empty, so that a stream can be compressed without knowing its end
// in advance, and the same bytes give the same member from memory or from a stream.
//
// The threads are the module's helper threads (see frame/worker_pool.h); the calling thread
// takes part, and every block is written before the call returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::pack {

// The block size GZIP uses, and the input size from which it compresses in blocks: below it one
// thread alone is as fast, and the plain stream is kept.
constexpr size_t kGzipBlockSize = size_t{512} << 10;
constexpr int64_t kGzipBlocksFrom = int64_t{1} << 20;
// Block sizes accepted (the dictionary is copied per block, so tiny blocks would only be slow).
constexpr size_t kGzipSmallestBlock = 4096;
constexpr size_t kGzipLargestBlock = size_t{64} << 20;

// Where the member's bytes go, in order: false when the destination refused some.
struct GzipBlockSink {
  bool (*write)(void *context, const unsigned char *data, size_t n);
  void *context;
};

// Input read as a stream: up to n bytes into buffer, *got fewer than n only at the end; false
// after a read error.
struct GzipBlockSource {
  bool (*read)(void *context, unsigned char *buffer, size_t n, size_t *got);
  void *context;
};

struct GzipBlockSettings {
  size_t blockSize = kGzipBlockSize;  // kGzipSmallestBlock .. kGzipLargestBlock
  int threads = 1;                    // 1: the calling thread alone
  int level = 6;                      // zlib's compression level
};

// Writes the member of n bytes of memory (header, blocks, trailer). false when the sink refused
// bytes or working memory could not be had.
bool GzipBlocksFromMemory(const unsigned char *data, size_t n, const GzipBlockSettings &settings,
                          GzipBlockSink sink);

// The same for a stream read to its end; *total receives the bytes read. false also after a read
// error.
bool GzipBlocksFromStream(GzipBlockSource source, const GzipBlockSettings &settings,
                          GzipBlockSink sink, uint64_t *total);

}  // namespace kalders::pack
