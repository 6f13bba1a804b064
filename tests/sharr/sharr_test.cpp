// The shared-memory family through the real module, on real files in a temporary directory: file
// creation and growth (also on a full disk), sharing between mappings and between two processes,
// read-only views, refused types and shapes, flushes, the release of views with their arrays and
// at exit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/child_process.h"
#include "support/module_test.h"

namespace {

using khost::Keyword;
using ktest::Flag;
using ktest::Kw;

constexpr int64_t kPage = 4096;

std::vector<unsigned char> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Lines of /proc/self/maps that map the file; the permission field of each is kept.
std::vector<std::string> MappingsOf(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> perms;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < path.size() ||
        line.compare(line.size() - path.size(), path.size(), path) != 0)
      continue;
    std::istringstream fields(line);
    std::string range, perm;
    fields >> range >> perm;
    perms.push_back(perm);
  }
  return perms;
}

// Descriptors of files in the file system. The connections the module keeps from its load to its
// exit (the sound server's socket, its client's wakeup pipes and memory pools) are not counted.
int OpenDescriptors() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *e = readdir(dir)) {
    char target[512];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = 0;
    if (target[0] == '/' && strncmp(target, "/memfd:", 7) != 0) ++n;
  }
  closedir(dir);
  return n;
}

template <typename T>
T *DataOf(IDL_VPTR v) {
  return reinterpret_cast<T *>(v->value.arr->data);
}

void KeepData(UCHAR *) {}

class Sharr : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    char pattern[] = "/tmp/sharr_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ModuleTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string PathOf(const std::string &name) { return dir_ + "/" + name; }

  // SHARR_MAP(path, type, dims, keywords...); the array stays owned by the fixture.
  khost::CallResult Map(const std::string &path, int type, const std::vector<IDL_LONG> &dims,
                        const std::vector<Keyword> &keywords = {}) {
    return Call("SHARR_MAP",
                {khost::StringOf(path), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, type),
                 khost::Vector<IDL_LONG>(IDL_TYP_LONG, dims)},
                keywords);
  }
  // The same, stored in a new named variable that the test can destroy.
  IDL_VPTR MapNamed(const char *name, const std::string &path, int type,
                    const std::vector<IDL_LONG> &dims, const std::vector<Keyword> &keywords = {}) {
    khost::CallResult r =
        khost::CallFunction("SHARR_MAP",
                            {khost::StringOf(path), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, type),
                             khost::Vector<IDL_LONG>(IDL_TYP_LONG, dims)},
                            keywords);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return nullptr;
    IDL_VPTR v = Named(name);
    IDL_VarCopy(r.value, v);
    return v;
  }
  int Test(IDL_VPTR array) { return CallLong("SHARR_TEST", {array}); }
  int Flush(IDL_VPTR array) { return CallLong("SHARR_FLUSH", {array}); }
  static Keyword Offset(int64_t bytes) {
    return Kw("OFFSET", khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, bytes));
  }

  std::string dir_;
};

TEST_F(Sharr, MissingFileWithoutCreateFails) {
  const std::string path = PathOf("missing.dat");
  khost::CallResult r = Map(path, IDL_TYP_LONG, {4});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid CreateFile().");
  EXPECT_FALSE(Exists(path));
}

// Every accepted type: the new file grows to OFFSET + element size x count, and the array has the
// type and shape asked for, over zeros.
TEST_F(Sharr, CreateGrowsANewFileToOffsetPlusSize) {
  const struct {
    int type;
    int64_t size;
  } types[] = {{IDL_TYP_BYTE, 1},   {IDL_TYP_INT, 2},     {IDL_TYP_LONG, 4}, {IDL_TYP_FLOAT, 4},
               {IDL_TYP_DOUBLE, 8}, {IDL_TYP_COMPLEX, 8}, {IDL_TYP_UINT, 2}, {IDL_TYP_ULONG, 4},
               {IDL_TYP_LONG64, 8}, {IDL_TYP_ULONG64, 8}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    const std::string path = PathOf("new" + std::to_string(t.type) + ".dat");
    khost::CallResult r = Map(path, t.type, {5, 3}, {Flag("CREATE"), Offset(2 * kPage)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->type, t.type);
    EXPECT_EQ(khost::DimsOf(r.value), (std::vector<IDL_MEMINT>{5, 3}));
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), 2 * kPage + 15 * t.size);
    EXPECT_EQ(khost::ValuesAsDouble(r.value), std::vector<double>(15, 0.0));
    EXPECT_EQ(Test(r.value), 1);
  }
}

TEST_F(Sharr, AMappingGrowsAShorterFileAndNeverShrinksOne) {
  const std::string path = PathOf("grow.dat");
  WriteFile(path, std::vector<unsigned char>(10, 7));
  khost::CallResult r = Map(path, IDL_TYP_BYTE, {20});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(std::filesystem::file_size(path), 20u);
  std::vector<double> want(20, 0.0);
  std::fill(want.begin(), want.begin() + 10, 7.0);
  EXPECT_EQ(khost::ValuesAsDouble(r.value), want);

  khost::CallResult small = Map(path, IDL_TYP_BYTE, {4});
  ASSERT_TRUE(small.ok) << small.error;
  EXPECT_EQ(std::filesystem::file_size(path), 20u);
}

TEST_F(Sharr, ASecondMappingOfTheFileSeesTheData) {
  const std::string path = PathOf("shared.dat");
  khost::CallResult first = Map(path, IDL_TYP_LONG, {8}, {Flag("CREATE"), Offset(kPage)});
  ASSERT_TRUE(first.ok) << first.error;
  for (int i = 0; i < 8; ++i) DataOf<IDL_LONG>(first.value)[i] = 100 + i;

  khost::CallResult second = Map(path, IDL_TYP_LONG, {2, 4}, {Offset(kPage)});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_NE(DataOf<IDL_LONG>(second.value), DataOf<IDL_LONG>(first.value));
  EXPECT_EQ(khost::ValuesAsDouble(second.value),
            (std::vector<double>{100, 101, 102, 103, 104, 105, 106, 107}));
  DataOf<IDL_LONG>(second.value)[7] = -5;  // and the other way round
  EXPECT_EQ(DataOf<IDL_LONG>(first.value)[7], -5);
}

// Reads a byte from fd, waiting at most ten seconds; false on timeout or a closed pipe.
bool Await(int fd) {
  pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1;
}

TEST_F(Sharr, TwoProcessesSeeEachOthersWrites) {
  const std::string path = PathOf("two.dat");
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_TRUE(Map(path, IDL_TYP_LONG, {2}, {Flag("CREATE")}).ok);  // the file exists for both

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child maps the file on its own, writes element 0, then waits for element 1.
    khost::CallResult r = khost::CallFunction(
        "SHARR_MAP", {khost::StringOf(path), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, IDL_TYP_LONG),
                      khost::Vector<IDL_LONG>(IDL_TYP_LONG, {2})});
    if (!r.ok) _exit(2);
    volatile IDL_LONG *data = DataOf<IDL_LONG>(r.value);
    data[0] = 1111;
    if (write(toParent[1], "w", 1) != 1 || !Await(toChild[0])) _exit(3);
    _exit(data[1] == 2222 ? 0 : 4);
  }

  khost::CallResult mine = Map(path, IDL_TYP_LONG, {2});
  ASSERT_TRUE(mine.ok) << mine.error;
  volatile IDL_LONG *data = DataOf<IDL_LONG>(mine.value);
  EXPECT_TRUE(Await(toParent[0])) << "the child did not write";
  EXPECT_EQ(data[0], 1111);
  data[1] = 2222;
  EXPECT_EQ(write(toChild[1], "p", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: map failed, 3: no word from the parent, 4: write not seen";
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST_F(Sharr, OffsetThatIsNotAPageMultipleLeavesTheFileAlone) {
  const std::string path = PathOf("offset.dat");
  WriteFile(path, {1, 2, 3});
  for (int64_t offset : {int64_t{1}, int64_t{100}, kPage + 8}) {
    SCOPED_TRACE(offset);
    khost::CallResult r = Map(path, IDL_TYP_BYTE, {kPage}, {Offset(offset)});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid MapViewOfFile().");
    EXPECT_EQ(ReadFile(path), (std::vector<unsigned char>{1, 2, 3}));
  }
}

// With too little address space left the view cannot be made; the file grown for it goes back to
// its old length. Run in a child, whose address-space limit does not bind the test.
TEST_F(Sharr, AViewThatCannotBeMadeLeavesTheFileAtItsLength) {
  const std::string path = PathOf("nomem.dat");
  WriteFile(path, {1, 2, 3});
  const int status = ktest::RunInChild(
      [&] {
        khost::CallResult r =
            khost::CallFunction("SHARR_MAP", {khost::StringOf(path),
                                              khost::Scalar<IDL_LONG>(IDL_TYP_LONG, IDL_TYP_BYTE),
                                              khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1 << 30})});
        return !r.ok && r.error == "SHARR_MAP: Error: Invalid MapViewOfFile()." ? 0 : 4;
      },
      64 << 20);
  EXPECT_EQ(status, 0) << ktest::kChildNoCap << ": no cap set; 4: the map did not fail as expected";
  EXPECT_EQ(ReadFile(path), (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(Sharr, ReadOnlyViewNeverWritesTheFile) {
  const std::string path = PathOf("readonly.dat");
  std::vector<unsigned char> contents(2 * kPage);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<unsigned char>(i * 7);
  WriteFile(path, contents);

  IDL_VPTR a = MapNamed("A", path, IDL_TYP_BYTE, {16}, {Flag("READONLY"), Offset(kPage)});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(memcmp(DataOf<unsigned char>(a), &contents[kPage], 16), 0);
  EXPECT_EQ(MappingsOf(path), std::vector<std::string>{"r--s"});
  EXPECT_EQ(Test(a), 1);
  EXPECT_EQ(Flush(a), 1);
  khost::DeleteNamed(a);
  EXPECT_TRUE(MappingsOf(path).empty());
  EXPECT_EQ(ReadFile(path), contents);

  // A read-only view must not reach past the end, and the file does not grow for it.
  khost::CallResult r = Map(path, IDL_TYP_BYTE, {kPage + 1}, {Flag("READONLY"), Offset(kPage)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid CreateFileMapping().");
  EXPECT_EQ(ReadFile(path), contents);
}

TEST_F(Sharr, OnlyRegularFilesAreMapped) {
  khost::CallResult r = Map(dir_, IDL_TYP_BYTE, {4}, {Flag("READONLY")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid CreateFileMapping().");
  r = Map(dir_, IDL_TYP_BYTE, {4});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid CreateFile().");
  r = Map("", IDL_TYP_BYTE, {4}, {Flag("CREATE")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SHARR_MAP: Error: Invalid CreateFile().");
}

// Refused before any file is touched: CREATE is set, yet no file appears.
TEST_F(Sharr, UnsupportedTypesAndShapesAreRefusedFirst) {
  const std::string path = PathOf("never.dat");
  const struct {
    int type;
    const char *name;
  } types[] = {{0, "UNDEFINED"}, {7, "STRING"},  {8, "STRUCT"},     {9, "DCOMPLEX"},
               {10, "POINTER"},  {11, "OBJREF"}, {99, "UNDEFINED"}, {-1, "UNDEFINED"}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    khost::CallResult r = Map(path, t.type, {4}, {Flag("CREATE")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("SHARR_MAP: Unsupproted data type: ") + t.name + ".");
  }
  const std::vector<std::vector<IDL_LONG>> shapes = {
      {0}, {4, -1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {65536, 65536, 65536, 65536}};
  for (const auto &dims : shapes) {
    SCOPED_TRACE(dims.size());
    khost::CallResult r = Map(path, IDL_TYP_DOUBLE, dims, {Flag("CREATE")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "SHARR_MAP: The dimension values are invalid.");
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(Sharr, ArgumentChecksOfTheHost) {
  const std::string path = PathOf("args.dat");
  khost::CallResult r = Call("SHARR_MAP", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1),
                                           khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1),
                                           khost::Vector<IDL_LONG>(IDL_TYP_LONG, {4})});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("String expression required"), std::string::npos) << r.error;
  r = Call("SHARR_MAP",
           {khost::StringArrayOf({2}, {path, path}), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1),
            khost::Vector<IDL_LONG>(IDL_TYP_LONG, {4})},
           {Flag("CREATE")});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be a scalar"), std::string::npos) << r.error;
  r = Call("SHARR_MAP",
           {khost::StringOf(path), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1),
            khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 4)},
           {Flag("CREATE")});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be an array"), std::string::npos) << r.error;
  EXPECT_FALSE(Exists(path));
}

TEST_F(Sharr, OrdinaryArraysAreNotMapped) {
  IDL_VPTR plain = Named("P");
  IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}), plain);
  EXPECT_EQ(Test(plain), 0);
  EXPECT_EQ(Flush(plain), -1);
  for (const char *routine : {"SHARR_TEST", "SHARR_FLUSH"}) {
    khost::CallResult r = Call(routine, {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Expression must be an array"), std::string::npos) << r.error;
  }
}

TEST_F(Sharr, FlushWritesAWritableView) {
  const std::string path = PathOf("flush.dat");
  khost::CallResult r = Map(path, IDL_TYP_INT, {3}, {Flag("CREATE")});
  ASSERT_TRUE(r.ok) << r.error;
  DataOf<IDL_INT>(r.value)[1] = 0x0102;
  EXPECT_EQ(Flush(r.value), 0);
  EXPECT_EQ(ReadFile(path), (std::vector<unsigned char>{0, 0, 2, 1, 0, 0}));
}

// A flush the system refuses is -2. The test takes the second page of the view away under the
// module (the flush of the range then fails), then puts memory back there for the array's release.
TEST_F(Sharr, AFailedFlushIsMinusTwo) {
  const std::string path = PathOf("unflushed.dat");
  IDL_VPTR a = MapNamed("A", path, IDL_TYP_BYTE, {2 * kPage}, {Flag("CREATE")});
  ASSERT_NE(a, nullptr);
  unsigned char *view = DataOf<unsigned char>(a);
  view[0] = 9;
  ASSERT_EQ(munmap(view + kPage, kPage), 0);
  EXPECT_EQ(Flush(a), -2);
  ASSERT_EQ(mmap(view + kPage, kPage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
            static_cast<void *>(view + kPage));
  EXPECT_EQ(Flush(a), 0);
  EXPECT_EQ(ReadFile(path)[0], 9);
}

// Growth the disk cannot hold is refused when the view is made, with the message of a file that
// cannot grow and the file at its old length; it is never left to the first write of a page of
// the view, which the system answers by killing the process (SIGBUS). A view that fits has its
// pages reserved on the disk. Run in a child: on a small tmpfs mounted in a mount namespace of its
// own when the test may mount (as root), else under a file-size limit.
TEST_F(Sharr, GrowthTheDiskCannotHoldIsRefused) {
  const std::string disk = PathOf("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  constexpr int kTmpfs = 0, kSizeLimit = 1, kNeither = 2;
  const int status = ktest::RunInChild([&] {
    const bool tmpfs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                       mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!tmpfs) {
      const rlimit limit = {256 << 10, 256 << 10};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return kNeither;
      signal(SIGXFSZ, SIG_IGN);  // growth past the limit is then an error, not a signal
    }
    const std::string fresh = disk + "/fresh.dat", old = disk + "/old.dat";
    WriteFile(old, {1, 2, 3});
    auto map = [](const std::string &path, IDL_LONG bytes, bool create) {
      std::vector<Keyword> keywords;
      if (create) keywords.push_back(Flag("CREATE"));
      return khost::CallFunction(
          "SHARR_MAP",
          {khost::StringOf(path), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, IDL_TYP_BYTE),
           khost::Vector<IDL_LONG>(IDL_TYP_LONG, {bytes})},
          keywords);
    };
    const struct {
      const std::string &path;
      bool create;
      std::vector<unsigned char> left;
    } tooLarge[] = {{fresh, true, {}}, {old, false, {1, 2, 3}}, {old, true, {1, 2, 3}}};
    for (const auto &c : tooLarge) {
      khost::CallResult r = map(c.path, 1 << 20, c.create);
      if (r.ok) {
        memset(DataOf<unsigned char>(r.value), 7, 1 << 20);  // the fault of a view left sparse
        return 10;
      }
      if (r.error != "SHARR_MAP: Error: Invalid CreateFileMapping().") return 11;
      if (ReadFile(c.path) != c.left) return 12;
    }
    // A view that fits: reserved (written in full without a fault), and its space is taken.
    const std::string fits = disk + "/fits.dat";
    khost::CallResult r = map(fits, 128 << 10, true);
    if (!r.ok) return 13;
    struct stat st;
    if (stat(fits.c_str(), &st) != 0 || st.st_blocks * 512 < (128 << 10)) return 14;
    memset(DataOf<unsigned char>(r.value), 7, 128 << 10);
    if (CallLong("SHARR_FLUSH", {r.value}) != 0) return 15;
    if (tmpfs) {
      khost::CallResult more = map(fresh, 192 << 10, true);
      if (more.ok || !ReadFile(fresh).empty()) return 16;
    }
    return tmpfs ? kTmpfs : kSizeLimit;
  });
  if (status == kNeither) GTEST_SKIP() << "neither a tmpfs mount nor a file-size limit is possible";
  EXPECT_TRUE(status == kTmpfs || status == kSizeLimit)
      << status << " (-1: killed; 10: a view past the disk was made; 11: another message; 12: the "
      << "file changed; 13: a view that fits failed; 14: not reserved; 15: flush failed; 16: the "
      << "reserved space was given again)";
  if (status == kSizeLimit) RecordProperty("disk", "file-size limit (no tmpfs mount)");
}

TEST_F(Sharr, DestroyingTheArrayReleasesItsView) {
  const std::string path = PathOf("destroy.dat");
  const int descriptors = OpenDescriptors();
  IDL_VPTR a = MapNamed("A", path, IDL_TYP_LONG, {kPage / 4}, {Flag("CREATE")});
  ASSERT_NE(a, nullptr);
  IDL_LONG *view = DataOf<IDL_LONG>(a);
  view[0] = 42;
  EXPECT_EQ(MappingsOf(path), std::vector<std::string>{"rw-s"});
  EXPECT_EQ(OpenDescriptors(), descriptors + 1);

  khost::DeleteNamed(a);
  EXPECT_TRUE(MappingsOf(path).empty()) << "still mapped";
  EXPECT_EQ(OpenDescriptors(), descriptors) << "file left open";
  std::vector<unsigned char> bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kPage));
  EXPECT_EQ(bytes[0], 42);

  // The record is gone: an array over other memory at the very same address is not a mapped one.
  void *again = mmap(view, kPage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, static_cast<void *>(view)) << "the old view's address is still taken";
  IDL_MEMINT dims[] = {kPage / 4};
  IDL_VPTR impostor = Named("I");
  IDL_VarCopy(
      IDL_ImportArray(1, dims, IDL_TYP_LONG, static_cast<UCHAR *>(again), KeepData, nullptr),
      impostor);
  EXPECT_EQ(Test(impostor), 0);
  EXPECT_EQ(Flush(impostor), -1);
  khost::DeleteNamed(impostor);
  munmap(again, kPage);
}

TEST_F(Sharr, ExitReleasesEveryMapping) {
  const int descriptors = OpenDescriptors();
  const std::string first = PathOf("exit0.dat"), second = PathOf("exit1.dat");
  IDL_VPTR a = MapNamed("A", first, IDL_TYP_BYTE, {8}, {Flag("CREATE")});
  IDL_VPTR b = MapNamed("B", second, IDL_TYP_BYTE, {8}, {Flag("CREATE")});
  ASSERT_TRUE(a && b);
  DataOf<unsigned char>(a)[0] = 10;
  DataOf<unsigned char>(b)[0] = 11;
  ASSERT_NE(MapNamed("C", first, IDL_TYP_BYTE, {8}), nullptr);  // a second view of a file
  ASSERT_NE(MapNamed("D", second, IDL_TYP_BYTE, {8}, {Flag("READONLY")}), nullptr);
  EXPECT_EQ(OpenDescriptors(), descriptors + 4);

  khost::Shutdown();  // exit handlers run, then the host frees its variables
  EXPECT_TRUE(MappingsOf(first).empty());
  EXPECT_TRUE(MappingsOf(second).empty());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(ReadFile(first)[0], 10);
  EXPECT_EQ(ReadFile(second)[0], 11);
}

// The host runs out of memory while it makes the array for a new view: no array owns the view, so
// the family releases it (and closes its file) at its next call, whichever routine that is, or at
// exit.
TEST_F(Sharr, AViewWhoseHandOverAbortedIsReleased) {
  const int descriptors = OpenDescriptors();
  const std::string path = PathOf("handover.dat");
  IDL_VPTR plain = Named("P");
  IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}), plain);
  struct Next {
    const char *name;
    std::function<void()> call;
  };
  const Next nexts[] = {
      {"SHARR_TEST", [&] { EXPECT_EQ(Test(plain), 0); }},
      {"SHARR_FLUSH", [&] { EXPECT_EQ(Flush(plain), -1); }},
      {"SHARR_MAP", [&] { EXPECT_FALSE(Map(PathOf("absent.dat"), IDL_TYP_LONG, {4}).ok); }},
      {"exit", [&] { khost::Shutdown(); }},
  };
  for (const Next &next : nexts) {
    SCOPED_TRACE(next.name);
    khost::FailImports(1);
    khost::CallResult r = Map(path, IDL_TYP_LONG, {kPage / 4}, {Flag("CREATE")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unable to allocate memory: to make array.");
    next.call();
    EXPECT_TRUE(MappingsOf(path).empty()) << "still mapped";
    EXPECT_EQ(OpenDescriptors(), descriptors) << "file left open";
  }
}

// A view that the host did take is not released by a later call.
TEST_F(Sharr, AViewHandedOverStaysMapped) {
  const std::string path = PathOf("kept.dat");
  IDL_VPTR a = MapNamed("A", path, IDL_TYP_LONG, {4}, {Flag("CREATE")});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Test(a), 1);
  EXPECT_FALSE(Map(PathOf("absent.dat"), IDL_TYP_LONG, {4}).ok);
  EXPECT_EQ(Test(a), 1);
  EXPECT_EQ(MappingsOf(path).size(), 1u);
}

TEST_F(Sharr, ReservedRoutinesAnswerMinusOne) {
  IDL_VPTR one = khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1);
  EXPECT_EQ(CallLong("SHARR_ALLOC_MEM",
                     {one, khost::StringOf("x"), khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1})}),
            -1);
  EXPECT_EQ(CallLong("SHARR_FREE_MEM", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}), -1);
}

}  // namespace
