// The ZIP family's platform layer: archives through libzip and the file-system work of adding and
// extracting files. The routines reach libzip and the operating system only through these free
// functions and the handles they open.
//
// libzip's calls are many and plain, and the layer is the family's only user of them, so it stays
// a set of functions (no table of operations to replace): the tests run it on real archives and
// folders. Nothing here throws on failure: an archive or destination that cannot be opened or
// written gives a null handle or false, with the description in *why; per-file failures are
// results too. Only std::bad_alloc can leave (from the containers), which the routines catch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;  // libzip's archive

namespace kalders::zip::platform {

// What a path names on disk, following symbolic links.
enum class PathKind { kMissing, kFile, kFolder, kOther };
PathKind KindOf(const std::string &path);

// True when the path names an existing file (of any kind).
bool Exists(const std::string &path);

class Reader;
class Destination;
class Writer;

// An existing archive opened for reading; null with the library's description in *why when it
// cannot be opened.
std::unique_ptr<Reader> OpenReader(const std::string &name, std::string *why);
// The folder entries are extracted into (see Destination); "" is the current folder. A missing
// folder is made (with its parents). Null with the reason in *why when it cannot be made or
// opened.
std::unique_ptr<Destination> OpenDestination(const std::string &folder, std::string *why);
// An archive to write: a new one (replacing any file of that name once committed) or, with
// addToExisting, an existing one to add to. Null with the library's description in *why when it
// cannot be opened.
std::unique_ptr<Writer> OpenWriter(const std::string &name, bool addToExisting, std::string *why);

// An archive opened for reading; closed (nothing written) when destroyed.
class Reader {
 public:
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Entries in the central directory (0 for an archive without one).
  uint64_t Count() const { return count_; }
  // The entry's name, or nullptr when it cannot be read. Valid while the reader lives.
  const char *Name(uint64_t index) const;
  // Description of the last failure of this archive.
  std::string LastError() const;
  // The archive file's size in bytes.
  uint64_t FileSize() const { return fileSize_; }
  // Why the entry's data may not be read, or nullptr: its bytes overlap another entry's, or the
  // archive's layout could not be read the way libzip reads it. Worked out at the first call.
  const char *LayoutProblem(uint64_t index);

 private:
  friend class Destination;
  friend std::unique_ptr<Reader> OpenReader(const std::string &, std::string *);
  Reader() = default;
  ::zip *archive_ = nullptr;
  uint64_t count_ = 0;
  std::string name_;
  uint64_t fileSize_ = 0;
  bool layoutRead_ = false;
  bool layoutKnown_ = false;
  std::vector<bool> overlapping_;
};

// The folder entries are extracted into. Entries land only below it: a name that is absolute or
// climbs with "..", or a path through a symbolic link that leads outside it, is refused. Files are
// written as plain files (never links, devices or set-id files), folders are made as needed,
// existing files are replaced, and each file keeps the entry's modification time. What the
// entries write together is bounded (SetBound); an entry never writes more than it declares, and
// entries whose data overlap are refused.
class Destination {
 public:
  ~Destination();
  Destination(const Destination &) = delete;
  Destination &operator=(const Destination &) = delete;

  // The most file bytes all entries extracted through this destination may write together (no
  // bound until it is set).
  void SetBound(uint64_t bytes) { left_ = bytes; }
  // Extracts one entry; false with the reason in *why when it is refused or fails (a partly
  // written file is removed; nothing of the entry stays).
  bool Extract(Reader &reader, uint64_t index, std::string *why);

 private:
  friend std::unique_ptr<Destination> OpenDestination(const std::string &, std::string *);
  Destination();
  int OpenFolderChain(const std::vector<std::string> &parts, size_t from, int start, size_t count);
  int FolderOf(const std::vector<std::string> &parts, size_t count);
  void ForgetFolder();
  bool PutInPlace(int folder, const std::string &part, const char *leaf, bool replacing,
                  std::string *why);
  int root_ = -1;         // descriptor of the destination folder
  std::string realRoot_;  // its resolved absolute path, for the symbolic-link check
  std::vector<char> buffer_;
  uint64_t left_ = UINT64_MAX;  // bytes the bound still allows
  std::string partPrefix_;      // ".kalders-<process id>-": names of the files written aside
  // The folder the last entry went into, kept open with the components that lead to it: entries
  // mostly come folder by folder, and opening the chain afresh for each costs several system
  // calls. Reusing it skips no check: only entries change the tree below the destination, and an
  // entry changes a path only after its own folder has taken the place of the kept one, so the
  // kept chain never passes through a path an entry changed.
  std::vector<std::string> folderParts_;
  int folder_ = -1;
};

// An archive being written (see OpenWriter). libzip writes the result to a temporary file beside
// the archive and renames it into place on Commit, so a failure never leaves a damaged archive
// behind. Destroying an uncommitted writer leaves the file as it was.
class Writer {
 public:
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Queues a regular file under the entry name, deflated at the level (1-9). An entry of that
  // name is replaced. False when the file is not a readable regular file.
  bool AddFile(const std::string &path, const std::string &entryName, int level);
  // Adds a folder entry (entryName ends with '/'), dated like the folder. True when it exists.
  bool AddFolder(const std::string &path, const std::string &entryName);
  // Writes the archive; false with the library's description in *why when it cannot. An archive
  // left with no entries is not written (an existing file of that name is removed).
  bool Commit(std::string *why);

 private:
  friend std::unique_ptr<Writer> OpenWriter(const std::string &, bool, std::string *);
  Writer() = default;
  ::zip *archive_ = nullptr;
};

}  // namespace kalders::zip::platform
