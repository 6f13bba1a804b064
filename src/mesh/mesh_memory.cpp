// Working memory of mesh thinning. Large blocks are mapped on their own and advised to use huge
// pages: thinning reads them in scattered order, and with small pages a million-triangle mesh
// spends a large share of its time on page faults and address translation.
//
// A freed mapped block is kept for the next thinning rather than unmapped. A fresh mapping costs
// a fault and the zero-filling of every page on first touch (on a virtual machine whose host takes
// freed memory back, several times that), about a tenth of thinning a million-triangle mesh; the
// same sizes are asked for again when the next mesh is alike. Kept blocks are marked as free for
// the system to take back under memory pressure (a later touch then finds zero pages), at most
// kRetainedBytes and kRetainedBlocks of them are kept, and ReleaseRetainedMemory unmaps them all.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "frame/kept_blocks.h"
#include "mesh/mesh_core.h"

namespace kalders {
namespace mesh {

namespace {

#if defined(KALDERS_ADDRESS_SANITIZER)
constexpr bool kUseMappings = false;  // keep every block visible to the address sanitizer
#else
constexpr bool kUseMappings = true;
#endif
constexpr size_t kMapThreshold = size_t(2) << 20;

// Each block starts with this header, in a space of kHeaderSpace bytes; the caller's memory follows
// that space. A mapped block's memory thus starts on a cache line, so that records of a
// power-of-two size never straddle two (a vertex's pair of row records is read as one line).
struct alignas(16) BlockHeader {
  size_t total;   // bytes including the header space (of a mapping, its whole length)
  size_t mapped;  // 1: from mmap, 0: from malloc
};
constexpr size_t kHeaderSpace = 64;
static_assert(kHeaderSpace >= sizeof(BlockHeader) && kHeaderSpace % alignof(BlockHeader) == 0,
              "the header fits its space, which keeps the caller's memory aligned");

// Blocks kept after being freed, at most kRetainedBlocks and kRetainedBytes (a kept block's own
// header may have been taken back with its page, so the cache records each block's size).
constexpr int kRetainedBlocks = 16;
constexpr size_t kRetainedBytes = size_t(1) << 30;
void UnmapBlock(void *base, size_t total) { munmap(base, total); }
KeptBlocks gRetained(UnmapBlock, kRetainedBlocks, kRetainedBytes);

// Keeps a freed mapped block, marked as free for the system to take back under memory pressure
// (a later touch then finds zero pages); the cache unmaps the oldest kept ones beyond its limits,
// or the block itself when it alone exceeds them.
void Retain(BlockHeader *block) {
  const size_t total = block->total;
  if (total > kRetainedBytes || madvise(block, total, MADV_FREE) != 0) {
    munmap(block, total);
    return;
  }
  gRetained.Keep(block, total);
}

// A mapping of at least `total` bytes, kept or new, and its size. Kept blocks that do not fit
// never make a request fail: when no new mapping can be had, they are given back and it is
// asked for again.
void *MapBlock(size_t total, bool zero, size_t *mapped) {
  size_t keptBytes;
  if (void *kept = gRetained.Take(total, &keptBytes)) {
    *mapped = keptBytes;
    // Memory the system took back reads as zero, memory it left keeps what it held.
    if (zero) memset(static_cast<char *>(kept) + kHeaderSpace, 0, total - kHeaderSpace);
    return kept;
  }
  void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED && !gRetained.Empty()) {
    ReleaseRetainedMemory();
    p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (p == MAP_FAILED) return nullptr;
  madvise(p, total, MADV_HUGEPAGE);
  *mapped = total;  // anonymous mappings are zero already
  return p;
}

// A mapped block grown to `total` bytes (moved if need be), or MAP_FAILED.
void *GrowMapping(BlockHeader *header, size_t total) {
  void *base = mremap(header, header->total, total, MREMAP_MAYMOVE);
  if (base == MAP_FAILED && !gRetained.Empty()) {
    ReleaseRetainedMemory();
    base = mremap(header, header->total, total, MREMAP_MAYMOVE);
  }
  return base;
}

void *finish(void *base, size_t total, size_t mapped) {
  auto *header = static_cast<BlockHeader *>(base);
  header->total = total;
  header->mapped = mapped;
  return static_cast<char *>(base) + kHeaderSpace;
}

inline BlockHeader *HeaderOf(void *p) {
  return reinterpret_cast<BlockHeader *>(static_cast<char *>(p) - kHeaderSpace);
}

bool TotalFor(size_t bytes, size_t *total) {
  if (bytes > SIZE_MAX - kHeaderSpace) return false;
  *total = bytes + kHeaderSpace;
  return true;
}

}  // namespace

void *MeshAlloc(size_t bytes, bool zero) {
  size_t total;
  if (!TotalFor(bytes, &total)) return nullptr;
  if (kUseMappings && total >= kMapThreshold) {
    size_t mapped;
    void *base = MapBlock(total, zero, &mapped);
    return base ? finish(base, mapped, 1) : nullptr;
  }
  void *base = zero ? calloc(1, total) : malloc(total);
  return base ? finish(base, total, 0) : nullptr;
}

void *MeshRealloc(void *p, size_t bytes) {
  if (!p) return MeshAlloc(bytes, false);
  size_t total;
  if (!TotalFor(bytes, &total)) return nullptr;
  BlockHeader *header = HeaderOf(p);
  const size_t oldTotal = header->total;
  if (header->mapped) {
    if (total <= oldTotal) return p;  // a kept block may be larger than was asked for
    void *base = GrowMapping(header, total);
    if (base == MAP_FAILED) return nullptr;
    madvise(base, total, MADV_HUGEPAGE);
    return finish(base, total, 1);
  }
  if (kUseMappings && total >= kMapThreshold) {
    size_t mapped;
    void *base = MapBlock(total, false, &mapped);
    if (!base) return nullptr;
    memcpy(static_cast<char *>(base) + kHeaderSpace, p,
           (oldTotal < total ? oldTotal : total) - kHeaderSpace);
    free(header);
    return finish(base, mapped, 1);
  }
  void *base = realloc(header, total);
  return base ? finish(base, total, 0) : nullptr;
}

void MeshFree(void *p) {
  if (!p) return;
  BlockHeader *header = HeaderOf(p);
  if (header->mapped)
    Retain(header);
  else
    free(header);
}

void ReleaseRetainedMemory() { gRetained.ReleaseAll(); }

namespace {

// Kept blocks go with the module when it is unloaded without the family's exit handler (some
// hosts never call exit handlers).
struct ReleaseAtUnload {
  ~ReleaseAtUnload() { ReleaseRetainedMemory(); }
} gReleaseAtUnload;

}  // namespace

void *MeshAllocArray(size_t count, size_t size, bool zero) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return MeshAlloc(count * size, zero);
}

}  // namespace mesh
}  // namespace kalders
