// What the three ZIP routines share: their argument checks and the printing of their progress
// and error lines.
#pragma once

#include <string>
#include <vector>

#include "frame/host_api.h"

namespace kalders::zip {

// Formats a line of any length and prints it through the host's generic message, which prints
// and returns.
void Print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Texts of a string array, in order.
std::vector<std::string> TextsOf(IDL_VPTR array);

// The archive argument: a scalar string. Aborts otherwise (keyword processing released first).
void RequireArchiveName(IDL_VPTR v);
// A list argument: a string array. Aborts otherwise (keyword processing released first).
void RequireStringArray(IDL_VPTR v);

}  // namespace kalders::zip
