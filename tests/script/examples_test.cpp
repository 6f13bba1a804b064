// Every example script runs through the command-line program from the repository root and prints
// exactly the expected output kept beside it (NAME.out for NAME.pro).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Examples that run as two sessions at once (a server and its clients): run by their own test.
bool TwoSession(const std::string &name) {
  return name == "socket_server" || name == "socket_client";
}

std::vector<std::string> ExampleNames() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(fs::path(KALDERS_SOURCE_ROOT) / "examples"))
    if (entry.path().extension() == ".pro" && !TwoSession(entry.path().stem().string()))
      names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in the folder with the arguments and standard input from a file; returns its
// exit status, output in *out (standard output and error together).
int RunProgram(const std::string &folder, const std::vector<std::string> &args, std::string *out,
               const std::string &input = "/dev/null") {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    if (chdir(folder.c_str()) != 0) _exit(126);
    // The scanner example scans SANE's test device, configured privately beside the examples.
    setenv("SANE_CONFIG_DIR", (fs::path(KALDERS_SOURCE_ROOT) / "examples" / "sane").c_str(), 1);
    // SANE's test device keeps a few bytes it never frees, and SANE unloads it at exit, so the
    // leak checker of the sanitizer build cannot even name it: the runs that scan (the scanner
    // example and the tour) leave leak checking to the scanner tests, which keep SANE loaded.
    for (const std::string &a : args)
      if (a == "examples/scan.pro" || a == "examples/tour.pro")
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    if (!freopen(input.c_str(), "r", stdin)) _exit(126);
    std::vector<char *> argv{const_cast<char *>(KALDERS_CLI)};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KALDERS_CLI, argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Example : public ::testing::TestWithParam<std::string> {};

TEST_P(Example, PrintsItsExpectedOutput) {
  fs::path root(KALDERS_SOURCE_ROOT);
  fs::path expected = root / "examples" / (GetParam() + ".out");
  ASSERT_TRUE(fs::exists(expected)) << "no expected output beside the example: " << expected;
  std::string out;
  int status = RunProgram(root.string(), {"examples/" + GetParam() + ".pro"}, &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, ReadAll(expected));
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(ExampleNames()),
                         [](const auto &row) { return row.param; });

TEST(ExampleTour, RunsEveryOtherExample) {
  std::string tour = ReadAll(fs::path(KALDERS_SOURCE_ROOT) / "examples" / "tour.pro");
  for (const std::string &name : ExampleNames()) {
    if (name == "tour") continue;
    EXPECT_NE(tour.find("@examples/" + name + ".pro"), std::string::npos)
        << name << " is not in the tour";
  }
}

// The socket server and three clients, each a program of its own started at once: the clients
// keep calling until the server listens, and every one prints its expected output.
TEST(ExampleSessions, ServerServesEveryClient) {
  fs::path root(KALDERS_SOURCE_ROOT);
  struct Session {
    std::string name;
    std::string out;
    int status = -1;
  };
  std::vector<Session> sessions{{"socket_server", "", -1}};
  for (int i = 0; i < 3; ++i) sessions.push_back({"socket_client", "", -1});
  std::vector<std::thread> running;
  for (Session &s : sessions)
    running.emplace_back([&root, &s] {
      s.status = RunProgram(root.string(), {"examples/" + s.name + ".pro"}, &s.out);
    });
  for (auto &t : running) t.join();
  for (const Session &s : sessions) {
    EXPECT_EQ(s.status, 0) << s.name << ":\n" << s.out;
    EXPECT_EQ(s.out, ReadAll(root / "examples" / (s.name + ".out"))) << s.name;
  }
}

TEST(Program, ScriptErrorsStopWithStatusOneAndThePromptGoesOn) {
  fs::path dir = fs::temp_directory_path() / ("kalders_script_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "bad.pro") << "print, 1\nprint, undefined_thing\nprint, 3\n";
  std::string out;
  EXPECT_EQ(RunProgram(dir.string(), {"bad.pro"}, &out), 1);
  EXPECT_EQ(out,
            "       1\n"
            "% PRINT: Variable is undefined: UNDEFINED_THING.\n"
            "% Execution halted at: $MAIN$ line 2 of bad.pro\n"
            "  print, undefined_thing\n");

  std::string statements = "exit, status=7";
  out.clear();
  EXPECT_EQ(RunProgram(dir.string(), {"-e", statements}, &out), 7) << out;

  // Several -e run in turn in one session, up to the first that fails.
  out.clear();
  EXPECT_EQ(RunProgram(dir.string(),
                       {"-e", "x = 41", "-e", "print, x + 1", "-e", "print, nothing", "-e",
                        "print, 'not reached'"},
                       &out),
            1);
  EXPECT_EQ(out,
            "      42\n% PRINT: Variable is undefined: NOTHING.\n"
            "% Execution halted at: $MAIN$ line 1 of -e\n  print, nothing\n");

  // A long chain (here 125 KB over 25,000 continuation lines) runs in the program's own stack.
  {
    std::ofstream chain(dir / "chain.pro");
    chain << "x = 0L $\n";
    for (int i = 0; i < 25000; ++i) chain << "  + 1 $\n";
    chain << "\nprint, x\n";
  }
  out.clear();
  EXPECT_EQ(RunProgram(dir.string(), {"chain.pro"}, &out), 0) << out.substr(0, 200);
  EXPECT_EQ(out, "       25000\n");

  // At the prompt an error is reported and the next line still runs.
  std::ofstream(dir / "typed.txt") << "print, nothing_here\nx = 41\nprint, x + 1\n";
  out.clear();
  int status = RunProgram(dir.string(), {"--prompt"}, &out, (dir / "typed.txt").string());
  fs::remove_all(dir);
  EXPECT_EQ(status, 0);
  size_t listed = out.find("agrees with the registered routines.\n");
  ASSERT_NE(listed, std::string::npos) << out;
  EXPECT_EQ(out.substr(listed + 37), "% PRINT: Variable is undefined: NOTHING_HERE.\n      42\n");
}

}  // namespace
