// PACKVAR and UNPACKVAR through the embedded host: round trips of every packable type and shape,
// the exact record, the other writer byte order, refused types and refused headers.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pack_test_util.h"
#include "support/module_test.h"

namespace ktest {
namespace {

// Word 0 of every record; the cases below compare it in this machine's order, and the hand-built
// foreign records show that UNPACKVAR also takes it with its bytes reversed.
constexpr uint32_t kMagic = 0x49444C56;

// The thirteen header words of a packed vector, in this machine's order.
std::vector<uint32_t> HeaderWords(const ByteVec &packed) {
  // Thirteen 4-byte words make the 52-byte header, so the caller must hand in at least 52 bytes;
  // the copy keeps this machine's byte order, so a foreign record reads here with each word
  // reversed.
  std::vector<uint32_t> words(13);
  memcpy(words.data(), packed.data(), 52);
  return words;
}

// A packed vector built by hand: the header words (optionally in the other byte order) followed
// by the zlib stream of the payload.
ByteVec Packed(std::vector<uint32_t> words, const ByteVec &payload, bool foreign) {
  // Only the header words are reversed here; callers that want a foreign payload reverse it
  // themselves first, as SwappedUnits does, while string and byte payloads have no order to
  // reverse.
  if (foreign)
    for (uint32_t &w : words) w = __builtin_bswap32(w);
  ByteVec out(52);
  memcpy(out.data(), words.data(), 52);
  // The stream follows the header at byte 52 with nothing in between, which is where the tests
  // below start uncompress.
  ByteVec z = ZlibCompress(payload);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

class PackVarTest : public ModuleTest {
 protected:
  // A named variable already holding the 32-bit integer 42, to show that a call left it alone.
  IDL_VPTR Sentinel(const std::string &name) {
    // Each call needs its own name, because a name already used in the test would hand back the
    // same variable.
    IDL_VPTR v = Named(name);
    IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 42), v);
    return v;
  }
  // Checks type, scalar shape and value together, so a call that changed any one of them, even to
  // another 42, shows up.
  void ExpectSentinel(IDL_VPTR v) {
    EXPECT_EQ(v->type, IDL_TYP_LONG);
    EXPECT_FALSE(v->flags & IDL_V_ARR);
    EXPECT_EQ(v->value.l, 42);
  }
};

/* ---- Round trips ----------------------------------------------------------------------------- */

class PackRoundTrip : public PackVarTest, public ::testing::WithParamInterface<int> {};

// Runs every dimension count from 0 to 8 for one type; for example nDim 3 takes dims {3,2,2}, so n
// is 12 and a LONG (size 4) gives 48 payload bytes for both calls to return.
TEST_P(PackRoundTrip, EveryShapeComesBackBitForBit) {
  const int type = GetParam();
  const IDL_MEMINT size = IDL_TypeSizeFunc(type);
  // The eight sizes multiply to 48, and the 1s among them check that dimensions of size one come
  // back instead of being dropped.
  const std::vector<IDL_MEMINT> kDims = {3, 2, 2, 1, 2, 1, 1, 2};
  for (int nDim = 0; nDim <= 8; ++nDim) {
    SCOPED_TRACE("dimensions: " + std::to_string(nDim));
    std::vector<IDL_MEMINT> dims(kDims.begin(), kDims.begin() + nDim);
    IDL_MEMINT n = 1;
    for (IDL_MEMINT d : dims) n *= d;
    // The second argument, type * 10 + nDim, differs for every type and dimension count, so no two
    // cases share their data.
    ByteVec data = PatternBytes(static_cast<size_t>(n * size), type * 10 + nDim);
    // A dimension count of zero chooses a scalar, which has one element, so n stays 1.
    IDL_VPTR value =
        nDim ? khost::ArrayOf(type, dims, data.data()) : khost::ScalarOf(type, data.data());
    IDL_VPTR packed = Named("packed" + std::to_string(nDim));
    IDL_VPTR back = Named("back" + std::to_string(nDim));

    // PACKVAR returns the payload's byte length, not the length of the packed vector it writes.
    EXPECT_EQ(CallLong("PACKVAR", {value, packed}), n * size);
    ASSERT_EQ(packed->type, IDL_TYP_BYTE);
    // Word 3, the byte length, is checked by the string and exact-record tests; here words 0, 1, 2
    // and 4 are enough to tie the header to the case.
    std::vector<uint32_t> words = HeaderWords(BytesOf(packed));
    EXPECT_EQ(words[0], kMagic);
    EXPECT_EQ(words[1], static_cast<uint32_t>(type));
    EXPECT_EQ(words[2], static_cast<uint32_t>(nDim));
    EXPECT_EQ(words[4], static_cast<uint32_t>(n));

    // UNPACKVAR returns the same byte count, read back from the header.
    EXPECT_EQ(CallLong("UNPACKVAR", {packed, back}), n * size);
    EXPECT_EQ(back->type, type);
    // Bytes are compared rather than values, so float and complex patterns need no meaning as
    // numbers to match.
    EXPECT_EQ(khost::DimsOf(back), dims);
    EXPECT_EQ(BytesOf(back), data);
  }
}

// Covers the eleven numeric types; strings have their own test because their payload carries a
// terminator.
INSTANTIATE_TEST_SUITE_P(PackableTypes, PackRoundTrip,
                         ::testing::Values(IDL_TYP_BYTE, IDL_TYP_INT, IDL_TYP_LONG, IDL_TYP_FLOAT,
                                           IDL_TYP_DOUBLE, IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX,
                                           IDL_TYP_UINT, IDL_TYP_ULONG, IDL_TYP_LONG64,
                                           IDL_TYP_ULONG64),
                         [](const ::testing::TestParamInfo<int> &param) {
                           // The type name becomes the test's name suffix, which is already
                           // letters only.
                           return std::string(IDL_TypeNameFunc(param.param));
                         });

TEST_F(PackVarTest, StringsCarryTheirTerminator) {
  // Each literal becomes a std::string, so size() below is its length without the NUL.
  for (const std::string text : {"abc", "", "a longer string, with punctuation!"}) {
    SCOPED_TRACE("text: '" + text + "'");
    IDL_VPTR packed = Named("packed");
    IDL_VPTR back = Named("back");
    // The NUL is counted: "abc" gives 4 and the empty string gives 1.
    const int byteLength = static_cast<int>(text.size()) + 1;
    EXPECT_EQ(CallLong("PACKVAR", {khost::StringOf(text), packed}), byteLength);
    ByteVec bytes = BytesOf(packed);
    std::vector<uint32_t> words = HeaderWords(bytes);
    EXPECT_EQ(words[1], static_cast<uint32_t>(IDL_TYP_STRING));
    // A string is a scalar (word 2 is 0), and words 3 and 4 both hold the byte length, counting
    // each byte as an element.
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], static_cast<uint32_t>(byteLength));
    EXPECT_EQ(words[4], static_cast<uint32_t>(byteLength));
    // The payload is the characters and their NUL.
    ByteVec payload(byteLength + 8);
    uLongf produced = payload.size();
    // The zlib stream is everything after the 52 header bytes.
    ASSERT_EQ(uncompress(payload.data(), &produced, bytes.data() + 52, bytes.size() - 52), Z_OK);
    payload.resize(produced);
    ByteVec expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(payload, expected);

    EXPECT_EQ(CallLong("UNPACKVAR", {packed, back}), byteLength);
    ASSERT_EQ(back->type, IDL_TYP_STRING);
    // The stored string length leaves the NUL out, one less than the packed byte length.
    EXPECT_EQ(back->value.str.slen, static_cast<int>(text.size()));
    EXPECT_EQ(khost::StringsOf(back), std::vector<std::string>{text});
  }
}

// Type code 3 is LONG here, with no dimensions, 4 bytes and 1 element; the eight dimension words
// of a scalar stay zero.
TEST_F(PackVarTest, Int32FiveHasTheExactRecord) {
  IDL_VPTR packed = Named("packed");
  EXPECT_EQ(CallLong("PACKVAR", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5), packed}), 4);
  ByteVec bytes = BytesOf(packed);
  ASSERT_GT(bytes.size(), 52u);
  EXPECT_EQ(HeaderWords(bytes),
            (std::vector<uint32_t>{kMagic, 3, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // On this (little-endian) machine the record starts with the magic's low byte.
  EXPECT_EQ(bytes[0], 0x56);
  // Byte 3 holds the magic's high byte, the reverse of what a big-endian writer puts there.
  EXPECT_EQ(bytes[3], 0x49);
  IDL_LONG five = 0;
  // produced starts as the room available and uncompress replaces it with the number of bytes
  // written.
  uLongf produced = sizeof five;
  ASSERT_EQ(
      uncompress(reinterpret_cast<Bytef *>(&five), &produced, bytes.data() + 52, bytes.size() - 52),
      Z_OK);
  EXPECT_EQ(produced, 4u);
  EXPECT_EQ(five, 5);
}

// The one variable is both source and destination: PACKVAR must read the floats before it
// overwrites them with bytes, and UNPACKVAR likewise.
TEST_F(PackVarTest, SameVariableInAndOut) {
  // Twelve floats of 4 bytes give the 48 bytes the calls return.
  ByteVec data = PatternBytes(12 * 4, 7);
  IDL_VPTR x = Named("x");
  IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {3, 4}, data.data()), x);
  EXPECT_EQ(CallLong("PACKVAR", {x, x}), 48);
  EXPECT_EQ(x->type, IDL_TYP_BYTE);
  EXPECT_EQ(CallLong("UNPACKVAR", {x, x}), 48);
  EXPECT_EQ(x->type, IDL_TYP_FLOAT);
  EXPECT_EQ(khost::DimsOf(x), (std::vector<IDL_MEMINT>{3, 4}));
  EXPECT_EQ(BytesOf(x), data);
}

// Payloads from 1 MiB on are compressed straight into the result's own storage: the record is the
// same as below that size (the header and zlib's stream at the default level), on both sides of
// the size and of a huge page, also into the variable packed itself.
TEST_F(PackVarTest, LargePayloadsGiveTheSameRecord) {
  // Exactly 1 MiB, 4 bytes below it and 4 bytes above 5 MiB; each is a multiple of 4, so n / 4
  // LONG elements fill it exactly.
  for (size_t n : {size_t{1} << 20, (size_t{1} << 20) - 4, (size_t{5} << 20) + 4}) {
    SCOPED_TRACE("payload bytes: " + std::to_string(n));
    ByteVec data = PatternBytes(n, static_cast<uint32_t>(n));
    // Half the bytes runs of one value, so that the stream is shorter than its room.
    std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n / 2), 9);
    // For 1 MiB this is 262144 elements, which become both the element count and the single
    // dimension in the expected header.
    const IDL_MEMINT count = static_cast<IDL_MEMINT>(n / 4);
    IDL_VPTR x = Named("x");
    IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG, {count}, data.data()), x);
    IDL_VPTR packed = Named("packed");
    EXPECT_EQ(CallLong("PACKVAR", {x, packed}), static_cast<IDL_LONG>(n));
    // The record PACKVAR must match: one dimension, byte length n, and count in both word 4 and
    // the first dimension word.
    ByteVec expected =
        Packed({kMagic, IDL_TYP_LONG, 1, static_cast<uint32_t>(n), static_cast<uint32_t>(count),
                static_cast<uint32_t>(count), 0, 0, 0, 0, 0, 0, 0},
               data, false);
    // Compared with == inside EXPECT_TRUE so that a failure does not print megabyte-long vectors.
    EXPECT_TRUE(BytesOf(packed) == expected);
    // Packing x into itself must give the same bytes as packing into another variable, and
    // unpacking in place must restore the data.
    EXPECT_EQ(CallLong("PACKVAR", {x, x}), static_cast<IDL_LONG>(n));
    EXPECT_TRUE(BytesOf(x) == expected);
    EXPECT_EQ(CallLong("UNPACKVAR", {x, x}), static_cast<IDL_LONG>(n));
    EXPECT_TRUE(BytesOf(x) == data);
  }
}

// When the host cannot make the result's array, PACKVAR aborts with its message, the destination
// stays as it was, and the next call works.
TEST_F(PackVarTest, AnAbortedHandOverLeavesTheDestination) {
  // 2 MiB of bytes, above the 1 MiB size described for LargePayloadsGiveTheSameRecord.
  ByteVec data = PatternBytes(size_t{2} << 20, 3);
  IDL_VPTR x = Named("x");
  IDL_VarCopy(ByteVector(data), x);
  IDL_VPTR packed = Sentinel("packed");
  // Set up just before the call so that this PACKVAR meets the failure; the second PACKVAR below
  // succeeds, showing that the failure ends with this call.
  khost::FailImports(1);
  // CallFunction rather than CallLong, because this call is expected to abort and its message is
  // read from r.error.
  khost::CallResult r = khost::CallFunction("PACKVAR", {x, packed});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unable to allocate memory: to make array.");
  ExpectSentinel(packed);
  // The same inputs now pack and unpack in full, so the aborted call left nothing behind that
  // blocks the next one.
  EXPECT_EQ(CallLong("PACKVAR", {x, packed}), static_cast<IDL_LONG>(data.size()));
  IDL_VPTR back = Named("back");
  EXPECT_EQ(CallLong("UNPACKVAR", {packed, back}), static_cast<IDL_LONG>(data.size()));
  EXPECT_TRUE(BytesOf(back) == data);
}

/* ---- The other byte order ------------------------------------------------------------------- */

template <typename T>
ByteVec SwappedUnits(const std::vector<T> &values, size_t unit) {
  // Copies the values' bytes, then reverses each group of unit bytes; unit must divide the total.
  // For IDL_INT 0x1234 with unit 2, bytes 34 12 become 12 34; complex values use the part's size,
  // so real and imaginary parts are reversed one by one.
  ByteVec bytes(values.size() * sizeof(T));
  memcpy(bytes.data(), values.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); i += unit)
    std::reverse(bytes.begin() + i, bytes.begin() + i + unit);
  return bytes;
}

// Each block builds by hand the record a writer of the other byte order would make, with header
// words and payload units reversed, and checks the values that come back.
TEST_F(PackVarTest, OtherByteOrderUnpacksToTheSameValues) {
  {
    SCOPED_TRACE("int16");
    std::vector<IDL_INT> values = {1, 2, -3, 0x1234};
    IDL_VPTR back = Named("i16");
    // INT, one dimension of 4, 8 bytes and 4 elements; each 2-byte value is reversed.
    ByteVec packed = Packed({kMagic, IDL_TYP_INT, 1, 8, 4, 4, 0, 0, 0, 0, 0, 0, 0},
                            SwappedUnits(values, 2), true);
    // After reversal the magic's high byte comes first.
    EXPECT_EQ(packed[0], 0x49);  // as a big-endian writer lays it out
    EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(packed), back}), 8);
    ASSERT_EQ(back->type, IDL_TYP_INT);
    // Values as doubles show the signs came back too: -3 only survives if both its bytes are put
    // back in place.
    EXPECT_EQ(khost::ValuesAsDouble(back), (std::vector<double>{1, 2, -3, 0x1234}));
  }
  {
    SCOPED_TRACE("double complex");
    std::vector<IDL_DCOMPLEX> values = {{1.5, -2.25}, {3e100, -4e-100}};
    IDL_VPTR back = Named("dc");
    // Two DCOMPLEX values of 16 bytes give 32 bytes in a 1 x 2 array; unit 8 reverses each double
    // on its own.
    ByteVec packed = Packed({kMagic, IDL_TYP_DCOMPLEX, 2, 32, 2, 1, 2, 0, 0, 0, 0, 0, 0},
                            SwappedUnits(values, 8), true);
    EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(packed), back}), 32);
    ASSERT_EQ(back->type, IDL_TYP_DCOMPLEX);
    EXPECT_EQ(khost::DimsOf(back), (std::vector<IDL_MEMINT>{1, 2}));
    // Read straight from the array data, so the real and imaginary parts are checked in place
    // without conversion.
    const auto *got = reinterpret_cast<const IDL_DCOMPLEX *>(back->value.arr->data);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].r, values[i].r);
      EXPECT_EQ(got[i].i, values[i].i);
    }
  }
  {
    SCOPED_TRACE("complex scalar");
    std::vector<IDL_COMPLEX> values = {{0.5f, -8.0f}};
    IDL_VPTR back = Named("c");
    // A COMPLEX scalar: no dimensions, 8 bytes, one element, with each 4-byte float part reversed.
    ByteVec packed = Packed({kMagic, IDL_TYP_COMPLEX, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                            SwappedUnits(values, 4), true);
    EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(packed), back}), 8);
    ASSERT_EQ(back->type, IDL_TYP_COMPLEX);
    EXPECT_EQ(back->value.cmp.r, 0.5f);
    EXPECT_EQ(back->value.cmp.i, -8.0f);
  }
  {
    SCOPED_TRACE("string");
    const std::string text = "hello";
    IDL_VPTR back = Named("s");
    ByteVec payload(text.begin(), text.end());
    payload.push_back(0);
    // The payload bytes are left as they are, since characters have no byte order; only the header
    // words are reversed.
    ByteVec packed =
        Packed({kMagic, IDL_TYP_STRING, 0, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0}, payload, true);
    EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(packed), back}), 6);
    EXPECT_EQ(khost::StringsOf(back), std::vector<std::string>{text});
  }
}

/* ---- Refused variables ---------------------------------------------------------------------- */

TEST_F(PackVarTest, UnsupportedTypesAbortWithTheTypeName) {
  // Gives the pointer and object scalars some data to hold; the value itself does not matter to
  // the refusal.
  IDL_HVID id = 1;
  struct Row {
    const char *name;
    IDL_VPTR value;
  } rows[] = {
      {"UNDEFINED", Named("undefined")},
      {"POINTER", khost::ScalarOf(IDL_TYP_PTR, &id)},
      {"OBJREF", khost::ScalarOf(IDL_TYP_OBJREF, &id)},
  };
  // Each row writes to its own named output, so a row's failure cannot be hidden by an earlier
  // row's sentinel.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    IDL_VPTR out = Sentinel(std::string("out_") + row.name);
    khost::CallResult r = Call("PACKVAR", {row.value, out});
    EXPECT_FALSE(r.ok);
    // Searched for rather than compared whole, so any text the host adds around the message does
    // not matter.
    EXPECT_NE(r.error.find(std::string("Unsupproted data type: ") + row.name + "."),
              std::string::npos)
        << r.error;
    ExpectSentinel(out);
  }
}

// A one-tag structure and a temporary output both make PACKVAR abort, and a temporary output makes
// UNPACKVAR abort too.
TEST_F(PackVarTest, StructuresAndUnnamedOutputsAbort) {
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("A"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  // A null name gives an anonymous structure with one LONG tag, A.
  IDL_StructDefPtr sdef = IDL_MakeStruct(nullptr, tags);
  IDL_MEMINT one = 1;
  IDL_VPTR record = nullptr;
  IDL_MakeTempStruct(sdef, 1, &one, &record, 1);
  IDL_VPTR out = Sentinel("out");
  EXPECT_FALSE(Call("PACKVAR", {record, out}).ok);
  ExpectSentinel(out);
  // The second argument is a temporary scalar rather than a named variable, so there is no place
  // for the result.
  EXPECT_FALSE(Call("PACKVAR", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1),
                                khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 2)})
                   .ok);
  EXPECT_FALSE(
      Call("UNPACKVAR", {ByteVector(ByteVec(60)), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 2)}).ok);
}

// Unlike the refusals above, these return -1 instead of aborting, and the output still keeps its
// sentinel.
TEST_F(PackVarTest, StringArraysAndOversizedArraysAreSoftFailures) {
  IDL_VPTR out = Sentinel("out");
  EXPECT_EQ(CallLong("PACKVAR", {khost::StringArrayOf({2}, {"a", "b"}), out}), -1);
  ExpectSentinel(out);
  // Sizes the record's 32-bit fields cannot hold: arrays imported over a small block that claim
  // more, so that any read of their data would be caught, and nothing large is allocated.
  static unsigned char block[64];
  // The rows claim 2^31 byte elements, 2^28 doubles (2^31 bytes) and one dimension of 2^33, each
  // just past what a signed 32-bit field holds.
  struct Row {
    int type;
    IDL_MEMINT dim;
  } rows[] = {{IDL_TYP_BYTE, IDL_MEMINT(1) << 31},    // element count beyond 32 bits
              {IDL_TYP_DOUBLE, IDL_MEMINT(1) << 28},  // byte count beyond 32 bits
              {IDL_TYP_BYTE, IDL_MEMINT(1) << 33}};   // a dimension beyond 32 bits
  for (const Row &row : rows) {
    SCOPED_TRACE(row.dim);
    IDL_MEMINT dims[1] = {row.dim};
    IDL_VPTR claimed = IDL_ImportArray(
        1, dims, row.type, block, [](UCHAR *) {}, nullptr);
    // The sentinel is checked once after all rows, so no row may touch the output.
    EXPECT_EQ(CallLong("PACKVAR", {claimed, out}), -1);
  }
  ExpectSentinel(out);
}

/* ---- Refused packed vectors ------------------------------------------------------------------ */

TEST_F(PackVarTest, PackedArgumentMustBeAByteArray) {
  // A packed argument that is not a byte array aborts: an INT vector names its type, and a byte
  // scalar is refused as well.
  IDL_VPTR out = Sentinel("out");
  khost::CallResult r = Call("UNPACKVAR", {khost::Vector<IDL_INT>(IDL_TYP_INT, {1, 2, 3}), out});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Unsupproted data type: INT."), std::string::npos) << r.error;
  EXPECT_FALSE(Call("UNPACKVAR", {khost::Scalar<UCHAR>(IDL_TYP_BYTE, 1), out}).ok);
  ExpectSentinel(out);
}

// A valid record for the int16 array [[1,2],[3,4],[5,6]] (dimensions 2 x 3), and its payload.
const std::vector<uint32_t> kGoodWords = {kMagic, IDL_TYP_INT, 2, 12, 6, 2, 3, 0, 0, 0, 0, 0, 0};
// The six int16 values in little-endian order, this machine's order; the foreign runs below swap
// each pair.
const ByteVec kGoodPayload = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};

// Each case starts from kGoodWords and overwrites only the listed words, so it differs from a
// valid record in exactly those words.
struct HeaderCase {
  const char *name;
  std::vector<std::pair<int, uint32_t>> changes;  // word index, new value
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const HeaderCase &row, std::ostream *os) { *os << row.name; }

// Signed readings show the less obvious cases: 0xFFFFFFFE and 0xFFFFFFFD are -2 and -3, whose
// product 6 matches the count; 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, matching counts
// of 0; 65536 x 32768 is 2^31; the last two claim far more bytes than a 12-byte stream expands to.
const HeaderCase kRefusedHeaders[] = {
    {"magic", {{0, 0x49444C57}}},
    {"type undefined", {{1, 0}}},
    {"type structure", {{1, 8}}},
    {"type pointer", {{1, 10}}},
    {"type object", {{1, 11}}},
    {"type above 15", {{1, 16}}},
    {"type negative", {{1, 0xFFFFFFFB}}},
    {"nine dimensions", {{2, 9}}},
    {"negative dimension count", {{2, 0xFFFFFFFF}}},
    {"dimensions disagree with count", {{6, 4}}},
    {"zero dimension", {{5, 0}}},
    {"negative dimensions with the right product", {{5, 0xFFFFFFFE}, {6, 0xFFFFFFFD}}},
    {"byte length not count x size", {{3, 14}}},
    {"negative byte length", {{3, 0xFFFFFFF4}}},
    {"element count disagrees", {{4, 7}}},
    {"scalar of two elements", {{2, 0}, {3, 2}, {4, 2}}},
    {"scalar of the wrong size", {{2, 0}, {3, 4}, {4, 1}}},
    {"string length disagrees", {{1, 7}, {2, 0}, {3, 5}, {4, 4}}},
    {"string array", {{1, 7}, {3, 6}}},
    {"dimension product wraps to zero", {{5, 65536}, {6, 65536}, {3, 0}, {4, 0}}},
    {"dimension product beyond 32 bits", {{5, 65536}, {6, 32768}, {3, 0}, {4, 0x80000000}}},
    {"payload the zlib data cannot expand to", {{1, 7}, {2, 0}, {3, 0x7FFFFFFF}, {4, 0x7FFFFFFF}}},
    {"array the zlib data cannot expand to",
     {{1, 1}, {3, 0x7FFF0000}, {4, 0x7FFF0000}, {5, 0x7FFF0000}, {6, 1}}},
};

class RefusedHeader : public PackVarTest,
                      public ::testing::WithParamInterface<std::tuple<HeaderCase, bool>> {};

// The same table runs with the header written in both orders, and each case must give -1 with the
// output untouched.
TEST_P(RefusedHeader, GivesMinusOneAndLeavesTheOutput) {
  const auto &[row, foreign] = GetParam();
  std::vector<uint32_t> words = kGoodWords;
  // Structured bindings take each pair of word index and new value from the case.
  for (const auto &[index, value] : row.changes) words[index] = value;
  IDL_VPTR out = Sentinel("out");
  EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(Packed(words, kGoodPayload, foreign)), out}), -1);
  ExpectSentinel(out);
}

// Combine pairs every case with both byte orders: 23 cases give 46 tests.
INSTANTIATE_TEST_SUITE_P(BothByteOrders, RefusedHeader,
                         ::testing::Combine(::testing::ValuesIn(kRefusedHeaders),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<HeaderCase, bool>> &param) {
                           std::string name = std::get<0>(param.param).name;
                           // Test names may hold only letters, digits and underscores, so spaces
                           // and other signs in a case name become underscores.
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + (std::get<1>(param.param) ? "_foreign" : "_native");
                         });

// The unchanged base record unpacks in both orders, so each refusal above comes from its own
// changed words.
TEST_F(PackVarTest, TheGoodRecordOfTheRefusedTableUnpacks) {
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "foreign" : "native");
    IDL_VPTR out = Named(foreign ? "f" : "n");
    ByteVec payload = kGoodPayload;
    if (foreign)
      for (size_t i = 0; i < payload.size(); i += 2) std::swap(payload[i], payload[i + 1]);
    EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(Packed(kGoodWords, payload, foreign)), out}), 12);
    EXPECT_EQ(khost::DimsOf(out), (std::vector<IDL_MEMINT>{2, 3}));
    EXPECT_EQ(khost::ValuesAsDouble(out), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
}

// A record one byte short of the header, and 200 pattern bytes that are not a record, both give
// -1.
TEST_F(PackVarTest, ShortOrForeignVectorsLeaveTheOutput) {
  IDL_VPTR out = Sentinel("out");
  ByteVec packed = Packed(kGoodWords, kGoodPayload, false);
  EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(ByteVec(packed.begin(), packed.begin() + 51)), out}),
            -1);
  EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(PatternBytes(200)), out}), -1);
  ExpectSentinel(out);
}

/* ---- Bad zlib data --------------------------------------------------------------------------- */

// Zlib data that is corrupt, cut short or expands to another length than the header's gives -1
// and leaves the output as it was, for every kind of variable and with either decoder.
TEST_F(PackVarTest, BadZlibDataLeavesTheOutput) {
  // A valid 48-byte float record, which the first four rows cut or damage.
  ByteVec data = PatternBytes(12 * 4, 3);
  IDL_VPTR packedVar = Named("packed");
  ASSERT_EQ(CallLong("PACKVAR", {khost::ArrayOf(IDL_TYP_FLOAT, {3, 4}, data.data()), packedVar}),
            48);
  const ByteVec good = BytesOf(packedVar);
  struct Row {
    const char *name;
    ByteVec packed;
  } rows[] = {
      {"cut short", ByteVec(good.begin(), good.end() - 6)},
      {"no zlib data after the header", ByteVec(good.begin(), good.begin() + 53)},
      {"bad zlib header", good},
      {"bad checksum", good},
  };
  // Byte 52 is the first byte of the zlib stream.
  rows[2].packed[52] ^= 0x0F;
  // The last byte belongs to the stream's trailing checksum.
  rows[3].packed.back() ^= 0x01;
  std::vector<Row> all(std::begin(rows), std::end(rows));
  // Streams shorter and longer than their headers say, for an array, a string and a scalar.
  const std::vector<uint32_t> floatWords = {kMagic, IDL_TYP_FLOAT, 2, 48, 12, 3, 4, 0, 0, 0, 0, 0,
                                            0};
  const std::vector<uint32_t> textWords = {kMagic, IDL_TYP_STRING, 0, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint32_t> doubleWords = {kMagic, IDL_TYP_DOUBLE, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0,
                                             0};
  // 40 of the 48 bytes the header claims.
  all.push_back(
      {"floats short", Packed(floatWords, ByteVec(data.begin(), data.begin() + 40), false)});
  ByteVec longer = data;
  longer.push_back(1);
  all.push_back({"floats long", Packed(floatWords, longer, false)});
  // The string header claims 6 bytes; this stream holds 3 and the next one 7.
  all.push_back({"string short", Packed(textWords, {'a', 'b', 0}, false)});
  all.push_back({"string long", Packed(textWords, {'a', 'b', 'c', 'd', 'e', 'f', 0}, false)});
  all.push_back({"double short", Packed(doubleWords, {1, 2, 3, 4}, false)});
  // The header is written in the other byte order, and dropping 3 bytes cuts off the end of the
  // 8-byte stream.
  all.push_back({"double cut", Packed(doubleWords, {1, 2, 3, 4, 5, 6, 7, 8}, true)});
  all.back().packed.resize(all.back().packed.size() - 3);
  for (const Row &row : all) {
    SCOPED_TRACE(row.name);
    for (bool zlib : {false, true}) {
      // Chooses the decoder for this pass; the loop tries both with the same bytes.
      DecoderChoice choice(zlib);
      IDL_VPTR out = Sentinel(std::string("out_") + row.name + (zlib ? "_zlib" : ""));
      EXPECT_EQ(CallLong("UNPACKVAR", {ByteVector(row.packed), out}), -1);
      ExpectSentinel(out);
      // Given in the very variable that receives the result, the packed bytes stay there.
      IDL_VPTR same = Named(std::string("same_") + row.name + (zlib ? "_zlib" : ""));
      IDL_VarCopy(ByteVector(row.packed), same);
      EXPECT_EQ(CallLong("UNPACKVAR", {same, same}), -1);
      EXPECT_EQ(BytesOf(same), row.packed);
    }
  }
}

// Damaged and unusual packed vectors give the same result and the same new variable whichever
// decoder the module uses.
TEST_F(PackVarTest, BothDecodersGiveTheSameResults) {
  // 4000 floats make 16000 bytes, and 3000 characters plus the NUL make 3001.
  const ByteVec floats = PatternBytes(4000 * 4, 21);
  const std::string text(3000, 'q');
  const std::vector<uint32_t> floatWords = {
      kMagic, IDL_TYP_FLOAT, 1, 16000, 4000, 4000, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint32_t> textWords = {
      kMagic, IDL_TYP_STRING, 0, 3001, 3001, 0, 0, 0, 0, 0, 0, 0, 0};
  ByteVec textPayload(text.begin(), text.end());
  textPayload.push_back(0);
  std::vector<std::pair<std::string, ByteVec>> cases;
  for (bool isText : {false, true}) {
    const ByteVec good =
        isText ? Packed(textWords, textPayload, false) : Packed(floatWords, floats, false);
    const std::string kind = isText ? "string " : "floats ";
    const size_t n = good.size();
    cases.push_back({kind + "whole", good});
    // 53 and 54 leave one or both bytes of zlib's 2-byte header; n - 4 drops exactly the 4-byte
    // checksum and n - 1 one byte of it.
    for (size_t cut : {size_t(53), size_t(54), size_t(60), n / 2, n - 4, n - 1})
      cases.push_back(
          {kind + "cut at " + std::to_string(cut), ByteVec(good.begin(), good.begin() + cut)});
    // 52 and 53 hit the zlib header, 56 the start of the data, n / 2 the middle and n - 2 the
    // checksum.
    for (size_t at : {size_t(52), size_t(53), size_t(56), n / 2, n - 2}) {
      ByteVec bad = good;
      bad[at] ^= 0x21;
      cases.push_back({kind + "byte " + std::to_string(at) + " changed", bad});
    }
    // A complete stream followed by three bytes that belong to no stream.
    ByteVec after = good;
    after.insert(after.end(), {9, 9, 9});
    cases.push_back({kind + "bytes after the stream", after});
    // A stream shorter than the header says.
    const ByteVec shortPayload =
        isText ? ByteVec{'a', 'b', 0} : ByteVec(floats.begin(), floats.begin() + 400);
    cases.push_back(
        {kind + "short stream", Packed(isText ? textWords : floatWords, shortPayload, false)});
    // A stream longer than the header says.
    ByteVec longPayload = isText ? textPayload : floats;
    longPayload.insert(longPayload.end(), 100, 'z');
    cases.push_back(
        {kind + "long stream", Packed(isText ? textWords : floatWords, longPayload, false)});
  }
  // Each case runs under both decoders into fresh sentinels, and the return value, result type and
  // result bytes must agree.
  for (const auto &[name, packed] : cases) {
    SCOPED_TRACE(name);
    int results[2];
    ByteVec values[2];
    int types[2];
    for (int zlib = 0; zlib < 2; ++zlib) {
      DecoderChoice choice(zlib == 1);
      IDL_VPTR out = Sentinel("out" + std::to_string(zlib));
      results[zlib] = CallLong("UNPACKVAR", {ByteVector(packed), out});
      values[zlib] = BytesOf(out);
      types[zlib] = out->type;
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(types[0], types[1]);
    EXPECT_TRUE(values[0] == values[1]);
  }
}

}  // namespace
}  // namespace ktest
