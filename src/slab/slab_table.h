#pragma once
#include "frame/registration.h"
namespace kalders {
// The decimation family's procedure table (SLAB).
RoutineTable SlabProcedures();
}  // namespace kalders
