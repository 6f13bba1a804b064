// The interpreter: statements, expressions, calls into the module, built-in procedures, errors.
#include "interpreter.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "builtins.h"
#include "format.h"
#include "format_codes.h"
#include "kalders_host/host.h"
#include "warnings.h"

namespace kscript {

namespace {

// A function-local static holds the one sink that Warn uses for the whole process. The constructor
// installs a sink bound to this interpreter, and the destructor clears it.
std::function<void(const std::string &)> &WarningSink() {
  static std::function<void(const std::string &)> sink;
  return sink;
}

// RunBatch compares this limit with stack_.size(), which grows by one for every program run and
// every routine call, not only for batch files.
constexpr int kMaxBatchDepth = 32;  // nested @ files; deeper is taken for a loop
constexpr size_t kMaxCallDepth =
    200;  // nested routine calls; deeper is taken for runaway recursion

// printed is false, so ReportError writes the message itself.
[[noreturn]] void Fail(const std::string &message) { throw ScriptError{message, false}; }

// Deeper calls sit at lower addresses here, which is why CheckStack compares against a floor.
uintptr_t FrameAddress() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The lowest frame address a run started here may reach: half of the stack left below this
// frame, so that module routines called at the deepest point, and the error's report, have the
// other half whatever the build's frame sizes.
uintptr_t StackFloor() {
  // Example: with 6 MiB of the thread's stack left below this frame, the floor is 3 MiB lower.
  // When pthread_getattr_np fails, 1 MiB is assumed and the floor becomes 512 KiB lower.
  uintptr_t here = FrameAddress();
  uintptr_t left = 1u << 20;  // when the thread's stack cannot be found out
  pthread_attr_t attr;
  // The attribute object is destroyed only when pthread_getattr_np succeeded, since only then was
  // it initialised.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && here > reinterpret_cast<uintptr_t>(low))
      left = here - reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  return here - left / 2;
}

// Reads the whole file in binary mode. It fails when the file cannot be opened or when the stream
// reports a hard read error.
bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

bool IsFile(const std::string &path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Keeps the trailing slash, so "lib/a.pro" gives "lib/". A path without a slash gives an empty
// string.
std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The loop counter as a 64-bit integer when it is a scalar of a narrower integer type (the
// common loops), without going through the general conversion.
bool ReadCounter(IDL_VPTR v, IDL_LONG64 *out) {
  switch (v->type) {
    case IDL_TYP_BYTE:
      *out = v->value.c;
      return true;
    case IDL_TYP_INT:
      *out = v->value.i;
      return true;
    case IDL_TYP_UINT:
      *out = v->value.ui;
      return true;
    case IDL_TYP_LONG:
      *out = v->value.l;
      return true;
    case IDL_TYP_ULONG:
      *out = v->value.ul;
      return true;
    case IDL_TYP_LONG64:
      *out = v->value.l64;
      return true;
    default:
      return false;
  }
}

bool WriteCounter(IDL_VPTR v, IDL_LONG64 x) {
  // The static_cast keeps the value in the counter's own width. An unsigned BYTE counter at 255
  // stepped by 1 becomes 0.
  switch (v->type) {
    case IDL_TYP_BYTE:
      v->value.c = static_cast<UCHAR>(x);
      return true;
    case IDL_TYP_INT:
      v->value.i = static_cast<IDL_INT>(x);
      return true;
    case IDL_TYP_UINT:
      v->value.ui = static_cast<IDL_UINT>(x);
      return true;
    case IDL_TYP_LONG:
      v->value.l = static_cast<IDL_LONG>(x);
      return true;
    case IDL_TYP_ULONG:
      v->value.ul = static_cast<IDL_ULONG>(x);
      return true;
    case IDL_TYP_LONG64:
      v->value.l64 = x;
      return true;
    default:
      return false;
  }
}

// The links of a chain through first operands (binary operators, subscripts, tags), outermost
// first, and the operand the chain starts from. Short chains, the usual ones, need no allocation.
struct ChainLinks {
  // Each link's base holds its first operand. For (a+b)-c, the links are [-, +] and first is a.
  // Callers walk the links from last to first, so a+b is computed before -c.
  explicit ChainLinks(const Expr &top) {
    const Expr *e = &top;
    while (e->kind == Expr::Binary || e->kind == Expr::Subscript || e->kind == Expr::Tag) {
      if (count < kInline) {
        near[count] = e;
      } else {
        // At the 17th link, the inline entries move into far, so that at always addresses one
        // contiguous array.
        if (count == kInline) far.assign(near, near + kInline);
        far.push_back(e);
      }
      ++count;
      e = e->base.get();
    }
    first = e;
    // at points either into this object's own near array or into far. That is why copying and
    // assignment are deleted.
    at = count <= kInline ? near : far.data();
  }
  ChainLinks(const ChainLinks &) = delete;
  ChainLinks &operator=(const ChainLinks &) = delete;

  static constexpr size_t kInline = 16;
  const Expr *first = nullptr;
  const Expr *const *at = nullptr;
  size_t count = 0;
  const Expr *near[kInline];
  std::vector<const Expr *> far;
};

}  // namespace

void SetWarningSink(std::function<void(const std::string &)> sink) {
  WarningSink() = std::move(sink);
}

void Warn(const std::string &text) {
  if (WarningSink()) WarningSink()(text);
}

// The flag is static and of type sig_atomic_t. CheckInterrupt and Wait poll it, and CheckInterrupt
// clears it together with the host's own flag.
volatile std::sig_atomic_t Interpreter::interrupted_ = 0;

void Interpreter::Interrupt() {
  interrupted_ = 1;
  khost::SetInterrupt(true);
}

Interpreter::Interpreter(std::function<void(const std::string &)> out) : out_(std::move(out)) {
  khost::SetEcho(false);
  // Warnings are routed through Print, so they come after any host output still pending.
  SetWarningSink([this](const std::string &text) { Print("% " + text + "\n"); });
  // scopes_.front() is the main-level scope. Its variables are never in an owned list and are
  // deleted only by the destructor.
  scopes_.push_back(std::make_unique<Scope>());
  // The language's own routines are the host's: a module asking the host about a name learns of
  // them as it would of IDL's system routines.
  for (const Builtin &b : BuiltinFunctions()) khost::DeclareHostRoutine(b.name, true);
  khost::DeclareHostRoutine("N_PARAMS", true);
  for (const auto &p : BuiltinProcedures()) khost::DeclareHostRoutine(p.first, false);
}

Interpreter::~Interpreter() {
  // The sink is cleared first, so nothing can call back into this object while it is being torn
  // down. The pending return value is then dropped, host output is flushed, and only after that
  // are the main-level variables deleted.
  SetWarningSink(nullptr);
  returnValue_ = Value();
  FlushHost();
  for (auto &entry : scopes_.front()->vars) khost::DeleteNamed(entry.second);
}

// Searches only the main-level scope, never a routine's.
IDL_VPTR Interpreter::Find(const std::string &name) const {
  auto it = scopes_.front()->vars.find(name);
  return it == scopes_.front()->vars.end() ? nullptr : it->second;
}

/* ---- Output and errors -------------------------------------------------------------------------
 */

void Interpreter::FlushHost() {
  // Text that the module wrote through the host is passed on before the interpreter's own, which
  // keeps the two in the order they were produced.
  std::string text = khost::TakeOutput();
  if (!text.empty()) out_(text);
}

void Interpreter::Print(const std::string &text) {
  FlushHost();
  out_(text);
}

void Interpreter::ReportSyntax(const SyntaxError &e, const SourceLine &line,
                               const std::string &file) {
  // Example: a column of 4 puts the caret under the fifth character of the echoed line.
  std::string caret(e.column, ' ');
  Print(line.code + "\n" + caret + "^\n% " + e.message + "\n");
  if (!file.empty()) Print("  At: " + file + ", Line " + std::to_string(line.line) + "\n");
}

void Interpreter::ReportError(const ScriptError &e) {
  FlushHost();
  if (!e.printed) Print("% " + e.message + "\n");
  // At the prompt, an error in a main-level line gets only its message. Inside a file or a
  // routine, the statement's location follows the message.
  if (interactive_ && stack_.size() <= 1) return;
  const Location &at = stack_.back();
  std::string text = at.line->text;
  std::string indented = "  ";
  // Every line of a statement spanning several lines is indented by two blanks.
  for (char c : text) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  Print("% Execution halted at: " + at.routine + " line " + std::to_string(at.line->line) + " of " +
        at.file + "\n" + indented + "\n");
}

void Interpreter::CheckInterrupt() {
  if (!interrupted_) return;
  // The flag is cleared before reporting, so a single interrupt halts only once. Halt is not a
  // ScriptError, so no enclosing RunStatement reports it again.
  interrupted_ = 0;
  khost::SetInterrupt(false);
  ReportError(ScriptError{"Interrupted at: " + stack_.back().routine, false});
  throw Halt{};
}

void Interpreter::CountStep() {
  // Zero means no limit. steps_ is reset at the start of each RunSource and RunLine, so with a
  // limit of 1000 the 1001st counted step fails.
  if (limits_.statements != 0 && ++steps_ > limits_.statements)
    Fail("Statement budget of " + std::to_string(limits_.statements) + " spent.");
}

void Interpreter::CheckStack() {
  if (FrameAddress() < stackFloor_) Fail("Program code nests too deeply.");
}

void Interpreter::CheckAllowed(const std::string &name) {
  // An empty allowCall permits every call.
  if (limits_.allowCall && !limits_.allowCall(name)) Fail("Call not allowed here: " + name + ".");
}

void Interpreter::ReportMath() {
  if (math_.integerDivide) Print("% Program caused arithmetic error: Integer divide by 0\n");
  if (math_.floatDivide) Print("% Program caused arithmetic error: Floating divide by 0\n");
  if (math_.illegalOperand) Print("% Program caused arithmetic error: Floating illegal operand\n");
  // Each kind of arithmetic error is reported once per statement, then all flags are cleared for
  // the next statement.
  math_ = MathFlags{};
}

/* ---- Running source ----------------------------------------------------------------------------
 */

int Interpreter::RunFile(const std::string &path) {
  std::string source;
  if (!ReadFile(path, &source)) {
    Print("% Error opening file. File: " + path + ".\n");
    return 1;
  }
  return RunSource(source, path);
}

int Interpreter::RunSource(const std::string &source, const std::string &name) {
  // The stack floor is measured from this frame on every run, so the allowed depth is relative to
  // wherever the embedding code calls in.
  interactive_ = false;
  steps_ = 0;
  stackFloor_ = StackFloor();
  try {
    RunProgram(source, name, false);
  } catch (const Halt &) {
    FlushHost();
    return 1;
  } catch (const ExitRequest &request) {
    FlushHost();
    exited_ = true;
    exitStatus_ = request.status;
    return request.status;
  }
  FlushHost();
  return 0;
}

void Interpreter::RunLine(const std::string &line) {
  interactive_ = true;
  steps_ = 0;
  stackFloor_ = StackFloor();
  try {
    RunProgram(line, "", true);
  } catch (const Halt &) {
  } catch (const ExitRequest &request) {
    exited_ = true;
    exitStatus_ = request.status;
  }
  FlushHost();
}

// Parses the whole source before any of it runs, so that a syntax error anywhere stops it whole;
// then defines its routines and runs its main-level statements in the current scope.
void Interpreter::RunProgram(const std::string &source, const std::string &file, bool atPrompt) {
  std::vector<ProgramError> errors;
  // The error list is not empty when parsing fails, in which case nothing is defined and nothing
  // runs. ReportSyntax gets the source line of each error.
  auto program = std::make_shared<Program>(ParseProgram(source, &errors));
  if (!errors.empty()) {
    for (const ProgramError &e : errors)
      ReportSyntax(e.error, program->lines[static_cast<size_t>(e.line)], file);
    throw Halt{};
  }
  Resolve(*program);
  Define(program, file);
  // A batch file run from inside a routine reports its errors under that routine's name.
  // Everything else runs as $MAIN$.
  std::string routine = scopes_.size() > 1 && !stack_.empty() ? stack_.back().routine : "$MAIN$";
  // Main-level statements run in whatever scope is current. Their slot cache is sized to the
  // program's main-level variables and is popped on both the normal path and the error path.
  stack_.push_back(
      {file, program, routine, nullptr, std::vector<IDL_VPTR>(program->mainVariables.size())});
  try {
    RunBlock(program->main);
  } catch (...) {
    stack_.pop_back();
    throw;
  }
  stack_.pop_back();
  (void)atPrompt;
}

void Interpreter::Define(const std::shared_ptr<const Program> &program, const std::string &file) {
  for (const auto &r : program->routines) {
    auto &table = r->isFunction ? functions_ : procedures_;
    // A later definition of the same name replaces the earlier one in the table.
    table[r->name] = Defined{r, program, file};
  }
  // The counter advances once per program that defines anything. That changes Definitions(), which
  // makes cached lookups refresh.
  if (!program->routines.empty()) ++defined_;
}

uint64_t Interpreter::Definitions() const {
  // Module routines are only ever added (EXTPROC_DEFINE adds them while scripts run).
  return defined_ << 32 | static_cast<uint32_t>(khost::RegistrationCount());
}

Interpreter::Flow Interpreter::RunBlock(const std::vector<Statement> &body) {
  for (const Statement &st : body) {
    Flow f = RunStatement(st);
    // Break, Continue and Return stop the block and go up to the loop, CASE or routine that
    // handles them.
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Runs one statement; an error is reported at its line (the innermost statement that failed) and
// unwinds the whole run.
Interpreter::Flow Interpreter::RunStatement(const Statement &st) {
  Location &at = stack_.back();
  // The line is recorded before running, so any error raised inside this statement's own code
  // names it.
  at.line = &at.program->lines[static_cast<size_t>(st.line)];
  Flow f;
  try {
    CountStep();
    f = Execute(st);
  } catch (const ScriptError &e) {
    // Arithmetic flags raised by a failing statement are dropped rather than reported later.
    math_ = MathFlags{};
    Location &here = stack_.back();
    // Set again because nested statements in the same location moved the line to theirs. For
    // example, a FOR whose counter check fails after its body ran must report the FOR line, not
    // the body's last line.
    here.line = &here.program->lines[static_cast<size_t>(st.line)];
    ReportError(e);
    throw Halt{};
  }
  // The step has been counted and checked already. Arithmetic errors are reported only for
  // statements that complete.
  if (math_.integerDivide || math_.floatDivide || math_.illegalOperand) ReportMath();
  CheckInterrupt();
  return f;
}

void Interpreter::RunBatch(const std::string &path) {
  CheckAllowed("@" + path);
  if (static_cast<int>(stack_.size()) >= kMaxBatchDepth)
    Fail("Batch files nest too deeply: " + path + ".");
  // As IDL: the path as given (relative to the working folder), with .pro added when missing; then
  // beside the file that includes it.
  std::vector<std::string> candidates{path, path + ".pro"};
  // Only a relative path is also looked up next to the file that includes it, with and without
  // .pro.
  if (!stack_.empty() && !stack_.back().file.empty() && path[0] != '/') {
    std::string dir = DirectoryOf(stack_.back().file);
    candidates.push_back(dir + path);
    candidates.push_back(dir + path + ".pro");
  }
  for (const std::string &candidate : candidates) {
    std::string source;
    // The first candidate that can be read is run. Later candidates are not tried even if running
    // it fails.
    if (!IsFile(candidate) || !ReadFile(candidate, &source)) continue;
    bool wasInteractive = interactive_;
    // Errors inside a batch file always report their location, even when it was started from the
    // prompt. The previous mode is restored on both paths.
    interactive_ = false;
    try {
      RunProgram(source, candidate, false);
    } catch (...) {
      interactive_ = wasInteractive;
      throw;
    }
    interactive_ = wasInteractive;
    return;
  }
  Fail("Error opening file. File: " + path + ".");
}

/* ---- Statements --------------------------------------------------------------------------------
 */

IDL_VPTR Interpreter::Variable(const std::string &name) {
  // Finds or creates the variable in the current scope. Variables created inside a routine are
  // owned by its scope and are deleted when it returns.
  Scope &scope = *scopes_.back();
  auto it = scope.vars.find(name);
  if (it != scope.vars.end()) return it->second;
  IDL_VPTR v = khost::NewNamed(name);
  scope.vars[name] = v;
  if (scopes_.size() > 1) scope.owned.push_back(v);
  return v;
}

IDL_VPTR Interpreter::Variable(const Binding &bound, const std::string &name) {
  std::vector<IDL_VPTR> &slots = stack_.back().slots;
  size_t slot = static_cast<size_t>(bound.slot);
  // Falls back to lookup by name when the binding is not a variable slot or the slot lies beyond
  // this location's cache.
  if (bound.kind != Binding::Variable || slot >= slots.size()) return Variable(name);
  // A slot is filled on first use. Later reads of the same variable in this location skip the name
  // lookup.
  if (!slots[slot]) slots[slot] = Variable(name);
  return slots[slot];
}

// Returns false whenever the expression is not plain numeric scalar arithmetic, and the caller
// then uses Eval. Example: i+1 with i a LONG takes i's value, then the constant, and combines them
// through ScalarArithmetic.
bool Interpreter::EvalScalar(const Expr &e, int *type, IDL_ALLTYPES *out) {
  if (e.kind == Expr::Binary) {
    // A chain of operators through first operands, walked in a loop (see EvalChain).
    ChainLinks links(e);
    for (size_t k = 0; k < links.count; ++k) {
      const Expr &link = *links.at[k];
      // && and || short-circuit and yield a byte, so any chain containing them takes the general
      // path.
      if (link.kind != Expr::Binary || link.op == Op::LAnd || link.op == Op::LOr) return false;
    }
    if (!EvalScalar(*links.first, type, out)) return false;
    for (size_t k = links.count; k-- > 0;) {
      const Expr &link = *links.at[k];
      int tb;
      IDL_ALLTYPES b;
      IDL_ALLTYPES a = *out;
      if (!EvalScalar(*link.other, &tb, &b)) return false;
      if (!ScalarArithmetic(link.op, *type, a, tb, b, type, out, &math_)) return false;
    }
    return true;
  }
  switch (e.kind) {
    case Expr::Number:
      *type = e.type;
      *out = e.value;
      return true;
    case Expr::Variable: {
      // System variables are read through Eval, which makes a fresh scalar.
      if (e.text[0] == '!') return false;
      IDL_VPTR v = Variable(e.bound, e.text);
      if ((v->flags & (IDL_V_ARR | IDL_V_STRUCT)) || !IsNumericType(v->type)) return false;
      *type = v->type;
      *out = v->value;
      return true;
    }
    case Expr::Paren:
      return EvalScalar(*e.base, type, out);
    default:
      return false;
  }
}

Interpreter::Flow Interpreter::Execute(const Statement &st) {
  switch (st.kind) {
    case Statement::Batch:
      RunBatch(st.name);
      return Flow::Normal;
    case Statement::Procedure:
      CallProcedure(st);
      return Flow::Normal;
    case Statement::Case:
    case Statement::Switch:
      return RunCase(st);
    case Statement::Assign: {
      if (st.indices.empty()) {
        // Numeric scalar arithmetic goes straight into a target that holds no array, text or
        // structure: no temporary is made (the loops' common case).
        int type;
        IDL_ALLTYPES result;
        // The fast path applies only when the right side evaluates entirely to a numeric scalar.
        if (EvalScalar(*st.value, &type, &result)) {
          IDL_VPTR target = Variable(st.bound, st.name);
          // A target holding no array, structure, dynamic data or string is overwritten in place.
          // Any other target receives a temporary through IDL_VarCopy, so its old contents are
          // released.
          if (!(target->flags & (IDL_V_ARR | IDL_V_STRUCT | IDL_V_DYNAMIC | IDL_V_CONST)) &&
              target->type != IDL_TYP_STRING) {
            target->type = static_cast<UCHAR>(type);
            target->value = result;
          } else {
            IDL_VarCopy(NewScalar(type, &result).Give(), target);
          }
          return Flow::Normal;
        }
      }
      std::vector<Subscript> subs;
      // Subscripts are evaluated before the value, which fixes the order of any calls in them.
      if (!st.indices.empty()) subs = EvalSubscripts(st.indices);
      Value value = Eval(*st.value);
      RequireDefined(value.get());
      IDL_VPTR target = Variable(st.bound, st.name);
      if (!st.indices.empty()) {
        Store(target, subs, value.get());
        return Flow::Normal;
      }
      // Nothing needs copying when the value is the target itself, as in x = x.
      if (value.get() == target) return Flow::Normal;
      IDL_VarCopy(value.Give(), target);
      return Flow::Normal;
    }
    case Statement::If: {
      bool yes;
      {
        Value c = Eval(*st.value);
        yes = Truth(c.get(), true);
      }
      return RunBlock(yes ? st.body : st.otherwise);
    }
    case Statement::For:
      return RunFor(st);
    case Statement::While:
      // The condition is tested before every pass. CONTINUE just moves on to the next test, and
      // each pass after the first also counts as a step.
      for (;;) {
        {
          Value c = Eval(*st.value);
          if (!Truth(c.get(), true)) return Flow::Normal;
        }
        Flow f = RunBlock(st.body);
        if (f == Flow::Break) return Flow::Normal;
        if (f == Flow::Return) return f;
        CheckInterrupt();
        CountStep();
      }
    case Statement::Repeat:
      // The body runs first, and the loop ends when the condition is true.
      for (;;) {
        CountStep();
        Flow f = RunBlock(st.body);
        if (f == Flow::Break) return Flow::Normal;
        if (f == Flow::Return) return f;
        CheckInterrupt();
        Value c = Eval(*st.value);
        if (Truth(c.get(), true)) return Flow::Normal;
      }
    case Statement::Block:
      return RunBlock(st.body);
    case Statement::Break:
      return Flow::Break;
    case Statement::Continue:
      return Flow::Continue;
    case Statement::Return:
      if (st.value) {
        Value v = Eval(*st.value);
        RequireDefined(v.get());
        // The value is copied, so it does not stay tied to a variable of the routine's scope,
        // which is released on return.
        returnValue_ = Copy(std::move(v));
      }
      return Flow::Return;
  }
  return Flow::Normal;
}

// FOR name = start, limit [, step]: the variable takes the start's type; the limit and step are
// read once; the variable as the body left it is compared and stepped, as IDL does.
Interpreter::Flow Interpreter::RunFor(const Statement &st) {
  Value start = Eval(*st.value);
  RequireDefined(start.get());
  int type = start->type;
  if (IsArray(start.get()) || IsStruct(start.get()) || !IsNumericType(type) || IsComplexType(type))
    Fail("Expression must be a scalar in this context: " + Describe(start.get()) + ".");
  // The start's type decides how the limit and step are read. For FOR x=0.0,1,0.25 all three are
  // doubles, and x takes the values 0, 0.25, 0.5, 0.75 and 1.
  bool real = IsFloatType(type);
  IDL_LONG64 limitI = 0, stepI = 1;
  double limitD = 0, stepD = 1;
  {
    Value limit = Eval(*st.limit);
    Value step = st.step ? Eval(*st.step) : Value();
    if (real) {
      limitD = ToDouble(limit.get());
      if (step) stepD = ToDouble(step.get());
    } else {
      limitI = ToInteger(limit.get());
      if (step) stepI = ToInteger(step.get());
    }
  }
  // A zero step could never pass the limit.
  if (real ? stepD == 0 : stepI == 0) Fail("FOR loop step must not be zero.");
  IDL_VPTR var = Variable(st.bound, st.name);
  // A start that is a named variable is copied first, so the counter does not share its storage.
  if (!start.owned()) start = Copy(std::move(start));
  IDL_VarCopy(start.Give(), var);
  for (;;) {
    // Checked on every pass because the body may have assigned any value to the counter.
    if (IsArray(var) || IsStruct(var) || !IsNumericType(var->type) || IsComplexType(var->type))
      Fail("Expression must be a scalar in this context: " + Describe(var) + ".");
    if (real) {
      double now = 0;
      ConvertElements(var->type, &var->value, IDL_TYP_DOUBLE, &now, 1);
      if (stepD > 0 ? now > limitD : now < limitD) return Flow::Normal;
    } else {
      IDL_LONG64 now = 0;
      if (!ReadCounter(var, &now)) ConvertElements(var->type, &var->value, IDL_TYP_LONG64, &now, 1);
      if (stepI > 0 ? now > limitI : now < limitI) return Flow::Normal;
    }
    Flow f = RunBlock(st.body);
    if (f == Flow::Break) return Flow::Normal;
    if (f == Flow::Return) return f;
    CheckInterrupt();
    CountStep();
    if (IsArray(var) || IsStruct(var) || !IsNumericType(var->type) || IsComplexType(var->type))
      Fail("Expression must be a scalar in this context: " + Describe(var) + ".");
    // If the body made an integer counter real, it is stepped as a double from then on.
    if (real || IsFloatType(var->type)) {
      double now = 0;
      ConvertElements(var->type, &var->value, IDL_TYP_DOUBLE, &now, 1);
      now += real ? stepD : static_cast<double>(stepI);
      ConvertElements(IDL_TYP_DOUBLE, &now, var->type, &var->value, 1);
    } else {
      IDL_LONG64 now = 0;
      bool common = ReadCounter(var, &now);
      if (!common) ConvertElements(var->type, &var->value, IDL_TYP_LONG64, &now, 1);
      // The addition is done in unsigned arithmetic, so stepping past the 64-bit range wraps
      // instead of overflowing a signed value.
      now = static_cast<IDL_LONG64>(static_cast<uint64_t>(now) + static_cast<uint64_t>(stepI));
      if (!common || !WriteCounter(var, now))
        ConvertElements(IDL_TYP_LONG64, &now, var->type, &var->value, 1);
    }
  }
}

const std::unordered_map<std::string, Interpreter::BuiltinProcedure>
    &Interpreter::BuiltinProcedures() {
  // Run by the interpreter before any procedure of the same name.
  static const std::unordered_map<std::string, BuiltinProcedure> table{
      {"PRINT", &Interpreter::Print},
      {"HELP", &Interpreter::Help},
      {"WAIT", &Interpreter::Wait},
      {"EXIT", &Interpreter::Exit},
      {"FILE_DELETE", &Interpreter::FileDelete}};
  return table;
}

// A procedure: a built-in as bound by the resolve pass, else the program's own procedure of the
// name (found at the first call and again after new definitions), else the module's.
void Interpreter::CallProcedure(const Statement &st) {
  const std::string &name = st.name;
  const Binding &b = st.bound;
  if (b.kind == Binding::Builtin) {
    CheckAllowed(name);
    // The resolve pass stored a pointer to the table's member-function pointer in target, and this
    // line calls through it on this interpreter.
    return (this->*(*static_cast<const BuiltinProcedure *>(b.target)))(st.args);
  }
  if (b.kind != Binding::Late) {
    // Code that was not resolved: the same order by name.
    auto builtin = BuiltinProcedures().find(name);
    if (builtin != BuiltinProcedures().end()) {
      CheckAllowed(name);
      return (this->*builtin->second)(st.args);
    }
  }
  // The cached lookup is redone only when Definitions() has changed since the binding was last
  // filled.
  uint64_t now = Definitions();
  if (b.foundIn != now) {
    auto it = procedures_.find(name);
    b.found = it == procedures_.end() ? nullptr : &it->second;
    b.foundIn = now;
  }
  if (b.found) {
    // The definition is copied, so a redefinition of the same name while the call runs cannot
    // change the call in progress.
    Defined d = *static_cast<const Defined *>(b.found);
    CallDefined(d, st.args);
    return;
  }
  // Only module routines and built-ins are checked against allowCall. Routines the program defines
  // itself are not.
  CheckAllowed(name);
  CallModule(name, false, st.args);
}

// A call of a routine the program defined: arguments bound in the caller's scope (a named
// variable by reference, anything else as a copy), then the body run in a scope of its own.
Value Interpreter::CallDefined(const Defined &d, const std::vector<Arg> &args) {
  const Routine &r = *d.routine;
  // scopes_ has one entry per active call plus the main level, so more than 200 entries stops the
  // call.
  if (scopes_.size() > kMaxCallDepth) Fail("Routine calls nest too deeply: " + r.name + ".");
  CheckStack();
  auto scope = std::make_unique<Scope>();
  auto release = [](Scope &s) {
    for (IDL_VPTR v : s.owned) khost::DeleteNamed(v);
    s.owned.clear();
  };
  std::vector<const char *> keywordNames;
  for (const auto &k : r.keywords) keywordNames.push_back(k.first.c_str());
  // The routine's keywords are sorted by name for MatchKeyword.
  std::sort(keywordNames.begin(), keywordNames.end(),
            [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  try {
    auto bind = [&](const std::string &param, const Arg &a) {
      // Raised when a parameter is bound twice, e.g. when the same keyword is given in two
      // abbreviations.
      if (scope->vars.count(param))
        Fail("Duplicate keyword " + a.keyword + " in call to: " + r.name);
      // A named variable is bound by reference, since the new scope shares the caller's IDL_VPTR
      // without owning it. This works only because the caller's scope and slots are still current
      // at this point.
      if (!a.flag && a.value->kind == Expr::Variable && a.value->text[0] != '!') {
        scope->vars[param] = Variable(a.value->bound, a.value->text);
        return;
      }
      Value v = a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value);
      IDL_VPTR local = khost::NewNamed(param);
      scope->owned.push_back(local);
      scope->vars[param] = local;
      // An undefined argument leaves the local undefined rather than failing.
      if (v->type == IDL_TYP_UNDEF) return;
      if (!v.owned()) v = Copy(std::move(v));
      IDL_VarCopy(v.Give(), local);
    };
    size_t positional = 0;
    for (const Arg &a : args) {
      if (!a.keyword.empty()) {
        std::string full = MatchKeyword(r.name.c_str(), keywordNames, a.keyword);
        // Every local bound to the matched keyword receives the argument.
        for (const auto &k : r.keywords)
          if (k.first == full) bind(k.second, a);
        continue;
      }
      if (positional >= r.params.size()) Fail(r.name + ": Incorrect number of arguments.");
      bind(r.params[positional++], a);
    }
    // Only positional arguments count toward N_PARAMS.
    scope->nParams = static_cast<int>(positional);
  } catch (...) {
    // Locals created before a binding error are deleted, so a failed call leaves no variables
    // behind.
    release(*scope);
    throw;
  }
  scopes_.push_back(std::move(scope));
  stack_.push_back({d.file, d.program, r.name, nullptr, std::vector<IDL_VPTR>(r.variables.size())});
  // Pops the location, deletes the owned locals and pops the scope, both on return and on error.
  auto leave = [&] {
    stack_.pop_back();
    release(*scopes_.back());
    scopes_.pop_back();
  };
  // Cleared, so a value left by an earlier call cannot be taken as this call's result.
  returnValue_ = Value();
  try {
    RunBlock(r.body);
  } catch (...) {
    returnValue_ = Value();
    leave();
    throw;
  }
  Value result = std::move(returnValue_);
  leave();
  if (r.isFunction && !result) Fail(r.name + ": Function did not return a value.");
  // A procedure's RETURN value, if any, is dropped.
  if (!r.isFunction) result = Value();
  return result;
}

Value Interpreter::CallModule(const std::string &name, bool isFunction,
                              const std::vector<Arg> &args) {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
  for (const Arg &a : args) {
    if (a.keyword.empty()) {
      positional.push_back(Eval(*a.value));
    } else {
      keywords.emplace_back(a.keyword, a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value));
    }
  }
  std::vector<IDL_VPTR> argv;
  std::vector<khost::Keyword> kw;
  // Every argument is evaluated before the module is called, and the values are then handed over
  // with Give.
  for (auto &v : positional) argv.push_back(v.Give());
  for (auto &k : keywords) kw.push_back({k.first, k.second.Give()});
  khost::CallResult r =
      isFunction ? khost::CallFunction(name, argv, kw) : khost::CallProcedure(name, argv, kw);
  FlushHost();
  // Marked printed, so ReportError adds only the halt location.
  if (!r.ok) throw ScriptError{r.error, true};
  if (!isFunction) return Value();
  if (!r.value) Fail(name + ": returned no value.");
  return Value::Temp(r.value);
}

/* ---- Expressions -------------------------------------------------------------------------------
 */

Value Interpreter::Eval(const Expr &e) {
  // Checked on every expression, so deep nesting fails with a script error before the thread's
  // stack runs out.
  CheckStack();
  switch (e.kind) {
    case Expr::Number:
      return NewScalar(e.type, &e.value);
    case Expr::String:
      return NewString(e.text);
    case Expr::ArrayLit: {
      std::vector<Value> items;
      for (const ExprPtr &item : e.items) items.push_back(Eval(*item));
      return Concatenate(items, e.depth);
    }
    case Expr::Variable: {
      // Each read of a system variable makes a new scalar, so a script can never change the
      // table's value.
      if (e.text[0] == '!') {
        const SystemVariable *sv = e.bound.kind == Binding::SystemVariable
                                       ? static_cast<const SystemVariable *>(e.bound.target)
                                       : FindSystemVariable(e.text);
        if (!sv) Fail("Not a legal system variable: " + e.text + ".");
        return NewScalar(sv->type, &sv->value);
      }
      // A named value refers to the variable itself, which lets assignment, output arguments and
      // HELP see that it is a variable.
      return Value::Named(Variable(e.bound, e.text));
    }
    case Expr::Call:
      return CallFunction(e);
    case Expr::Subscript:
    case Expr::Binary:
    case Expr::Tag:
      return EvalChain(e);
    case Expr::Unary:
      return UnaryOperation(e.op, Eval(*e.base));
    case Expr::Ternary: {
      bool yes;
      {
        Value c = Eval(*e.base);
        yes = Truth(c.get(), true);
      }
      return Eval(yes ? *e.other : *e.third);
    }
    case Expr::Paren:
      // The copy turns (x) into an expression, so HELP, (x) shows <Expression>.
      return Copy(Eval(*e.base));
  }
  Fail("Syntax error.");
}

Value Interpreter::EvalChain(const Expr &e) {
  ChainLinks links(e);
  // The loop replaces recursion, so a long chain like a+b+c+... takes no extra stack for each
  // operator.
  Value value = Eval(*links.first);
  for (size_t k = links.count; k-- > 0;) value = ApplyLink(*links.at[k], std::move(value));
  return value;
}

Value Interpreter::ApplyLink(const Expr &link, Value left) {
  if (link.kind == Expr::Subscript) {
    std::vector<Subscript> subs = EvalSubscripts(link.indices);
    return Extract(left.get(), subs);
  }
  if (link.kind == Expr::Tag) {
    IDL_LONG64 index = 0;
    if (link.tagIndex) {
      Value i = Eval(*link.tagIndex);
      index = ToInteger(i.get());
    }
    return TagOf(left.get(), link.text, index);
  }
  if (link.op == Op::LAnd || link.op == Op::LOr) {
    // Scalars only, the second operand read only when the first does not decide.
    bool yes = Truth(left.get(), false);
    // The left value is released before the right operand is evaluated.
    left = Value();
    if (yes == (link.op == Op::LAnd)) {
      Value b = Eval(*link.other);
      yes = Truth(b.get(), false);
    }
    return Scalar<UCHAR>(IDL_TYP_BYTE, yes ? 1 : 0);
  }
  Value b = Eval(*link.other);
  return Arithmetic(link.op, std::move(left), std::move(b), &math_);
}

std::vector<Subscript> Interpreter::EvalSubscripts(const std::vector<Index> &indices) {
  std::vector<Subscript> out;
  for (const Index &ix : indices) {
    Subscript s;
    switch (ix.kind) {
      case Index::All:
        s.kind = Subscript::All;
        break;
      case Index::Single: {
        Value v = Eval(*ix.lo);
        RequireDefined(v.get());
        // An array subscript keeps its dims and is converted to LONG64 indices. A scalar keeps its
        // description for messages.
        if (IsArray(v.get())) {
          s.kind = Subscript::List;
          s.listDims = DimsOf(v.get());
          Value list = Convert(std::move(v), IDL_TYP_LONG64);
          const auto *p = reinterpret_cast<const IDL_LONG64 *>(ElementData(list.get()));
          s.list.assign(p, p + ElementCount(list.get()));
        } else {
          s.kind = Subscript::Scalar;
          s.lo = ToInteger(v.get());
          s.text = Describe(v.get());
        }
        break;
      }
      case Index::Range: {
        s.kind = Subscript::Range;
        Value lo = Eval(*ix.lo);
        s.lo = ToInteger(lo.get());
        if (ix.hi) {
          Value hi = Eval(*ix.hi);
          s.hi = ToInteger(hi.get());
        } else {
          // A range without an upper end is marked open.
          s.open = true;
        }
        if (ix.step) {
          Value step = Eval(*ix.step);
          s.step = ToInteger(step.get());
        }
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Value Interpreter::CallBuiltin(const Builtin &b, const Expr &e) {
  CheckAllowed(e.text);
  BuiltinArgs a;
  a.routine = b.name;
  for (const Arg &arg : e.args) {
    if (arg.keyword.empty()) {
      a.positional.push_back(Eval(*arg.value));
      continue;
    }
    std::string full = MatchKeyword(b.name, b.keywords, arg.keyword);
    // Two abbreviations of the same keyword count as a duplicate because they are compared as full
    // names.
    if (a.keywords.count(full)) Fail("Duplicate keyword " + full + " in call to: " + e.text);
    a.keywords[full] = arg.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*arg.value);
  }
  int n = static_cast<int>(a.positional.size());
  // The argument count is checked only after every argument has been evaluated.
  if (n < b.minArgs || n > b.maxArgs) Fail(e.text + ": Incorrect number of arguments.");
  return b.function(a);
}

// A function call: a built-in or N_PARAMS as bound by the resolve pass, else the program's own
// function of the name, else the module's (either found at the first call and again after new
// definitions), else a subscript of the variable of the name written with parentheses.
Value Interpreter::CallFunction(const Expr &e) {
  const std::string &name = e.text;
  const Binding &b = e.bound;
  Binding::Kind kind = b.kind;
  // A binding from code that was not resolved gets the built-in lookup by name here.
  if (kind != Binding::Late && kind != Binding::Builtin && kind != Binding::NParams) {
    // Code that was not resolved: the same order by name.
    if (const Builtin *builtin = FindBuiltinFunction(name)) return CallBuiltin(*builtin, e);
    kind = name == "N_PARAMS" ? Binding::NParams : Binding::Late;
  }
  if (kind == Binding::Builtin) return CallBuiltin(*static_cast<const Builtin *>(b.target), e);
  if (kind == Binding::NParams) {
    if (!e.args.empty()) Fail("N_PARAMS: Incorrect number of arguments.");
    return Scalar<IDL_LONG>(IDL_TYP_LONG, scopes_.back()->nParams);
  }
  enum { None, Own, Module };
  uint64_t now = Definitions();
  // The choice between the program's own function, a module routine and neither is cached until
  // Definitions() changes.
  if (b.foundIn != now) {
    auto defined = functions_.find(name);
    if (defined != functions_.end()) {
      b.found = &defined->second;
      b.foundKind = Own;
    } else {
      b.found = nullptr;
      b.foundKind = khost::FindRoutine(name, true) ? Module : None;
    }
    b.foundIn = now;
  }
  if (b.foundKind == Own) {
    Defined d = *static_cast<const Defined *>(b.found);
    return CallDefined(d, e.args);
  }
  if (b.foundKind == Module) {
    CheckAllowed(name);
    return CallModule(name, true, e.args);
  }
  // name(i, j) of a variable is a subscript written with parentheses. The variable must exist
  // already: the call does not make it.
  IDL_VPTR var = nullptr;
  std::vector<IDL_VPTR> &slots = stack_.back().slots;
  size_t slot = static_cast<size_t>(b.slot);
  // The variable is looked up without being created, so a name that is neither a function nor a
  // variable ends in the undefined-function error.
  bool slotted = b.slot >= 0 && slot < slots.size();
  if (slotted && slots[slot]) {
    var = slots[slot];
  } else {
    auto it = scopes_.back()->vars.find(name);
    if (it != scopes_.back()->vars.end()) var = it->second;
    if (var && slotted) slots[slot] = var;
  }
  // An existing variable that is still undefined is not subscripted. It gives the same error as an
  // unknown function.
  if (var && var->type != IDL_TYP_UNDEF) {
    std::vector<Subscript> subs;
    for (const Arg &arg : e.args) {
      // Keywords cannot appear inside a parenthesized subscript.
      if (!arg.keyword.empty()) Fail("Syntax error.");
      Value v = Eval(*arg.value);
      if (IsArray(v.get())) {
        Subscript s;
        s.kind = Subscript::List;
        s.listDims = DimsOf(v.get());
        Value list = Convert(std::move(v), IDL_TYP_LONG64);
        const auto *p = reinterpret_cast<const IDL_LONG64 *>(ElementData(list.get()));
        s.list.assign(p, p + ElementCount(list.get()));
        subs.push_back(std::move(s));
      } else {
        Subscript s;
        s.lo = ToInteger(v.get());
        s.text = Describe(v.get());
        subs.push_back(std::move(s));
      }
    }
    return Extract(var, subs);
  }
  Fail("Attempt to call undefined function: '" + name + "'.");
}

// CASE and SWITCH: the value is compared with each clause's in turn (as EQ compares them) until
// one matches, an ELSE matching wherever it stands. CASE runs that clause only and fails when none
// matches; SWITCH runs it and every clause after it, and does nothing when none matches. BREAK
// leaves either; CONTINUE and RETURN go on to the loop or routine around them.
Interpreter::Flow Interpreter::RunCase(const Statement &st) {
  Value selector = Eval(*st.value);
  RequireDefined(selector.get());
  if (IsArray(selector.get()) || IsStruct(selector.get()))
    Fail("Expression must be a scalar in this context: " + Describe(selector.get()) + ".");
  // first stays at size() when no clause matches. A clause without a match expression is the ELSE.
  size_t first = st.clauses.size();
  for (size_t k = 0; k < st.clauses.size(); ++k) {
    const CaseClause &c = st.clauses[k];
    if (!c.match) {
      first = k;
      break;
    }
    // A scalar copy of the value for each comparison, which consumes its operands.
    Value equal =
        Arithmetic(Op::Eq, NewScalar(selector->type, &selector->value), Eval(*c.match), &math_);
    if (Truth(equal.get(), false)) {
      first = k;
      break;
    }
  }
  if (first == st.clauses.size()) {
    if (st.kind == Statement::Case) Fail("CASE statement found no matches.");
    return Flow::Normal;
  }
  // Example: a SWITCH on 2 with clauses 1, 2 and ELSE runs clause 2 and then the ELSE. A CASE
  // would run only clause 2.
  size_t last = st.kind == Statement::Case ? first + 1 : st.clauses.size();
  for (size_t k = first; k < last; ++k) {
    Flow f = RunBlock(st.clauses[k].body);
    if (f == Flow::Break) return Flow::Normal;
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

/* ---- Built-in procedures -----------------------------------------------------------------------
 */

namespace {

void NoKeywords(const char *routine, const std::vector<Arg> &args,
                const std::vector<const char *> &allowed) {
  // MatchKeyword throws for any keyword not in allowed, so an empty list rejects every keyword.
  for (const Arg &a : args)
    if (!a.keyword.empty()) MatchKeyword(routine, allowed, a.keyword);
}

}  // namespace

// PRINT, values... [, FORMAT=]: free format, or one line per record of the format.
void Interpreter::Print(const std::vector<Arg> &args) {
  // values keeps the evaluated arguments alive while items holds their raw pointers for PrintText
  // and FormatRecords.
  std::vector<Value> values;
  std::vector<IDL_VPTR> items;
  Value format;
  for (const Arg &a : args) {
    if (!a.keyword.empty()) {
      MatchKeyword("PRINT", {"FORMAT"}, a.keyword);
      // /FORMAT gives an INT 1, which the string check below rejects.
      format = a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value);
      RequireDefined(format.get(), "PRINT");
      if (format->type != IDL_TYP_STRING || IsArray(format.get()))
        Fail("PRINT: FORMAT must be a scalar string: " + Describe(format.get()) + ".");
      continue;
    }
    values.push_back(Eval(*a.value));
    RequireDefined(values.back().get(), "PRINT");
    items.push_back(values.back().get());
  }
  if (!format) return Print(PrintText(items));
  const IDL_STRING &f = format->value.str;
  std::string text;
  for (const std::string &line :
       FormatRecords("PRINT", items, f.s ? std::string(f.s, static_cast<size_t>(f.slen)) : ""))
    text += line + "\n";
  Print(text);
}

void Interpreter::Help(const std::vector<Arg> &args) {
  NoKeywords("HELP", args, {});
  if (args.empty()) {
    std::string text;
    for (auto &entry : scopes_.back()->vars) text += HelpText(entry.first, entry.second);
    Print(text);
    return;
  }
  std::string text;
  for (const Arg &a : args) {
    Value v = Eval(*a.value);
    // A temporary has no name. A named variable shows its own name.
    std::string name = v.owned() ? std::string() : khost::NameOf(v.get());
    text += HelpText(name.empty() ? "<Expression>" : name, v.get());
  }
  Print(text);
}

void Interpreter::Wait(const std::vector<Arg> &args) {
  NoKeywords("WAIT", args, {});
  if (args.size() != 1) Fail("WAIT: Incorrect number of arguments.");
  Value v = Eval(*args[0].value);
  double seconds = ToDouble(v.get(), "WAIT");
  // Sleeps in short slices so that an interrupt ends the wait.
  while (seconds > 0 && !interrupted_) {
    // Example: 0.12 seconds sleeps 0.05, 0.05 and then 0.02, and the flag is checked between
    // slices. A slice never exceeds 0.05 s, so tv_nsec stays under 1e9.
    double slice = seconds < 0.05 ? seconds : 0.05;
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(slice * 1e9);
    nanosleep(&ts, nullptr);
    seconds -= slice;
  }
}

// FILE_DELETE, path... [, /QUIET]: removes files (and empty folders) named by string arguments.
void Interpreter::FileDelete(const std::vector<Arg> &args) {
  bool quiet = false;
  std::vector<Value> paths;
  for (const Arg &a : args) {
    if (a.keyword.empty()) {
      paths.push_back(Eval(*a.value));
      continue;
    }
    MatchKeyword("FILE_DELETE", {"QUIET"}, a.keyword);
    Value v = a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value);
    // When QUIET is given more than once, the last value wins.
    quiet = ToDouble(v.get(), "FILE_DELETE") != 0;
  }
  for (Value &p : paths) {
    RequireDefined(p.get(), "FILE_DELETE");
    if (p->type != IDL_TYP_STRING)
      Fail("FILE_DELETE: String expression required in this context: " + Describe(p.get()) + ".");
    const auto *t = reinterpret_cast<const IDL_STRING *>(ElementData(p.get()));
    // Every element of a string array is removed in turn. Without QUIET, the first failure stops
    // with the system's error text.
    for (IDL_MEMINT i = 0; i < ElementCount(p.get()); ++i) {
      std::string path =
          t[i].s ? std::string(t[i].s, static_cast<size_t>(t[i].slen)) : std::string();
      // std::remove also removes empty directories on POSIX systems.
      if (std::remove(path.c_str()) != 0 && !quiet)
        Fail("FILE_DELETE: Unable to delete file: " + path + ". " + strerror(errno));
    }
  }
}

void Interpreter::Exit(const std::vector<Arg> &args) {
  int status = 0;
  for (const Arg &a : args) {
    // EXIT accepts keywords only.
    if (a.keyword.empty()) Fail("EXIT: Incorrect number of arguments.");
    std::string full = MatchKeyword("EXIT", {"NO_CONFIRM", "STATUS"}, a.keyword);
    if (full == "STATUS") {
      Value v = a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value);
      status = static_cast<int>(ToInteger(v.get(), "EXIT"));
    }
  }
  // RunSource and RunLine catch this, record the status and end the run.
  throw ExitRequest{status};
}

}  // namespace kscript
