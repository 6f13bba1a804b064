// The compression family's platform layer over the C library's streams and zlib's gzip files.
#include "pack_platform.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>

namespace kalders {
namespace packplat {

namespace {

// zlib's gzip file buffer: larger than its default so that each 64 KiB piece goes out in one call.
constexpr unsigned kGzFileBuffer = 128 * 1024;

FILE *StreamOf(PlainFile *file) { return reinterpret_cast<FILE *>(file); }
gzFile GzOf(GzipFile *file) { return reinterpret_cast<gzFile>(file); }

GzipFile *GzipOpen(const char *path, const char *mode) {
  gzFile file = gzopen(path, mode);
  if (file) gzbuffer(file, kGzFileBuffer);
  return reinterpret_cast<GzipFile *>(file);
}

}  // namespace

PlainFile *OpenForReading(const char *path) {
  return reinterpret_cast<PlainFile *>(fopen(path, "rb"));
}
PlainFile *OpenForWriting(const char *path) {
  return reinterpret_cast<PlainFile *>(fopen(path, "wb"));
}
size_t Read(PlainFile *file, void *buffer, size_t n) { return fread(buffer, 1, n, StreamOf(file)); }
bool ReadFailed(PlainFile *file) { return ferror(StreamOf(file)) != 0; }
size_t Write(PlainFile *file, const void *data, size_t n) {
  return fwrite(data, 1, n, StreamOf(file));
}
bool Close(PlainFile *file) { return fclose(StreamOf(file)) == 0; }

bool SameFile(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SizeOf(const char *path, int64_t *size) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool ReadLastFour(const char *path, unsigned char last[4], int64_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  const bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 4 && fseeko(f, -4, SEEK_END) == 0 &&
                  fread(last, 1, 4, f) == 4;
  fclose(f);
  if (ok) *size = st.st_size;
  return ok;
}

GzipFile *GzipOpenForReading(const char *path) { return GzipOpen(path, "rb"); }
GzipFile *GzipOpenForWriting(const char *path) { return GzipOpen(path, "wb"); }

int64_t GzipRead(GzipFile *file, void *buffer, size_t n) {
  return gzread(GzOf(file), buffer, static_cast<unsigned>(n));
}

bool GzipWrite(GzipFile *file, const void *data, size_t n) {
  return n == 0 || gzwrite(GzOf(file), data, static_cast<unsigned>(n)) == static_cast<int>(n);
}

bool GzipClose(GzipFile *file) { return gzclose(GzOf(file)) == Z_OK; }

}  // namespace packplat
}  // namespace kalders
