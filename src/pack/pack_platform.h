// The compression family's platform layer: the plain files and gzip files GZIP and GUNZIP read and
// write, as a table of operations on opaque handles. The routines never call the file system or
// the gzip file functions themselves but go through Platform(), so a test can put a table of its
// own in place of the system's (ScopedPlatform) and reach failures a real file system hardly
// gives.
//
// Files written are written aside: a temporary file in the destination's folder that replaces the
// destination (rename) only when the writer finishes with success, and is removed otherwise, so an
// existing destination survives any failure. A destination that is a device, a FIFO or a socket is
// written directly (there is nothing to replace); a symbolic link is followed, so the file it
// names is the one replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/scoped_ops.h"
namespace kalders::pack::platform {

struct PlainFile;  // a file of raw bytes being read
struct OutFile;    // a file of raw bytes being written (aside)
struct GzipFile;   // a gzip file being read: expanded bytes through the interface
struct GzipOut;    // a gzip file being written (aside): compressed on disk

struct PlatformOps {
  // Reading plain files; nullptr when the file cannot be opened.
  PlainFile *(*openForReading)(const char *path);
  // Up to n bytes; fewer only at the end of the file or after an error (see readFailed).
  size_t (*read)(PlainFile *file, void *buffer, size_t n);
  bool (*readFailed)(PlainFile *file);
  void (*close)(PlainFile *file);

  // Writing plain files; nullptr when the file (or its temporary) cannot be made.
  OutFile *(*openForWriting)(const char *path);
  // The bytes written: n, or fewer when the file refused some.
  size_t (*write)(OutFile *file, const void *data, size_t n);
  // Closes and releases the handle. keep: the written file replaces the destination, and the
  // result is whether everything written reached it; otherwise the temporary is removed (false).
  bool (*finish)(OutFile *file, bool keep);

  // Whether both paths name one existing file (also through links), so that writing the one
  // would replace the other.
  bool (*sameFile)(const char *a, const char *b);
  // The size of the file at the path; false when it cannot be examined.
  bool (*sizeOf)(const char *path, int64_t *size);
  // The file's size, its first two bytes and its last four (as many as it has: first[] and last[]
  // are zero where the file is shorter); false when it cannot be opened or read.
  bool (*readEnds)(const char *path, unsigned char first[2], unsigned char last[4], int64_t *size);

  // A gzip file opened for reading (every member in turn; a file that is not gzip reads as it
  // is). nullptr when it cannot be opened.
  GzipFile *(*gzipOpenForReading)(const char *path);
  // Expanded bytes: the count delivered (n fits in 31 bits), 0 at the end, -1 after an error.
  int64_t (*gzipRead)(GzipFile *file, void *buffer, size_t n);
  // Whether the data read so far was corrupt, cut short, or failed its CRC or length check.
  bool (*gzipFailed)(GzipFile *file);
  void (*gzipClose)(GzipFile *file);

  // A gzip file for writing (default level, no name or time in its header); nullptr when it
  // cannot be made.
  GzipOut *(*gzipOpenForWriting)(const char *path);
  // Compresses n bytes (any count); false when the file refused them.
  bool (*gzipWrite)(GzipOut *file, const void *data, size_t n);
  // Finishes (appends the trailer), closes and releases the handle; keep as for finish.
  bool (*gzipFinish)(GzipOut *file, bool keep);
};

// The system's own table (C library streams, POSIX files, zlib's gzip files).
const PlatformOps &RealPlatform();
// The table the routines use: the system's, unless a test put another in.
extern const PlatformOps *gPlatform;
inline const PlatformOps &Platform() { return *gPlatform; }

// Puts a table in place of the current one for as long as it lives (tests only; one at a time,
// from the thread that runs the routines).
using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;

}  // namespace kalders::pack::platform
