// ARRAY_ANY_MATCH through the real module: every type, IEEE equality, block boundaries, the two
// soft errors and the array checks.
#include <cmath>
#include <cstring>
#include <limits>

#include "support/module_test.h"

namespace {

using ktest::ModuleTest;

// Match returns the routine's integer result: 1 when some position holds equal elements, 0
// otherwise or on a soft error, as the tests below expect.
class ArrayAnyMatch : public ModuleTest {
 protected:
  int Match(IDL_VPTR a, IDL_VPTR b) { return CallLong("ARRAY_ANY_MATCH", {a, b}); }
};

TEST_F(ArrayAnyMatch, FindsAnEqualPositionOrNone) {
  // Only position 1 agrees (2 against 2), which is enough for 1; the second pair agrees nowhere,
  // giving 0.
  EXPECT_EQ(Match(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}),
                  khost::Vector<IDL_LONG>(IDL_TYP_LONG, {3, 2, 1})),
            1);
  EXPECT_EQ(Match(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}),
                  khost::Vector<IDL_LONG>(IDL_TYP_LONG, {4, 5, 6})),
            0);
  // A found or missing match prints nothing, unlike the two soft errors tested further down.
  EXPECT_EQ(Output(), "");
}

// Every compared numeric type, at sizes around the scan's block length (2 KiB of elements), with
// the one equal element first, in the middle, last, or absent.
struct TypeCase {
  const char *name;
  int type;
  int size;
  // Also decides which byte of each element is marked below.
  int parts;  // floating-point parts per element (complex: 2), 0 for integers
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class ArrayAnyMatchTypes : public ArrayAnyMatch, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ArrayAnyMatchTypes, MatchesOnlyWhereOneElementAgrees) {
  const TypeCase &c = GetParam();
  // Elements in one 2048-byte block, e.g. 2048 for BYTE, 256 for DOUBLE, 128 for DCOMPLEX; the
  // sizes tried reach one element, one short of, exactly at, one past and beyond two blocks.
  const int block = 2048 / c.size;
  for (int n : {1, 2, block - 1, block, block + 1, 2 * block + 3}) {
    // -1 leaves no equal element; otherwise the one equal element sits first, in the middle or
    // last, and for n = 1 all three are position 0.
    for (int at : {-1, 0, n / 2, n - 1}) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n) + " at=" + std::to_string(at));
      // Both buffers start zeroed, so they differ only in the bytes marked next.
      std::vector<unsigned char> a(static_cast<size_t>(n) * c.size), b(a.size());
      // a and b differ in one byte of every element: the low byte of integers, the byte holding
      // the exponent of floats (2.0 against 8.0) and of each part of a complex, so no element is
      // equal by accident.
      const int partSize = c.parts ? c.size / c.parts : c.size;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        for (int part = 0; part < (c.parts ? c.parts : 1); ++part) {
          // For integers the element's first byte; for floats the last byte of each part, e.g.
          // DCOMPLEX (size 16, partSize 8), element 1, part 1: 16 + 8 + 7 = 31.
          const size_t marked = i * c.size + part * partSize + (c.parts ? partSize - 1 : 0);
          a[marked] = 0x40;
          b[marked] = 0x41;
        }
      }
      // Copying a's whole element into b makes exactly that position equal, while every other
      // position still differs in its marked bytes.
      if (at >= 0)
        memcpy(&b[static_cast<size_t>(at) * c.size], &a[static_cast<size_t>(at) * c.size], c.size);
      int result =
          Match(khost::ArrayOf(c.type, {n}, a.data()), khost::ArrayOf(c.type, {n}, b.data()));
      EXPECT_EQ(result, at >= 0 ? 1 : 0);
    }
  }
}

// One instantiation per compared type, named after the type so a failure reads as that type;
// POINTER and OBJREF are compared as 4-byte values here.
INSTANTIATE_TEST_SUITE_P(
    Compared, ArrayAnyMatchTypes,
    ::testing::Values(
        TypeCase{"BYTE", IDL_TYP_BYTE, 1, 0}, TypeCase{"INT", IDL_TYP_INT, 2, 0},
        TypeCase{"UINT", IDL_TYP_UINT, 2, 0}, TypeCase{"LONG", IDL_TYP_LONG, 4, 0},
        TypeCase{"ULONG", IDL_TYP_ULONG, 4, 0}, TypeCase{"POINTER", IDL_TYP_PTR, 4, 0},
        TypeCase{"OBJREF", IDL_TYP_OBJREF, 4, 0}, TypeCase{"LONG64", IDL_TYP_LONG64, 8, 0},
        TypeCase{"ULONG64", IDL_TYP_ULONG64, 8, 0}, TypeCase{"FLOAT", IDL_TYP_FLOAT, 4, 1},
        TypeCase{"DOUBLE", IDL_TYP_DOUBLE, 8, 1}, TypeCase{"COMPLEX", IDL_TYP_COMPLEX, 8, 2},
        TypeCase{"DCOMPLEX", IDL_TYP_DCOMPLEX, 16, 2}),
    [](const ::testing::TestParamInfo<TypeCase> &row) { return std::string(row.param.name); });

TEST_F(ArrayAnyMatch, SixtyFourBitIntegersCompareEveryBit) {
  // Equal low halves, different high halves: a comparison of 32 bits would call them equal.
  const IDL_LONG64 low = 0x1234;
  // 0x1234 against 0x1234 + 2^32 share their low 32 bits, and -1 against 1 differ, so 0 is
  // expected; the unsigned pair differs only in the top bit.
  EXPECT_EQ(Match(khost::Vector<IDL_LONG64>(IDL_TYP_LONG64, {low, -1}),
                  khost::Vector<IDL_LONG64>(IDL_TYP_LONG64, {low + (IDL_LONG64{1} << 32), 1})),
            0);
  EXPECT_EQ(Match(khost::Vector<IDL_ULONG64>(IDL_TYP_ULONG64, {~0ULL, 5}),
                  khost::Vector<IDL_ULONG64>(IDL_TYP_ULONG64, {~0ULL >> 1, 6})),
            0);
  // The all-ones values at position 2 agree in every bit, giving 1.
  EXPECT_EQ(Match(khost::Vector<IDL_ULONG64>(IDL_TYP_ULONG64, {1, ~0ULL}),
                  khost::Vector<IDL_ULONG64>(IDL_TYP_ULONG64, {2, ~0ULL})),
            1);
}

TEST_F(ArrayAnyMatch, ComplexNeedsBothPartsEqual) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    double ar, ai, br, bi;
    int expected;
  } cases[] = {
      {"equal", 1, 2, 1, 2, 1},
      {"real parts differ", 1, 2, 3, 2, 0},
      {"imaginary parts differ", 1, 2, 1, 3, 0},
      {"parts swapped", 1, 2, 2, 1, 0},
      {"signed zeros", 0.0, -0.0, -0.0, 0.0, 1},
      {"NaN real part", dnan, 2, dnan, 2, 0},
      {"NaN imaginary part", 1, dnan, 1, dnan, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs as COMPLEX and as DCOMPLEX; a position matches only when both parts are
    // equal, so a NaN in either part gives 0 even in both operands, while 0 against -0 counts as
    // equal.
    IDL_COMPLEX fa{static_cast<float>(c.ar), static_cast<float>(c.ai)};
    IDL_COMPLEX fb{static_cast<float>(c.br), static_cast<float>(c.bi)};
    if (std::isnan(c.ar)) fa.r = fb.r = nan;
    if (std::isnan(c.ai)) fa.i = fb.i = nan;
    EXPECT_EQ(
        Match(khost::ArrayOf(IDL_TYP_COMPLEX, {1}, &fa), khost::ArrayOf(IDL_TYP_COMPLEX, {1}, &fb)),
        c.expected);
    IDL_DCOMPLEX da{c.ar, c.ai}, db{c.br, c.bi};
    EXPECT_EQ(Match(khost::ArrayOf(IDL_TYP_DCOMPLEX, {1}, &da),
                    khost::ArrayOf(IDL_TYP_DCOMPLEX, {1}, &db)),
              c.expected);
  }
}

TEST_F(ArrayAnyMatch, StringsCompareByText) {
  struct Case {
    std::vector<std::string> a, b;
    int expected;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, 1}, {{"x", "same text"}, {"y", "same text"}, 1},
      {{"", "a"}, {"", "b"}, 1},                                   // two empty strings are equal
      {{"a", "b"}, {"b", "a"}, 0}, {{"ab", "a"}, {"a", "ab"}, 0},  // a prefix is not equal
      {{"", "x"}, {"y", ""}, 0},   {{"Text"}, {"text"}, 0},        // case counts
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " against " + ::testing::PrintToString(c.b));
    const IDL_MEMINT n = static_cast<IDL_MEMINT>(c.a.size());
    // The two string arrays share the one length n, so only the text decides the result.
    EXPECT_EQ(Match(khost::StringArrayOf({n}, c.a), khost::StringArrayOf({n}, c.b)), c.expected);
  }
  // Long strings differing only in their last byte.
  std::string long1(5000, 'q'), long2 = long1;
  long2.back() = 'r';
  EXPECT_EQ(Match(khost::StringArrayOf({1}, {long1}), khost::StringArrayOf({1}, {long2})), 0);
  EXPECT_EQ(Match(khost::StringArrayOf({1}, {long1}), khost::StringArrayOf({1}, {long1})), 1);
  EXPECT_EQ(Output(), "");
}

// Two arrays of a one-tag structure, three elements each; structures give 0 with no message rather
// than a soft error.
TEST_F(ArrayAnyMatch, StructuresAreNotComparedAndGiveZero) {
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("X"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_StructDefPtr sdef = IDL_MakeStruct(nullptr, tags);
  IDL_MEMINT dims[] = {3};
  IDL_VPTR s1, s2;
  IDL_MakeTempStruct(sdef, 1, dims, &s1, 1);
  IDL_MakeTempStruct(sdef, 1, dims, &s2, 1);
  EXPECT_EQ(Match(s1, s2), 0);
  EXPECT_EQ(Output(), "");
}

// NaN never equals NaN, so the first and third pairs give 0; 0 against -0 is equal, giving 1.
TEST_F(ArrayAnyMatch, FloatsUseIeeeEquality) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Match(khost::Vector<float>(IDL_TYP_FLOAT, {nan, 1.f}),
                  khost::Vector<float>(IDL_TYP_FLOAT, {nan, 2.f})),
            0);
  EXPECT_EQ(Match(khost::Vector<float>(IDL_TYP_FLOAT, {0.f, 1.f}),
                  khost::Vector<float>(IDL_TYP_FLOAT, {-0.f, 2.f})),
            1);
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Match(khost::Vector<double>(IDL_TYP_DOUBLE, {dnan, 1.0}),
                  khost::Vector<double>(IDL_TYP_DOUBLE, {dnan, 2.0})),
            0);
  EXPECT_EQ(Match(khost::Vector<double>(IDL_TYP_DOUBLE, {-0.0}),
                  khost::Vector<double>(IDL_TYP_DOUBLE, {0.0})),
            1);
}

// A 2×3 array against a 6-element vector: only storage index 5 holds 6 in both, and it is found
// because only element count and order matter, not the dimensions.
TEST_F(ArrayAnyMatch, ComparesStorageOrderWhateverTheShape) {
  std::vector<IDL_INT> six = {1, 2, 3, 4, 5, 6};
  std::vector<IDL_INT> other = {9, 9, 9, 9, 9, 6};
  EXPECT_EQ(Match(khost::ArrayOf(IDL_TYP_INT, {2, 3}, six.data()),
                  khost::ArrayOf(IDL_TYP_INT, {6}, other.data())),
            1);
  EXPECT_EQ(Output(), "");
}

// Both soft errors print one message and return 0 instead of aborting: first BYTE against INT of
// equal length, then six INT elements against five.
TEST_F(ArrayAnyMatch, MismatchedTypeOrLengthPrintsAndGivesZero) {
  EXPECT_EQ(Match(khost::Vector<UCHAR>(IDL_TYP_BYTE, {1, 2}),
                  khost::Vector<IDL_INT>(IDL_TYP_INT, {1, 2})),
            0);
  EXPECT_EQ(Output(), "% ARRAY_ANY_MATCH: Arrays must be of the same type \n\n");

  std::vector<IDL_INT> six(6, 1), five(5, 1);
  EXPECT_EQ(Match(khost::ArrayOf(IDL_TYP_INT, {2, 3}, six.data()),
                  khost::ArrayOf(IDL_TYP_INT, {5}, five.data())),
            0);
  EXPECT_EQ(Output(), "% ARRAY_ANY_MATCH: Arrays must be of the same length \n\n");
}

// A scalar in the first argument aborts with an error naming variable A; B stays undefined, so a
// message about A shows B was never examined.
TEST_F(ArrayAnyMatch, NonArrayAbortsBeforeTheSecondArgumentIsLookedAt) {
  IDL_VPTR a = Named("A");
  IDL_VPTR b = Named("B");  // undefined: looking at it would be a different error
  IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5), a);
  khost::CallResult r = Call("ARRAY_ANY_MATCH", {a, b});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ARRAY_ANY_MATCH: Expression must be an array in this context: A.");

  // A scalar as the second argument aborts the same way, and A, now a one-element vector, is
  // reused afterwards.
  IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1}), a);
  r = Call("ARRAY_ANY_MATCH", {a, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be an array in this context"), std::string::npos);

  // The host stays usable after the aborts.
  EXPECT_EQ(Match(a, khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1})), 1);
}

}  // namespace
