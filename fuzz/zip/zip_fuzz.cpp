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

#include "support/fuzz_host.h"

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
  {
    khost::CallResult r = khost::CallFunction("ZIPLIST", {khost::StringOf(archive)});
    kfuzz::Require(r.ok, "ZIPLIST of an archive file aborted");
    kfuzz::Require(r.value && (r.value->type == IDL_TYP_STRING ||
                               (r.value->type == IDL_TYP_LONG && r.value->value.l == 0)),
                   "ZIPLIST gave neither names nor 0");
    khost::Release(r.value);
  }
  balance.Check();
  {
    khost::CallResult r = khost::CallProcedure("ZIPEXTRACT", {khost::StringOf(archive)},
                                               {{"PATH", khost::StringOf(into)}});
    kfuzz::Require(r.ok, "ZIPEXTRACT of an archive file aborted");
  }
  balance.Check();

  kfuzz::Require(Listing(folder) == std::set<std::string>{"input.zip", "out"},
                 "extraction wrote beside its folder");
  CheckTree(into);
  Remove(folder);
  kfuzz::Require(access("/tmp/kalders-fuzz-absolute.txt", F_OK) != 0,
                 "an absolute entry name was written where it points");
  kfuzz::Require(Listing(root) == rootBefore, "extraction wrote outside the run's folder");
  return 0;
}
