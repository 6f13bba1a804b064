// The external procedures' state between calls: the definitions made so far.
#include <cstring>

#include "extproc/extproc.h"

namespace kalders::extproc {

FamilyState gState;

void InitFamilyState() { gState.definitions = nullptr; }

ExtProcDef *FindExtProc(const char *name) {
  if (!name) return nullptr;
  // Hosts report the running routine's name upper-cased: an exact comparison finds it quickly.
  for (ExtProcDef *def = gState.definitions; def; def = def->next)
    if (strcmp(def->name, name) == 0) return def;
  for (ExtProcDef *def = gState.definitions; def; def = def->next)
    if (SameName(def->name, name)) return def;
  return nullptr;
}

void DiscardDefinition(ExtProcDef *def) {
  platform::Platform().closeLibrary(def->library);
  platform::Platform().releaseCall(def->plan);
  platform::Platform().releaseRoutineEntry(def->hostEntry);
  delete def;
}

void ExitFamilyState() {
  ExtProcDef *def = gState.definitions;
  gState.definitions = nullptr;
  while (def) {
    ExtProcDef *next = def->next;
    DiscardDefinition(def);
    def = next;
  }
}

}  // namespace kalders::extproc
