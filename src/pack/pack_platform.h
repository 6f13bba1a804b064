// The compression family's platform layer: the plain files and gzip files GZIP and GUNZIP read and
// write, as a handful of operations on opaque handles. The routines never call the file system or
// the gzip file functions themselves, so a test can link another implementation of this interface
// in place of pack_platform.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {
namespace packplat {

struct PlainFile;  // a file of raw bytes
struct GzipFile;   // a gzip file: compressed on disk, expanded bytes through the interface

// Opening; nullptr when the file cannot be opened (nothing is left open).
PlainFile *OpenForReading(const char *path);
PlainFile *OpenForWriting(const char *path);  // created or truncated
// Up to n bytes; fewer only at the end of the file or after an error (see ReadFailed).
size_t Read(PlainFile *file, void *buffer, size_t n);
bool ReadFailed(PlainFile *file);
// The bytes written: n, or fewer when the file refused some.
size_t Write(PlainFile *file, const void *data, size_t n);
// Closes and releases the handle; false when data written could not be flushed.
bool Close(PlainFile *file);

// Whether both paths name one existing file (also through links), so that writing the one would
// destroy the other before it is read.
bool SameFile(const char *a, const char *b);
// The size of the file at the path; false when it cannot be examined.
bool SizeOf(const char *path, int64_t *size);
// The last four bytes of a file of at least four bytes and its size; false when the file cannot
// be opened or read, or is shorter.
bool ReadLastFour(const char *path, unsigned char last[4], int64_t *size);

// A gzip file opened for reading (a file that is not gzip reads as it is) or for writing (default
// level, no name or time in its header). nullptr when it cannot be opened.
GzipFile *GzipOpenForReading(const char *path);
GzipFile *GzipOpenForWriting(const char *path);
// Expanded bytes: the count delivered, 0 at the end, -1 after an error.
int64_t GzipRead(GzipFile *file, void *buffer, size_t n);
// Compresses n bytes (n < 2^31); false when the file refused them.
bool GzipWrite(GzipFile *file, const void *data, size_t n);
// Finishes (a writer appends its trailer), closes and releases the handle; false on a write error.
bool GzipClose(GzipFile *file);

}  // namespace packplat
}  // namespace kalders
