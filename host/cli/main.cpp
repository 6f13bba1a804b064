// kalders: the embedded host's command-line program. Loads the module as a real host does, lists
// every routine it registered (like HELP, /DLM) and checks them against the module's .dlm file.
#include <cstdio>
#include <cstring>
#include <string>

#include "dlm_check.h"
#include "kalders_host/host.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: kalders [--module PATH]\n"
          "  Loads the module, lists its routines and checks them against its .dlm file.\n");
}

void ListRoutines(const std::vector<khost::RoutineInfo> &routines) {
  for (auto &r : routines) {
    printf("    %-9s %-20s args %d-%d%s\n", r.isFunction ? "Function" : "Procedure",
           r.name.c_str(), r.minArgs, r.maxArgs, r.keywords ? "  keywords" : "");
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string module = khost::DefaultModulePath();
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--module") && i + 1 < argc) {
      module = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }

  int loaded = khost::LoadModule(module);
  if (loaded < 0) {
    fprintf(stderr, "kalders: cannot load %s: %s\n", module.c_str(), khost::LastLoadError().c_str());
    return 1;
  }
  if (loaded == 0) {
    fprintf(stderr, "kalders: IDL_Load of %s returned 0\n", module.c_str());
    return 1;
  }

  auto routines = khost::Routines();
  printf("** IDL_KALDERS - %s\n    Loaded DLM, %zu routines.\n", module.c_str(), routines.size());
  ListRoutines(routines);

  std::vector<khost::RoutineInfo> described;
  std::string why;
  std::string dlm = khost::DlmPathFor(module);
  int status = 0;
  if (!khost::ReadDlm(dlm, &described, &why)) {
    fprintf(stderr, "kalders: %s\n", why.c_str());
    status = 1;
  } else {
    auto problems = khost::CompareWithDlm(routines, described);
    for (auto &p : problems) fprintf(stderr, "kalders: %s: %s\n", dlm.c_str(), p.c_str());
    if (!problems.empty()) status = 1;
    else printf("    %s agrees with the registered routines.\n", dlm.c_str());
  }
  khost::Shutdown();
  return status;
}
