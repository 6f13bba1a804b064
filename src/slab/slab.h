// The block copy family: SLAB, registered by the decimation family as its procedure table.
#pragma once

#include "frame/host_api.h"

namespace kalders {

// SLAB, source, destination [, CLIP=, PASTE_ARRAY=, PASTE_POSITION=, PASTE_STRIDE=, POSITION=,
// SIZE=, STRIDE=]: copies a strided block of the source into a new array (stored in the named
// destination) or, with PASTE_ARRAY, into the existing destination array in place.
void SLAB(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
