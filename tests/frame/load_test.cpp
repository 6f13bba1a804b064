// Loading the real module into the embedded host: the message block, the families in their order,
// a failing family, a refused table, exit handlers, and the .dlm agreeing with what is registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kalders_host/host.h"

namespace {

namespace fs = std::filesystem;

// What one load produced: the module's return value, its printed text, and the exit handlers and
// routines registered.
struct Loaded {
  int result;
  std::string output;
  int exitHandlers;
  std::vector<khost::RoutineInfo> routines;
};

// Turns echo off and drains earlier output first, so output holds only this load's text; every
// test calls Shutdown before loading again.
Loaded Load(const khost::Faults &faults = {}) {
  khost::SetEcho(false);
  khost::TakeOutput();
  Loaded l;
  l.result = khost::LoadModule(khost::DefaultModulePath(), faults);
  l.output = khost::TakeOutput();
  l.exitHandlers = khost::ExitHandlerCount();
  l.routines = khost::Routines();
  return l;
}

bool Has(const Loaded &l, const std::string &name) {
  for (auto &r : l.routines)
    if (r.name == name) return true;
  return false;
}

// The family named by a load's output when it is exactly one failure message, else "".
std::string FailedFamily(const std::string &output) {
  // E.g. "% Error: Unable to initialize ARRAY UTILS libraries.\n" gives "ARRAY UTILS"; the size
  // check rules out an empty family, and a newline inside means more than one message, which gives
  // "".
  const std::string head = "% Error: Unable to initialize ", tail = " libraries.\n";
  if (output.size() <= head.size() + tail.size() || output.compare(0, head.size(), head) != 0 ||
      output.compare(output.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  std::string family = output.substr(head.size(), output.size() - head.size() - tail.size());
  return family.find('\n') == std::string::npos ? family : "";
}

TEST(ModuleLoad, RegistersEveryFamilyQuietly) {
  Loaded l = Load();
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.output, "");
  // One per family, the empty ones included, and the module's own (the shared helper threads).
  EXPECT_EQ(l.exitHandlers, 12);
  ASSERT_TRUE(Has(l, "ARRAY_ANY_MATCH"));
  const khost::RoutineInfo *match = khost::FindRoutine("ARRAY_ANY_MATCH", true);
  ASSERT_NE(match, nullptr);
  // Exactly two arguments and no keywords, matching the .dlm line the Cli test alters.
  EXPECT_EQ(match->minArgs, 2);
  EXPECT_EQ(match->maxArgs, 2);
  EXPECT_FALSE(match->keywords);
  khost::Shutdown();
}

TEST(ModuleLoad, RefusedMessageBlockGivesZeroAndRegistersNothing) {
  khost::Faults faults;
  faults.refuseMessageBlock = true;
  Loaded l = Load(faults);
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.output, "");
  EXPECT_TRUE(l.routines.empty());
  EXPECT_EQ(l.exitHandlers, 0);
  EXPECT_EQ(khost::RegistrationCount(), 0);
  khost::Shutdown();
}

// Refusing each registration in turn: the family that made it prints its one message and
// registers no exit handler; every other family loads.
TEST(ModuleLoad, RefusedTableFailsOnlyItsFamily) {
  // A clean load counts the registrations, so each refusal from 1 to that count is tried in turn.
  Loaded full = Load();
  const int registrations = khost::RegistrationCount();
  khost::Shutdown();
  ASSERT_GE(registrations, 10);

  for (int n = 1; n <= registrations; ++n) {
    SCOPED_TRACE("refused registration " + std::to_string(n));
    khost::Faults faults;
    faults.refuseRegistration = n;
    Loaded l = Load(faults);
    EXPECT_EQ(l.result, 1);
    const std::string family = FailedFamily(l.output);
    ASSERT_FALSE(family.empty()) << l.output;
    // Exactly one fewer exit handler: only the refused family loses its handler.
    EXPECT_EQ(l.exitHandlers, full.exitHandlers - 1);
    EXPECT_LE(l.routines.size(), full.routines.size());
    // ARRAY_ANY_MATCH survives unless the refused table is that of the ARRAY UTILS family.
    if (family != "ARRAY UTILS")
      EXPECT_TRUE(Has(l, "ARRAY_ANY_MATCH"));
    else
      EXPECT_FALSE(Has(l, "ARRAY_ANY_MATCH"));
    khost::Shutdown();
  }
}

// MESH_THIN and SLAB register one after the other, both failing with the decimation message:
// refusing SLAB's table keeps MESH_THIN.
TEST(ModuleLoad, RefusedSecondDecimationTableKeepsTheFirst) {
  Loaded full = Load();
  const int registrations = khost::RegistrationCount();
  khost::Shutdown();
  int first = 0;
  // Finds the first refusal whose output mentions decimation; by the comment above that is
  // MESH_THIN's table, so first + 1 refuses SLAB's.
  for (int n = 1; n <= registrations && !first; ++n) {
    khost::Faults faults;
    faults.refuseRegistration = n;
    Loaded l = Load(faults);
    if (l.output.find("decimation") != std::string::npos) first = n;
    khost::Shutdown();
  }
  ASSERT_GT(first, 0);

  khost::Faults faults;
  faults.refuseRegistration = first + 1;
  Loaded l = Load(faults);
  EXPECT_EQ(l.output, "% Error: Unable to initialize decimation libraries.\n");
  EXPECT_EQ(l.exitHandlers, full.exitHandlers - 1);
  // MESH_THIN is present exactly when the full load had it, so refusing SLAB does not take it
  // away.
  EXPECT_EQ(Has(l, "MESH_THIN"), Has(full, "MESH_THIN"));
  EXPECT_FALSE(Has(l, "SLAB"));
  khost::Shutdown();
}

int gExitRuns = 0;
void CountExit() { ++gExitRuns; }

TEST(ModuleLoad, ExitHandlersRunOnceAtShutdown) {
  Loaded l = Load();
  ASSERT_EQ(l.result, 1);
  // A handler registered by the test joins the module's; two Shutdowns run it once and leave no
  // handler registered.
  IDL_ExitRegister(CountExit);
  EXPECT_EQ(khost::ExitHandlerCount(), l.exitHandlers + 1);
  khost::Shutdown();
  khost::Shutdown();
  EXPECT_EQ(gExitRuns, 1);
  EXPECT_EQ(khost::ExitHandlerCount(), 0);
}

TEST(ModuleLoad, LoadsAgainAfterShutdown) {
  for (int i = 0; i < 3; ++i) {
    Loaded l = Load();
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.output, "");
    EXPECT_TRUE(Has(l, "ARRAY_ANY_MATCH"));
    khost::Shutdown();
  }
}

// The command-line program checks the .dlm against what the module registers.
class Cli : public ::testing::Test {
 protected:
  // The module path is single-quoted for the shell that popen starts.
  int Run(const std::string &module, std::string *out) {
    return RunWith("--list --module '" + module + "'", out);
  }
  int RunWith(const std::string &arguments, std::string *out) {
    // Standard error is merged into the pipe and standard input comes from /dev/null, so the
    // program cannot wait for input; an abnormal exit reports -1.
    std::string command = std::string(KALDERS_CLI) + " " + arguments + " 2>&1 </dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(Cli, ListsRoutinesAndAgreesWithTheDlm) {
  std::string out;
  EXPECT_EQ(Run(khost::DefaultModulePath(), &out), 0) << out;
  EXPECT_NE(out.find("Function  ARRAY_ANY_MATCH"), std::string::npos) << out;
  EXPECT_NE(out.find("agrees with the registered routines"), std::string::npos) << out;
}

TEST_F(Cli, HelpNamesEveryOptionAndAnUnknownOneIsRefused) {
  std::string help;
  EXPECT_EQ(RunWith("--help", &help), 0);
  for (const char *option : {"--module", "--list", "--prompt", "-e STATEMENTS", "FILE.pro", "-h"})
    EXPECT_NE(help.find(option), std::string::npos) << option << " missing from:\n" << help;
  std::string refused;
  // An unknown option exits with status 2 and prints the usage line.
  EXPECT_EQ(RunWith("--no-such-option", &refused), 2);
  EXPECT_NE(refused.find("usage: kalders"), std::string::npos) << refused;
}

TEST_F(Cli, FailsWhenTheDlmDisagrees) {
  // Works on a copy of the module in a directory named by process id, next to a rewritten .dlm.
  fs::path dir = fs::temp_directory_path() / ("kalders_cli_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path module = fs::path(khost::DefaultModulePath());
  fs::copy_file(module, dir / "idl_kalders.so", fs::copy_options::overwrite_existing);
  std::ifstream in(module.parent_path() / "idl_kalders.dlm");
  std::ofstream dlm(dir / "idl_kalders.dlm");
  std::string line;
  while (std::getline(in, line)) {
    // Changes the minimum argument count from 2 to 1 and adds a procedure the module never
    // registers, so the program must exit nonzero and name both routines.
    if (line == "FUNCTION ARRAY_ANY_MATCH 2 2") line = "FUNCTION ARRAY_ANY_MATCH 1 2";
    dlm << line << "\n";
  }
  dlm << "PROCEDURE NOT_THERE 0 1\n";
  dlm.close();
  std::string out;
  EXPECT_NE(Run((dir / "idl_kalders.so").string(), &out), 0);
  EXPECT_NE(out.find("ARRAY_ANY_MATCH"), std::string::npos) << out;
  EXPECT_NE(out.find("NOT_THERE"), std::string::npos) << out;
  // Removes the copied module and .dlm.
  fs::remove_all(dir);
}

}  // namespace
