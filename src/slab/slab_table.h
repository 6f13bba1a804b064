// Kept for the decimation family's initialiser, which includes it by this name.
#pragma once

#include "slab/slab_family.h"
