// Platform layer of the shared-memory family: a file mapped into memory with open, ftruncate,
// mmap, msync, munmap and close. Every function reports failure by its result and never aborts,
// so the routines can release what they took before they report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {
namespace sharr {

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

// The granularity that view offsets must respect.
uint64_t PageSize();

// Opens `path` (created when absent and `create` is set) and maps `bytes` bytes from `offset`,
// shared with every other mapping of the file. A writable view grows a shorter file to
// offset + bytes, with the view's part of the growth reserved on the disk (a disk that cannot
// hold it is kMapObject, the file keeping its length); a read-only view never writes the file
// and needs it that long already.
// On failure nothing stays open and the step that failed is returned.
MapStep OpenMappedView(const char *path, bool create, bool readOnly, uint64_t offset, size_t bytes,
                       OpenView *out);

// Writes the view's changed pages to the file and waits for them. Returns false on failure.
bool FlushView(void *view, size_t bytes);

// Unmaps the view and closes the file.
void CloseMappedView(void *view, size_t bytes, int fd);

}  // namespace sharr
}  // namespace kalders
