// The runner's loop speed: a FOR loop of ten million iterations adding its counter to a sum, run
// by the host's program, beside the same loop run by Python 3. Each side is a child process
// timed by the processor time it used (user + system, from the kernel's accounting), which a
// machine shared with other work disturbs less than wall time; start-up is included on both.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ratio_report.h"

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

void Measure(benchmark::State &state, const std::vector<std::string> &args) {
  for (auto _ : state) {
    double seconds = ChildSeconds(args);
    if (seconds < 0) {
      state.SkipWithError(("could not run " + args[0]).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * 10000000);
}

void BM_RunnerForLoop(benchmark::State &state) { Measure(state, {KALDERS_CLI, "-e", kRunnerLoop}); }
void BM_PythonForLoop(benchmark::State &state) { Measure(state, {"python3", "-c", kPythonLoop}); }

BENCHMARK(BM_RunnerForLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonForLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return kbench::RunWithRatios(argc, argv,
                               {{"runner FOR loop / Python loop (10 million s = s + i)",
                                 "BM_RunnerForLoop/iterations:3/manual_time",
                                 "BM_PythonForLoop/iterations:3/manual_time", 1.0}});
}
