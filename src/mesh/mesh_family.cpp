// The decimation family: MESH_THIN. Its exit handler releases the working memory kept between
// calls (the module's helper threads are stopped by the module's own exit handler). SLAB, once
// registered here, is a family of its own (src/slab), registered right after this one.
#include "frame/families.h"
#include "frame/registration.h"
#include "mesh/mesh_core.h"
#include "mesh/mesh_table.h"

namespace kalders {

namespace {

void StopDecimationWork() { mesh::ReleaseRetainedMemory(); }

}  // namespace

int InitDecimationFamily() { return RegisterFamily(mesh::MeshFunctions(), StopDecimationWork); }

}  // namespace kalders
