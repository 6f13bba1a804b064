// The interpreter of the command-line program: runs IDL statements against the module loaded into
// the embedded host, from script files (and the batch files they include with @) or one line at
// a time from a prompt. Variables are named host variables, so module routines receive and fill
// them exactly as under IDL.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "idl_abi.h"
#include "syntax.h"
#include "values.h"

namespace kscript {

struct Builtin;

class Interpreter {
 public:
  // out receives everything the interpreter and the host print, in order.
  explicit Interpreter(std::function<void(const std::string &)> out);
  ~Interpreter();
  Interpreter(const Interpreter &) = delete;
  Interpreter &operator=(const Interpreter &) = delete;

  // Runs a script file. Returns 0 when every statement ran, the status given to EXIT, or 1 after
  // an error (its message, line number and text are printed; nothing after it runs).
  int RunFile(const std::string &path);
  // Runs source text; name stands for its file in messages.
  int RunSource(const std::string &source, const std::string &name);
  // Runs one line typed at the prompt: an error is printed and the session goes on.
  void RunLine(const std::string &line);

  bool exited() const { return exited_; }
  int exitStatus() const { return exitStatus_; }

  // Asks the running statement to stop (from a signal handler): module routines that poll for
  // an interrupt see it, WAIT returns, and the script stops after the statement.
  static void Interrupt();

  // The named variable of that name, or nullptr (for tests).
  IDL_VPTR Find(const std::string &name) const;

  // Bounds for an embedding program that runs source it does not trust (the fuzz target).
  // statements: most statements and loop rounds one RunSource or RunLine may carry out (0: no
  // bound). allowCall: asked with the upper-case name before each call of a routine the script did
  // not define itself (built-in or module, procedure or function) and with "@" and the path before
  // each batch file; empty means every call is allowed. A spent budget or a refused call is an
  // error of the script, reported like any other.
  struct Limits {
    uint64_t statements = 0;
    std::function<bool(const std::string &name)> allowCall;
  };
  void SetLimits(Limits limits) { limits_ = std::move(limits); }

 private:
  // Where statements run: a file (or "" at the prompt), its program, the routine ($MAIN$ at the
  // main level) and the line being run.
  // slots holds the variables its code's names were bound to, each found in the running scope
  // at its first use.
  struct Location {
    std::string file;
    std::shared_ptr<const Program> program;
    std::string routine;
    const SourceLine *line;
    std::vector<IDL_VPTR> slots;
  };
  // The variables of the main level or of one routine call. A routine's parameters given named
  // variables refer to the caller's variables; the ones it made itself are deleted at its end.
  struct Scope {
    std::map<std::string, IDL_VPTR> vars;
    std::vector<IDL_VPTR> owned;
    int nParams = 0;
  };
  // A routine defined by a program, with the program that holds its lines.
  struct Defined {
    std::shared_ptr<const Routine> routine;
    std::shared_ptr<const Program> program;
    std::string file;
  };
  enum class Flow { Normal, Break, Continue, Return };
  struct Halt {};  // a script error already reported: unwind to the top
  struct ExitRequest {
    int status;
  };

  void Print(const std::string &text);  // host output first, then text
  void FlushHost();
  void ReportSyntax(const SyntaxError &e, const SourceLine &line, const std::string &file);
  void ReportError(const ScriptError &e);
  void ReportMath();
  void CheckInterrupt();
  // Counts one statement or loop round against the budget of SetLimits; fails once it is spent.
  void CountStep();
  // Fails when evaluation has used up its share of the stack: routine calls each nesting code up
  // to the syntax's limit would otherwise overflow it together.
  void CheckStack();
  // Fails when SetLimits refuses a call of the routine (or batch file) name.
  void CheckAllowed(const std::string &name);
  void RunProgram(const std::string &source, const std::string &file, bool atPrompt);
  Flow RunBlock(const std::vector<Statement> &body);
  Flow RunStatement(const Statement &st);
  Flow Execute(const Statement &st);
  Flow RunFor(const Statement &st);
  void RunBatch(const std::string &path);
  IDL_VPTR Variable(const std::string &name);
  // The variable a name was bound to, through the running code's slots.
  IDL_VPTR Variable(const Binding &bound, const std::string &name);

  // The resolve pass (resolve.cpp): binds the names of a program's main level and of each of its
  // routines to variable slots, built-ins and system variables, once, before any of it runs.
  void Resolve(Program &program);
  // What the routines defined and registered so far are: changes whenever one is added.
  uint64_t Definitions() const;
  using BuiltinProcedure = void (Interpreter::*)(const std::vector<Arg> &args);
  static const std::unordered_map<std::string, BuiltinProcedure> &BuiltinProcedures();
  // Evaluates numeric scalar arithmetic over literals and variables without making variables;
  // false when the expression is of another kind (nothing was evaluated with effect).
  bool EvalScalar(const Expr &e, int *type, IDL_ALLTYPES *out);

  Value Eval(const Expr &e);
  // Binary operators, subscripts and tags: the chain through their first operands evaluated in a
  // loop, first operand first, each link then applied to the value so far.
  Value EvalChain(const Expr &e);
  Value ApplyLink(const Expr &link, Value left);
  Value CallFunction(const Expr &e);
  Value CallBuiltin(const Builtin &b, const Expr &e);
  Flow RunCase(const Statement &st);
  std::vector<Subscript> EvalSubscripts(const std::vector<Index> &indices);
  Value CallModule(const std::string &name, bool isFunction, const std::vector<Arg> &args);
  void CallProcedure(const Statement &st);
  Value CallDefined(const Defined &d, const std::vector<Arg> &args);
  void Define(const std::shared_ptr<const Program> &program, const std::string &file);

  // Built-in procedures.
  void Print(const std::vector<Arg> &args);
  void Help(const std::vector<Arg> &args);
  void Wait(const std::vector<Arg> &args);
  void Exit(const std::vector<Arg> &args);
  void FileDelete(const std::vector<Arg> &args);

  std::function<void(const std::string &)> out_;
  std::vector<std::unique_ptr<Scope>> scopes_;  // the main level first, the running call last
  std::map<std::string, Defined> procedures_, functions_;
  std::vector<Location> stack_;  // files and routine calls being run, innermost last
  Value returnValue_;            // what the RETURN being carried out gives
  uint64_t defined_ = 0;         // routine definitions so far
  MathFlags math_;
  bool interactive_ = false;
  bool exited_ = false;
  int exitStatus_ = 0;
  Limits limits_;
  uint64_t steps_ = 0;        // statements and loop rounds of the current run
  uintptr_t stackFloor_ = 0;  // the lowest frame address evaluation may reach in this run
  static volatile std::sig_atomic_t interrupted_;
};

}  // namespace kscript
