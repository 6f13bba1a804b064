// The ARRAY UTILS family: ARRAY_ANY_MATCH.
#pragma once

#include <cstdint>

#include "host_api.h"

namespace kalders::array_utils {

// ARRAY_ANY_MATCH's results (a soft error gives kNoMatch after its message).
enum MatchResult : int {
  kNoMatch = 0,
  kMatch = 1,
};

// Whether a[i] == b[i] for some i < n, comparing elements of the type code `type`: integers,
// pointers and object references bit for bit; floats with IEEE equality (NaN matches nothing, +0
// matches -0); complex values when both parts are equal so; strings by their text. Structures
// (type 8) and unknown codes are not compared and give false. a and b must each hold n elements of
// the type (for strings, n string descriptors).
bool AnyMatch(int type, const void *a, const void *b, int64_t n);

IDL_VPTR ARRAY_ANY_MATCH(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::array_utils
