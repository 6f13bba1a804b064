// Large blocks kept after use for the next request of about the same size. A fresh large block
// costs a page fault and the zero-filling of every page on first touch; a stream of calls that
// ask for the same sizes (the next mesh, image or frame like the last) finds its pages in place.
//
// The cache never owns more than its limits: keeping a block beyond them gives back the oldest
// kept ones first (or the block itself when it alone exceeds them). Safe to use from several
// threads.
#pragma once

#include <cstddef>
#include <mutex>

namespace kalders {

class KeptBlocks {
 public:
  static constexpr int kMaxBlocks = 16;

  // release(block, bytes) gives a block back to where it came from; at most maxBlocks
  // (1..kMaxBlocks) blocks and maxBytes bytes are kept.
  KeptBlocks(void (*release)(void *block, size_t bytes), int maxBlocks, size_t maxBytes);
  KeptBlocks(const KeptBlocks &) = delete;
  KeptBlocks &operator=(const KeptBlocks &) = delete;

  // The kept block that holds `bytes` most tightly without being more than twice as large, taken
  // out of the cache, with its size in *size; null when none fits.
  void *Take(size_t bytes, size_t *size);
  // Keeps a block of `bytes` bytes (its whole size) for a later Take.
  void Keep(void *block, size_t bytes);
  // Gives every kept block back.
  void ReleaseAll();

  bool Empty();
  size_t KeptBytes();

 private:
  struct Block {
    void *base;
    size_t bytes;
  };
  Block Remove(int i);

  void (*release_)(void *, size_t);
  const int maxBlocks_;
  const size_t maxBytes_;
  std::mutex lock_;
  Block blocks_[kMaxBlocks];  // oldest first
  int count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace kalders
