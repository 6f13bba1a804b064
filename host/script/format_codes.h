// Text through an explicit format, as the FORMAT keyword of STRING and PRINT gives it: quoted
// text, and the codes I, F, E, A and X with a repeat count, a width and digits (I's minimum
// digits), a width written with a leading 0 padding I, F and E with zeros after the sign. Any
// other code, group or flag, and values given to a format without a code for them, are errors,
// never a different text.
#pragma once

#include <string>
#include <vector>

#include "idl_abi.h"

namespace kscript {

// The records (lines) of the values' elements through the format, in order: the format is used
// again from its start while elements remain, and stops at the first code that finds none left.
// Errors name the routine.
std::vector<std::string> FormatRecords(const char *routine, const std::vector<IDL_VPTR> &values,
                                       const std::string &format);

}  // namespace kscript
