// The sound family without its library or without a server: the family is not registered, the
// load prints its one message, and every other family loads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kalders_host/host.h"
#include "sound_fixture.h"

namespace sndtest {
namespace {

struct Missing {
  const char *what;
  const char *hiddenLibrary;  // hidden from the module's dlopen, or NULL
  const char *server;         // PULSE_SERVER during the load (NULL: as the test run sets it)
};

class SoundMissing : public ::testing::TestWithParam<Missing> {};

TEST_P(SoundMissing, FamilyNotRegisteredOthersLoad) {
  khost::SetEcho(false);
  khost::TakeOutput();
  khost::Faults faults;
  if (GetParam().hiddenLibrary) faults.hiddenLibraries = {GetParam().hiddenLibrary};
  if (GetParam().server) setenv("PULSE_SERVER", GetParam().server, 1);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath(), faults), 1);
  EXPECT_EQ(khost::TakeOutput(), "% Error: Unable to initialize sound libraries.\n");
  for (const char *name :
       {"SND_PLAY", "SND_STOP", "SND_QUERY", "SND_ACQ_START", "SND_ACQ_DATA", "SND_ACQ_STOP"})
    EXPECT_EQ(khost::FindRoutine(name, true), nullptr) << name;
  EXPECT_NE(khost::FindRoutine("SOCK_CLOSE", true), nullptr);
  EXPECT_NE(khost::FindRoutine("ARRAY_ANY_MATCH", true), nullptr);
  khost::CallResult r = khost::CallFunction(
      "ARRAY_ANY_MATCH",
      {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2}), khost::Vector<IDL_LONG>(IDL_TYP_LONG, {2})});
  EXPECT_TRUE(r.ok) << r.error;
  if (r.value) khost::Release(r.value);
  khost::Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Load, SoundMissing,
    ::testing::Values(Missing{"LibraryHidden", "libpulse.so.0", nullptr},
                      Missing{"NoServer", nullptr, "unix:/nonexistent/kalders/native"}),
    [](const ::testing::TestParamInfo<Missing> &p) { return std::string(p.param.what); });

}  // namespace
}  // namespace sndtest
