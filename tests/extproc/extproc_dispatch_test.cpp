// The shared entry of defined routines compiled into the test itself, so that it can be run under
// a routine name without a definition, and under a host that reports no routine name at all (the
// host function is replaced here): both end in the module's message, never in a crash.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "extproc/extproc.h"
#include "frame/messages.h"
#include "kalders_host/host.h"

namespace {

bool gReportNoName = false;

}  // namespace

// Stands in for the host's function: NULL while gReportNoName is set, else the host's answer.
extern "C" char *IDL_SysRtnGetCurrentName(void) {
  using Real = char *(*)(void);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "IDL_SysRtnGetCurrentName"));
  return gReportNoName ? nullptr : real();
}

namespace {

void CallEntry(void *) { kalders::extproc::ExtProcFunctionEntry(0, nullptr, nullptr); }

TEST(ExtProcDispatch, UnknownOrMissingRoutineName) {
  khost::SetEcho(false);
  ASSERT_TRUE(kalders::DefineMessageBlock());
  khost::CallResult r = khost::RunAsRoutine("NOT_DEFINED", CallEntry, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "NOT_DEFINED: Internal error, function definition for NOT_DEFINED could not be found.");
  gReportNoName = true;
  r = khost::RunAsRoutine("HIDDEN", CallEntry, nullptr);
  gReportNoName = false;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HIDDEN: Internal error, function definition for  could not be found.");
  khost::Shutdown();
}

int Add(int a, int b) { return a + b; }

struct CallContext {
  int argc;
  IDL_VPTR argv[2];
  IDL_VPTR result;
};

void CallWithCount(void *context) {
  auto *c = static_cast<CallContext *>(context);
  c->result = kalders::extproc::ExtProcFunctionEntry(c->argc, c->argv, nullptr);
}

// A host that passes fewer arguments than the definition has gets a message, not a read past them.
TEST(ExtProcDispatch, TooFewArgumentsFromTheHost) {
  using namespace kalders::extproc;
  khost::SetEcho(false);
  ASSERT_TRUE(kalders::DefineMessageBlock());
  auto *def = new ExtProcDef{};
  strcpy(def->name, "TWO_ARGS");
  def->entry = reinterpret_cast<void *>(Add);
  ASSERT_EQ(ParseSignature("l(l,l)", &def->sig), 3);
  def->plan = PrepareCall(def->sig.types, def->sig.slots);
  ASSERT_NE(def->plan, nullptr);
  gDefinitions = def;

  CallContext call{
      2,
      {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 40), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 2)},
      nullptr};
  khost::CallResult r = khost::RunAsRoutine("TWO_ARGS", CallWithCount, &call);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(call.result->value.l, 42);
  khost::Release(call.result);
  call.argc = 1;
  r = khost::RunAsRoutine("TWO_ARGS", CallWithCount, &call);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "TWO_ARGS: Error: too few arguments for this definition.");
  khost::Release(call.argv[0]);
  khost::Release(call.argv[1]);
  ReleaseExtProcs();
  EXPECT_EQ(gDefinitions, nullptr);
  khost::Shutdown();
}

}  // namespace
