// Informational messages of the interpreter: IDL's "% ..." lines that do not stop a statement
// (a string that is not a number, an arithmetic fault). The interpreter routes them to its output.
#pragma once

#include <functional>
#include <string>

namespace kscript {

// Where Warn sends its text (without "% "); nothing is printed while no sink is set.
void SetWarningSink(std::function<void(const std::string &)> sink);
void Warn(const std::string &text);

}  // namespace kscript
