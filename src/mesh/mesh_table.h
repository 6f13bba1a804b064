#pragma once
#include "frame/registration.h"
namespace kalders {
// The decimation family's function table (MESH_THIN).
RoutineTable MeshFunctions();
}  // namespace kalders
