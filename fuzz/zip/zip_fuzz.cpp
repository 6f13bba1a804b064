// ZIPLIST and ZIPEXTRACT on any archive bytes, through the module. The input is a control block
// (its first byte gives the block's length) and then the archive. The control block's lines set
// up the destination before extraction and choose the patterns:
//   L<k><path>  a symbolic link at path whose target is kLinkTargets[k - '0'] (climbing out,
//   absolute,
//               dangling, onto a file outside or inside)
//   F<path>     a plain file;  D<path> a folder;  P<pattern> an extraction pattern
// Each run writes the archive into a fresh folder under TMPDIR beside a folder "outside" holding a
// file "victim", lists the archive, extracts it (with a bound of kBound bytes) into the prepared
// folder, then checks the file system: the run's folder, "outside" and TMPDIR are as they were;
// the extraction holds only plain files and folders (no device, pipe or set-id file, and no link
// but the prepared ones, unchanged); it holds no more than the bound allows; and every path in it
// was prepared or is named by an entry. Where an entry lands is worked out here on its own, not
// by the module's name code. Inputs may reach 1 MiB, so that archives that need their size (data
// shared by many records, long directories) can be made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace {

constexpr int64_t kBound = 32 << 20;  // MAXIMUM_BYTES of every extraction
const char *const kLinkTargets[] = {"../outside",       "@/outside",       "../outside/victim",
                                    "@/outside/victim", "missing/nowhere", "../../..",
                                    "inner.txt"};  // '@' stands for the run's folder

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

// Requires that everything below folder is a plain file or folder without set-id or sticky bits,
// or one of the prepared links (path -> target) as it was made; adds up the files' sizes.
void CheckTree(const std::string &folder, const std::map<std::string, std::string> &links,
               uint64_t *bytes) {
  for (const std::string &name : Listing(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    kfuzz::Require(lstat(path.c_str(), &st) == 0, "an extracted entry cannot be examined");
    if (S_ISLNK(st.st_mode)) {
      const auto link = links.find(path);
      kfuzz::Require(link != links.end(), "extraction made a symbolic link");
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      kfuzz::Require(n >= 0 && link->second == std::string(target, static_cast<size_t>(n)),
                     "a prepared link was changed");
      continue;
    }
    if (S_ISREG(st.st_mode)) *bytes += static_cast<uint64_t>(st.st_size);
    kfuzz::Require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
                   "extraction made something other than a file or folder");
    kfuzz::Require((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0,
                   "extraction made a set-id or sticky file");
    if (S_ISDIR(st.st_mode)) {
      // A folder entry may carry a mode that keeps even its owner out.
      chmod(path.c_str(), 0700);
      CheckTree(path, links, bytes);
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

// The relative path an entry's name may be written to ("" when it may not be written anywhere):
// empty and "." components dropped, folders with a trailing '/'; an absolute name or one with a
// ".." component has none. Written here character by character, apart from the module's code.
std::string PlacedPath(const std::string &name) {
  if (name.empty() || name[0] == '/') return "";
  std::string path, part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      part += name[i];
      continue;
    }
    if (part == "..") return "";
    if (!part.empty() && part != ".") path += part + "/";
    part.clear();
  }
  if (path.empty()) return "";
  if (name.back() != '/') path.pop_back();
  return path;
}

// A path the control block names, relative below the destination: no empty, "." or ".."
// component, no leading '/', no NUL. "" when it is not one.
std::string PreparedPath(const std::string &text) {
  if (text.find('\0') != std::string::npos) return "";
  const std::string placed = PlacedPath(text);
  if (placed.empty() || placed != text) return "";
  return placed.back() == '/' ? placed.substr(0, placed.size() - 1) : placed;
}

// Makes the folders above a prepared path (inside the destination); false when one of them is
// not a real folder (a prepared link stands there), so that nothing is prepared outside.
bool MakeParents(const std::string &into, const std::string &path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = into + "/" + path.substr(0, slash);
    mkdir(parent.c_str(), 0700);
    struct stat st;
    if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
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

// Lets inputs grow to 1 MiB whatever -max_len the command line gives (the later flag wins).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args;
  static char maxLen[] = "-max_len=1048576";
  args.assign(*argv, *argv + *argc);
  args.push_back(maxLen);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t inputSize) {
  kfuzz::LoadModuleOnce();
  // The control block, then the archive.
  const size_t controlSize = inputSize > 0 ? std::min<size_t>(input[0], inputSize - 1) : 0;
  const std::string control(reinterpret_cast<const char *>(input) + (inputSize > 0), controlSize);
  const uint8_t *data = input + (inputSize > 0) + controlSize;
  const size_t size = inputSize - (inputSize > 0) - controlSize;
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
  const std::string outside = folder + "/outside";
  kfuzz::Require(mkdir(outside.c_str(), 0700) == 0, "no outside folder");
  {
    FILE *f = std::fopen((outside + "/victim").c_str(), "wb");
    kfuzz::Require(f && std::fputs("victim", f) >= 0 && std::fclose(f) == 0, "no victim file");
  }

  // The destination as the control block prepares it.
  std::map<std::string, std::string> links;  // full path -> target
  std::set<std::string> prepared;            // relative paths made here, with their parents
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < control.size()) {
    size_t end = control.find('\n', start);
    if (end == std::string::npos) end = control.size();
    const std::string line = control.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == 'P') {
      patterns.push_back(line.substr(1));
      continue;
    }
    const bool isLink = line.size() >= 2 && line[0] == 'L';
    const std::string path = PreparedPath(line.substr(isLink ? 2 : 1));
    if (path.empty() || prepared.count(path) || (!isLink && line[0] != 'F' && line[0] != 'D'))
      continue;
    if (!MakeParents(into, path)) continue;
    const std::string full = into + "/" + path;
    bool made = false;
    if (isLink) {
      const size_t kinds = sizeof kLinkTargets / sizeof kLinkTargets[0];
      std::string target = kLinkTargets[static_cast<unsigned char>(line[1] - '0') % kinds];
      if (target[0] == '@') target = folder + target.substr(1);
      made = symlink(target.c_str(), full.c_str()) == 0;
      if (made) links[full] = target;
    } else if (line[0] == 'F') {
      FILE *f = std::fopen(full.c_str(), "wbx");
      made = f && std::fputs("prepared", f) >= 0 && std::fclose(f) == 0;
    } else if (line[0] == 'D') {
      made = mkdir(full.c_str(), 0700) == 0;
    }
    if (!made) continue;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      prepared.insert(path.substr(0, slash + 1));
    prepared.insert(path);
    prepared.insert(path + "/");
  }
  // The file a link may point at inside the destination.
  if (!prepared.count("inner.txt")) {
    FILE *f = std::fopen((into + "/inner.txt").c_str(), "wbx");
    kfuzz::Require(f && std::fputs("inner", f) >= 0 && std::fclose(f) == 0, "no inner file");
    prepared.insert("inner.txt");
  }
  uint64_t preparedBytes = 0;
  CheckTree(into, links, &preparedBytes);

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
    std::vector<IDL_VPTR> args = {khost::StringOf(archive)};
    if (!patterns.empty())
      args.push_back(khost::StringArrayOf({static_cast<IDL_MEMINT>(patterns.size())}, patterns));
    khost::CallResult r =
        khost::CallProcedure("ZIPEXTRACT", args,
                             {{"MAXIMUM_BYTES", khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, kBound)},
                              {"PATH", khost::StringOf(into)}});
    kfuzz::Require(r.ok, "ZIPEXTRACT of an archive file aborted");
    printed = khost::TakeOutput();
  }
  balance.Check();

  // What was written is what the listed entries name: each entry reported as extracted is there
  // (unless a later entry took its place), and every file or folder there belongs to an entry.
  uint64_t bytes = 0;
  CheckTree(into, links, &bytes);
  kfuzz::Require(bytes <= preparedBytes + kBound, "extraction wrote more than its bound");
  std::set<std::string> present, placed = prepared;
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

  kfuzz::Require(Listing(folder) == std::set<std::string>{"input.zip", "out", "outside"},
                 "extraction wrote beside its folder");
  kfuzz::Require(Listing(outside) == std::set<std::string>{"victim"},
                 "extraction wrote into the folder outside");
  {
    char text[16] = {0};
    FILE *f = std::fopen((outside + "/victim").c_str(), "rb");
    kfuzz::Require(f && std::fread(text, 1, sizeof text - 1, f) == 6 && std::fclose(f) == 0 &&
                       std::string(text) == "victim",
                   "extraction changed a file outside");
  }
  Remove(folder);
  kfuzz::Require(access("/tmp/kalders-fuzz-absolute.txt", F_OK) != 0,
                 "an absolute entry name was written where it points");
  kfuzz::Require(Listing(root) == rootBefore, "extraction wrote outside the run's folder");
  return 0;
}
