#include "registration.h"

namespace kalders {

// Every table goes through the extended registration call: current hosts expect it, and some
// ignore the classic one.
int RegisterTable(const RoutineTable &table, bool isFunction) {
  return HostApi::RegisterRoutines(table.entries, isFunction ? 1 : 0, table.count);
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

void NoExitWork() {}

}  // namespace kalders
