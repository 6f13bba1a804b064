// External procedures: the definitions made by EXTPROC_DEFINE and the routines of the family.
#pragma once

#include "extproc/extproc_core.h"
#include "extproc/extproc_platform.h"
#include "frame/host_api.h"

namespace kalders {
namespace extproc {

// One definition: a library function bound to a host routine. Kept in the C allocator (it lives
// from its definition until the host exits).
struct ExtProcDef {
  ExtProcDef *next;               // the next older definition
  char name[kMaxNameLength + 1];  // upper-case routine name
  void *entry;                    // the exported function
  void *library;                  // one load reference, given back at exit
  Signature sig;                  // result and argument types
  int cdecl;                      // the CDECL keyword at definition time
  CallPlan *plan;                 // the foreign call, prepared at definition
  RoutineEntry *hostEntry;        // the definition's own host routine entry
};

// Newest definition first; empty when the family initialises.
extern ExtProcDef *gDefinitions;

// The definition whose name matches `name` whatever the case of its letters, or NULL.
ExtProcDef *FindExtProc(const char *name);

// Gives back every definition's library and frees the definitions (exit handler).
void ReleaseExtProcs();

// One call of a defined routine with the host's arguments: converts them, calls the library
// function and returns its result as a new host scalar (NULL for a procedure). Aborts through the
// host's checks.
IDL_VPTR CallDefinition(const ExtProcDef *def, int argc, IDL_VPTR *argv);
// The same as the handler of a definition's routine entry (`def` is the entry's data).
void *RunDefinition(void *def, int argc, void **argv);

}  // namespace extproc

IDL_VPTR EXTPROC_DEFINE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_DEREF(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_QUERY(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
