// The decimation family: MESH_THIN (functions), then SLAB (procedures). Its exit handler releases
// the working memory kept between calls (the module's helper threads are stopped by the module's
// own exit handler).
#include "frame/families.h"
#include "frame/registration.h"
#include "mesh/mesh_core.h"
#include "mesh/mesh_table.h"
#include "slab/slab_family.h"

namespace kalders {

namespace {

void StopDecimationWork() { mesh::releaseRetainedMemory(); }

}  // namespace

int InitDecimationFamily() {
  return RegisterFamily(MeshFunctions(), SlabProcedures(), StopDecimationWork);
}

}  // namespace kalders
