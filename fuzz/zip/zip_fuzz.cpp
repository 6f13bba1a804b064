// ZIPLIST and ZIPEXTRACT on any archive bytes, through the module. Each run writes the input as
// an archive into a fresh folder under TMPDIR, lists it, extracts it into a fresh empty folder
// beside it, then checks the file system: the run's folder holds only the archive and the
// extraction folder, nothing new appeared in TMPDIR itself, and the extraction holds only plain
// files and folders (no link, device, pipe or set-id file). Everything is removed afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_host.h"
#include "zip/zip_names.h"

namespace {

std::string TempRoot() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::set<std::string> Listing(const std::string &folder) {
  std::set<std::string> names;
  DIR *d = opendir(folder.c_str());
  kfuzz::Require(d != nullptr, "a folder of the run cannot be listed");
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// Requires that everything below folder is a plain file or folder without set-id or sticky bits.
void CheckTree(const std::string &folder) {
  for (const std::string &name : Listing(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    kfuzz::Require(lstat(path.c_str(), &st) == 0, "an extracted entry cannot be examined");
    kfuzz::Require(!S_ISLNK(st.st_mode), "extraction made a symbolic link");
    kfuzz::Require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
                   "extraction made something other than a file or folder");
    kfuzz::Require((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0,
                   "extraction made a set-id or sticky file");
    if (S_ISDIR(st.st_mode)) {
      // A folder entry may carry a mode that keeps even its owner out.
      chmod(path.c_str(), 0700);
      CheckTree(path);
    }
  }
}

// Every path below folder (relative, components joined by '/'), folders with a trailing '/'.
void CollectPaths(const std::string &folder, const std::string &prefix,
                  std::set<std::string> *out) {
  for (const std::string &name : Listing(folder)) {
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->insert(prefix + name + "/");
      CollectPaths(folder + "/" + name, prefix + name + "/", out);
    } else {
      out->insert(prefix + name);
    }
  }
}

// The relative path an entry's name is written to ("" when it may not be written), as
// ZIPEXTRACT places it: empty and "." components dropped, folders with a trailing '/'.
std::string PlacedPath(const std::string &name) {
  const kalders::zipnames::EntryPath entry = kalders::zipnames::SplitEntryName(name);
  if (!entry.safe) return "";
  std::string path;
  for (const std::string &part : entry.components) path += (path.empty() ? "" : "/") + part;
  return entry.isFolder ? path + "/" : path;
}

// Removes a tree whatever the modes inside it.
void Remove(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string &name : Listing(path)) Remove(path + "/" + name);
    kfuzz::Require(rmdir(path.c_str()) == 0, "a folder of the run cannot be removed");
  } else {
    kfuzz::Require(unlink(path.c_str()) == 0, "a file of the run cannot be removed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  const std::string root = TempRoot();
  const std::set<std::string> rootBefore = Listing(root);

  std::string pattern = root + "/zipfuzz-XXXXXX";
  kfuzz::Require(mkdtemp(&pattern[0]) != nullptr, "no temporary folder");
  const std::string folder = pattern;
  const std::string archive = folder + "/input.zip";
  const std::string into = folder + "/out";
  {
    FILE *f = std::fopen(archive.c_str(), "wb");
    kfuzz::Require(f && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0,
                   "the archive cannot be written");
  }
  kfuzz::Require(mkdir(into.c_str(), 0700) == 0, "no extraction folder");

  kfuzz::Balance balance;
  std::vector<std::string> names;
  {
    khost::CallResult r = khost::CallFunction("ZIPLIST", {khost::StringOf(archive)});
    kfuzz::Require(r.ok, "ZIPLIST of an archive file aborted");
    kfuzz::Require(r.value && (r.value->type == IDL_TYP_STRING ||
                               (r.value->type == IDL_TYP_LONG && r.value->value.l == 0)),
                   "ZIPLIST gave neither names nor 0");
    if (r.value->type == IDL_TYP_STRING) names = khost::StringsOf(r.value);
    khost::Release(r.value);
  }
  balance.Check();
  std::string printed;
  {
    khost::CallResult r = khost::CallProcedure("ZIPEXTRACT", {khost::StringOf(archive)},
                                               {{"PATH", khost::StringOf(into)}});
    kfuzz::Require(r.ok, "ZIPEXTRACT of an archive file aborted");
    printed = khost::TakeOutput();
  }
  balance.Check();

  // What was written is what the listed entries name: each entry reported as extracted is there
  // (unless a later entry took its place), and every file or folder there belongs to an entry.
  CheckTree(into);
  std::set<std::string> present, placed;
  CollectPaths(into, "", &present);
  for (const std::string &name : names) {
    const std::string path = PlacedPath(name);
    if (path.empty()) continue;
    placed.insert(path);
    for (size_t slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size();
         slash = path.find('/', slash + 1))
      placed.insert(path.substr(0, slash + 1));
  }
  // A file and a folder of the same path: whichever comes second fails or replaces the first.
  // (A folder entry stored without its '/' counts as a file name here, which only makes the
  // check below skip more.)
  bool clash = false;
  for (const std::string &path : placed) clash = clash || placed.count(path + "/") != 0;
  // A folder may be stored without its trailing '/' (its mode says folder): kinds are compared
  // only where the name gives one.
  for (const std::string &path : present) {
    const std::string bare = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    kfuzz::Require(placed.count(path) != 0 || placed.count(bare) != 0,
                   "extraction wrote a path no entry names");
  }
  if (!clash) {
    for (const std::string &name : names) {
      if (name.find('\n') != std::string::npos) continue;
      const std::string line = "% ZIPEXTRACT: " + name + " extracted\n";
      if (printed.compare(0, line.size(), line) != 0 &&
          printed.find("\n" + line) == std::string::npos)
        continue;
      const std::string path = PlacedPath(name);
      kfuzz::Require(!path.empty() && (present.count(path) != 0 ||
                                       (path.back() != '/' && present.count(path + "/") != 0)),
                     "an entry reported as extracted is not there");
    }
  }

  kfuzz::Require(Listing(folder) == std::set<std::string>{"input.zip", "out"},
                 "extraction wrote beside its folder");
  Remove(folder);
  kfuzz::Require(access("/tmp/kalders-fuzz-absolute.txt", F_OK) != 0,
                 "an absolute entry name was written where it points");
  kfuzz::Require(Listing(root) == rootBefore, "extraction wrote outside the run's folder");
  return 0;
}
