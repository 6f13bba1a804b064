// The scanner family's platform layer on Linux (see twain_platform.h).
#include "twain/twain_platform.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace kalders {
namespace twainplat {

/* ---- Windows -----------------------------------------------------------------------------------
 */

namespace {

// What a hidden window token points at: nothing but its own identity.
struct HiddenWindow {
  uint32_t magic;
};
constexpr uint32_t kWindowMagic = 0x574e4457;

int gWindowFaults = 0;  // creations still to refuse (test hook)

}  // namespace

Window CreateHiddenWindow() {
  if (gWindowFaults > 0) {
    --gWindowFaults;
    return nullptr;
  }
  auto *window = new (std::nothrow) HiddenWindow{kWindowMagic};
  return window;
}

void DestroyHiddenWindow(Window window) { delete static_cast<HiddenWindow *>(window); }

void FailWindowCreations(int count) { gWindowFaults = count; }

/* ---- Source manager library --------------------------------------------------------------------
 */

namespace {

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Whether the normal library search finds the name: it is loaded for the test and let go again.
bool LibraryResolves(const char *name) {
  void *h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return false;
  dlclose(h);
  return true;
}

// The project's own manager in the folder of the module's file.
std::string BesideModule() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&FindManager), &info) || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return path + "libkalders_twaindsm.so";
}

}  // namespace

std::string FindManager() {
  const char *configured = getenv("KALDERS_TWAIN_DSM");
  if (configured && *configured) return FileExists(configured) ? configured : "";
  for (const char *name : {"libtwaindsm.so.2", "libtwaindsm.so"})
    if (LibraryResolves(name)) return name;
  std::string own = BesideModule();
  if (!own.empty() && FileExists(own)) return own;
  return "";
}

void *LoadManager(const std::string &name) {
  if (name.empty()) return nullptr;
  return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

twain::DsmEntryProc *ManagerEntry(void *library) {
  return reinterpret_cast<twain::DsmEntryProc *>(dlsym(library, "DSM_Entry"));
}

void UnloadManager(void *library) { dlclose(library); }

/* ---- Notifications -----------------------------------------------------------------------------
 */

namespace {

// Sources may call back from a thread of their own, so the queue is guarded.
std::mutex gQueueLock;
std::condition_variable gQueueSignal;
std::deque<twain::TW_UINT16> gQueue;

extern "C" twain::TW_UINT16 QueueNotification(twain::TW_IDENTITY *, twain::TW_IDENTITY *,
                                              twain::TW_UINT32, twain::TW_UINT16,
                                              twain::TW_UINT16 msg, twain::TW_MEMREF) {
  {
    std::lock_guard<std::mutex> hold(gQueueLock);
    gQueue.push_back(msg);
  }
  gQueueSignal.notify_one();
  return twain::TWRC_SUCCESS;
}

}  // namespace

twain::DsmEntryProc *NotificationCallback() { return &QueueNotification; }

void ClearNotifications() {
  std::lock_guard<std::mutex> hold(gQueueLock);
  gQueue.clear();
}

bool WaitMessage(Message *message, int (*interrupted)(void *), void *context) {
  std::unique_lock<std::mutex> hold(gQueueLock);
  for (;;) {
    if (!gQueue.empty()) {
      message->notification = gQueue.front();
      gQueue.pop_front();
      return true;
    }
    // The interrupt is asked without the lock, so a callback is never kept waiting on the host.
    hold.unlock();
    const bool stop = interrupted && interrupted(context) != 0;
    hold.lock();
    if (stop) return false;
    if (gQueue.empty()) gQueueSignal.wait_for(hold, std::chrono::milliseconds(50));
  }
}

/* ---- Movable global memory ---------------------------------------------------------------------
 */

namespace {

// Placed before the data; 16 bytes keep the data aligned like the C allocator's memory.
struct alignas(16) BlockHeader {
  size_t bytes;
  size_t mapped;  // length of the anonymous mapping holding a large block; 0: from the C allocator
  int locks;
};

// Image blocks are large and written once in full: they come from an anonymous mapping (zero
// pages) that may use huge pages, so that filling them costs far fewer page faults.
constexpr size_t kMappedBlockBytes = size_t{4} << 20;

std::atomic<int64_t> gLiveBlocks{0};

// The last large block freed, kept for the next uncleared allocation: an image block is written
// once in full, and a kept one spares the page faults and the kernel's zeroing of fresh pages.
std::mutex gKeptLock;
BlockHeader *gKept = nullptr;

BlockHeader *HeaderOf(twain::TW_HANDLE block) {
  return reinterpret_cast<BlockHeader *>(static_cast<char *>(block) - sizeof(BlockHeader));
}

// The kept block when it holds `bytes`; otherwise the kept block (too small) goes back to the
// system and the result is null.
BlockHeader *TakeKept(size_t bytes) {
  std::lock_guard<std::mutex> hold(gKeptLock);
  BlockHeader *kept = gKept;
  gKept = nullptr;
  if (kept && kept->mapped - sizeof(BlockHeader) < bytes) {
    munmap(kept, kept->mapped);
    kept = nullptr;
  }
  return kept;
}

twain::TW_HANDLE Allocate(size_t bytes, bool zero) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX / 2) return nullptr;
  BlockHeader *header;
  if (bytes >= kMappedBlockBytes) {
    header = zero ? nullptr : TakeKept(bytes);
    if (!header) {
      const size_t mapped = sizeof(BlockHeader) + bytes;
      void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      madvise(p, mapped, MADV_HUGEPAGE);
      header = static_cast<BlockHeader *>(p);
      header->mapped = mapped;
    }
  } else {
    const size_t total = sizeof(BlockHeader) + bytes;
    header = static_cast<BlockHeader *>(zero ? calloc(1, total) : malloc(total));
    if (!header) return nullptr;
    header->mapped = 0;
  }
  header->bytes = bytes;
  header->locks = 0;
  ++gLiveBlocks;
  return reinterpret_cast<char *>(header) + sizeof(BlockHeader);
}

}  // namespace

twain::TW_HANDLE GlobalAllocZero(size_t bytes) { return Allocate(bytes, true); }

twain::TW_HANDLE GlobalAllocUncleared(size_t bytes) { return Allocate(bytes, false); }

void *GlobalLock(twain::TW_HANDLE block) {
  ++HeaderOf(block)->locks;
  return block;
}

int GlobalUnlock(twain::TW_HANDLE block) {
  BlockHeader *header = HeaderOf(block);
  if (header->locks > 0) --header->locks;
  return header->locks;
}

void GlobalFree(twain::TW_HANDLE block) {
  if (!block) return;
  BlockHeader *header = HeaderOf(block);
  --gLiveBlocks;
  if (!header->mapped) {
    free(header);
    return;
  }
  // The newest large block is kept; one kept before it goes.
  BlockHeader *old;
  {
    std::lock_guard<std::mutex> hold(gKeptLock);
    old = gKept;
    gKept = header;
  }
  if (old) munmap(old, old->mapped);
}

void ReleaseKeptBlock() {
  BlockHeader *kept;
  {
    std::lock_guard<std::mutex> hold(gKeptLock);
    kept = gKept;
    gKept = nullptr;
  }
  if (kept) munmap(kept, kept->mapped);
}

int64_t LiveGlobalBlocks() { return gLiveBlocks.load(); }

void FreeSourceContainer(twain::TW_HANDLE container) { free(container); }

}  // namespace twainplat
}  // namespace kalders
