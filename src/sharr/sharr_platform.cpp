// Platform layer of the shared-memory family on Linux: see sharr_platform.h.
#include "sharr/sharr_platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "frame/page_size.h"

namespace kalders::sharr::platform {

namespace {

MapStep OpenMappedView(const char *path, bool create, bool readOnly, uint64_t offset, size_t bytes,
                       OpenView *out) {
  out->fd = -1;
  out->view = nullptr;

  // O_NONBLOCK keeps a FIFO or device from stalling the interpreter in open(); it has no effect
  // on the regular files that are mapped. O_CLOEXEC keeps the file out of child programs.
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kMapOpen;

  auto fail = [fd](MapStep step) {
    close(fd);
    return step;
  };

  // The file must hold offset + bytes. Only regular files are mapped: a device or directory
  // would not keep the data, and a view past the end of a file faults when it is touched.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kMapObject);
  const uint64_t end = offset + bytes;
  if (end < offset || end > static_cast<uint64_t>(INT64_MAX)) return fail(kMapObject);
  // Checked before the file grows, so that a view that cannot be mapped leaves the file alone.
  if (offset % PageSize() != 0) return fail(kMapView);
  if (static_cast<uint64_t>(st.st_size) < end) {
    if (readOnly) return fail(kMapObject);
    // The view's part of the growth is reserved on the disk now (which also sets the length). A
    // length set alone leaves a hole, and a disk that cannot fill it fails the first write of a
    // page of the view, which the system answers by killing the process (SIGBUS).
    const uint64_t from = offset > static_cast<uint64_t>(st.st_size) ? offset : st.st_size;
    int rc;
    do {
      rc = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(end - from));
    } while (rc == EINTR);
    if (rc != 0) {
      // Whatever part was reserved goes again: the file keeps its old length.
      while (ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
      }
      return fail(kMapObject);
    }
  }

  void *view = mmap(nullptr, bytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                    static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    // A view that could not be made leaves the file at its old length, as far as it can.
    const bool grew = static_cast<uint64_t>(st.st_size) < end;
    const bool restored = !grew || ftruncate(fd, st.st_size) == 0;
    (void)restored;
    return fail(kMapView);
  }
  out->fd = fd;
  out->view = view;
  return kMapOk;
}

bool FlushView(void *view, size_t bytes) {
  int rc;
  do {
    rc = msync(view, bytes, MS_SYNC);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void CloseMappedView(void *view, size_t bytes, int fd) {
  munmap(view, bytes);
  close(fd);
}

constexpr PlatformOps kReal = {OpenMappedView, FlushView, CloseMappedView};

}  // namespace

const PlatformOps &RealPlatform() { return kReal; }
const PlatformOps *gPlatform = &kReal;

}  // namespace kalders::sharr::platform
