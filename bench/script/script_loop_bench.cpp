// The runner's loop speed: a FOR loop of ten million iterations adding its counter to a sum, run
// by the host's program, beside the same loop run by Python 3, in paired rounds (see
// support/paired_ratio.h). Each side is a child process timed by the processor time it used
// (user + system, from the kernel's accounting), which a machine shared with other work disturbs
// less than wall time; start-up is included on both.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/paired_ratio.h"

namespace {

constexpr const char *kRunnerLoop = "s = 0LL & for i = 0L, 9999999L do s = s + i & print, s";
constexpr const char *kPythonLoop =
    "s = 0\n"
    "for i in range(10000000): s = s + i\n"
    "print(s)";

// Runs the program with its output discarded; the processor seconds it used, or -1 on failure.
double ChildSeconds(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Run(const std::vector<std::string> &args) {
  if (ChildSeconds(args) < 0) {
    fprintf(stderr, "could not run %s\n", args[0].c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  kbench::Comparisons() = {
      {"runner_for_loop",
       {{"runner",
         [] {
           Run({KALDERS_CLI, "-e", kRunnerLoop});
         }},
        {"python",
         [] {
           Run({"python3", "-c", kPythonLoop});
         }}},
       {{"runner FOR loop / Python loop (10 million s = s + i), CPU", 0, 1, kbench::AtLeast(1.0),
         kbench::Clock::kCpu}},
       5},
  };
  return kbench::RunComparisons(argc, argv);
}
