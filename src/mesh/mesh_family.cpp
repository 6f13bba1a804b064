// The decimation family: MESH_THIN (functions), then SLAB (procedures).
#include "frame/families.h"
#include "frame/registration.h"
#include "mesh/mesh_table.h"
#include "slab/slab_table.h"

namespace kalders {

int InitDecimationFamily() { return RegisterFamily(MeshFunctions(), SlabProcedures(), NoExitWork); }

}  // namespace kalders
