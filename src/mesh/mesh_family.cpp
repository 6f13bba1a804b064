// The decimation family: MESH_THIN (functions), then SLAB (procedures). Its exit handler stops
// the thinning's helper threads and releases the working memory kept between calls.
#include "frame/families.h"
#include "frame/registration.h"
#include "mesh/mesh_core.h"
#include "mesh/mesh_platform.h"
#include "mesh/mesh_table.h"
#include "slab/slab_family.h"

namespace kalders {

namespace {

void StopDecimationWork() {
  mesh::stopWorkers();
  mesh::releaseRetainedMemory();
}

}  // namespace

int InitDecimationFamily() {
  return RegisterFamily(MeshFunctions(), SlabProcedures(), StopDecimationWork);
}

}  // namespace kalders
