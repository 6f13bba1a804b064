// The decimation family's function table.
#include "mesh/mesh_table.h"

namespace kalders {

RoutineTable MeshFunctions() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(MESH_THIN, "MESH_THIN", 5, 5, IDL_SYSFUN_DEF_F_KEYWORDS),
  };
  return {functions, 1};
}

}  // namespace kalders
