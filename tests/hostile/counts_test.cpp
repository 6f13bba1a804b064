// Argument counts outside what each routine registered, and keywords given to routines that take
// none: the host refuses them before the routine runs, for all of the module's routines, and the
// routine still answers afterwards (an ordinary count of undefined arguments reaches it).
#include "hostile.h"

namespace {

using hostile::HostileTest;

TEST_F(HostileTest, CountsOutsideTheRegistrationAreRefusedByName) {
  const std::vector<khost::RoutineInfo> routines = khost::Routines();
  // Every family's routines; the six sound routines only when the sound library loaded.
  ASSERT_EQ(routines.size(), khost::FindRoutine("SND_PLAY", true) ? 48u : 42u);
  for (const khost::RoutineInfo &info : routines) {
    SCOPED_TRACE(info.name);
    auto call = [&](int count, bool keyword) {
      const int64_t temps = khost::LiveTemporaries();
      std::vector<khost::Keyword> keywords;
      if (keyword) keywords.push_back({"ANY", L(1)});
      std::vector<IDL_VPTR> args;
      for (int i = 0; i < count; ++i) args.push_back(Undefined());
      khost::CallResult r = info.isFunction ? khost::CallFunction(info.name, args, keywords)
                                            : khost::CallProcedure(info.name, args, keywords);
      if (r.value) khost::Release(r.value);
      EXPECT_EQ(khost::LiveTemporaries(), temps);
      return r;
    };
    if (info.minArgs > 0) {
      khost::CallResult r = call(info.minArgs - 1, false);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, info.name + ": Incorrect number of arguments.");
    }
    khost::CallResult r = call(info.maxArgs + 1, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, info.name + ": Incorrect number of arguments.");
    if (!info.keywords) {
      r = call(info.minArgs, true);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "Keyword parameters not allowed in call to: " + info.name);
    }
    Output();
  }
}

}  // namespace
