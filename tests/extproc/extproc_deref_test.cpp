// EXTPROC_DEREF through the real module: every element keyword on known bytes, the default of one
// byte, exclusive and negative counts, texts, and addresses that cannot be read (the module
// reports them instead of faulting), also where the readable part ends inside the range.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "extproc/extproc_test.h"

namespace {

using namespace extproc_test;
using ::testing::ElementsAre;

// The same sixteen bytes the test library's static_block returns.
const unsigned char kBlock[16] = {0x01, 0x80, 0xff, 0xbf, 0x00, 0x00, 0xc0, 0x3f,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f};

template <typename T>
std::vector<double> Elements(size_t n) {
  std::vector<double> out;
  for (size_t k = 0; k < n; ++k) {
    T value;
    memcpy(&value, kBlock + k * sizeof(T), sizeof(T));
    out.push_back(static_cast<double>(value));
  }
  return out;
}

class Deref : public ExtProcTest {
 protected:
  void SetUp() override {
    ExtProcTest::SetUp();
    ASSERT_EQ(Define("block", "static_block", "p)"), 0);
    ASSERT_EQ(Define("text", "static_text", "p)"), 0);
    ASSERT_EQ(Define("ints", "static_ints", "p)"), 0);
  }
  // The address a defined routine returns, as a new temporary.
  IDL_VPTR AddressFrom(const std::string &routine) {
    khost::CallResult r = khost::CallFunction(routine, {});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->type, IDL_TYP_LONG64);
    return r.value;
  }
  khost::CallResult Read(IDL_VPTR address, const std::vector<khost::Keyword> &kw) {
    return Call("EXTPROC_DEREF", {address}, kw);
  }
};

TEST_F(Deref, EveryElementKeyword) {
  struct Case {
    const char *keyword;
    int count;
    int type;
    std::vector<double> values;
  } cases[] = {
      {"BYTE", 16, IDL_TYP_BYTE, Elements<uint8_t>(16)},
      {"INT", 8, IDL_TYP_INT, Elements<int16_t>(8)},
      {"UINT", 8, IDL_TYP_UINT, Elements<uint16_t>(8)},
      {"LONG", 4, IDL_TYP_LONG, Elements<int32_t>(4)},
      {"ULONG", 4, IDL_TYP_ULONG, Elements<uint32_t>(4)},
      {"FLOAT", 4, IDL_TYP_FLOAT, Elements<float>(4)},
      {"DOUBLE", 2, IDL_TYP_DOUBLE, Elements<double>(2)},
      {"LONG", 1, IDL_TYP_LONG, Elements<int32_t>(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + "=" + std::to_string(c.count));
    khost::CallResult r = Read(AddressFrom("block"), {ktest::Kw(c.keyword, L(c.count))});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->type, c.type);
    EXPECT_EQ(khost::DimsOf(r.value), std::vector<IDL_MEMINT>{c.count});  // a vector even for one
    EXPECT_EQ(khost::ValuesAsDouble(r.value), c.values);
  }
}

TEST_F(Deref, WithoutACountOneByte) {
  for (auto kw :
       {std::vector<khost::Keyword>{}, std::vector<khost::Keyword>{ktest::Kw("LONG", L(0))},
        std::vector<khost::Keyword>{ktest::Kw("FLOAT", L(0)), ktest::Kw("DOUBLE", L(0))}}) {
    khost::CallResult r = Read(AddressFrom("block"), kw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->type, IDL_TYP_BYTE);
    EXPECT_EQ(khost::DimsOf(r.value), std::vector<IDL_MEMINT>{1});
    EXPECT_THAT(khost::ValuesAsDouble(r.value), ElementsAre(1));
  }
}

TEST_F(Deref, StaticIntsAndText) {
  khost::CallResult r = Read(AddressFrom("ints"), {ktest::Kw("LONG", L(4))});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(khost::ValuesAsDouble(r.value), ElementsAre(1, -2, 3, -4));
  // STRING reads to the terminator whatever its value.
  for (IDL_LONG count : {1, 5, -1}) {
    r = Read(AddressFrom("text"), {ktest::Kw("STRING", L(count))});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->type, IDL_TYP_STRING);
    EXPECT_THAT(khost::StringsOf(r.value), ElementsAre("text from the library"));
  }
  static const char empty[] = "";
  r = Read(Address(empty), {ktest::Flag("STRING")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(khost::StringsOf(r.value), ElementsAre(""));
}

TEST_F(Deref, KeywordsAreExclusive) {
  for (auto kw : {std::vector<khost::Keyword>{ktest::Kw("LONG", L(2)), ktest::Kw("FLOAT", L(1))},
                  std::vector<khost::Keyword>{ktest::Flag("STRING"), ktest::Kw("BYTE", L(1))},
                  std::vector<khost::Keyword>{ktest::Kw("INT", L(-1)), ktest::Kw("UINT", L(3))}}) {
    khost::CallResult r = Read(Address(nullptr), kw);  // nothing is read: the address is never used
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "EXTPROC_DEREF: The specified keywords are exclusive.");
  }
}

TEST_F(Deref, NegativeCountIsRefusedBeforeReading) {
  khost::CallResult r = Read(Address(nullptr), {ktest::Kw("DOUBLE", L(-2))});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "EXTPROC_DEREF: Error: the element count must not be negative.");
}

TEST_F(Deref, UnreadableMemoryIsReported) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages, the second made unreadable: ranges that run into it fail as a whole.
  auto *base = static_cast<char *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  memset(base, 'x', page);
  const char *unreadable = "EXTPROC_DEREF: Error: the memory at this address cannot be read.";
  struct Case {
    const void *address;
    std::vector<khost::Keyword> kw;
  } cases[] = {
      {nullptr, {}},
      {reinterpret_cast<void *>(8), {ktest::Flag("STRING")}},
      {base + page - 4, {ktest::Kw("LONG", L(2))}},
      {base + page, {ktest::Kw("BYTE", L(1))}},
      {base, {ktest::Flag("STRING")}},  // no terminator before the unreadable page
      {reinterpret_cast<void *>(UINTPTR_MAX - 3), {ktest::Kw("DOUBLE", L(1))}},  // wraps around
  };
  for (Case &c : cases) {
    khost::CallResult r = Read(Address(c.address), c.kw);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, unreadable);
  }
  // Right up to the end of the readable page is fine.
  khost::CallResult r = Read(Address(base + page - 4), {ktest::Kw("BYTE", L(4))});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(khost::ValuesAsDouble(r.value), ElementsAre('x', 'x', 'x', 'x'));
  base[page - 1] = '\0';
  r = Read(Address(base + 10), {ktest::Flag("STRING")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(khost::StringsOf(r.value).at(0), std::string(static_cast<size_t>(page) - 11, 'x'));
  munmap(base, 2 * page);
}

TEST_F(Deref, AddressMustBeAScalar) {
  khost::CallResult r =
      Read(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2}), {ktest::Kw("LONG", L(1))});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, ::testing::StartsWith(
                           "EXTPROC_DEREF: Expression must be a scalar in this context: "));
}

}  // namespace
