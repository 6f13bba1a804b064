// Routine tables and family registration shared by every family's initialiser.
#pragma once

#include "host_api.h"

namespace kalders {

// A family's table of host-callable routines (extended entries).
struct RoutineTable {
  IDL_SYSFUN_DEF2 *entries;  // may be NULL when count is 0
  int count;
};

// Registers one table: functions (isFunction true) or procedures. Returns nonzero on success.
int RegisterTable(const RoutineTable &table, bool isFunction);

// Whether a table registered through RegisterTable holds a routine of this kind and name (upper
// case, compared exactly). Routines added one by one later (external procedures) are not counted.
bool IsTableRoutine(const char *name, bool isFunction);

// The usual end of a family initialiser: registers the function table, then (for families with
// two tables) the procedure table, then the exit handler. Returns 1, or 0 at the first refused
// table: the later table and the exit handler are then not registered.
int RegisterFamily(const RoutineTable &functions, IDL_EXIT_HANDLER_FUNC exitHandler);
int RegisterFamily(const RoutineTable &functions, const RoutineTable &procedures,
                   IDL_EXIT_HANDLER_FUNC exitHandler);
// A family of procedures only: its table, then the exit handler.
int RegisterProcedureFamily(const RoutineTable &procedures, IDL_EXIT_HANDLER_FUNC exitHandler);

// Builds an extended entry of a function (IDL_SYSRTN_FUN) or a procedure (IDL_SYSRTN_PRO).
template <typename Routine>
inline IDL_SYSFUN_DEF2 Entry(Routine routine, const char *name, int minArgs, int maxArgs,
                             int flags) {
  return {reinterpret_cast<IDL_SYSRTN_GENERIC>(routine),
          const_cast<char *>(name),
          static_cast<unsigned short>(minArgs),
          static_cast<unsigned short>(maxArgs),
          flags,
          nullptr};
}

// An exit handler for families that hold nothing between calls.
void NoExitWork();

}  // namespace kalders
