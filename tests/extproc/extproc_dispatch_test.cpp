// The call of defined routines compiled into the test itself, so that their entries can be run
// under any routine name, and under a host that reports no routine name at all (the host function
// is replaced here).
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

int Add(int a, int b) { return a + b; }
int Sub(int a, int b) { return a - b; }

struct CallContext {
  int argc;
  IDL_VPTR argv[2];
  IDL_VPTR result;
};

// A definition of `signature` calling `entry`, made the way EXTPROC_DEFINE makes one (without a
// library or a routine entry of its own), as the family's only definition.
kalders::extproc::ExtProcDef *Define(const char *name, void *entry, const char *signature) {
  using namespace kalders::extproc;
  auto *def = new ExtProcDef{};
  strcpy(def->name, name);
  def->entry = entry;
  if (ParseSignature(signature, &def->sig) != 3) ADD_FAILURE() << signature;
  def->plan = platform::Platform().prepareCall(def->sig.types, def->sig.slots);
  if (!def->plan) ADD_FAILURE() << "no plan for " << signature;
  gState.definitions = def;
  return def;
}

void CallWithCount(void *context) {
  auto *c = static_cast<CallContext *>(context);
  c->result =
      kalders::extproc::CallDefinition(kalders::extproc::gState.definitions, c->argc, c->argv);
}

// A host that passes fewer arguments than the definition has gets a message, not a read past them.
TEST(ExtProcDispatch, TooFewArgumentsFromTheHost) {
  using namespace kalders::extproc;
  khost::SetEcho(false);
  ASSERT_TRUE(kalders::DefineMessageBlock());
  Define("TWO_ARGS", reinterpret_cast<void *>(Add), "l(l,l)");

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
  ExitFamilyState();
  EXPECT_EQ(gState.definitions, nullptr);
  khost::Shutdown();
}

struct EntryContext {
  IDL_SYSRTN_FUN entry;
  IDL_VPTR argv[2];
  IDL_VPTR result;
};

void CallThroughEntry(void *context) {
  auto *c = static_cast<EntryContext *>(context);
  c->result = c->entry(2, c->argv, nullptr);
}

// Each definition's own entry finds its definition without the routine's name: two definitions
// called under one name, and under a host that reports no name at all, each reach their own
// function.
TEST(ExtProcDispatch, EntryCarriesItsDefinition) {
  using namespace kalders::extproc;
  khost::SetEcho(false);
  ASSERT_TRUE(kalders::DefineMessageBlock());
  ExtProcDef defs[2]{};
  void *code[2] = {nullptr, nullptr};
  int (*functions[2])(int, int) = {Add, Sub};
  for (int i = 0; i < 2; ++i) {
    defs[i].entry = reinterpret_cast<void *>(functions[i]);
    ASSERT_EQ(ParseSignature("l(l,l)", &defs[i].sig), 3);
    defs[i].plan = platform::PrepareCall(defs[i].sig.types, defs[i].sig.slots);
    defs[i].hostEntry = platform::MakeRoutineEntry(true, RunDefinition, &defs[i], &code[i]);
    ASSERT_NE(defs[i].hostEntry, nullptr);
  }
  ASSERT_NE(code[0], code[1]);
  const IDL_LONG expected[2] = {42, 38};
  for (bool noName : {false, true}) {
    gReportNoName = noName;
    for (int i = 0; i < 2; ++i) {
      EntryContext call{
          reinterpret_cast<IDL_SYSRTN_FUN>(code[i]),
          {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 40), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 2)},
          nullptr};
      khost::CallResult r = khost::RunAsRoutine("SAME_NAME", CallThroughEntry, &call);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(call.result->value.l, expected[i]);
      khost::Release(call.result);
      khost::Release(call.argv[0]);
      khost::Release(call.argv[1]);
    }
  }
  gReportNoName = false;
  for (ExtProcDef &def : defs) {
    platform::ReleaseRoutineEntry(def.hostEntry);
    platform::ReleaseCall(def.plan);
  }
  khost::Shutdown();
}

// What a stand-in foreign call saw.
struct SeenCall {
  void *entry = nullptr;
  int32_t first = 0;
  uint8_t second = 0;
  int calls = 0;
} gSeen;

void RecordCall(const kalders::extproc::platform::CallPlan *, void *entry, void **args,
                void *result) {
  ++gSeen.calls;
  gSeen.entry = entry;
  memcpy(&gSeen.first, args[0], sizeof gSeen.first);
  memcpy(&gSeen.second, args[1], sizeof gSeen.second);
  const double value = 1.5;
  memcpy(result, &value, sizeof value);
}

// A call of a definition goes through the platform table in force: a stand-in call receives the
// entry and the arguments converted to the signature's C types, and its result comes back as the
// routine's (the entry itself, which does not exist, is never run).
TEST(ExtProcDispatch, CallsGoThroughThePlatformTable) {
  using namespace kalders::extproc;
  khost::SetEcho(false);
  ASSERT_TRUE(kalders::DefineMessageBlock());
  platform::PlatformOps ops = platform::RealPlatform();
  ops.callForeign = RecordCall;
  platform::ScopedPlatform standIn(ops);
  ASSERT_EQ(&platform::Platform(), &ops);

  int marker = 0;
  Define("STAND_IN", &marker, "d(l,c)");

  CallContext call{
      2,
      {khost::Scalar<double>(IDL_TYP_DOUBLE, 2.75), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 300)},
      nullptr};
  khost::CallResult r = khost::RunAsRoutine("STAND_IN", CallWithCount, &call);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.entry, &marker);
  EXPECT_EQ(gSeen.first, 2) << "a double argument reaches an int slot truncated";
  EXPECT_EQ(gSeen.second, 300 % 256) << "a long reaches an unsigned char slot as its low byte";
  ASSERT_EQ(call.result->type, IDL_TYP_DOUBLE);
  EXPECT_EQ(call.result->value.d, 1.5);
  khost::Release(call.result);
  khost::Release(call.argv[0]);
  khost::Release(call.argv[1]);
  ExitFamilyState();
  khost::Shutdown();
}

}  // namespace
