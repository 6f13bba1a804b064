// The interpreter's built-in functions: array generators and makers, type conversions, STRING,
// STRTRIM, N_ELEMENTS, SIZE, TOTAL, MIN, MAX, ARRAY_EQUAL, REFORM, FILEPATH. Each behaves as IDL's
// routine of that name for the arguments and keywords it accepts. (The built-in procedures PRINT,
// HELP, WAIT, EXIT and FILE_DELETE live with the interpreter.)
#pragma once

#include <map>
#include <string>
#include <vector>

#include "values.h"

namespace kscript {

struct BuiltinArgs {
  const char *routine = "";
  std::vector<Value> positional;
  std::map<std::string, Value> keywords;  // by full keyword name

  bool Has(const char *keyword) const { return keywords.count(keyword) != 0; }
  // Whether the keyword is set (present and nonzero), as /KEYWORD sets it.
  bool Set(const char *keyword) const;
  IDL_VPTR Keyword(const char *keyword) const;  // nullptr when absent
};

using BuiltinFunction = Value (*)(BuiltinArgs &args);

struct Builtin {
  const char *name;
  int minArgs, maxArgs;
  std::vector<const char *> keywords;  // in alphabetical order
  BuiltinFunction function;
};

// The built-in function of that (upper-case) name, or nullptr.
const Builtin *FindBuiltinFunction(const std::string &name);
// Every built-in function, in the table's order.
const std::vector<Builtin> &BuiltinFunctions();

// A read-only system variable: its type and value.
struct SystemVariable {
  int type;
  IDL_ALLTYPES value;
};
// The system variable of that (upper-case) name, with its !, or nullptr.
const SystemVariable *FindSystemVariable(const std::string &name);

// The full name of the keyword that given abbreviates; throws IDL's message when none or several.
std::string MatchKeyword(const char *routine, const std::vector<const char *> &keywords,
                         const std::string &given);

// Stores a temporary into a named variable given as an output argument; throws when the argument
// is an expression.
void StoreOutput(const char *routine, const Value &target, Value value);

}  // namespace kscript
