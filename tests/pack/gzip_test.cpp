// GZIP and GUNZIP through the embedded host, between variables and real files, and against the
// system's gzip tool.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "frame/worker_pool.h"
#include "pack_test_util.h"
#include "support/module_test.h"
#include "support/thread_count.h"

namespace ktest {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const ByteVec kHeader = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};

class GzipTest : public ModuleTest {
 protected:
  // GZIP of bytes into a variable; the compressed bytes.
  ByteVec GzipBytes(const ByteVec &data) {
    IDL_VPTR out = Named("gz" + std::to_string(counter_++));
    const int length = CallLong("GZIP", {ByteVector(data), out});
    EXPECT_EQ(out->type, IDL_TYP_BYTE);
    ByteVec bytes = BytesOf(out);
    EXPECT_EQ(static_cast<size_t>(length), bytes.size());
    return bytes;
  }
  // GUNZIP of bytes into a variable: the result and the vector (empty when none was stored).
  std::pair<int, ByteVec> GunzipBytes(const ByteVec &gzip,
                                      const std::vector<khost::Keyword> &kw = {}) {
    IDL_VPTR out = Named("out" + std::to_string(counter_++));
    const int result = CallLong("GUNZIP", {ByteVector(gzip), out}, kw);
    return {result, out->type == IDL_TYP_BYTE ? BytesOf(out) : ByteVec()};
  }
  IDL_VPTR Path(const std::string &name) { return khost::StringOf(dir_.Path(name)); }
  static khost::Keyword Long(const std::string &name, IDL_LONG v) {
    return Kw(name, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v));
  }

  TempDir dir_;
  int counter_ = 0;
};

/* ---- Memory to memory ----------------------------------------------------------------------- */

TEST_F(GzipTest, HundredBytesHaveTheExactFraming) {
  const ByteVec data = PatternBytes(100);
  const ByteVec gz = GzipBytes(data);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(ByteVec(gz.begin(), gz.begin() + 10), kHeader);
  const uint32_t crc = Crc32(data);
  const ByteVec trailer(gz.end() - 8, gz.end());
  EXPECT_EQ(trailer, (ByteVec{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                              uint8_t(crc >> 24), 100, 0, 0, 0}));
  EXPECT_EQ(GunzipReference(gz), data);
  EXPECT_EQ(GunzipBytes(gz), std::make_pair(100, data));
}

TEST_F(GzipTest, SizesAroundThePieceSize) {
  for (size_t n : {size_t(1), size_t(131072), size_t(131073), size_t(400000)}) {
    SCOPED_TRACE(n);
    const ByteVec data = PatternBytes(n, static_cast<uint32_t>(n));
    const ByteVec gz = GzipBytes(data);
    EXPECT_EQ(GunzipReference(gz), data);
    EXPECT_EQ(GunzipBytes(gz), std::make_pair(static_cast<int>(n), data));
  }
}

TEST_F(GzipTest, AnyVariableTypeGivesItsDataBytes) {
  std::vector<double> values = {1.5, -2.5, 1e300};
  IDL_VPTR out = Named("out");
  EXPECT_GT(CallLong("GZIP", {khost::Vector<double>(IDL_TYP_DOUBLE, values), out}), 0);
  ByteVec expected(reinterpret_cast<uint8_t *>(values.data()),
                   reinterpret_cast<uint8_t *>(values.data() + 3));
  EXPECT_EQ(GunzipReference(BytesOf(out)), expected);
}

TEST_F(GzipTest, OffsetAndLengthIntoEveryDestination) {
  const ByteVec data = PatternBytes(100, 5);
  const ByteVec gz = GzipBytes(data);
  WriteFile(dir_.Path("in.gz"), gz);
  struct Row {
    int offset, length, result;
    size_t from, to;  // the bytes delivered
  } rows[] = {
      {10, 0, 90, 10, 100},  {10, 20, 20, 10, 30}, {0, 100, 100, 0, 100},
      {0, 500, 100, 0, 100}, {99, 0, 1, 99, 100},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE("offset " + std::to_string(row.offset) + " length " + std::to_string(row.length));
    const ByteVec expected(data.begin() + row.from, data.begin() + row.to);
    auto kw = [&] {
      return std::vector<khost::Keyword>{Long("OFFSET", row.offset), Long("LENGTH", row.length)};
    };
    EXPECT_EQ(GunzipBytes(gz, kw()), std::make_pair(row.result, expected));

    IDL_VPTR out = Named("fv" + std::to_string(counter_++));
    EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), out}, kw()), row.result);
    EXPECT_EQ(BytesOf(out), expected);

    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), Path("vf")}, kw()), row.result);
    EXPECT_EQ(ReadFile(dir_.Path("vf")), expected);

    EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), Path("ff")}, kw()), row.result);
    EXPECT_EQ(ReadFile(dir_.Path("ff")), expected);
  }
}

TEST_F(GzipTest, OffsetPastTheSizeIsRefusedForVariables) {
  const ByteVec gz = GzipBytes(PatternBytes(100));
  WriteFile(dir_.Path("in.gz"), gz);
  IDL_VPTR out = Named("out");
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), out}, {Long("OFFSET", 200)}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), out}, {Long("OFFSET", 200)}), -1);
  EXPECT_EQ(out->type, IDL_TYP_UNDEF);
  // Into a file the stream simply ends before anything is delivered.
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), Path("f")}, {Long("OFFSET", 200)}), 0);
}

// Every member is expanded in turn, into every destination, OFFSET and LENGTH counting across
// the members' boundary.
TEST_F(GzipTest, ConcatenatedMembers) {
  const ByteVec first = PatternBytes(70, 1);
  const ByteVec second = PatternBytes(30, 2);
  ByteVec gz = GzipBytes(first);
  const ByteVec more = GzipMember(second);  // a member from another writer
  gz.insert(gz.end(), more.begin(), more.end());
  ByteVec both = first;
  both.insert(both.end(), second.begin(), second.end());
  WriteFile(dir_.Path("both.gz"), gz);
  ASSERT_EQ(GunzipReference(gz), both);
  struct Row {
    int offset, length;
    size_t from, to;
  } rows[] = {
      {0, 0, 0, 100}, {60, 0, 60, 100}, {60, 20, 60, 80}, {0, 85, 0, 85}, {100, 0, 100, 100}};
  for (const Row &row : rows) {
    SCOPED_TRACE("offset " + std::to_string(row.offset) + " length " + std::to_string(row.length));
    auto kw = [&] {
      return std::vector<khost::Keyword>{Long("OFFSET", row.offset), Long("LENGTH", row.length)};
    };
    const ByteVec expected(both.begin() + row.from, both.begin() + row.to);
    const int n = static_cast<int>(expected.size());
    EXPECT_EQ(GunzipBytes(gz, kw()), std::make_pair(n, expected));
    IDL_VPTR fromFile = Named("fromFile" + std::to_string(counter_++));
    EXPECT_EQ(CallLong("GUNZIP", {Path("both.gz"), fromFile}, kw()), n);
    EXPECT_EQ(fromFile->type == IDL_TYP_BYTE ? BytesOf(fromFile) : ByteVec(), expected);
    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), Path("out")}, kw()), n);
    EXPECT_EQ(ReadFile(dir_.Path("out")), expected);
    EXPECT_EQ(CallLong("GUNZIP", {Path("both.gz"), Path("out2")}, kw()), n);
    EXPECT_EQ(ReadFile(dir_.Path("out2")), expected);
  }
}

// Data without the gzip magic is delivered exactly as it is, from a variable or a file, into a
// variable or a file, whatever its last four bytes say.
TEST_F(GzipTest, DataWithoutTheMagicPassesThrough) {
  const ByteVec text = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', '\n'};
  const ByteVec sized = {'p', 'l', 'a', 'i', 'n', 8, 0, 0, 0};
  ByteVec large = PatternBytes(300000, 4);
  large[0] = 'x';
  for (const ByteVec &data : {text, sized, large, ByteVec{0x1F}}) {
    SCOPED_TRACE(data.size());
    const int n = static_cast<int>(data.size());
    EXPECT_EQ(GunzipBytes(data), std::make_pair(n, data));
    WriteFile(dir_.Path("plain"), data);
    IDL_VPTR out = Named("out" + std::to_string(counter_++));
    EXPECT_EQ(CallLong("GUNZIP", {Path("plain"), out}), n);
    EXPECT_EQ(BytesOf(out), data);
    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(data), Path("out")}), n);
    EXPECT_EQ(ReadFile(dir_.Path("out")), data);
    EXPECT_EQ(CallLong("GUNZIP", {Path("plain"), Path("out2")}), n);
    EXPECT_EQ(ReadFile(dir_.Path("out2")), data);
  }
  EXPECT_EQ(GunzipBytes(text, {Long("OFFSET", 6), Long("LENGTH", 4)}),
            std::make_pair(4, ByteVec{'t', 'e', 'x', 't'}));
}

// Unsound gzip data (cut short, corrupt, a CRC or length that does not match, a lying size field)
// gives -1 in every form, and the destination, variable or file, is left as it was.
TEST_F(GzipTest, UnsoundDataFailsAndLeavesTheDestination) {
  const ByteVec first = PatternBytes(60000, 3);
  const ByteVec gz = GzipBytes(first);
  const size_t n = gz.size();
  const ByteVec second = GzipMember(PatternBytes(4000, 4));
  std::vector<std::pair<std::string, ByteVec>> cases;
  for (size_t cut : {size_t(2), size_t(12), n / 2, n - 8, n - 1}) {
    cases.push_back({"cut at " + std::to_string(cut), ByteVec(gz.begin(), gz.begin() + cut)});
    // Cut, but with the last four bytes of the whole member put back.
    ByteVec sized(gz.begin(), gz.begin() + cut);
    sized.insert(sized.end(), gz.end() - 4, gz.end());
    cases.push_back({"cut at " + std::to_string(cut) + " with its size", sized});
  }
  ByteVec corrupt = gz;
  corrupt[n / 2] ^= 0x10;
  cases.push_back({"corrupt data", corrupt});
  ByteVec crc = gz;
  crc[n - 8] ^= 0xFF;
  cases.push_back({"CRC mismatch", crc});
  for (size_t at : {n - 4, n - 1}) {
    ByteVec lying = gz;
    lying[at] ^= 0x7F;
    cases.push_back({"size field changed at " + std::to_string(at), lying});
  }
  ByteVec secondBad = gz;
  secondBad.insert(secondBad.end(), second.begin(), second.end() - 3);
  cases.push_back({"second member cut", secondBad});
  ByteVec firstBad = crc;
  firstBad.insert(firstBad.end(), second.begin(), second.end());
  cases.push_back({"first member's CRC, second sound", firstBad});

  const ByteVec old = {'o', 'l', 'd'};
  for (const auto &[name, block] : cases) {
    SCOPED_TRACE(name);
    WriteFile(dir_.Path("in.gz"), block);
    WriteFile(dir_.Path("dest"), old);
    IDL_VPTR v = Named("v" + std::to_string(counter_++));
    IDL_VarCopy(ByteVector(old), v);
    for (bool zlib : {false, true}) {
      DecoderChoice choice(zlib);
      EXPECT_EQ(CallLong("GUNZIP", {ByteVector(block), v}), -1);
      EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), v}), -1);
      EXPECT_EQ(BytesOf(v), old);
    }
    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(block), Path("dest")}), -1);
    EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), Path("dest")}), -1);
    EXPECT_EQ(ReadFile(dir_.Path("dest")), old);
    // Into a new file: none is left behind.
    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(block), Path("new")}), -1);
    EXPECT_EQ(CallLong("GUNZIP", {Path("in.gz"), Path("new")}), -1);
    EXPECT_FALSE(FileExists(dir_.Path("new")));
  }
  // No temporary file is left either: the folder holds the test's own two files.
  EXPECT_EQ(RunTool({"sh", "-c", "ls -A '" + dir_.Path("") + "' | grep -v -x -e in.gz -e dest"}),
            1);
}

// A LENGTH that ends the delivery early needs no more of the data than it delivers.
TEST_F(GzipTest, LengthStopsBeforeAnUnsoundTail) {
  const ByteVec data = PatternBytes(200000, 5);
  const ByteVec gz = GzipBytes(data);
  const ByteVec cut(gz.begin(), gz.begin() + gz.size() / 2);
  EXPECT_EQ(GunzipBytes(cut, {Long("LENGTH", 1000)}),
            std::make_pair(1000, ByteVec(data.begin(), data.begin() + 1000)));
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(cut), Path("out")}, {Long("LENGTH", 1000)}), 1000);
  EXPECT_EQ(GunzipBytes(cut, {Long("LENGTH", 190000)}).first, -1);
}

TEST_F(GzipTest, EveryCutOfAStreamFailsWithoutReadingOutside) {
  const ByteVec data = PatternBytes(5000, 8);
  const ByteVec gz = GzipBytes(data);
  for (size_t cut = 2; cut < gz.size(); cut += 7) {
    SCOPED_TRACE(cut);
    const ByteVec part(gz.begin(), gz.begin() + cut);
    EXPECT_EQ(GunzipBytes(part), std::make_pair(-1, ByteVec()));
    EXPECT_EQ(CallLong("GUNZIP", {ByteVector(part), Path("cut")}), -1);
  }
  EXPECT_FALSE(FileExists(dir_.Path("cut")));
}

// A stream of more than 4 GiB: its size field holds the size modulo 2^32, the result is a 64-bit
// count and the variable holds every byte. Made as a few megabytes of repeated deflate blocks.
TEST_F(GzipTest, MoreThanFourGibibytes) {
  // The reader does this work whichever decoder is chosen: once is enough.
  if (const char *d = getenv("KALDERS_DECODER"); d && strcmp(d, "zlib") == 0)
    GTEST_SKIP() << "the same reader path as the default run";
  // Checked memory makes each pass over the 4 GiB several times slower; the small streams of the
  // other tests take the same code there.
  if (kSanitized) GTEST_SKIP() << "too slow with the sanitizers";
  const uint64_t zeros = uint64_t{4} << 30;
  const ByteVec tail = PatternBytes(100, 6);
  const int64_t whole = static_cast<int64_t>(zeros + tail.size());
  const ByteVec gz = GzipOfZerosThen(zeros, tail);
  ASSERT_EQ(TrailerLength(gz), 100u);
  WriteFile(dir_.Path("big.gz"), gz);
  auto checkVariable = [&](IDL_VPTR v) {
    ASSERT_EQ(v->type, IDL_TYP_BYTE);
    const IDL_ARRAY *a = v->value.arr;
    ASSERT_EQ(a->n_elts, whole);
    EXPECT_EQ(ByteVec(a->data + zeros, a->data + whole), tail);
    for (uint64_t at = 0; at < zeros; at += 40009) ASSERT_EQ(a->data[at], 0) << at;
  };
  auto checkResult = [&](const khost::CallResult &r, int64_t expected) {
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value->type, IDL_TYP_LONG64);
    EXPECT_EQ(r.value->value.l64, expected);
  };
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from a variable");
    IDL_VPTR v = Named(fromFile ? "fromFile" : "fromMemory");
    checkResult(Call("GUNZIP", {fromFile ? Path("big.gz") : ByteVector(gz), v}), whole);
    checkVariable(v);
    IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0), v);  // the memory goes back at once
  }
  // Into a device, which is written directly, and with OFFSET.
  checkResult(Call("GUNZIP", {Path("big.gz"), khost::StringOf("/dev/null")}), whole);
  checkResult(
      Call("GUNZIP", {ByteVector(gz), khost::StringOf("/dev/null")}, {Long("OFFSET", 1000)}),
      whole - 1000);
}

// Every damaged or unusual block gives the same result and the same bytes whichever decoder the
// module uses: the fast one settles only what it can settle exactly.
TEST_F(GzipTest, BothDecodersGiveTheSameResults) {
  const ByteVec compressible = PatternBytes(40000, 13);
  ByteVec incompressible(30000);
  uint32_t x = 7;
  for (uint8_t &b : incompressible)
    b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  std::vector<std::pair<std::string, ByteVec>> cases;
  for (const ByteVec *data : std::vector<const ByteVec *>{&compressible, &incompressible}) {
    const ByteVec gz = GzipBytes(*data);
    const std::string kind = data == &compressible ? "compressed " : "stored ";
    const size_t n = gz.size();
    cases.push_back({kind + "whole", gz});
    for (size_t cut : {size_t(3), size_t(12), n / 2, n - 9, n - 5}) {
      ByteVec part(gz.begin(), gz.begin() + cut);
      cases.push_back({kind + "cut at " + std::to_string(cut), part});
      // A cut block whose last four bytes still claim the whole size.
      part.insert(part.end(), gz.end() - 4, gz.end());
      cases.push_back({kind + "cut at " + std::to_string(cut) + " with its size", part});
    }
    for (size_t at : {size_t(3), size_t(10), size_t(13), n / 3, n - 8}) {
      ByteVec bad = gz;
      bad[at] ^= 0x55;
      cases.push_back({kind + "byte " + std::to_string(at) + " changed", bad});
    }
    ByteVec lying = gz;
    lying[n - 4] ^= 0x01;
    cases.push_back({kind + "size field one off", lying});
    ByteVec smaller = gz;
    smaller[n - 3] = 0;
    smaller[n - 2] = 0;
    cases.push_back({kind + "size field too small", smaller});
    ByteVec two = gz;
    const ByteVec more = GzipMember(PatternBytes(500, 14));
    two.insert(two.end(), more.begin(), more.end());
    cases.push_back({kind + "second member", two});
    ByteVec trailing = gz;
    trailing.insert(trailing.end(), {'x', 'y', 'z', 0, 0, 0, 0});
    cases.push_back({kind + "bytes after the member", trailing});
  }
  for (const auto &[name, block] : cases) {
    SCOPED_TRACE(name);
    std::pair<int, ByteVec> fast, reference;
    {
      DecoderChoice choice(false);
      fast = GunzipBytes(block);
    }
    {
      DecoderChoice choice(true);
      reference = GunzipBytes(block);
    }
    EXPECT_EQ(fast.first, reference.first);
    EXPECT_TRUE(fast.second == reference.second);
  }
}

TEST_F(GzipTest, SameVariableInAndOut) {
  const ByteVec data = PatternBytes(1000, 9);
  IDL_VPTR x = Named("x");
  IDL_VarCopy(ByteVector(data), x);
  const int length = CallLong("GZIP", {x, x});
  EXPECT_EQ(static_cast<size_t>(length), BytesOf(x).size());
  EXPECT_EQ(CallLong("GUNZIP", {x, x}), 1000);
  EXPECT_EQ(BytesOf(x), data);
}

/* ---- Files -------------------------------------------------------------------------------- */

TEST_F(GzipTest, FileToVariableAndBackToFile) {
  const ByteVec data = PatternBytes(150000, 10);
  WriteFile(dir_.Path("in"), data);
  IDL_VPTR gz = Named("gz");
  const int length = CallLong("GZIP", {Path("in"), gz});
  EXPECT_EQ(static_cast<size_t>(length), BytesOf(gz).size());
  EXPECT_EQ(CallLong("GUNZIP", {gz, Path("back")}), 150000);
  EXPECT_EQ(ReadFile(dir_.Path("back")), data);
}

TEST_F(GzipTest, EmptyFileIsATwentyByteStream) {
  WriteFile(dir_.Path("empty"), {});
  IDL_VPTR gz = Named("gz");
  EXPECT_EQ(CallLong("GZIP", {Path("empty"), gz}), 20);
  ByteVec expected = kHeader;
  expected.insert(expected.end(), {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(BytesOf(gz), expected);
  // Expanding it gives nothing: the result is 0 and there is no vector to store.
  IDL_VPTR out = Named("out");
  EXPECT_EQ(CallLong("GUNZIP", {gz, out}), 0);
  EXPECT_EQ(out->type, IDL_TYP_UNDEF);
  EXPECT_EQ(CallLong("GZIP", {Path("empty"), Path("empty.gz")}), 0);
  EXPECT_EQ(CallLong("GUNZIP", {Path("empty.gz"), Path("empty.out")}), 0);
  EXPECT_TRUE(FileExists(dir_.Path("empty.out")));
  EXPECT_TRUE(ReadFile(dir_.Path("empty.out")).empty());
}

// A write that fails half way (here the file-size limit) leaves an existing destination as it was
// and no temporary file beside it: every file GZIP and GUNZIP writes is written aside.
TEST_F(GzipTest, DestinationSurvivesAFailedWrite) {
  ByteVec data(2 << 20);
  uint32_t x = 3;
  for (uint8_t &b : data) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const ByteVec gz = GzipMember(data);
  WriteFile(dir_.Path("in"), data);
  WriteFile(dir_.Path("in.gz"), gz);
  const ByteVec old = {'o', 'l', 'd'};
  WriteFile(dir_.Path("dest"), old);
  IDL_VPTR fromVariable = ByteVector(data), gzipped = ByteVector(gz);
  const std::vector<std::vector<IDL_VPTR>> calls = {{fromVariable, Path("dest")},
                                                    {Path("in"), Path("dest")},
                                                    {gzipped, Path("dest")},
                                                    {Path("in.gz"), Path("dest")}};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the limit a write fails with EFBIG instead of the signal.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    int failed = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      khost::CallResult r = khost::CallFunction(i < 2 ? "GZIP" : "GUNZIP", calls[i]);
      if (r.ok && r.value->value.l == -1) failed |= 1 << i;
    }
    _exit(failed);
  }
  for (const auto &args : calls)
    for (IDL_VPTR v : args) khost::Release(v);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15) << "each of the four writes should have given -1";
  EXPECT_EQ(ReadFile(dir_.Path("dest")), old);
  EXPECT_EQ(
      RunTool({"sh", "-c", "ls -A '" + dir_.Path("") + "' | grep -v -x -e in -e in.gz -e dest"}),
      1);
}

// On success the written file takes the destination's place: an existing file keeps its
// permissions, and a link keeps naming the file it named, which receives the data.
TEST_F(GzipTest, WrittenFileTakesTheDestinationsPlace) {
  const ByteVec data = PatternBytes(5000, 8);
  WriteFile(dir_.Path("target"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(dir_.Path("target").c_str(), 0640), 0);
  ASSERT_EQ(symlink("target", dir_.Path("link").c_str()), 0);
  EXPECT_EQ(CallLong("GZIP", {ByteVector(data), Path("link")}), 5000);
  struct stat st;
  ASSERT_EQ(lstat(dir_.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(dir_.Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(GunzipReference(ReadFile(dir_.Path("target"))), data);
  EXPECT_EQ(CallLong("GUNZIP", {Path("target"), Path("plain")}), 5000);
  EXPECT_EQ(ReadFile(dir_.Path("plain")), data);
}

TEST_F(GzipTest, FilesThatCannotBeOpened) {
  WriteFile(dir_.Path("in"), PatternBytes(10));
  IDL_VPTR out = Named("out");
  const std::string nowhere = dir_.Path("no/such/dir/f");
  EXPECT_EQ(CallLong("GZIP", {Path("missing"), out}), -1);
  EXPECT_EQ(CallLong("GZIP", {Path("missing"), Path("x.gz")}), -1);
  EXPECT_EQ(CallLong("GZIP", {Path("in"), khost::StringOf(nowhere)}), -1);
  EXPECT_EQ(CallLong("GZIP", {ByteVector(PatternBytes(10)), khost::StringOf(nowhere)}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {Path("missing"), out}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {Path("missing"), Path("y")}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {Path("in"), khost::StringOf(nowhere)}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(PatternBytes(10)), khost::StringOf(nowhere)}), -1);
  EXPECT_EQ(out->type, IDL_TYP_UNDEF);
}

// A file given as its own destination (by name or through a link) is refused before it is opened
// for writing, which would have emptied it.
TEST_F(GzipTest, AFileIsNeverItsOwnDestination) {
  const ByteVec data = PatternBytes(5000, 3);
  WriteFile(dir_.Path("f"), data);
  EXPECT_EQ(CallLong("GZIP", {Path("f"), Path("f")}), -1);
  EXPECT_EQ(ReadFile(dir_.Path("f")), data);
  ASSERT_EQ(CallLong("GZIP", {Path("f"), Path("f.gz")}), 5000);
  const ByteVec gz = ReadFile(dir_.Path("f.gz"));
  ASSERT_EQ(symlink(dir_.Path("f.gz").c_str(), dir_.Path("link").c_str()), 0);
  EXPECT_EQ(CallLong("GUNZIP", {Path("f.gz"), Path("f.gz")}), -1);
  EXPECT_EQ(CallLong("GUNZIP", {Path("f.gz"), Path("link")}), -1);
  EXPECT_EQ(CallLong("GZIP", {Path("link"), Path("f.gz")}), -1);
  EXPECT_EQ(ReadFile(dir_.Path("f.gz")), gz);
}

// Each of GUNZIP's aborts, reached with keywords whose processing made temporaries (a float
// OFFSET is converted): the routine releases that processing before the host raises the error.
TEST_F(GzipTest, GunzipAbortsAfterKeywordsLeaveNothingOpen) {
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("A"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_MEMINT one = 1;
  IDL_VPTR record = nullptr;
  IDL_MakeTempStruct(IDL_MakeStruct(nullptr, tags), 1, &one, &record, 1);
  IDL_HVID id = 1;
  struct Row {
    const char *name;
    IDL_VPTR source, destination;
  } rows[] = {
      {"undefined source", Named("undefined"), Named("o1")},
      {"path array source", khost::StringArrayOf({2}, {"a", "b"}), Named("o2")},
      {"path array destination", ByteVector({1, 2, 3, 4}), khost::StringArrayOf({2}, {"a", "b"})},
      {"unnamed destination", ByteVector({1, 2, 3, 4}), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)},
      {"unnamed destination of a file", Path("in.gz"), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)},
      {"structure source", record, Named("o3")},
      {"pointer source", khost::ScalarOf(IDL_TYP_PTR, &id), Named("o4")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const khost::CallResult r =
        Call("GUNZIP", {row.source, row.destination},
             {Kw("OFFSET", khost::Scalar<float>(IDL_TYP_FLOAT, 2.0f)), Long("LENGTH", 3)});
    EXPECT_FALSE(r.ok);
  }
}

TEST_F(GzipTest, ArgumentChecksAbort) {
  EXPECT_FALSE(Call("GZIP", {Named("undefined"), Named("out")}).ok);
  EXPECT_FALSE(Call("GZIP", {ByteVector({1, 2}), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}).ok);
  EXPECT_FALSE(Call("GZIP", {khost::StringArrayOf({2}, {"a", "b"}), Named("out2")}).ok);
  EXPECT_FALSE(
      Call("GUNZIP", {ByteVector({1, 2, 3, 4}), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}).ok);
  EXPECT_FALSE(
      Call("GUNZIP", {ByteVector({1, 2, 3, 4}), khost::StringArrayOf({2}, {"a", "b"})}).ok);
}

/* ---- The system's gzip tool ------------------------------------------------------------------ */

class GzipToolTest : public GzipTest {
 protected:
  void SetUp() override {
    GzipTest::SetUp();
    if (RunTool({"gzip", "--version"}, "/dev/null") != 0) GTEST_SKIP() << "no gzip tool on PATH";
  }
};

TEST_F(GzipToolTest, ToolExpandsWhatGzipWrites) {
  const ByteVec data = PatternBytes(300000, 11);
  WriteFile(dir_.Path("in"), data);
  EXPECT_EQ(CallLong("GZIP", {Path("in"), Path("a.gz")}), 300000);
  EXPECT_EQ(CallLong("GZIP", {ByteVector(data), Path("b.gz")}), 300000);
  IDL_VPTR v = Named("v");
  CallLong("GZIP", {ByteVector(data), v});
  WriteFile(dir_.Path("c.gz"), BytesOf(v));
  for (const char *name : {"a.gz", "b.gz", "c.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RunTool({"gzip", "-t", dir_.Path(name)}), 0);
    EXPECT_EQ(RunTool({"gzip", "-d", "-c", dir_.Path(name)}, dir_.Path("expanded")), 0);
    EXPECT_EQ(ReadFile(dir_.Path("expanded")), data);
  }
}

TEST_F(GzipToolTest, GunzipExpandsWhatTheToolWrites) {
  const ByteVec data = PatternBytes(250000, 12);
  WriteFile(dir_.Path("named"), data);
  // The tool records the file name in the header (flag 0x08) and the time.
  ASSERT_EQ(RunTool({"gzip", "-6", "-k", dir_.Path("named")}), 0);
  const std::string gz = dir_.Path("named.gz");
  EXPECT_EQ(CallLong("GUNZIP", {khost::StringOf(gz), Path("out")}), 250000);
  EXPECT_EQ(ReadFile(dir_.Path("out")), data);
  IDL_VPTR fromFile = Named("fromFile");
  EXPECT_EQ(CallLong("GUNZIP", {khost::StringOf(gz), fromFile}), 250000);
  EXPECT_EQ(BytesOf(fromFile), data);
  IDL_VPTR fromMemory = Named("fromMemory");
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(ReadFile(gz)), fromMemory}), 250000);
  EXPECT_EQ(BytesOf(fromMemory), data);
}

/* ---- Large inputs in blocks on several threads -------------------------------------------- */

// Sets an environment variable for its scope and restores what the process had.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *now = getenv(name);
    had_ = now != nullptr;
    if (had_) previous_ = now;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_;
  std::string previous_;
};

// Text-like bytes made of a 3000-byte unit repeated with some noise: a block compressed without
// the input before it as its dictionary would cost the unit's literals again.
ByteVec RepeatedUnit(size_t n) {
  const ByteVec unit = PatternBytes(3000, 77);
  ByteVec out(n);
  uint32_t x = 5;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = (x >> 26) == 0 ? static_cast<uint8_t>(x >> 8) : unit[i % unit.size()];
  }
  return out;
}

class GzipBlocksTest : public GzipToolTest {
 protected:
  // GZIP of the data from a file and from a variable (when there is data), into files, at the
  // thread count: both files must be the same; their bytes.
  ByteVec GzipBothForms(const ByteVec &data, int threads) {
    ScopedEnv count("KALDERS_THREADS", std::to_string(threads));
    WriteFile(dir_.Path("in"), data);
    const int64_t n = static_cast<int64_t>(data.size());
    EXPECT_EQ(CallLong("GZIP", {Path("in"), Path("file.gz")}), n);
    const ByteVec gz = ReadFile(dir_.Path("file.gz"));
    if (data.empty()) return gz;  // a variable holds at least one byte
    EXPECT_EQ(CallLong("GZIP", {ByteVector(data), Path("var.gz")}), n);
    EXPECT_EQ(ReadFile(dir_.Path("var.gz")), gz) << "file and variable sources differ";
    return gz;
  }
  // The member passes the tool's test, expands through the tool and GUNZIP to the data.
  void ExpectReadable(const ByteVec &gz, const ByteVec &data) {
    WriteFile(dir_.Path("check.gz"), gz);
    EXPECT_EQ(RunTool({"gzip", "-t", dir_.Path("check.gz")}), 0);
    EXPECT_EQ(
        RunTool({"sh", "-c",
                 "zcat '" + dir_.Path("check.gz") + "' | cmp -s - '" + dir_.Path("in") + "'"}),
        0);
    EXPECT_EQ(GunzipBytes(gz),
              std::make_pair(static_cast<int>(data.size()), data.empty() ? ByteVec() : data));
    EXPECT_EQ(CallLong("GUNZIP", {Path("check.gz"), Path("back")}),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(ReadFile(dir_.Path("back")), data);
    const uint32_t crc = Crc32(data);
    const ByteVec trailer(gz.end() - 8, gz.end());
    const auto size = static_cast<uint32_t>(data.size());
    EXPECT_EQ(trailer, (ByteVec{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                uint8_t(crc >> 24), uint8_t(size), uint8_t(size >> 8),
                                uint8_t(size >> 16), uint8_t(size >> 24)}));
  }
};

// With a small block every size reaches the blocks: none, one byte, exactly one block (followed by
// the empty last block), one more byte, and several blocks. The member is one valid gzip member,
// the same for every thread count, and the dictionary carried into each block keeps it about as
// small as one stream.
TEST_F(GzipBlocksTest, EdgesOfBlocksAtEveryThreadCount) {
  constexpr size_t kBlock = 65536;
  ScopedEnv block("KALDERS_GZIP_BLOCK", std::to_string(kBlock));
  for (size_t n : {size_t(0), size_t(1), kBlock, kBlock + 1, 2 * kBlock, 5 * kBlock + 4321}) {
    SCOPED_TRACE(n);
    const ByteVec data = RepeatedUnit(n);
    ByteVec first;
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(threads);
      const ByteVec gz = GzipBothForms(data, threads);
      ASSERT_GE(gz.size(), 20u);
      EXPECT_EQ(ByteVec(gz.begin(), gz.begin() + 10),
                (ByteVec{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}));
      ExpectReadable(gz, data);
      if (threads == 1)
        first = gz;
      else
        EXPECT_EQ(gz, first) << "the thread count changed the bytes";
    }
    // Each block costs its own code tables and boundary marker more than one stream, far less
    // than the unit's literals again, which a block without the dictionary would cost.
    const size_t blocks = n / kBlock + 1;
    EXPECT_LE(first.size(), GzipMember(data).size() + 256 * blocks);
  }
}

// A source that fails while the blocks are read (a folder opens but cannot be read) gives -1 on
// every thread count and leaves the destination as it was, with no temporary file beside it.
TEST_F(GzipBlocksTest, ReadFailureLeavesTheDestination) {
  ScopedEnv block("KALDERS_GZIP_BLOCK", "65536");
  ASSERT_EQ(mkdir(dir_.Path("folder").c_str(), 0700), 0);
  WriteFile(dir_.Path("dest"), {'o', 'l', 'd'});
  for (int threads : {1, 3}) {
    ScopedEnv count("KALDERS_THREADS", std::to_string(threads));
    EXPECT_EQ(CallLong("GZIP", {Path("folder"), Path("dest")}), -1);
  }
  EXPECT_EQ(ReadFile(dir_.Path("dest")), (ByteVec{'o', 'l', 'd'}));
  EXPECT_EQ(RunTool({"sh", "-c", "ls -A '" + dir_.Path("") + "' | grep -v -x -e folder -e dest"}),
            1);
}

// At the real block size: a few mebibytes of mixed text and random bytes, the same member at one
// and at three threads, within 1 % of one stream's size; below the size where blocks start, the
// member is the one stream it always was. The helper threads end with the module.
TEST_F(GzipBlocksTest, RealBlockSizeAndTheSmallInputPath) {
  ByteVec data = RepeatedUnit(3 << 20);
  const ByteVec noise = PatternBytes(1 << 20, 9);
  uint32_t x = 11;
  for (size_t i = 0; i < data.size(); i += 2) {
    x = x * 1664525u + 1013904223u;
    if ((i >> 18) % 3 == 1) data[i] = static_cast<uint8_t>(x >> 24);
  }
  data.insert(data.end(), noise.begin(), noise.end());
  const ByteVec one = GzipBothForms(data, 1);
  ExpectReadable(one, data);
  const ByteVec three = GzipBothForms(data, 3);
  EXPECT_EQ(three, one);
  // The helper threads stay for the next call and end with the module.
  const char *helper = kalders::workers::kHelperThreadName;
  EXPECT_EQ(mtest::threadCount(helper), 2);
  khost::Shutdown();
  EXPECT_EQ(mtest::settledThreadCount(0, helper), 0);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1) << khost::LastLoadError();
  const size_t stream = GzipMember(data).size();
  EXPECT_LE(static_cast<double>(one.size()), 1.01 * static_cast<double>(stream));

  const ByteVec small(data.begin(), data.begin() + (1 << 20) - 1);
  EXPECT_EQ(GzipBothForms(small, 3), GzipMember(small));
}

}  // namespace
}  // namespace ktest
