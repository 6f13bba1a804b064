// The memory of a payload whose size a peer announced, committed as its bytes arrive. An
// anonymous mapping grows by doubling with mremap, which moves page tables rather than bytes, so
// growing costs next to nothing however large the payload becomes; pages are committed only when
// received bytes land in them.
#include <sys/mman.h>

#include <cstring>

#include "sock_core.h"

namespace kalders::sock {

namespace {

// The page ahead of a block's data that holds the mapping's length.
constexpr size_t kBlockHead = 4096;
// The size of a huge page. A mapping whose length is a multiple of it is placed on a huge-page
// boundary, where it (and each move to a larger one) keeps whole huge pages; a length one page
// over would cost several times the page faults of the payload's bytes.
constexpr size_t kHugePage = size_t{2} << 20;

bool GrowBlock(ReceiveBlock *block, size_t capacity) {
  size_t length = kBlockHead + capacity;
  if (capacity >= kFirstBlockBytes) length = (length + kHugePage - 1) & ~(kHugePage - 1);
  void *map;
  if (!block->data) {
    map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    unsigned char *old = block->data - kBlockHead;
    size_t oldLength;
    memcpy(&oldLength, old, sizeof oldLength);
    map = mremap(old, oldLength, length, MREMAP_MAYMOVE);
  }
  if (map == MAP_FAILED) return false;
  // Huge pages where the system grants them: a large payload then takes far fewer page faults.
  madvise(map, length, MADV_HUGEPAGE);
  memcpy(map, &length, sizeof length);
  block->data = static_cast<unsigned char *>(map) + kBlockHead;
  block->capacity = capacity;
  return true;
}

}  // namespace

int64_t SocketReadGrowing(SocketEntry &entry, size_t bytes, ReceiveBlock *block,
                          const InterruptCheck *stop) {
  size_t got = 0;
  while (got < bytes) {
    if (got == block->capacity) {
      size_t next = block->capacity ? block->capacity * 2 : kFirstBlockBytes;
      if (next > bytes) next = bytes;
      if (!GrowBlock(block, next)) return platform::kIoFailed;
    }
    size_t part = 0;
    const int64_t n = SocketReadAll(entry, block->data + got, block->capacity - got, &part, stop);
    got += part;
    if (n < 0) return platform::kIoFailed;
  }
  return static_cast<int64_t>(got);
}

void ReleaseBlockData(unsigned char *data) {
  if (!data) return;
  unsigned char *map = data - kBlockHead;
  size_t length;
  memcpy(&length, map, sizeof length);
  munmap(map, length);
}

}  // namespace kalders::sock
