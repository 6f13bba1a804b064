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
};

// Newest definition first; empty when the family initialises.
extern ExtProcDef *gDefinitions;

// The definition whose name matches `name` whatever the case of its letters, or NULL.
ExtProcDef *FindExtProc(const char *name);

// Gives back every definition's library and frees the definitions (exit handler).
void ReleaseExtProcs();

// The two entries every defined routine is registered with.
IDL_VPTR ExtProcFunctionEntry(int argc, IDL_VPTR *argv, char *argk);
void ExtProcProcedureEntry(int argc, IDL_VPTR *argv, char *argk);

}  // namespace extproc

IDL_VPTR EXTPROC_DEFINE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_DEREF(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR EXTPROC_QUERY(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
