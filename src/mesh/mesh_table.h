#pragma once
#include "frame/registration.h"
namespace kalders {
// The decimation family's function table (MESH_THIN).
RoutineTable MeshFunctions();

// MESH_THIN(vertices, connectivity, count, outVertices, outConnectivity [, keywords]): thins a
// polygon mesh by edge collapses; the number of triangles left, or -1 without working memory.
IDL_VPTR MESH_THIN(int argc, IDL_VPTR *argv, char *argk);
}  // namespace kalders
