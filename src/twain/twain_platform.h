// The scanner family's platform layer: every call into the operating system that the session and
// the transfer make, as a table of operations (PlatformOps). The session logic (twain_session.cpp,
// twain_transfer.cpp) never calls the system itself but goes through Platform(), so tests drive
// it with a scripted source manager library, and may put operations of their own in place
// (ScopedPlatform).
//
// On Linux:
// - the source manager is a shared library: the path in KALDERS_TWAIN_DSM, else the system's
//   manager (libtwaindsm.so.2, then libtwaindsm.so, by the normal library search), else the
//   project's own manager (libkalders_twaindsm.so) beside the module's file; its entry is found by
//   the name DSM_Entry;
// - windows are opaque non-null tokens (nothing is ever shown);
// - sources announce their notifications through the callback the session registers with the
//   manager; the callback puts them in a queue that WaitMessage reads;
// - movable global memory is a heap block with a lock count, whose handle is its data address (as
//   the later protocol has it on Linux), so a source can read a container the module hands it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/interrupt.h"
#include "frame/scoped_ops.h"
#include "twain/twain_types.h"
namespace kalders::twain::platform {

// A hidden top-level window's opaque token.
using Window = void *;

// One message of the thread's queue: a source's notification (MSG_XFERREADY, MSG_CLOSEDSREQ,
// MSG_CLOSEDSOK) as its callback delivered it.
struct Message {
  TW_UINT16 notification;
};

struct PlatformOps {
  /* ---- Windows ---- */
  // A hidden top-level window of its own; nullptr when it cannot be made.
  Window (*createHiddenWindow)();
  void (*destroyHiddenWindow)(Window window);

  /* ---- Source manager library ---- */
  // The manager to load: the path or library name that resolves, or "" when none does. A path
  // given in KALDERS_TWAIN_DSM is used alone (a missing file means no manager); the system names
  // and the project's own manager beside the module are tried only when the variable is unset or
  // empty.
  std::string (*findManager)();
  // Loads the library found by findManager; nullptr on failure.
  void *(*loadManager)(const std::string &name);
  // The manager's DSM_Entry; nullptr when the library lacks it.
  DsmEntryProc *(*managerEntry)(void *library);
  void (*unloadManager)(void *library);

  /* ---- Notifications ---- */
  // The callback to register with the manager (DAT_CALLBACK): it queues the notification carried
  // in its message argument and answers TWRC_SUCCESS. Safe to call from any thread.
  DsmEntryProc *(*notificationCallback)();
  // Forgets every queued notification (a new source starts with an empty queue).
  void (*clearNotifications)();
  // Takes the next queued notification, waiting while there is none. Returns false (the quit
  // message) once `interrupted` reports a stop; it is asked at least every 50 ms while waiting.
  bool (*waitMessage)(Message *message, InterruptCheck interrupted);

  /* ---- Movable global memory ---- */
  // A zero-filled block of `bytes` (at least 1); nullptr when memory is short. The handle is the
  // block's data address.
  TW_HANDLE (*globalAllocZero)(size_t bytes);
  // A block like globalAllocZero's whose contents are left as they are: the caller clears or
  // writes every byte it later reads. A large block freed earlier is handed out again when it is
  // big enough, so that an image of the same size as the last finds its pages already in place.
  TW_HANDLE (*globalAllocUncleared)(size_t bytes);
  // Locks the block (lock count + 1) and returns its data.
  void *(*globalLock)(TW_HANDLE block);
  // Unlocks once (never below zero); returns the lock count left.
  int (*globalUnlock)(TW_HANDLE block);
  // Frees the block; the last large block freed is kept (not counted as live) for the next
  // globalAllocUncleared, until releaseKeptBlock.
  void (*globalFree)(TW_HANDLE block);
  // Returns a kept large block to the system (the family's exit handler calls it).
  void (*releaseKeptBlock)();
  // Frees a container a source allocated for a capability answer (the C allocator's memory).
  void (*freeSourceContainer)(TW_HANDLE container);
};

// The real operations (a test's own table may forward to them).
const PlatformOps &RealPlatform();
// The operations in use: the real ones, unless a test has put others in place.
extern const PlatformOps *gPlatform;
inline const PlatformOps &Platform() { return *gPlatform; }

// Puts a table of operations in place for its lifetime (tests only; not safe across threads).
using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;

// Blocks of the real operations allocated and not yet freed (for tests).
int64_t LiveGlobalBlocks();

}  // namespace kalders::twain::platform
