// GZIP and GUNZIP through the embedded host, between variables and real files, and against the
// system's gzip tool.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pack_test_util.h"
#include "support/module_test.h"

namespace ktest {
namespace {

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

TEST_F(GzipTest, ConcatenatedMembers) {
  const ByteVec first = PatternBytes(70, 1);
  const ByteVec second = PatternBytes(30, 2);
  ByteVec gz = GzipBytes(first);
  const ByteVec more = GzipMember(second);  // a member from another writer
  gz.insert(gz.end(), more.begin(), more.end());
  ByteVec both = first;
  both.insert(both.end(), second.begin(), second.end());

  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), Path("out")}), 100);
  EXPECT_EQ(ReadFile(dir_.Path("out")), both);
  // Into a variable only as many bytes as the last member's size field says.
  EXPECT_EQ(GunzipBytes(gz), std::make_pair(30, ByteVec(first.begin(), first.begin() + 30)));
  WriteFile(dir_.Path("both.gz"), gz);
  EXPECT_EQ(CallLong("GUNZIP", {Path("both.gz"), Path("out2")}), 100);
  EXPECT_EQ(ReadFile(dir_.Path("out2")), both);
}

TEST_F(GzipTest, DataWithoutTheMagicPassesThrough) {
  ByteVec data = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', 8, 0, 0, 0};
  EXPECT_EQ(GunzipBytes(data), std::make_pair(8, ByteVec(data.begin(), data.begin() + 8)));
  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(data), Path("out")}), static_cast<int>(data.size()));
  EXPECT_EQ(ReadFile(dir_.Path("out")), data);
  // A one-byte input has no size field to read.
  EXPECT_EQ(GunzipBytes({0x1F}).first, -1);
}

TEST_F(GzipTest, CrcMismatchStopsAtTheMembersEnd) {
  const ByteVec first = PatternBytes(60, 3);
  ByteVec gz = GzipBytes(first);
  gz[gz.size() - 8] ^= 0xFF;  // the first member's CRC
  ByteVec second = GzipMember(PatternBytes(40, 4));
  second[second.size() - 4] = 100;  // its size field now claims both members
  gz.insert(gz.end(), second.begin(), second.end());

  EXPECT_EQ(CallLong("GUNZIP", {ByteVector(gz), Path("out")}), 60);
  EXPECT_EQ(ReadFile(dir_.Path("out")), first);
  ByteVec expected = first;
  expected.resize(100, 0);  // the rest of the vector stays zero
  EXPECT_EQ(GunzipBytes(gz), std::make_pair(100, expected));
}

TEST_F(GzipTest, LyingSizeFieldNeverAllocatesBeyondTheMaximumExpansion) {
  const ByteVec data = PatternBytes(100, 6);
  ByteVec gz = GzipBytes(data);
  for (int i = 1; i <= 4; ++i) gz[gz.size() - i] = i == 4 ? 0x7F : 0xFF;  // 2^31 - 1
  const int bound = static_cast<int>(gz.size()) * 1032;
  auto [result, bytes] = GunzipBytes(gz);
  EXPECT_EQ(result, bound);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(bound));
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + 100), data);
  EXPECT_EQ(std::count(bytes.begin() + 100, bytes.end(), 0), bound - 100);

  WriteFile(dir_.Path("lying.gz"), gz);
  IDL_VPTR out = Named("out");
  EXPECT_EQ(CallLong("GUNZIP", {Path("lying.gz"), out}), bound);
  // A size field beyond the 32-bit result cannot be counted.
  for (int i = 1; i <= 4; ++i) gz[gz.size() - i] = 0xFF;
  gz.resize(gz.size() + 2100000, 0);  // 1032 x this is beyond 2^31
  for (int i = 1; i <= 4; ++i) gz[gz.size() - i] = 0xFF;
  EXPECT_EQ(GunzipBytes(gz).first, -1);
}

TEST_F(GzipTest, TruncatedStreamsNeverReadOutside) {
  const ByteVec data = PatternBytes(5000, 8);
  const ByteVec gz = GzipBytes(data);
  for (size_t cut = 1; cut < gz.size(); cut += 7) {
    SCOPED_TRACE(cut);
    const ByteVec part(gz.begin(), gz.begin() + cut);
    auto [result, bytes] = GunzipBytes(part);
    EXPECT_EQ(static_cast<size_t>(std::max(result, 0)), bytes.size());
    EXPECT_GE(CallLong("GUNZIP", {ByteVector(part), Path("cut")}), 0);
  }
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

}  // namespace
}  // namespace ktest
