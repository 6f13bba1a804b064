// External procedures: the definitions made by EXTPROC_DEFINE and the routines of the family.
#pragma once

#include "extproc/extproc_core.h"
#include "extproc/extproc_platform.h"
#include "frame/host_api.h"

namespace kalders::extproc {

// One definition: a library function bound to a host routine. Kept in the C allocator (it lives
// from its definition until the host exits).
struct ExtProcDef {
  ExtProcDef *next;                   // the next older definition
  char name[kMaxNameLength + 1];      // upper-case routine name
  void *entry;                        // the exported function
  void *library;                      // one load reference, given back at exit
  Signature sig;                      // result and argument types
  int cdecl;                          // the CDECL keyword at definition time
  platform::CallPlan *plan;           // the foreign call, prepared at definition
  platform::RoutineEntry *hostEntry;  // the definition's own host routine entry
};

// Results of EXTPROC_DEFINE.
enum DefineResult : int {
  kDefined = 0,         // the routine is defined
  kAlreadyDefined = 1,  // a definition of that name exists and stays as it is
  kNoLibrary = -1,      // the library cannot be loaded
  kNoExport = -2,       // the library exports no such function
  kNameTaken = -3,      // a routine of the host or the module has the name, or the host refused it
};

// Everything the family keeps between calls.
struct FamilyState {
  ExtProcDef *definitions = nullptr;  // newest first
};
extern FamilyState gState;

// Empties the state (the family's start).
void InitFamilyState();
// Gives back every definition's library and frees the definitions (the family's exit).
void ExitFamilyState();

// Gives back what a definition holds (its library, prepared call and routine entry) and frees it.
void DiscardDefinition(ExtProcDef *def);

// The definition whose name matches `name` whatever the case of its letters, or NULL.
ExtProcDef *FindExtProc(const char *name);

// One call of a defined routine with the host's arguments: converts them, calls the library
// function and returns its result as a new host scalar (NULL for a procedure). Aborts through the
// host's checks.
IDL_VPTR CallDefinition(const ExtProcDef *def, int argc, IDL_VPTR *argv);
// The same as the handler of a definition's routine entry (`def` is the entry's data).
void *RunDefinition(void *def, int argc, void **argv);

IDL_VPTR EXTPROC_DEFINE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_DEREF(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_QUERY(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::extproc
