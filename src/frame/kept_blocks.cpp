/*
 * Keeps large blocks for reuse, up to a block count and a byte total, in a list ordered oldest
 * first. Take picks the best fit and removes it, Keep adds a block and evicts the oldest ones to
 * stay within the limits, and ReleaseAll empties the list. Every step that changes the list holds
 * the mutex, while the release callback runs after the lock is let go.
 */
#include "frame/kept_blocks.h"

#include <cstring>

namespace kalders {

KeptBlocks::KeptBlocks(void (*release)(void *, size_t), int maxBlocks, size_t maxBytes)
    : release_(release),
      maxBlocks_(maxBlocks < 1            ? 1
                 : maxBlocks > kMaxBlocks ? kMaxBlocks
                                          : maxBlocks),
      maxBytes_(maxBytes) {}

KeptBlocks::Block KeptBlocks::Remove(int i) {
  const Block block = blocks_[i];
  bytes_ -= block.bytes;
  --count_;
  // Shifts the later entries down so the list stays oldest first with no gaps.
  memmove(&blocks_[i], &blocks_[i + 1], static_cast<size_t>(count_ - i) * sizeof(Block));
  return block;
}

void *KeptBlocks::Take(size_t bytes, size_t *size) {
  std::lock_guard<std::mutex> hold(lock_);
  int best = -1;
  for (int i = 0; i < count_; ++i) {
    const size_t kept = blocks_[i].bytes;
    // A request for 100 bytes accepts a kept block of 150 but not one of 250, since 125 exceeds
    // 100.
    if (kept >= bytes && kept / 2 <= bytes && (best < 0 || kept < blocks_[best].bytes)) best = i;
  }
  if (best < 0) return nullptr;
  const Block block = Remove(best);
  *size = block.bytes;
  return block.base;
}

void KeptBlocks::Keep(void *block, size_t bytes) {
  if (!block) return;
  if (bytes > maxBytes_) {
    release_(block, bytes);
    return;
  }
  Block dropped[kMaxBlocks];
  int droppedCount = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    while (count_ == maxBlocks_ || bytes_ + bytes > maxBytes_) dropped[droppedCount++] = Remove(0);
    blocks_[count_++] = Block{block, bytes};
    bytes_ += bytes;
  }
  // Given back outside the lock: unmapping a large block takes a while.
  for (int i = 0; i < droppedCount; ++i) release_(dropped[i].base, dropped[i].bytes);
}

void KeptBlocks::ReleaseAll() {
  Block dropped[kMaxBlocks];
  int droppedCount = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    while (count_ > 0) dropped[droppedCount++] = Remove(count_ - 1);
  }
  for (int i = 0; i < droppedCount; ++i) release_(dropped[i].base, dropped[i].bytes);
}

bool KeptBlocks::Empty() {
  std::lock_guard<std::mutex> hold(lock_);
  return count_ == 0;
}

size_t KeptBlocks::KeptBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

}  // namespace kalders
