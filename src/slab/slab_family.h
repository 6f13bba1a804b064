// The block copy family's routine table. SLAB registers as the decimation family's procedure table
// (after MESH_THIN's functions), so this folder exports the table rather than an initialiser.
#pragma once

#include "frame/registration.h"

namespace kalders {

// The decimation family's procedure table (SLAB).
RoutineTable SlabProcedures();

}  // namespace kalders
