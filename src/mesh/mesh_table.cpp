// The decimation family's function table.
#include "mesh/mesh_table.h"

#include <iterator>

namespace kalders::mesh {

RoutineTable MeshFunctions() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(MESH_THIN, "MESH_THIN", 5, 5, IDL_SYSFUN_DEF_F_KEYWORDS),
  };
  return {functions, static_cast<int>(std::size(functions))};
}

}  // namespace kalders::mesh
