// The statements the command-line interpreter understands, as a syntax tree, and the parser that
// makes them from source text. The language is a small subset of IDL's, with IDL's meaning:
// assignments, procedure calls with positional arguments and keywords, @batch inclusion,
// expressions with literals of every numeric type, strings, array literals, variables, function
// calls, unary minus, + - * /, subscripts and structure tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "idl_abi.h"

namespace kscript {

// A fault in the source text: what and where (column in the statement's joined text).
struct SyntaxError {
  std::string message;  // without "% "
  size_t column = 0;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One subscript position: i, lo:hi, lo:hi:step, lo:*, or *.
struct Index {
  enum Kind { Single, Range, All } kind = Single;
  ExprPtr lo, hi, step;  // Range: hi is null for lo:*
};

// One argument of a call: positional (keyword empty), NAME=value, or /NAME (flag).
struct Arg {
  std::string keyword;  // upper case as written (may be an abbreviation)
  bool flag = false;    // /NAME: the value is the integer 1
  ExprPtr value;
};

struct Expr {
  enum Kind {
    Number,     // literal: type + value
    String,     // literal: text
    ArrayLit,   // [items]; depth = concatenation dimension (nested literals count)
    Variable,   // name
    Call,       // name(args): a function call, or a subscript when name is only a variable
    Subscript,  // base[indices]
    Negate,     // -base
    Binary,     // base op other: + - * /
    Tag,        // base.name or base.(index)
    Paren       // (base): an expression, never a named variable
  } kind;
  size_t column = 0;
  int type = IDL_TYP_UNDEF;    // Number
  IDL_ALLTYPES value{};        // Number
  std::string text;            // String text; Variable, Call and Tag names (upper case)
  char op = 0;                 // Binary
  int depth = 0;               // ArrayLit
  ExprPtr base, other, tagIndex;
  std::vector<ExprPtr> items;  // ArrayLit
  std::vector<Arg> args;       // Call
  std::vector<Index> indices;  // Subscript
};

struct Statement {
  enum Kind {
    Assign,     // name = value, or name[indices] = value
    Procedure,  // name, args...
    Batch       // @path
  } kind = Procedure;
  std::string name;            // variable or procedure (upper case); Batch: the path as written
  std::vector<Index> indices;  // Assign into a subscripted variable
  ExprPtr value;
  std::vector<Arg> args;
  size_t column = 0;
};

// A logical line of source: physical lines joined at $ continuations, comments removed.
struct SourceLine {
  int line = 0;       // number of its first physical line (1-based)
  std::string code;   // joined code, without comments
  std::string text;   // the physical lines as written, joined by newlines
};

// Splits source text into logical lines (blank and comment-only lines are dropped).
std::vector<SourceLine> SplitLines(const std::string &source);

// Whether a physical line ends in the $ that continues a statement on the next line.
bool ContinuesOnNextLine(const std::string &physical);

// Parses a logical line into its statements (separated by &). Throws SyntaxError.
std::vector<Statement> ParseLine(const std::string &code);

}  // namespace kscript
