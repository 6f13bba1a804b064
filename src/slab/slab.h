// The block copy family: SLAB. Its folder registers it as a family of its own (slab_family.cpp),
// right after the decimation family's MESH_THIN, so that the routines keep their order.
#pragma once

#include "frame/host_api.h"

namespace kalders::slab {

// SLAB, source, destination [, CLIP=, PASTE_ARRAY=, PASTE_POSITION=, PASTE_STRIDE=, POSITION=,
// SIZE=, STRIDE=]: copies a strided block of the source into a new array (stored in the named
// destination) or, with PASTE_ARRAY, into the existing destination array in place.
void SLAB(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::slab
