// The compression family's platform layer over the C library's streams, POSIX files and zlib's
// gzip files.
#include "pack_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kalders::pack::platform {

namespace {

// zlib's gzip file buffer: larger than its default so that each 64 KiB piece goes out in one call.
constexpr unsigned kGzFileBuffer = 128 * 1024;
// zlib's gzip file functions count in int: larger requests go in pieces of this size.
constexpr size_t kGzSpan = 1u << 30;
// Characters of the destination's name kept in its temporary's name (which must stay a valid
// name however long the destination's is).
constexpr size_t kTempNameKept = 200;
constexpr int kTempNameTries = 64;

FILE *StreamOf(PlainFile *file) { return reinterpret_cast<FILE *>(file); }
gzFile GzOf(GzipFile *file) { return reinterpret_cast<gzFile>(file); }

// Where a written file goes: its temporary and the path it replaces on success; both empty when
// the destination is written directly.
struct Aside {
  std::string temp, target;
};

// A name no other writer picks: the process, the time and a counter.
std::string Unique() {
  static unsigned counter;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long x = static_cast<unsigned long long>(getpid()) * 1000003u ^
                         static_cast<unsigned long long>(now.tv_nsec) ^
                         static_cast<unsigned long long>(now.tv_sec) << 20 ^ ++counter * 7919u;
  std::string out;
  for (int i = 0; i < 8; ++i, x /= 36) out += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
  return out;
}

// Opens the descriptor the bytes for `path` are written to: a new temporary beside the file the
// path names (links followed), with the mode an existing file has or a new one would get; or the
// path itself when it names a device, FIFO or socket. -1 when neither can be opened.
int OpenAside(const char *path, Aside *aside) {
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  std::string target = path;
  if (exists) {
    if (char *real = realpath(path, nullptr)) {
      target = real;
      free(real);
    }
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int i = 0; i < kTempNameTries; ++i) {
    const std::string temp = folder + "." + name.substr(0, kTempNameKept) + "." + Unique();
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (exists) fchmod(fd, st.st_mode & 07777);
      aside->temp = temp;
      aside->target = target;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// After the descriptor is closed (`ok`: everything reached it): the temporary replaces the target
// when kept, and is removed otherwise. The result is whether the destination now holds the data.
bool Settle(const Aside &aside, bool ok, bool keep) {
  if (aside.temp.empty()) return ok && keep;
  if (ok && keep && rename(aside.temp.c_str(), aside.target.c_str()) == 0) return true;
  unlink(aside.temp.c_str());
  return false;
}

}  // namespace

// The handles the opaque types of the interface stand for.
struct OutFile {
  FILE *stream;
  Aside aside;
};

struct GzipOut {
  gzFile gz;
  Aside aside;
};

namespace {

PlainFile *OpenForReading(const char *path) {
  return reinterpret_cast<PlainFile *>(fopen(path, "rb"));
}
size_t Read(PlainFile *file, void *buffer, size_t n) { return fread(buffer, 1, n, StreamOf(file)); }
bool ReadFailed(PlainFile *file) { return ferror(StreamOf(file)) != 0; }
void Close(PlainFile *file) { fclose(StreamOf(file)); }

OutFile *OpenForWriting(const char *path) {
  Aside aside;
  const int fd = OpenAside(path, &aside);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    Settle(aside, false, false);
    return nullptr;
  }
  return new OutFile{stream, aside};
}

size_t Write(OutFile *file, const void *data, size_t n) { return fwrite(data, 1, n, file->stream); }

bool Finish(OutFile *file, bool keep) {
  const bool ok = fclose(file->stream) == 0;
  const bool kept = Settle(file->aside, ok, keep);
  delete file;
  return kept;
}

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

bool ReadEnds(const char *path, unsigned char first[2], unsigned char last[4], int64_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  first[0] = first[1] = 0;
  last[0] = last[1] = last[2] = last[3] = 0;
  struct stat st;
  bool ok = fstat(fileno(f), &st) == 0;
  if (ok) {
    const size_t head = static_cast<size_t>(std::min<off_t>(st.st_size, 2));
    const size_t tail = static_cast<size_t>(std::min<off_t>(st.st_size, 4));
    ok = fread(first, 1, head, f) == head && fseeko(f, -static_cast<off_t>(tail), SEEK_END) == 0 &&
         fread(last + 4 - tail, 1, tail, f) == tail;
  }
  fclose(f);
  if (ok) *size = st.st_size;
  return ok;
}

GzipFile *GzipOpenForReading(const char *path) {
  gzFile file = gzopen(path, "rb");
  if (file) gzbuffer(file, kGzFileBuffer);
  return reinterpret_cast<GzipFile *>(file);
}

int64_t GzipRead(GzipFile *file, void *buffer, size_t n) {
  return gzread(GzOf(file), buffer, static_cast<unsigned>(std::min(n, kGzSpan)));
}

bool GzipFailed(GzipFile *file) {
  int status = Z_OK;
  gzerror(GzOf(file), &status);
  return status != Z_OK;
}

void GzipClose(GzipFile *file) { gzclose(GzOf(file)); }

GzipOut *GzipOpenForWriting(const char *path) {
  Aside aside;
  const int fd = OpenAside(path, &aside);
  if (fd < 0) return nullptr;
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    close(fd);
    Settle(aside, false, false);
    return nullptr;
  }
  gzbuffer(gz, kGzFileBuffer);
  return new GzipOut{gz, aside};
}

bool GzipWrite(GzipOut *file, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    const unsigned piece = static_cast<unsigned>(std::min(n, kGzSpan));
    if (gzwrite(file->gz, p, piece) != static_cast<int>(piece)) return false;
    p += piece;
    n -= piece;
  }
  return true;
}

bool GzipFinish(GzipOut *file, bool keep) {
  const bool ok = gzclose(file->gz) == Z_OK;
  const bool kept = Settle(file->aside, ok, keep);
  delete file;
  return kept;
}

}  // namespace

const PlatformOps kSystemPlatform = {
    OpenForReading,
    Read,
    ReadFailed,
    Close,
    OpenForWriting,
    Write,
    Finish,
    SameFile,
    SizeOf,
    ReadEnds,
    GzipOpenForReading,
    GzipRead,
    GzipFailed,
    GzipClose,
    GzipOpenForWriting,
    GzipWrite,
    GzipFinish,
};

const PlatformOps &RealPlatform() { return kSystemPlatform; }
const PlatformOps *gPlatform = &kSystemPlatform;

}  // namespace kalders::pack::platform
