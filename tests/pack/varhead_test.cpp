// The variable header's pure rules: encoding and decoding in both byte orders, and the payload unit
// reversal (the refused-header table runs through UNPACKVAR in packvar_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "varhead/varhead_core.h"

namespace kalders::varhead {
namespace {

// The same int16 array of dimensions 2 x 3 as the good record in packvar_test.cpp: 12 bytes and 6
// elements.
Header Int16Array() {
  Header h{};
  h.magic = kMagic;
  h.typeCode = IDL_TYP_INT;
  h.dimCount = 2;
  h.byteLength = 12;
  h.elementCount = 6;
  h.dims[0] = 2;
  h.dims[1] = 3;
  return h;
}

TEST(VarheadTest, ReadsBothByteOrders) {
  const Header h = Int16Array();
  unsigned char native[kHeaderSize];
  Encode(h, native);
  unsigned char foreign[kHeaderSize];
  // Reversing each 4-byte word turns the native encoding into the one a writer of the other byte
  // order makes.
  for (size_t w = 0; w < kHeaderSize; w += 4)
    for (int b = 0; b < 4; ++b) foreign[w + b] = native[w + 3 - b];

  for (const unsigned char *bytes : {native, foreign}) {
    const bool expectForeign = bytes == foreign;
    SCOPED_TRACE(expectForeign ? "foreign" : "native");
    Header got;
    // Starts as the wrong answer, so the check below proves that Read set it.
    bool isForeign = !expectForeign;
    ASSERT_EQ(Read(bytes, kHeaderSize, &got, &isForeign), Status::kOk);
    EXPECT_EQ(isForeign, expectForeign);
    // Compares every byte of the structure, the unused dimension slots included, so both orders
    // decode to the very same header.
    EXPECT_EQ(memcmp(&got, &h, sizeof h), 0);
    // Fewer bytes than a whole record never read as one, whatever they hold.
    for (size_t size : {size_t{0}, size_t{4}, kHeaderSize - 1})
      EXPECT_EQ(Read(bytes, size, &got, &isForeign), Status::kNotHeader) << size;
  }
  // Flipping one bit of the magic leaves it matching neither byte order.
  native[0] ^= 1;
  Header got;
  bool isForeign;
  EXPECT_EQ(Read(native, kHeaderSize, &got, &isForeign), Status::kNotHeader);
}

TEST(VarheadTest, ValidScalarsStringsAndArrays) {
  struct Row {
    const char *name;
    int type, dimCount, byteLength, elementCount;
    std::vector<int> dims;
  } rows[] = {
      {"byte scalar", IDL_TYP_BYTE, 0, 1, 1, {}},
      {"double complex scalar", IDL_TYP_DCOMPLEX, 0, 16, 1, {}},
      {"uint64 scalar", IDL_TYP_ULONG64, 0, 8, 1, {}},
      {"empty string", IDL_TYP_STRING, 0, 1, 1, {}},
      {"string", IDL_TYP_STRING, 0, 6, 6, {}},
      {"eight dimensions", IDL_TYP_FLOAT, 8, 4 * 96, 96, {2, 3, 1, 2, 2, 1, 2, 2}},
      {"largest byte vector", IDL_TYP_BYTE, 1, INT32_MAX, INT32_MAX, {INT32_MAX}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Header h{kMagic, row.type, row.dimCount, row.byteLength, row.elementCount, {}};
    for (size_t i = 0; i < row.dims.size(); ++i) h.dims[i] = row.dims[i];
    EXPECT_EQ(Validate(h), Status::kOk);
  }
}

TEST(VarheadTest, TypesThatAreNeverCarried) {
  for (int type = -1; type <= 16; ++type) {
    SCOPED_TRACE(type);
    // Refused are codes below 1, 8, 10, 11 and above 15; ElementSize must return 0 for exactly
    // these.
    const bool refused = type < 1 || type == 8 || type == 10 || type == 11 || type > 15;
    EXPECT_EQ(TypeRefused(type), refused);
    EXPECT_EQ(ElementSize(type) == 0, refused);
  }
}

TEST(VarheadSwapTest, ReversesEachUnitOfTheType) {
  struct Row {
    int type;
    size_t unit;
  } rows[] = {{IDL_TYP_BYTE, 1},   {IDL_TYP_STRING, 1},  {IDL_TYP_INT, 2},
              {IDL_TYP_UINT, 2},   {IDL_TYP_LONG, 4},    {IDL_TYP_FLOAT, 4},
              {IDL_TYP_ULONG, 4},  {IDL_TYP_COMPLEX, 4}, {IDL_TYP_DOUBLE, 8},
              {IDL_TYP_LONG64, 8}, {IDL_TYP_ULONG64, 8}, {IDL_TYP_DCOMPLEX, 8}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.type);
    // 32 bytes plus a partial unit that must stay as it is, and a guard byte beyond.
    std::vector<unsigned char> bytes(32 + 3 + 1);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> expected = bytes;
    // Only whole units within the first 32 bytes are reversed; single-byte types are left
    // unchanged.
    if (row.unit > 1) {
      for (size_t i = 0; i + row.unit <= 32; i += row.unit)
        std::reverse(expected.begin() + i, expected.begin() + i + row.unit);
    }
    const size_t partial = row.unit > 1 ? row.unit - 1 : 3;
    SwapPayload(row.type, bytes.data(), 32 + std::min<size_t>(partial, 3));
    EXPECT_EQ(bytes, expected);
  }
}

}  // namespace
}  // namespace kalders::varhead
