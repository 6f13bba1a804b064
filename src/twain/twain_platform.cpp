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

#include "frame/kept_blocks.h"

namespace kalders::twain::platform {

/* ---- Windows -----------------------------------------------------------------------------------
 */

namespace {

// What a hidden window token points at: nothing but its own identity.
struct HiddenWindow {
  uint32_t magic;
};
constexpr uint32_t kWindowMagic = 0x574e4457;

Window CreateHiddenWindow() { return new (std::nothrow) HiddenWindow{kWindowMagic}; }

void DestroyHiddenWindow(Window window) { delete static_cast<HiddenWindow *>(window); }

/* ---- Source manager library --------------------------------------------------------------------
 */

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
  if (!dladdr(reinterpret_cast<void *>(&LibraryResolves), &info) || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return path + "libkalders_twaindsm.so";
}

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

DsmEntryProc *ManagerEntry(void *library) {
  return reinterpret_cast<DsmEntryProc *>(dlsym(library, "DSM_Entry"));
}

void UnloadManager(void *library) { dlclose(library); }

/* ---- Notifications -----------------------------------------------------------------------------
 */

// Sources may call back from a thread of their own, so the queue is guarded.
std::mutex gQueueLock;
std::condition_variable gQueueSignal;
std::deque<TW_UINT16> gQueue;

extern "C" TW_UINT16 QueueNotification(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16,
                                       TW_UINT16 msg, TW_MEMREF) {
  {
    std::lock_guard<std::mutex> hold(gQueueLock);
    gQueue.push_back(msg);
  }
  gQueueSignal.notify_one();
  return TWRC_SUCCESS;
}

DsmEntryProc *NotificationCallback() { return &QueueNotification; }

void ClearNotifications() {
  std::lock_guard<std::mutex> hold(gQueueLock);
  gQueue.clear();
}

bool WaitMessage(Message *message, InterruptCheck interrupted) {
  std::unique_lock<std::mutex> hold(gQueueLock);
  for (;;) {
    if (!gQueue.empty()) {
      message->notification = gQueue.front();
      gQueue.pop_front();
      return true;
    }
    // The interrupt is asked without the lock, so a callback is never kept waiting on the host.
    hold.unlock();
    const bool stop = interrupted();
    hold.lock();
    if (stop) return false;
    if (gQueue.empty()) gQueueSignal.wait_for(hold, std::chrono::milliseconds(50));
  }
}

/* ---- Movable global memory ---------------------------------------------------------------------
 */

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

void Unmap(void *block, size_t bytes) { munmap(block, bytes); }

// The last large block freed (one, of any size), kept for the next uncleared allocation: an image
// block is written once in full, and a kept one spares the page faults and the kernel's zeroing of
// fresh pages.
KeptBlocks gKept(Unmap, 1, SIZE_MAX);

BlockHeader *HeaderOf(TW_HANDLE block) {
  return reinterpret_cast<BlockHeader *>(static_cast<char *>(block) - sizeof(BlockHeader));
}

// The kept block when it holds `bytes` (and is not more than twice their size); otherwise null,
// and a kept block too small for them goes back to the system.
BlockHeader *TakeKept(size_t bytes) {
  size_t mapped = 0;
  auto *kept = static_cast<BlockHeader *>(gKept.Take(sizeof(BlockHeader) + bytes, &mapped));
  if (!kept) gKept.ReleaseAll();
  return kept;
}

TW_HANDLE Allocate(size_t bytes, bool zero) {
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

TW_HANDLE GlobalAllocZero(size_t bytes) { return Allocate(bytes, true); }

TW_HANDLE GlobalAllocUncleared(size_t bytes) { return Allocate(bytes, false); }

void *GlobalLock(TW_HANDLE block) {
  ++HeaderOf(block)->locks;
  return block;
}

int GlobalUnlock(TW_HANDLE block) {
  BlockHeader *header = HeaderOf(block);
  if (header->locks > 0) --header->locks;
  return header->locks;
}

void GlobalFree(TW_HANDLE block) {
  if (!block) return;
  BlockHeader *header = HeaderOf(block);
  --gLiveBlocks;
  if (!header->mapped) {
    free(header);
    return;
  }
  // The newest large block is kept; one kept before it goes.
  gKept.Keep(header, header->mapped);
}

void ReleaseKeptBlock() { gKept.ReleaseAll(); }

void FreeSourceContainer(TW_HANDLE container) { free(container); }

constexpr PlatformOps kRealOps = {
    CreateHiddenWindow, DestroyHiddenWindow, FindManager,          LoadManager,
    ManagerEntry,       UnloadManager,       NotificationCallback, ClearNotifications,
    WaitMessage,        GlobalAllocZero,     GlobalAllocUncleared, GlobalLock,
    GlobalUnlock,       GlobalFree,          ReleaseKeptBlock,     FreeSourceContainer,
};

}  // namespace

const PlatformOps &RealPlatform() { return kRealOps; }
const PlatformOps *gPlatform = &kRealOps;

int64_t LiveGlobalBlocks() { return gLiveBlocks.load(); }

}  // namespace kalders::twain::platform
