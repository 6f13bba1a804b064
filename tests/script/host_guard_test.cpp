// The host's support for the interpreter: function results outlive later aborted calls, and
// host code run under RunAsRoutine unwinds to its caller on an abort.
#include "support/module_test.h"

namespace {

class HostGuard : public ktest::ModuleTest {};

// Asks for a zero-length dimension, so the host aborts with "Array dimensions must be greater than
// 0." before handing anything back in v; the test then expects the count of live temporaries to be
// unchanged.
void MakeBadArray(void *) {
  IDL_MEMINT dims[1] = {0};
  IDL_VPTR v = nullptr;
  IDL_MakeTempArray(IDL_TYP_BYTE, 1, dims, IDL_ARR_INI_ZERO, &v);
}

// context must point at an IDL_VPTR, which receives a four-element LONG array filled by index, so
// 0, 1, 2, 3.
void MakeGoodArray(void *context) {
  IDL_MEMINT dims[1] = {4};
  IDL_MakeTempArray(IDL_TYP_LONG, 1, dims, IDL_ARR_INI_INDEX, static_cast<IDL_VPTR *>(context));
}

// The second call aborts because its first argument is a scalar rather than an array, yet the
// first call's result stays a valid, unchanged temporary.
TEST_F(HostGuard, AResultSurvivesALaterAbortedCall) {
  int64_t before = khost::LiveTemporaries();
  khost::CallResult first = khost::CallFunction(
      "ARRAY_ANY_MATCH",
      {khost::Vector<IDL_INT>(IDL_TYP_INT, {1, 2}), khost::Vector<IDL_INT>(IDL_TYP_INT, {1, 3})});
  ASSERT_TRUE(first.ok);
  khost::CallResult second = khost::CallFunction(
      "ARRAY_ANY_MATCH",
      {khost::Scalar<IDL_INT>(IDL_TYP_INT, 1), khost::Vector<IDL_INT>(IDL_TYP_INT, {1})});
  EXPECT_FALSE(second.ok);
  // before + 1 means that only first's result is still live; the aborted call left no temporary of
  // its own.
  EXPECT_EQ(khost::LiveTemporaries(), before + 1);
  EXPECT_EQ(first.value->value.l, 1);  // still alive and unchanged
  khost::Release(first.value);
  Output();
}

TEST_F(HostGuard, RunAsRoutineUnwindsAnAbortAndKeepsWhatSucceeded) {
  int64_t before = khost::LiveTemporaries();
  khost::CallResult bad = khost::RunAsRoutine("bytarr", MakeBadArray, nullptr);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Array dimensions must be greater than 0.");
  EXPECT_EQ(Output(), "% Array dimensions must be greater than 0.\n");
  EXPECT_EQ(khost::LiveTemporaries(), before);

  IDL_VPTR made = nullptr;
  khost::CallResult good = khost::RunAsRoutine("lindgen", MakeGoodArray, &made);
  ASSERT_TRUE(good.ok);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(khost::ValuesAsDouble(made), (std::vector<double>{0, 1, 2, 3}));
  khost::Release(made);
}

}  // namespace
