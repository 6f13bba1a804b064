// The interpreter of the command-line program: runs IDL statements against the module loaded into
// the embedded host, from script files (and the batch files they include with @) or one line at
// a time from a prompt. Variables are named host variables, so module routines receive and fill
// them exactly as under IDL.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "idl_abi.h"
#include "syntax.h"
#include "values.h"

namespace kscript {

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

 private:
  struct Location {
    std::string file;
    const SourceLine *line;
  };
  struct Halt {};                 // a script error already reported: unwind to the top
  struct ExitRequest { int status; };

  void Print(const std::string &text);  // host output first, then text
  void FlushHost();
  void ReportSyntax(const SyntaxError &e, const SourceLine &line, const std::string &file);
  void ReportError(const ScriptError &e);
  void ReportMath();
  void RunStatements(const std::vector<SourceLine> &lines, const std::vector<std::vector<Statement>> &parsed,
                     const std::string &file);
  void RunSourceNested(const std::string &source, const std::string &file);
  void Execute(const Statement &st);
  void RunBatch(const std::string &path);
  IDL_VPTR Variable(const std::string &name);

  Value Eval(const Expr &e);
  Value CallFunction(const Expr &e);
  std::vector<Subscript> EvalSubscripts(const std::vector<Index> &indices);
  Value CallModule(const std::string &name, bool isFunction, const std::vector<Arg> &args);
  void CallProcedure(const std::string &name, const std::vector<Arg> &args);

  // Built-in procedures.
  void Print(const std::vector<Arg> &args);
  void Help(const std::vector<Arg> &args);
  void Wait(const std::vector<Arg> &args);
  void Exit(const std::vector<Arg> &args);
  void FileDelete(const std::vector<Arg> &args);

  std::function<void(const std::string &)> out_;
  std::map<std::string, IDL_VPTR> variables_;
  std::vector<Location> stack_;  // batch files being run, innermost last
  MathFlags math_;
  bool interactive_ = false;
  bool exited_ = false;
  int exitStatus_ = 0;
  static volatile std::sig_atomic_t interrupted_;
};

}  // namespace kscript
