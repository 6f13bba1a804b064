// Compares the routines a module registered with the lines of its .dlm description file.
#pragma once

#include <string>
#include <vector>

#include "kalders_host/host.h"

namespace khost {

// Reads the routine lines of a .dlm file. Returns false (with why) when it cannot be read.
bool ReadDlm(const std::string &path, std::vector<RoutineInfo> *routines, std::string *why);

// Every difference between the registered routines and the .dlm lines, one text each.
std::vector<std::string> CompareWithDlm(const std::vector<RoutineInfo> &registered,
                                        const std::vector<RoutineInfo> &described);

// The .dlm path beside a module path (same folder and base name).
std::string DlmPathFor(const std::string &modulePath);

}  // namespace khost
