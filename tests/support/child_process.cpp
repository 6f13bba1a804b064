/*
 * Forks children for tests: RunInChild runs a callable in a copy of this process, and RunProgram
 * execs a program. Both flush stdio before the fork and reap the child through ExitStatus, which
 * turns anything but a normal exit into -1. CapAddressSpace runs only in the child, so the test
 * process keeps its own limits.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace ktest {

namespace {

int ExitStatus(pid_t pid) {
  int status = 0;
  // waitpid blocks until the child ends; an error or a different pid gives -1 rather than a
  // status.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CapAddressSpace(int64_t extraBytes) {
  long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (!statm) return false;
  const bool read = fscanf(statm, "%ld", &pages) == 1;
  fclose(statm);
  if (!read) return false;
  // The first field of statm is the total program size in pages. For example, 50000 pages of 4096
  // bytes plus 1 MiB extra gives 204800000 + 1048576 bytes. Soft and hard limits are set to the
  // same value, so the child cannot raise the limit again.
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       static_cast<rlim_t>(extraBytes);
  const rlimit cap = {limit, limit};
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace

int RunInChild(const std::function<int()> &body, int64_t capBytes) {
  fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The cap is set before body runs, so every allocation body makes counts against it.
    if (capBytes > 0 && !CapAddressSpace(capBytes)) _exit(kChildNoCap);
    const int status = body();
    fflush(nullptr);
    _exit(status);
  }
  return ExitStatus(pid);
}

int RunProgram(const std::vector<std::string> &argv, const std::string &outPath) {
  if (argv.empty()) return 127;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!outPath.empty()) {
      const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Output is redirected before the exec. A failed open or dup2 gives 127, the same status as
      // a failed exec.
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return ExitStatus(pid);
}

}  // namespace ktest
