// The decimation family's routine: MESH_THIN, its table and its named result.
#pragma once

#include "frame/registration.h"

namespace kalders::mesh {

// MESH_THIN's result besides the count of triangles left.
enum ThinResult : int {
  kNoWorkingMemory = -1,  // the working memory could not be had; the outputs are as they were
};

// The decimation family's function table (MESH_THIN).
RoutineTable MeshFunctions();

// MESH_THIN(vertices, connectivity, count, outVertices, outConnectivity [, keywords]): thins a
// polygon mesh by edge collapses; the number of triangles left, or kNoWorkingMemory.
IDL_VPTR MESH_THIN(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::mesh
