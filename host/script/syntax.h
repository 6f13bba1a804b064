// The programs the command-line interpreter understands, as a syntax tree, and the parser that
// makes them from source text. The language is a subset of IDL's, with IDL's meaning:
// assignments, procedure calls with positional arguments and keywords, @batch inclusion, IF, FOR,
// WHILE, REPEAT, CASE, SWITCH and BEGIN...END blocks, BREAK, CONTINUE, PRO and FUNCTION definitions
// with RETURN, and expressions with IDL's operators and precedence over literals of every numeric
// type, strings, array literals, variables, function calls, subscripts and structure tags.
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

// The operators of expressions. Unary ones: Neg (-), Not (NOT), LNot (~).
enum class Op {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Min,
  Max,  // arithmetic (Min is <, Max is >)
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,  // relational: BYTE results
  And,
  Or,
  Xor,  // bitwise for integers
  LAnd,
  LOr,  // && and ||: scalars, short-circuit
  Neg,
  Not,
  LNot
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// What a name in a routine's code stands for, bound once per routine by the interpreter's resolve
// pass (see the interpreter) before the code first runs.
struct Binding {
  // Variable: slot is the name's index among its routine's variables. A call: a built-in
  // (function or procedure), N_PARAMS, or Late: the script's own routine or the module's, found
  // at the first call and kept while no routine has been defined or registered since.
  enum Kind { Unresolved, Variable, SystemVariable, Builtin, NParams, Late } kind = Unresolved;
  int slot = -1;                 // Variable, and a Late function call (a variable it may subscript)
  const void *target = nullptr;  // Builtin, SystemVariable: the interpreter's table entry
  // Late: what the last call found, and the definitions it was found among.
  mutable const void *found = nullptr;
  mutable int foundKind = 0;
  mutable uint64_t foundIn = 0;
};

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
    Unary,      // op base
    Binary,     // base op other
    Ternary,    // base ? other : third
    Tag,        // base.name or base.(index)
    Paren       // (base): an expression, never a named variable
  } kind;
  size_t column = 0;
  int type = IDL_TYP_UNDEF;  // Number
  IDL_ALLTYPES value{};      // Number
  std::string text;          // String text; Variable, Call and Tag names (upper case)
  Op op = Op::Add;           // Unary, Binary
  int depth = 0;             // ArrayLit
  ExprPtr base, other, third, tagIndex;
  std::vector<ExprPtr> items;  // ArrayLit
  std::vector<Arg> args;       // Call
  std::vector<Index> indices;  // Subscript
  Binding bound;               // Variable and Call

  Expr() = default;
  Expr(const Expr &) = delete;
  Expr &operator=(const Expr &) = delete;
  // Takes the tree apart in a loop: a chain of any length is freed without one call per link.
  ~Expr();
};

struct CaseClause;

struct Statement {
  enum Kind {
    Assign,     // name = value, or name[indices] = value
    Procedure,  // name, args...
    Batch,      // @path
    If,         // IF value THEN body ELSE otherwise
    For,        // FOR name = value, limit [, step] DO body
    While,      // WHILE value DO body
    Repeat,     // REPEAT body UNTIL value
    Block,      // BEGIN body END
    Break,
    Continue,
    Return,  // RETURN [, value]
    Case,    // CASE value OF clauses ENDCASE: the first clause that matches
    Switch   // SWITCH value OF clauses ENDSWITCH: from the first that matches on, until BREAK
  } kind = Procedure;
  std::string name;            // variable or procedure (upper case); Batch: the path as written
  std::vector<Index> indices;  // Assign into a subscripted variable
  ExprPtr value, limit, step;
  std::vector<Arg> args;
  std::vector<Statement> body, otherwise;
  std::vector<CaseClause> clauses;  // Case and Switch
  size_t column = 0;
  int line = 0;   // index of its logical line in the program's lines
  Binding bound;  // Assign and For: the variable; Procedure: the procedure
};

// One clause of CASE or SWITCH: value: statement, or ELSE: statement (match is null; it matches
// wherever it stands). The statement may be missing.
struct CaseClause {
  ExprPtr match;
  std::vector<Statement> body;
};

// A logical line of source: physical lines joined at $ continuations, comments removed.
struct SourceLine {
  int line = 0;      // number of its first physical line (1-based)
  std::string code;  // joined code, without comments
  std::string text;  // the physical lines as written, joined by newlines
};

// A procedure or function defined in a program.
struct Routine {
  std::string name;  // upper case
  bool isFunction = false;
  std::vector<std::string> params;                            // positional parameters, in order
  std::vector<std::pair<std::string, std::string>> keywords;  // keyword name, its variable
  std::vector<Statement> body;
  int line = 0;  // index of its PRO or FUNCTION line
  // The names of its variables, by slot (filled by the resolve pass).
  std::vector<std::string> variables;
};

// A parsed source file: its lines, main-level statements and routine definitions.
struct Program {
  std::vector<SourceLine> lines;
  std::vector<Statement> main;
  std::vector<std::shared_ptr<Routine>> routines;
  std::vector<std::string> mainVariables;  // the main-level statements' variables, by slot
};

// A syntax error found in a program: the error and the index of its logical line.
struct ProgramError {
  SyntaxError error;
  int line = 0;
};

// Splits source text into logical lines (blank and comment-only lines are dropped).
std::vector<SourceLine> SplitLines(const std::string &source);

// Whether a physical line ends in the $ that continues a statement on the next line.
bool ContinuesOnNextLine(const std::string &physical);

// Parses a whole program. Every syntax error is added to errors (the program must not run when
// there is any); parsing goes on at the next line after each.
Program ParseProgram(const std::string &source, std::vector<ProgramError> *errors);

// How deeply expressions and blocks may nest; deeper source is a syntax error, which keeps the
// parser, the evaluator and the tree's teardown within the stack. Chains through a first operand
// (a+b+c..., a[0][0]..., a.b.c...) do not nest: they are parsed, evaluated and freed in loops.
constexpr int kMaxNesting = 256;

}  // namespace kscript
