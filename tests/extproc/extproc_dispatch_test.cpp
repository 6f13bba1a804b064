// The shared entry of defined routines compiled into the test itself, so that it can be run under
// a routine name without a definition, and under a host that reports no routine name at all (the
// host function is replaced here): both end in the module's message, never in a crash.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
