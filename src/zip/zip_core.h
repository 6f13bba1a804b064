// The ZIP family's host-free core (the object library kalders_zip_core): the handling of names
// (zip_names.h) and the reading of an archive's layout (zip_layout.h). Neither calls the host nor
// libzip; tests and fuzzers link the core and call it directly.
#pragma once

#include "zip_layout.h"
#include "zip_names.h"
