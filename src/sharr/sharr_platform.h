// Platform layer of the shared-memory family: a file mapped into memory with open, ftruncate,
// mmap, msync, munmap and close, as a table of operations that a test can replace. Every operation
// reports failure by its result and never aborts, so the routines can release what they took
// before they report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/scoped_ops.h"

namespace kalders::sharr::platform {

// Which step of opening a view failed: each has its own message text.
enum MapStep {
  kMapOk,
  kMapOpen,    // the file could not be opened (or created)
  kMapObject,  // the file could not provide offset + bytes: not a regular file, too short for a
               // read-only view, or it could not grow (the disk is full, a size limit)
  kMapView,    // the view could not be mapped: an offset that is not a multiple of the page size,
               // or the system refused the mapping
};

struct OpenView {
  int fd;      // the open file, -1 when none
  void *view;  // the mapped bytes, null when none
};

// The operations.
struct PlatformOps {
  // Opens `path` (created when absent and `create` is set) and maps `bytes` bytes from `offset`,
  // shared with every other mapping of the file. A writable view grows a shorter file to
  // offset + bytes, with the view's part of the growth reserved on the disk (a disk that cannot
  // hold it is kMapObject, the file keeping its length); a read-only view never writes the file
  // and needs it that long already. The offset must be a multiple of the page size.
  // On failure nothing stays open and the step that failed is returned.
  MapStep (*openMappedView)(const char *path, bool create, bool readOnly, uint64_t offset,
                            size_t bytes, OpenView *out);
  // Writes the view's changed pages to the file and waits for them. Returns false on failure.
  bool (*flushView)(void *view, size_t bytes);
  // Unmaps the view and closes the file.
  void (*closeMappedView)(void *view, size_t bytes, int fd);
};

// The system's operations.
const PlatformOps &RealPlatform();
// The operations in use: the system's, unless a test has put others in place.
extern const PlatformOps *gPlatform;
inline const PlatformOps &Platform() { return *gPlatform; }

// Puts other operations in place for the scope's lifetime (tests); the ones before come back at its
// end.
using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;

}  // namespace kalders::sharr::platform
