// Working memory of mesh thinning. Large blocks are mapped on their own and advised to use huge
// pages: thinning reads them in scattered order, and with small pages a million-triangle mesh
// spends a large share of its time on page faults and address translation.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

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
  size_t total;   // bytes including the header space
  size_t mapped;  // 1: from mmap, 0: from malloc
};
constexpr size_t kHeaderSpace = 64;
static_assert(kHeaderSpace >= sizeof(BlockHeader) && kHeaderSpace % alignof(BlockHeader) == 0,
              "the header fits its space, which keeps the caller's memory aligned");

void *mapBlock(size_t total) {
  void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, total, MADV_HUGEPAGE);
  return p;
}

void *finish(void *base, size_t total, size_t mapped) {
  auto *header = static_cast<BlockHeader *>(base);
  header->total = total;
  header->mapped = mapped;
  return static_cast<char *>(base) + kHeaderSpace;
}

inline BlockHeader *headerOf(void *p) {
  return reinterpret_cast<BlockHeader *>(static_cast<char *>(p) - kHeaderSpace);
}

bool totalFor(size_t bytes, size_t *total) {
  if (bytes > SIZE_MAX - kHeaderSpace) return false;
  *total = bytes + kHeaderSpace;
  return true;
}

}  // namespace

void *meshAlloc(size_t bytes, bool zero) {
  size_t total;
  if (!totalFor(bytes, &total)) return nullptr;
  if (kUseMappings && total >= kMapThreshold) {
    void *base = mapBlock(total);  // anonymous mappings are zero already
    return base ? finish(base, total, 1) : nullptr;
  }
  void *base = zero ? calloc(1, total) : malloc(total);
  return base ? finish(base, total, 0) : nullptr;
}

void *meshRealloc(void *p, size_t bytes) {
  if (!p) return meshAlloc(bytes, false);
  size_t total;
  if (!totalFor(bytes, &total)) return nullptr;
  BlockHeader *header = headerOf(p);
  const size_t oldTotal = header->total;
  if (header->mapped) {
    void *base = mremap(header, oldTotal, total, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) return nullptr;
    madvise(base, total, MADV_HUGEPAGE);
    return finish(base, total, 1);
  }
  if (kUseMappings && total >= kMapThreshold) {
    void *base = mapBlock(total);
    if (!base) return nullptr;
    memcpy(static_cast<char *>(base) + kHeaderSpace, p,
           (oldTotal < total ? oldTotal : total) - kHeaderSpace);
    free(header);
    return finish(base, total, 1);
  }
  void *base = realloc(header, total);
  return base ? finish(base, total, 0) : nullptr;
}

void meshFree(void *p) {
  if (!p) return;
  BlockHeader *header = headerOf(p);
  if (header->mapped)
    munmap(header, header->total);
  else
    free(header);
}

void *meshAllocArray(size_t count, size_t size, bool zero) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return meshAlloc(count * size, zero);
}

}  // namespace mesh
}  // namespace kalders
