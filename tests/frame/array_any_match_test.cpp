// ARRAY_ANY_MATCH through the real module: every type, IEEE equality, block boundaries, the two
// soft errors and the array checks.
#include <cmath>
#include <cstring>
#include <limits>

#include "support/module_test.h"

namespace {

using ktest::ModuleTest;

class ArrayAnyMatch : public ModuleTest {
 protected:
  int Match(IDL_VPTR a, IDL_VPTR b) { return CallLong("ARRAY_ANY_MATCH", {a, b}); }
};

TEST_F(ArrayAnyMatch, FindsAnEqualPositionOrNone) {
  EXPECT_EQ(Match(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}),
                  khost::Vector<IDL_LONG>(IDL_TYP_LONG, {3, 2, 1})),
            1);
  EXPECT_EQ(Match(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2, 3}),
                  khost::Vector<IDL_LONG>(IDL_TYP_LONG, {4, 5, 6})),
            0);
  EXPECT_EQ(Output(), "");
}

// Every compared type, at sizes around the scan's block length (2 KiB of elements), with the one
// equal element first, in the middle, last, or absent.
struct TypeCase {
  const char *name;
  int type;
  int size;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class ArrayAnyMatchTypes : public ArrayAnyMatch, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ArrayAnyMatchTypes, MatchesOnlyWhereOneElementAgrees) {
  const TypeCase &c = GetParam();
  const int block = 2048 / c.size;
  for (int n : {1, 2, block - 1, block, block + 1, 2 * block + 3}) {
    for (int at : {-1, 0, n / 2, n - 1}) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n) + " at=" + std::to_string(at));
      std::vector<unsigned char> a(static_cast<size_t>(n) * c.size), b(a.size());
      // a and b differ in one byte of every element: the low byte of integers, the byte holding
      // the exponent of floats (2.0 against 8.0), so no element is equal by accident.
      const bool isFloat = c.type == IDL_TYP_FLOAT || c.type == IDL_TYP_DOUBLE;
      const size_t marked = isFloat ? static_cast<size_t>(c.size - 1) : 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        a[i * c.size + marked] = 0x40;
        b[i * c.size + marked] = 0x41;
      }
      if (at >= 0)
        memcpy(&b[static_cast<size_t>(at) * c.size], &a[static_cast<size_t>(at) * c.size], c.size);
      int result =
          Match(khost::ArrayOf(c.type, {n}, a.data()), khost::ArrayOf(c.type, {n}, b.data()));
      EXPECT_EQ(result, at >= 0 ? 1 : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Compared, ArrayAnyMatchTypes,
    ::testing::Values(TypeCase{"BYTE", IDL_TYP_BYTE, 1}, TypeCase{"INT", IDL_TYP_INT, 2},
                      TypeCase{"UINT", IDL_TYP_UINT, 2}, TypeCase{"LONG", IDL_TYP_LONG, 4},
                      TypeCase{"ULONG", IDL_TYP_ULONG, 4}, TypeCase{"POINTER", IDL_TYP_PTR, 4},
                      TypeCase{"OBJREF", IDL_TYP_OBJREF, 4}, TypeCase{"FLOAT", IDL_TYP_FLOAT, 4},
                      TypeCase{"DOUBLE", IDL_TYP_DOUBLE, 8}),
    [](const ::testing::TestParamInfo<TypeCase> &row) { return std::string(row.param.name); });

TEST_F(ArrayAnyMatch, TypesThatAreNotComparedGiveZeroEvenWhenIdentical) {
  for (int type : {IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX, IDL_TYP_LONG64, IDL_TYP_ULONG64}) {
    SCOPED_TRACE(type);
    std::vector<unsigned char> same(4 * 16, 7);
    EXPECT_EQ(Match(khost::ArrayOf(type, {4}, same.data()), khost::ArrayOf(type, {4}, same.data())),
              0);
  }
  EXPECT_EQ(Match(khost::StringArrayOf({2}, {"a", "b"}), khost::StringArrayOf({2}, {"a", "b"})), 0);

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

TEST_F(ArrayAnyMatch, ComparesStorageOrderWhateverTheShape) {
  std::vector<IDL_INT> six = {1, 2, 3, 4, 5, 6};
  std::vector<IDL_INT> other = {9, 9, 9, 9, 9, 6};
  EXPECT_EQ(Match(khost::ArrayOf(IDL_TYP_INT, {2, 3}, six.data()),
                  khost::ArrayOf(IDL_TYP_INT, {6}, other.data())),
            1);
  EXPECT_EQ(Output(), "");
}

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

TEST_F(ArrayAnyMatch, NonArrayAbortsBeforeTheSecondArgumentIsLookedAt) {
  IDL_VPTR a = Named("A");
  IDL_VPTR b = Named("B");  // undefined: looking at it would be a different error
  IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5), a);
  khost::CallResult r = Call("ARRAY_ANY_MATCH", {a, b});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ARRAY_ANY_MATCH: Expression must be an array in this context: A.");

  IDL_VarCopy(khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1}), a);
  r = Call("ARRAY_ANY_MATCH", {a, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be an array in this context"), std::string::npos);

  // The host stays usable after the aborts.
  EXPECT_EQ(Match(a, khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1})), 1);
}

}  // namespace
