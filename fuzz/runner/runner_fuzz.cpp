// The command-line interpreter on any source text: parsed, then run with the module loaded. The
// script may only call the interpreter's built-in functions, PRINT, HELP and EXIT, and the module
// routines that work in memory (no files, sockets, devices, shared memory, foreign libraries or
// waiting); every other call, and every @ batch file, is an error of the script. A run carries out
// at most a few hundred statements and loop rounds, and arrays and joined strings stay small, so
// that no script runs for long or takes much memory. After each run (the interpreter gone) no
// host temporary, host memory or open keyword processing may be left. Inputs may be long
// (runner.options: 128 KiB), and the seeds include chains of thousands of links, so that a
// shape whose parsing, evaluation or teardown takes stack per link is found.
#include <set>
#include <string>

#include "builtins.h"
#include "interpreter.h"
#include "support/fuzz_host.h"
#include "values.h"

namespace {

// Module routines that read and write only their arguments.
const std::set<std::string> kModuleRoutines = {
    "ARRAY_ANY_MATCH", "EXTPROC_QUERY", "MESH_THIN", "PACKVAR", "SLAB", "UNPACKVAR",
};
// The interpreter's own procedures that touch nothing outside the run.
const std::set<std::string> kProcedures = {"PRINT", "HELP", "EXIT"};

bool Allowed(const std::string &name) {
  return kModuleRoutines.count(name) || kProcedures.count(name) ||
         kscript::FindBuiltinFunction(name) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  static const bool bounded = [] {
    khost::SetArrayByteLimit(64 << 10);
    kscript::SetTextLimit(4096);
    return true;
  }();
  (void)bounded;
  const std::string source(reinterpret_cast<const char *>(data), size);

  kfuzz::Balance balance;
  {
    kscript::Interpreter interpreter([](const std::string &) {});
    kscript::Interpreter::Limits limits;
    limits.statements = 300;
    limits.allowCall = Allowed;
    interpreter.SetLimits(limits);
    interpreter.RunSource(source, "fuzz.pro");
  }
  balance.Check();
  return 0;
}
