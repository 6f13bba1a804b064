// The ARRAY UTILS family: ARRAY_ANY_MATCH.
#pragma once

#include <cstdint>

#include "host_api.h"

namespace kalders {

// Whether a[i] == b[i] for some i < n, comparing elements of the type code `type` (1, 2, 3, 4, 5,
// 10, 11, 12, 13); other types are not compared and give false. Floats use IEEE equality: NaN
// matches nothing, +0 matches -0. a and b must each hold n elements of the type.
bool AnyMatch(int type, const void *a, const void *b, int64_t n);

IDL_VPTR ARRAY_ANY_MATCH(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
