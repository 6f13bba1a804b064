// Text of PRINT and HELP, in IDL's free format for the common cases: scalars, arrays row by row
// (a line never grows past the width while more elements follow), strings, structures.
#pragma once

#include <string>
#include <vector>

#include "idl_abi.h"

namespace kscript {

// The lines PRINT writes for its arguments, each ending in a newline.
std::string PrintText(const std::vector<IDL_VPTR> &items, size_t width = 80);
// The line HELP writes about a variable (name as shown, e.g. "X" or "<Expression>").
std::string HelpText(const std::string &name, IDL_VPTR v);

}  // namespace kscript
