// The ZIP family's platform layer over libzip and POSIX file calls (see zip_platform.h).
#include "zip_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zip_layout.h"
#include "zip_names.h"

namespace kalders::zip::platform {

namespace {

constexpr size_t kPiece = 256 * 1024;  // bytes per read of an entry's data
constexpr mode_t kFileMode = 0644;     // files whose entry carries no Unix mode

std::string DescriptionOf(int libzipCode) {
  zip_error_t error;
  zip_error_init_with_code(&error, libzipCode);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int d) : fd(d) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// Makes the folder and its missing parents; true when it exists as a folder afterwards.
bool MakeFolders(const std::string &folder) {
  std::string prefix;
  size_t start = 0;
  while (start <= folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    prefix = folder.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes every byte; false on a write error.
bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Reads of a file at any offset through two windows of kWindow bytes each: the directory's
// records are read one after another, and between them the local header each points to, so one
// window follows the directory and the other the entries' headers, and a read of a few bytes
// costs a system call only when it leaves its window.
class WindowedReads {
 public:
  WindowedReads(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
  // Reads `size` bytes at `offset`; false when they are not all there.
  bool Read(uint64_t offset, uint64_t size, unsigned char *out) {
    if (size > kWindow) return ReadAt(offset, size, out);
    for (Window &w : windows_) {
      if (offset >= w.start && size <= w.length && offset - w.start <= w.length - size) {
        memcpy(out, &w.bytes[offset - w.start], size);
        last_ = &w;
        return true;
      }
    }
    // The window used less recently gives way.
    Window &w = last_ == &windows_[0] ? windows_[1] : windows_[0];
    w.bytes.resize(kWindow);
    const uint64_t length =
        offset < fileSize_ ? std::min<uint64_t>(kWindow, fileSize_ - offset) : 0;
    if (length < size || !ReadAt(offset, length, w.bytes.data())) {
      w.length = 0;
      return ReadAt(offset, size, out);
    }
    w.start = offset;
    w.length = length;
    last_ = &w;
    memcpy(out, w.bytes.data(), size);
    return true;
  }

 private:
  static constexpr uint64_t kWindow = 64 * 1024;
  struct Window {
    std::vector<unsigned char> bytes;
    uint64_t start = 0, length = 0;
  };
  bool ReadAt(uint64_t offset, uint64_t size, unsigned char *out) const {
    while (size > 0) {
      const ssize_t got = pread(fd_, out, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      size -= static_cast<uint64_t>(got);
    }
    return true;
  }
  int fd_;
  uint64_t fileSize_;
  Window windows_[2];
  const Window *last_ = nullptr;
};

}  // namespace

PathKind KindOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/* ---- Reading ------------------------------------------------------------------------------- */

std::unique_ptr<Reader> OpenReader(const std::string &name, std::string *why) {
  int code = 0;
  zip_t *archive = zip_open(name.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    *why = DescriptionOf(code);
    return nullptr;
  }
  std::unique_ptr<Reader> reader(new Reader);
  reader->archive_ = archive;
  reader->name_ = name;
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  reader->count_ = n > 0 ? static_cast<uint64_t>(n) : 0;
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && st.st_size > 0)
    reader->fileSize_ = static_cast<uint64_t>(st.st_size);
  return reader;
}

Reader::~Reader() {
  if (archive_) zip_discard(archive_);
}

const char *Reader::Name(uint64_t index) const { return zip_get_name(archive_, index, 0); }

std::string Reader::LastError() const { return zip_strerror(archive_); }

const char *Reader::LayoutProblem(uint64_t index) {
  if (!layoutRead_) {
    layoutRead_ = true;
    Fd fd(open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      WindowedReads file(fd.fd, static_cast<uint64_t>(st.st_size));
      const auto read = [&](uint64_t offset, uint64_t size, unsigned char *out) {
        return file.Read(offset, size, out);
      };
      // The directory read here must be the one libzip reads: the same names and compressed
      // sizes, record by record.
      for (const layout::Directory &records :
           layout::Directories(static_cast<uint64_t>(st.st_size), count_, read)) {
        bool same = true;
        for (uint64_t i = 0; i < count_ && same; ++i) {
          const char *raw = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
          zip_stat_t info;
          zip_stat_init(&info);
          same = raw && zip_stat_index(archive_, i, ZIP_FL_ENC_RAW, &info) == 0 &&
                 (info.valid & ZIP_STAT_COMP_SIZE) && info.comp_size == records[i].compressedSize &&
                 records[i].name.compare(0, records[i].name.find('\0'), raw) == 0;
        }
        if (same) {
          overlapping_ = layout::Overlapping(records);
          layoutKnown_ = true;
          break;
        }
      }
    }
  }
  if (!layoutKnown_) return "the layout of the archive could not be checked";
  if (index < overlapping_.size() && overlapping_[index]) return "its data overlap another entry's";
  return nullptr;
}

/* ---- Extracting ---------------------------------------------------------------------------- */

Destination::Destination()
    : buffer_(kPiece), partPrefix_(".kalders-" + std::to_string(getpid()) + "-") {}

std::unique_ptr<Destination> OpenDestination(const std::string &folder, std::string *why) {
  const std::string where = folder.empty() ? "." : folder;
  if (!MakeFolders(where)) {
    *why = "cannot make the folder " + where;
    return nullptr;
  }
  std::unique_ptr<Destination> into(new Destination);
  into->root_ = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char resolved[PATH_MAX];
  if (into->root_ < 0 || !realpath(where.c_str(), resolved)) {
    *why = "cannot open the folder " + where;
    return nullptr;  // the destructor closes the descriptor
  }
  into->realRoot_ = resolved;
  return into;
}

Destination::~Destination() {
  ForgetFolder();
  if (root_ >= 0) close(root_);
}

// Opens the folder named by the first `count` components below the destination, going on from
// `start`, the folder of the first `from` of them (left open), and making missing ones. A symbolic
// link on the way is followed only when it resolves inside the destination; any other non-folder
// fails. Returns a descriptor to close, or -1.
int Destination::OpenFolderChain(const std::vector<std::string> &parts, size_t from, int start,
                                 size_t count) {
  int fd = dup(start);
  std::string relative;
  for (size_t i = 0; i < from; ++i) relative += "/" + parts[i];
  for (size_t i = from; i < count && fd >= 0; ++i) {
    const char *part = parts[i].c_str();
    relative += "/" + parts[i];
    struct stat st;
    if (fstatat(fd, part, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || (mkdirat(fd, part, 0777) != 0 && errno != EEXIST)) {
        close(fd);
        return -1;
      }
      st.st_mode = S_IFDIR;
    }
    int next = -1;
    if (S_ISDIR(st.st_mode)) {
      next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      const std::string full = realRoot_ + relative;
      if (realpath(full.c_str(), resolved)) {
        const std::string target = resolved;
        const std::string prefix = realRoot_ == "/" ? "/" : realRoot_ + "/";
        if (target == realRoot_ || target.compare(0, prefix.size(), prefix) == 0)
          next = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
    }
    close(fd);
    fd = next;
  }
  return fd;
}

// The folder of the first `count` components (see OpenFolderChain), kept open by the destination
// until another folder is asked for: the caller does not close it. -1 when it cannot be opened.
int Destination::FolderOf(const std::vector<std::string> &parts, size_t count) {
  const size_t known = folderParts_.size();
  const bool below = folder_ >= 0 && known <= count &&
                     std::equal(folderParts_.begin(), folderParts_.end(), parts.begin());
  if (below && known == count) return folder_;
  const int fd = below ? OpenFolderChain(parts, known, folder_, count)
                       : OpenFolderChain(parts, 0, root_, count);
  ForgetFolder();
  if (fd >= 0) {
    folder_ = fd;
    folderParts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return fd;
}

void Destination::ForgetFolder() {
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
  folderParts_.clear();
}

// Gives the complete file written aside as `part` the leaf's name. A file standing there
// (`replacing`) is swapped with it and then removed, rather than renamed over: a file system may
// write a file renamed over another out to disk at once, which costs a wait per entry. Either way
// the leaf's name never stands empty. When the swap cannot be made (a file system without it, the
// leaf gone meanwhile), a plain rename. On failure `part` names the new file again.
bool Destination::PutInPlace(int folder, const std::string &part, const char *leaf, bool replacing,
                             std::string *why) {
  if (replacing && renameat2(folder, part.c_str(), folder, leaf, RENAME_EXCHANGE) == 0) {
    // `part` now names what stood at the leaf.
    if (unlinkat(folder, part.c_str(), 0) == 0) return true;
    // Something that cannot be removed so (a folder) came to stand there meanwhile: back it goes.
    *why = std::string("cannot put it in place: ") + strerror(errno);
    renameat2(folder, part.c_str(), folder, leaf, RENAME_EXCHANGE);
    return false;
  }
  if (renameat(folder, part.c_str(), folder, leaf) != 0) {
    *why = std::string("cannot put it in place: ") + strerror(errno);
    return false;
  }
  return true;
}

bool Destination::Extract(Reader &reader, uint64_t index, std::string *why) {
  zip_t *archive = reader.archive_;
  const char *name = reader.Name(index);
  if (!name) {
    *why = reader.LastError();
    return false;
  }
  const EntryPath where = SplitEntryName(name);
  if (!where.safe) {
    *why = where.components.empty() && name[0] != '/' ? "its name names no file"
                                                      : "its name leads outside the destination";
    return false;
  }

  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, 0, &info) != 0) {
    *why = reader.LastError();
    return false;
  }
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (info.valid & ZIP_STAT_MTIME) times[0] = times[1] = {info.mtime, 0};

  // A Unix mode in the entry's attributes gives the permission bits (never set-id or sticky bits)
  // and tells a folder stored without its trailing '/'. Many writers store the permission bits
  // alone, without a file type: those count as a plain file's. Any other type (a link, a device)
  // is written as a plain file with the default bits.
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = kFileMode;
  bool folder = where.isFolder;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX) {
    const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
    if (S_ISDIR(unixMode)) folder = true;
    const bool typeless = (unixMode & S_IFMT) == 0 && (unixMode & 0777) != 0;
    if (S_ISREG(unixMode) || typeless) mode = unixMode & 0777;
  }

  if (folder) {
    const int dir = FolderOf(where.components, where.components.size());
    if (dir < 0) {
      *why = "its folder cannot be made there, or a link on its path leads outside the destination";
      return false;
    }
    futimens(dir, times);
    return true;
  }

  // What the entry may write: it declares its size, which must fit in what the bound still
  // allows, and its data may not be shared with another entry's.
  if (const char *problem = reader.LayoutProblem(index)) {
    *why = problem;
    return false;
  }
  if (!(info.valid & ZIP_STAT_SIZE)) {
    *why = "its size cannot be read";
    return false;
  }
  if (info.size > left_) {
    *why = "its " + std::to_string(info.size) + " bytes would pass the bound on the bytes one " +
           "call writes (" + std::to_string(left_) + " bytes left)";
    return false;
  }

  const int dir = FolderOf(where.components, where.components.size() - 1);
  if (dir < 0) {
    *why = "its folder cannot be made there, or a link on its path leads outside the destination";
    return false;
  }
  const char *leaf = where.components.back().c_str();
  // Whatever stands at the leaf: a file is replaced, a symbolic link is removed (never written
  // through), anything else (a folder, a device, a pipe) makes the entry fail.
  struct stat st;
  bool replacing = false;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    replacing = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      if (unlinkat(dir, leaf, 0) != 0) {
        *why = std::string("the link in its place cannot be removed: ") + strerror(errno);
        return false;
      }
    } else if (!S_ISREG(st.st_mode)) {
      *why = "a folder or special file stands in its place";
      return false;
    }
  }
  // The data goes to a new file beside the leaf that takes the leaf's place only once the entry is
  // complete, so an entry that fails leaves what stood there before (an earlier entry of the same
  // name included) as it was.
  static unsigned partCounter = 0;
  std::string part;
  Fd out(-1);
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    part = partPrefix_ + std::to_string(partCounter++) + ".part";
    out.fd = openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) {
    *why = std::string("cannot write there: ") + strerror(errno);
    return false;
  }

  // The data are read a piece at a time, never more than one byte past the declared size: the
  // first byte beyond it ends the entry before it is written.
  bool ok = false;
  zip_file_t *data = zip_fopen_index(archive, index, 0);
  if (!data) *why = reader.LastError();
  if (data) {
    uint64_t total = 0;
    for (;;) {
      const uint64_t wanted = std::min<uint64_t>(buffer_.size(), info.size - total + 1);
      const zip_int64_t got = zip_fread(data, buffer_.data(), wanted);
      if (got < 0) {
        *why = zip_file_strerror(data);
        break;
      }
      if (got == 0) {
        ok = total == info.size;
        if (!ok)
          *why = "it holds fewer than the " + std::to_string(info.size) + " bytes it declares";
        break;
      }
      if (static_cast<uint64_t>(got) > info.size - total) {
        *why = "it holds more than the " + std::to_string(info.size) + " bytes it declares";
        break;
      }
      if (!WriteAll(out.fd, buffer_.data(), static_cast<size_t>(got))) {
        *why = std::string("cannot write: ") + strerror(errno);
        break;
      }
      total += static_cast<uint64_t>(got);
    }
    if (zip_fclose(data) != 0 && ok) {
      ok = false;
      *why = "its data are damaged";
    }
  }
  if (ok && futimens(out.fd, times) != 0 && info.mtime != 0) {
    ok = false;
    *why = std::string("cannot set its time: ") + strerror(errno);
  }
  const int closed = close(out.fd);
  out.fd = -1;
  if (ok && closed != 0) {
    ok = false;
    *why = std::string("cannot write: ") + strerror(errno);
  }
  if (ok) ok = PutInPlace(dir, part, leaf, replacing, why);
  if (!ok) {
    unlinkat(dir, part.c_str(), 0);
    return false;
  }
  left_ -= info.size;
  return true;
}

/* ---- Writing ------------------------------------------------------------------------------- */

std::unique_ptr<Writer> OpenWriter(const std::string &name, bool addToExisting, std::string *why) {
  int code = 0;
  zip_t *archive = zip_open(name.c_str(), addToExisting ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    *why = DescriptionOf(code);
    return nullptr;
  }
  std::unique_ptr<Writer> writer(new Writer);
  writer->archive_ = archive;
  return writer;
}

Writer::~Writer() {
  if (archive_) zip_discard(archive_);
}

bool Writer::AddFile(const std::string &path, const std::string &entryName, int level) {
  // libzip opens the file only when the archive is written; open it once now so that a file that
  // cannot be read is refused here, not when the whole archive is written. Only regular files:
  // opening a pipe or a device could block or have effects.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int probe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) return false;
  close(probe);

  zip_source_t *source = zip_source_file(archive_, path.c_str(), 0, -1);
  if (!source) return false;
  const zip_int64_t index = zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                           static_cast<zip_uint32_t>(level));
  zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 0777)) << 16);
  return true;
}

bool Writer::AddFolder(const std::string &path, const std::string &entryName) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  zip_int64_t index = zip_name_locate(archive_, entryName.c_str(), 0);
  if (index < 0) index = zip_dir_add(archive_, entryName.c_str(), 0);
  if (index < 0) return false;
  const auto at = static_cast<zip_uint64_t>(index);
  zip_file_set_mtime(archive_, at, st.st_mtime, 0);
  zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(S_IFDIR | (st.st_mode & 0777)) << 16);
  return true;
}

bool Writer::Commit(std::string *why) {
  if (zip_close(archive_) == 0) {
    archive_ = nullptr;
    return true;
  }
  *why = zip_strerror(archive_);
  zip_discard(archive_);
  archive_ = nullptr;
  return false;
}

}  // namespace kalders::zip::platform
