#include "registration.h"

#include <cstring>

namespace kalders {

namespace {

// The tables registered so far (each family's tables are static, so a table registered again at a
// later load is the same one and is kept once).
struct KnownTable {
  RoutineTable table;
  bool isFunction;
};
constexpr int kMaxTables = 32;
KnownTable gTables[kMaxTables];
int gTableCount = 0;

void Remember(const RoutineTable &table, bool isFunction) {
  for (int i = 0; i < gTableCount; ++i)
    if (gTables[i].table.entries == table.entries && gTables[i].isFunction == isFunction) return;
  if (gTableCount < kMaxTables) gTables[gTableCount++] = {table, isFunction};
}

}  // namespace

// Every table goes through the extended registration call: current hosts expect it, and some
// ignore the classic one.
int RegisterTable(const RoutineTable &table, bool isFunction) {
  const int registered = HostApi::RegisterRoutines(table.entries, isFunction ? 1 : 0, table.count);
  if (registered) Remember(table, isFunction);
  return registered;
}

bool IsTableRoutine(const char *name, bool isFunction) {
  for (int i = 0; i < gTableCount; ++i) {
    if (gTables[i].isFunction != isFunction) continue;
    for (int j = 0; j < gTables[i].table.count; ++j)
      if (strcmp(gTables[i].table.entries[j].name, name) == 0) return true;
  }
  return false;
}

int RegisterFamily(const RoutineTable &functions, IDL_EXIT_HANDLER_FUNC exitHandler) {
  if (!RegisterTable(functions, true)) return 0;
  HostApi::RegisterExitHandler(exitHandler);
  return 1;
}

int RegisterFamily(const RoutineTable &functions, const RoutineTable &procedures,
                   IDL_EXIT_HANDLER_FUNC exitHandler) {
  if (!RegisterTable(functions, true)) return 0;
  if (!RegisterTable(procedures, false)) return 0;
  HostApi::RegisterExitHandler(exitHandler);
  return 1;
}

int RegisterProcedureFamily(const RoutineTable &procedures, IDL_EXIT_HANDLER_FUNC exitHandler) {
  if (!RegisterTable(procedures, false)) return 0;
  HostApi::RegisterExitHandler(exitHandler);
  return 1;
}

void NoExitWork() {}

}  // namespace kalders
