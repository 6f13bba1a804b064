// Not built yet: MESH_THIN joins this table.
#include "mesh/mesh_table.h"
namespace kalders {
RoutineTable MeshFunctions() { return {nullptr, 0}; }
}  // namespace kalders
