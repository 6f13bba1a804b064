// Loading the sound family. Without a usable library the family is not registered, the load prints
// its one message, and every other family loads. Without a server the family is registered and
// the load prints nothing; the routines give their failure results until a server answers, and
// find it again after a loss. Through the embedded host, its command-line program and GDL.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include "kalders_host/host.h"
#include "sound_fixture.h"

namespace sndtest {
namespace {

IDL_VPTR Long(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
IDL_VPTR Double(double v) { return khost::Scalar<double>(IDL_TYP_DOUBLE, v); }
IDL_VPTR Tone() { return khost::ArrayOf(IDL_TYP_INT, {2, 800}, nullptr); }

const char *const kSoundRoutines[] = {"SND_PLAY",      "SND_STOP",     "SND_QUERY",
                                      "SND_ACQ_START", "SND_ACQ_DATA", "SND_ACQ_STOP"};

TEST(SoundLoad, WithoutTheLibraryNotRegisteredOthersLoad) {
  khost::SetEcho(false);
  khost::TakeOutput();
  khost::Faults faults;
  faults.hiddenLibraries = {"libpulse.so.0"};
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath(), faults), 1);
  EXPECT_EQ(khost::TakeOutput(), "% Error: Unable to initialize sound libraries.\n");
  for (const char *name : kSoundRoutines)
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

// The module loaded while clients are pointed at an empty private folder, where no server answers
// (until a test starts one there).
class SoundNoServer : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kalders_noserver_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
    for (const char *name : kClientSettings) {
      const char *value = getenv(name);
      if (value) saved_[name] = value;
    }
    setenv("PULSE_SERVER", ("unix:" + folder_ + "/native").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", folder_.c_str(), 1);
    setenv("PULSE_COOKIE", (folder_ + "/cookie").c_str(), 1);
    khost::SetEcho(false);
    khost::TakeOutput();
    ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1);
    loadOutput_ = khost::TakeOutput();
    khost::Shutdown();
    ModuleTest::SetUp();
    rate_ = Named("rate");
    samples_ = Named("samples");
  }
  void TearDown() override {
    ModuleTest::TearDown();
    server_.Stop();  // removes the folder when a server was started in it
    std::filesystem::remove_all(folder_);
    for (const char *name : kClientSettings) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        unsetenv(name);
      else
        setenv(name, it->second.c_str(), 1);
    }
  }

  // Every routine's "nothing there" result; SND_ACQ_DATA leaves its outputs as they were.
  void ExpectNothingThere() {
    EXPECT_EQ(CallLong("SND_PLAY", {Tone(), Long(8000)}), -1);
    EXPECT_EQ(CallLong("SND_ACQ_START", {Double(1)}), -1);
    EXPECT_EQ(CallLong("SND_QUERY", {}), 0);
    EXPECT_EQ(CallLong("SND_QUERY", {Long(1000)}), -1);
    EXPECT_EQ(CallLong("SND_STOP", {}), 0);
    EXPECT_EQ(CallLong("SND_STOP", {Long(1000)}), 0);
    IDL_VarCopy(Long(-7), rate_);
    IDL_VarCopy(Long(-8), samples_);
    EXPECT_EQ(CallLong("SND_ACQ_DATA", {Double(0.1), rate_, samples_}), -1);
    EXPECT_EQ(rate_->value.l, -7);
    EXPECT_EQ(samples_->value.l, -8);
    EXPECT_EQ(CallLong("SND_ACQ_STOP", {}), 0);
  }

  // A playback and a short capture work: the playback gets the id expected.
  void ExpectWorking(int id) {
    EXPECT_EQ(CallLong("SND_PLAY", {Tone(), Long(8000)}), id);
    ASSERT_EQ(CallLong("SND_ACQ_START", {Double(1)}), 0);
    EXPECT_EQ(CallLong("SND_ACQ_DATA", {Double(0.05), rate_, samples_}), 0);
    EXPECT_EQ(rate_->value.l, 44100);
  }

  void StartServerInFolder() {
    std::string why;
    ASSERT_TRUE(server_.Start(&why, folder_)) << why;
  }

  // The settings pointed at the folder, restored afterwards for the tests that follow.
  static constexpr const char *kClientSettings[] = {"PULSE_SERVER", "PULSE_RUNTIME_PATH",
                                                    "PULSE_COOKIE"};
  std::map<std::string, std::string> saved_;
  std::string folder_;
  std::string loadOutput_;
  PrivateServer server_;
  IDL_VPTR rate_ = nullptr;
  IDL_VPTR samples_ = nullptr;
};

TEST_F(SoundNoServer, RegisteredQuietlyAndNothingThere) {
  EXPECT_EQ(loadOutput_, "");
  for (const char *name : kSoundRoutines)
    EXPECT_NE(khost::FindRoutine(name, true), nullptr) << name;
  ExpectNothingThere();
  ExpectNothingThere();  // each call tries again, and fails the same way
  EXPECT_EQ(Output(), "");
}

// A server that starts after the load is found at the first call that needs it; one that dies is
// found again when it is back. Failed calls use up no id.
TEST_F(SoundNoServer, ConnectsWhenAServerAppearsAndAgainAfterALoss) {
  if (!ServerInstalled()) GTEST_SKIP() << "pulseaudio is not installed: no server to start";
  ExpectNothingThere();
  StartServerInFolder();
  ExpectWorking(1000);

  ASSERT_EQ(kill(server_.Pid(), SIGKILL), 0);
  // The capture fails once the loss is seen.
  double start = Now();
  while (CallLong("SND_ACQ_DATA", {Double(0.01), rate_, samples_}) == 0 && Now() - start < 10) {
  }
  ExpectNothingThere();

  StartServerInFolder();
  ExpectWorking(1001);
  EXPECT_EQ(Output(), "");
}

// What a command runs with clients pointed at a folder where no server answers: its output and
// exit status.
struct Outcome {
  std::string output;
  int status;
};
Outcome RunWithoutServer(const std::string &command) {
  char dir[] = "/tmp/kalders_noserver_XXXXXX";
  if (!mkdtemp(dir)) return {"no temporary folder", -1};
  std::string env = std::string("env PULSE_SERVER=unix:") + dir +
                    "/native PULSE_RUNTIME_PATH=" + dir + " PULSE_COOKIE=" + dir + "/cookie ";
  FILE *pipe = popen((env + command + " 2>&1 </dev/null").c_str(), "r");
  Outcome run{"", -1};
  char buf[4096];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  int status = pipe ? pclose(pipe) : -1;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove_all(dir);
  return run;
}

const char kNoServerStatements[] =
    "print, snd_play(bytarr(800)+128b, 8000), snd_acq_start(1), snd_query()";

TEST(SoundCli, WithoutServerListsEveryRoutineQuietly) {
  Outcome list = RunWithoutServer(std::string(KALDERS_CLI) + " --list");
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("Function  SND_ACQ_DATA"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("agrees with the registered routines"), std::string::npos);
  EXPECT_EQ(list.output.find("Unable"), std::string::npos) << list.output;

  Outcome run = RunWithoutServer(std::string(KALDERS_CLI) + " -e '" + kNoServerStatements + "'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "          -1          -1           0\n");
}

// A sound library that lacks the functions the family needs: the load's message is printed once,
// before what the statements print.
TEST(SoundCli, UnusableLibraryReportedOnce) {
  Outcome run = RunWithoutServer("LD_LIBRARY_PATH=" + std::string(KALDERS_STAND_IN_DIR) + " " +
                                 KALDERS_CLI + " -e 'print, 7'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "% Error: Unable to initialize sound libraries.\n       7\n");
}

TEST(SoundGdl, WithoutServerLoadsQuietly) {
#ifdef KALDERS_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer build of the module cannot be loaded into GDL";
#endif
  if (system("command -v gdl >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdl is not installed";
  std::string dlmFolder = std::filesystem::path(khost::DefaultModulePath()).parent_path();
  Outcome run = RunWithoutServer("GDL_DLM_PATH='" + dlmFolder + "' timeout 120 gdl -quiet -e '" +
                                 kNoServerStatements + "'");
  EXPECT_EQ(run.status, 0);
  // GDL notes the load itself ("Loaded DLM: idl_kalders"); nothing else comes before the results.
  EXPECT_EQ(run.output.find("SND"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Unable"), std::string::npos) << run.output;
  size_t results = run.output.find("          -1          -1           0\n");
  ASSERT_NE(results, std::string::npos) << run.output;
  EXPECT_EQ(run.output.substr(0, results), "Loaded DLM: idl_kalders\n") << run.output;
}

}  // namespace
}  // namespace sndtest
