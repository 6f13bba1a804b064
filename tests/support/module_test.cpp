/*
 * Implements the fixture. SetUp loads the module afresh and records the live temporaries. Call
 * keeps each function result in owned_, so TearDown can release them before it compares
 * temporaries and host memory with the start. TearDown ends with Shutdown, so the next test's
 * SetUp loads the module anew.
 */
#include "module_test.h"

namespace ktest {

void ModuleTest::SetUp() {
  khost::SetEcho(false);
  // Every module test runs with the strict keyword check: an abort that leaves keyword
  // processing open fails the test in TearDown.
  khost::SetStrictKeywords(true);
  // Draining keyword aborts left by an earlier test means TearDown reports only this test's
  // aborts.
  khost::TakeOpenKeywordAborts();
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1) << khost::LastLoadError();
  // Discards whatever the load printed, so a test's first Output() starts empty.
  khost::TakeOutput();
  tempsAtStart_ = khost::LiveTemporaries();
}

void ModuleTest::TearDown() {
  // Results must be released before the leak check; otherwise every function result would count as
  // a leaked temporary.
  for (IDL_VPTR v : owned_) khost::Release(v);
  owned_.clear();
  if (checkLeaks_) {
    EXPECT_EQ(khost::LiveTemporaries(), tempsAtStart_) << "a call leaked temporaries";
    EXPECT_EQ(khost::LiveMemAllocBytes(), 0) << "a call leaked host memory";
  }
  for (const std::string &routine : khost::TakeOpenKeywordAborts())
    ADD_FAILURE() << routine << " aborted with its keyword processing still open";
  khost::Shutdown();
}

khost::CallResult ModuleTest::Call(const std::string &name, const std::vector<IDL_VPTR> &args,
                                   const std::vector<khost::Keyword> &keywords) {
  khost::CallResult r = khost::CallFunction(name, args, keywords);
  if (r.value) owned_.push_back(r.value);
  return r;
}

khost::CallResult ModuleTest::CallPro(const std::string &name, const std::vector<IDL_VPTR> &args,
                                      const std::vector<khost::Keyword> &keywords) {
  // Unlike Call, procedure results are not added to owned_.
  return khost::CallProcedure(name, args, keywords);
}

int ModuleTest::CallLong(const std::string &name, const std::vector<IDL_VPTR> &args,
                         const std::vector<khost::Keyword> &keywords) {
  khost::CallResult r = Call(name, args, keywords);
  EXPECT_TRUE(r.ok) << name << " aborted: " << r.error;
  // INT32_MIN marks failure after the EXPECT has already failed the test; a successful call that
  // returns no value also gives it.
  if (!r.ok || !r.value) return INT32_MIN;
  EXPECT_EQ(r.value->type, IDL_TYP_LONG) << name << " returned another type";
  EXPECT_FALSE(r.value->flags & IDL_V_ARR) << name << " returned an array";
  return r.value->value.l;
}

IDL_VPTR ModuleTest::Keep(IDL_VPTR temp) {
  owned_.push_back(temp);
  return temp;
}

khost::Keyword Flag(const std::string &name) {
  return {name, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)};
}
khost::Keyword Kw(const std::string &name, IDL_VPTR value) { return {name, value}; }

}  // namespace ktest
