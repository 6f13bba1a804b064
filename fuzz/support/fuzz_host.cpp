/*
 * Holds the checks every fuzz target shares: a failed condition aborts with a message, and the
 * module loads once per process. A Balance taken before the calls records live host temporaries
 * and allocated bytes, and its Check compares them afterwards; a descriptor count works the same
 * way when taken before and after.
 */
#include "support/fuzz_host.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

namespace kfuzz {

void Require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void LoadModuleOnce() {
  static bool loaded = false;
  if (loaded) return;
  khost::SetStrictKeywords(true);
  khost::SetEcho(false);
  // A module that fails to load ends the process with exit status 1 instead of abort.
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) {
    std::fprintf(stderr, "the module did not load: %s\n", khost::LastLoadError().c_str());
    std::exit(1);
  }
  khost::TakeOutput();
  loaded = true;
}

Balance::Balance() : temporaries_(khost::LiveTemporaries()), memory_(khost::LiveMemAllocBytes()) {}

void Balance::Check() {
  Require(khost::LiveTemporaries() == temporaries_, "a call left a host temporary alive");
  Require(khost::LiveMemAllocBytes() == memory_, "a call left host memory allocated");
  Require(khost::TakeOpenKeywordAborts().empty(), "a call aborted with its keywords open");
  khost::TakeOutput();
}

int OpenDescriptors() {
  DIR *dir = opendir("/proc/self/fd");
  Require(dir != nullptr, "cannot list /proc/self/fd");
  int n = 0;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

IDL_VPTR ByteVector(const uint8_t *bytes, size_t size) {
  static const uint8_t zero = 0;
  // Size 0 becomes a single zero byte, so an empty input and the input {0} give the same vector.
  if (size == 0) {
    bytes = &zero;
    size = 1;
  }
  return khost::ArrayOf(IDL_TYP_BYTE, {static_cast<IDL_MEMINT>(size)}, bytes);
}

}  // namespace kfuzz
