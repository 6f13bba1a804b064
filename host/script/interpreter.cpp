// The interpreter: statements, expressions, calls into the module, built-in procedures, errors.
#include "interpreter.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "builtins.h"
#include "format.h"
#include "kalders_host/host.h"
#include "warnings.h"

namespace kscript {

namespace {

std::function<void(const std::string &)> &WarningSink() {
  static std::function<void(const std::string &)> sink;
  return sink;
}

constexpr int kMaxBatchDepth = 32;  // nested @ files; deeper is taken for a loop

[[noreturn]] void Fail(const std::string &message) { throw ScriptError{message, false}; }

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

std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void SetWarningSink(std::function<void(const std::string &)> sink) { WarningSink() = std::move(sink); }

void Warn(const std::string &text) {
  if (WarningSink()) WarningSink()(text);
}

volatile std::sig_atomic_t Interpreter::interrupted_ = 0;

void Interpreter::Interrupt() {
  interrupted_ = 1;
  khost::SetInterrupt(true);
}

Interpreter::Interpreter(std::function<void(const std::string &)> out) : out_(std::move(out)) {
  khost::SetEcho(false);
  SetWarningSink([this](const std::string &text) { Print("% " + text + "\n"); });
}

Interpreter::~Interpreter() {
  SetWarningSink(nullptr);
  FlushHost();
  for (auto &entry : variables_) khost::DeleteNamed(entry.second);
}

IDL_VPTR Interpreter::Find(const std::string &name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? nullptr : it->second;
}

/* ---- Output and errors ------------------------------------------------------------------------- */

void Interpreter::FlushHost() {
  std::string text = khost::TakeOutput();
  if (!text.empty()) out_(text);
}

void Interpreter::Print(const std::string &text) {
  FlushHost();
  out_(text);
}

void Interpreter::ReportSyntax(const SyntaxError &e, const SourceLine &line, const std::string &file) {
  std::string caret(e.column, ' ');
  Print(line.code + "\n" + caret + "^\n% " + e.message + "\n");
  if (!file.empty()) Print("  At: " + file + ", Line " + std::to_string(line.line) + "\n");
}

void Interpreter::ReportError(const ScriptError &e) {
  FlushHost();
  if (!e.printed) Print("% " + e.message + "\n");
  if (interactive_ && stack_.size() <= 1) return;
  const Location &at = stack_.back();
  std::string text = at.line->text;
  std::string indented = "  ";
  for (char c : text) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  Print("% Execution halted at: $MAIN$ line " + std::to_string(at.line->line) + " of " + at.file +
        "\n" + indented + "\n");
}

void Interpreter::ReportMath() {
  if (math_.integerDivide) Print("% Program caused arithmetic error: Integer divide by 0\n");
  if (math_.floatDivide) Print("% Program caused arithmetic error: Floating divide by 0\n");
  if (math_.illegalOperand) Print("% Program caused arithmetic error: Floating illegal operand\n");
  math_ = MathFlags{};
}

/* ---- Running source ---------------------------------------------------------------------------- */

int Interpreter::RunFile(const std::string &path) {
  std::string source;
  if (!ReadFile(path, &source)) {
    Print("% Error opening file. File: " + path + ".\n");
    return 1;
  }
  return RunSource(source, path);
}

int Interpreter::RunSource(const std::string &source, const std::string &name) {
  interactive_ = false;
  try {
    RunSourceNested(source, name);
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
  std::vector<SourceLine> lines = SplitLines(line);
  std::vector<std::vector<Statement>> parsed;
  for (const SourceLine &l : lines) {
    try {
      parsed.push_back(ParseLine(l.code));
    } catch (const SyntaxError &e) {
      ReportSyntax(e, l, "");
      return;
    }
  }
  try {
    RunStatements(lines, parsed, "");
  } catch (const Halt &) {
  } catch (const ExitRequest &request) {
    exited_ = true;
    exitStatus_ = request.status;
  }
  FlushHost();
}

void Interpreter::RunSourceNested(const std::string &source, const std::string &file) {
  std::vector<SourceLine> lines = SplitLines(source);
  std::vector<std::vector<Statement>> parsed;
  bool bad = false;
  // Every line is parsed before any runs, so that a syntax error anywhere stops the file whole.
  for (const SourceLine &l : lines) {
    try {
      parsed.push_back(ParseLine(l.code));
    } catch (const SyntaxError &e) {
      ReportSyntax(e, l, file);
      parsed.emplace_back();
      bad = true;
    }
  }
  if (bad) throw Halt{};
  RunStatements(lines, parsed, file);
}

void Interpreter::RunStatements(const std::vector<SourceLine> &lines,
                                const std::vector<std::vector<Statement>> &parsed,
                                const std::string &file) {
  stack_.push_back({file, nullptr});
  try {
    for (size_t i = 0; i < lines.size(); ++i) {
      stack_.back().line = &lines[i];
      for (const Statement &st : parsed[i]) {
        try {
          Execute(st);
        } catch (const ScriptError &e) {
          math_ = MathFlags{};
          ReportError(e);
          throw Halt{};
        }
        ReportMath();
        if (interrupted_) {
          interrupted_ = 0;
          khost::SetInterrupt(false);
          ReportError(ScriptError{"Interrupted at: $MAIN$", false});
          throw Halt{};
        }
      }
    }
  } catch (...) {
    stack_.pop_back();
    throw;
  }
  stack_.pop_back();
}

void Interpreter::RunBatch(const std::string &path) {
  if (static_cast<int>(stack_.size()) >= kMaxBatchDepth) Fail("Batch files nest too deeply: " + path + ".");
  // As IDL: the path as given (relative to the working folder), with .pro added when missing; then
  // beside the file that includes it.
  std::vector<std::string> candidates{path, path + ".pro"};
  if (!stack_.empty() && !stack_.back().file.empty() && path[0] != '/') {
    std::string dir = DirectoryOf(stack_.back().file);
    candidates.push_back(dir + path);
    candidates.push_back(dir + path + ".pro");
  }
  for (const std::string &candidate : candidates) {
    std::string source;
    if (!IsFile(candidate) || !ReadFile(candidate, &source)) continue;
    bool wasInteractive = interactive_;
    interactive_ = false;
    try {
      RunSourceNested(source, candidate);
    } catch (...) {
      interactive_ = wasInteractive;
      throw;
    }
    interactive_ = wasInteractive;
    return;
  }
  Fail("Error opening file. File: " + path + ".");
}

/* ---- Statements -------------------------------------------------------------------------------- */

IDL_VPTR Interpreter::Variable(const std::string &name) {
  auto it = variables_.find(name);
  if (it != variables_.end()) return it->second;
  IDL_VPTR v = khost::NewNamed(name);
  variables_[name] = v;
  return v;
}

void Interpreter::Execute(const Statement &st) {
  switch (st.kind) {
    case Statement::Batch: RunBatch(st.name); return;
    case Statement::Procedure: CallProcedure(st.name, st.args); return;
    case Statement::Assign: {
      std::vector<Subscript> subs;
      if (!st.indices.empty()) subs = EvalSubscripts(st.indices);
      Value value = Eval(*st.value);
      RequireDefined(value.get());
      IDL_VPTR target = Variable(st.name);
      if (!st.indices.empty()) {
        Store(target, subs, value.get());
        return;
      }
      if (value.get() == target) return;
      IDL_VarCopy(value.Give(), target);
      return;
    }
  }
}

void Interpreter::CallProcedure(const std::string &name, const std::vector<Arg> &args) {
  if (name == "PRINT") return Print(args);
  if (name == "HELP") return Help(args);
  if (name == "WAIT") return Wait(args);
  if (name == "EXIT") return Exit(args);
  if (name == "FILE_DELETE") return FileDelete(args);
  CallModule(name, false, args);
}

Value Interpreter::CallModule(const std::string &name, bool isFunction, const std::vector<Arg> &args) {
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
  for (auto &v : positional) argv.push_back(v.Give());
  for (auto &k : keywords) kw.push_back({k.first, k.second.Give()});
  khost::CallResult r = isFunction ? khost::CallFunction(name, argv, kw) : khost::CallProcedure(name, argv, kw);
  FlushHost();
  if (!r.ok) throw ScriptError{r.error, true};
  if (!isFunction) return Value();
  if (!r.value) Fail(name + ": returned no value.");
  return Value::Temp(r.value);
}

/* ---- Expressions ------------------------------------------------------------------------------- */

Value Interpreter::Eval(const Expr &e) {
  switch (e.kind) {
    case Expr::Number: return NewScalar(e.type, &e.value);
    case Expr::String: return NewString(e.text);
    case Expr::ArrayLit: {
      std::vector<Value> items;
      for (const ExprPtr &item : e.items) items.push_back(Eval(*item));
      return Concatenate(items, e.depth);
    }
    case Expr::Variable: {
      if (e.text[0] == '!') {
        if (e.text == "!PI") return Scalar<float>(IDL_TYP_FLOAT, 3.14159265358979f);
        if (e.text == "!DPI") return Scalar<double>(IDL_TYP_DOUBLE, 3.14159265358979323846);
        Fail("Not a legal system variable: " + e.text + ".");
      }
      return Value::Named(Variable(e.text));
    }
    case Expr::Call: return CallFunction(e);
    case Expr::Subscript: {
      Value base = Eval(*e.base);
      std::vector<Subscript> subs = EvalSubscripts(e.indices);
      return Extract(base.get(), subs);
    }
    case Expr::Negate: return Negate(Eval(*e.base));
    case Expr::Binary: {
      Value a = Eval(*e.base);
      Value b = Eval(*e.other);
      return Arithmetic(e.op, std::move(a), std::move(b), &math_);
    }
    case Expr::Tag: {
      Value base = Eval(*e.base);
      IDL_LONG64 index = 0;
      if (e.tagIndex) {
        Value i = Eval(*e.tagIndex);
        index = ToInteger(i.get());
      }
      return TagOf(base.get(), e.text, index);
    }
    case Expr::Paren: return Copy(Eval(*e.base));
  }
  Fail("Syntax error.");
}

std::vector<Subscript> Interpreter::EvalSubscripts(const std::vector<Index> &indices) {
  std::vector<Subscript> out;
  for (const Index &ix : indices) {
    Subscript s;
    switch (ix.kind) {
      case Index::All: s.kind = Subscript::All; break;
      case Index::Single: {
        Value v = Eval(*ix.lo);
        RequireDefined(v.get());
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

Value Interpreter::CallFunction(const Expr &e) {
  const std::string &name = e.text;
  if (const Builtin *b = FindBuiltinFunction(name)) {
    BuiltinArgs a;
    a.routine = b->name;
    for (const Arg &arg : e.args) {
      if (arg.keyword.empty()) {
        a.positional.push_back(Eval(*arg.value));
        continue;
      }
      std::string full = MatchKeyword(b->name, b->keywords, arg.keyword);
      if (a.keywords.count(full)) Fail("Duplicate keyword " + full + " in call to: " + name);
      a.keywords[full] = arg.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*arg.value);
    }
    int n = static_cast<int>(a.positional.size());
    if (n < b->minArgs || n > b->maxArgs) Fail(name + ": Incorrect number of arguments.");
    return b->function(a);
  }
  if (khost::FindRoutine(name, true)) return CallModule(name, true, e.args);
  // name(i, j) of a variable is a subscript written with parentheses.
  auto it = variables_.find(name);
  if (it != variables_.end() && it->second->type != IDL_TYP_UNDEF) {
    std::vector<Subscript> subs;
    for (const Arg &arg : e.args) {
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
    return Extract(it->second, subs);
  }
  Fail("Attempt to call undefined function: '" + name + "'.");
}

/* ---- Built-in procedures ----------------------------------------------------------------------- */

namespace {

void NoKeywords(const char *routine, const std::vector<Arg> &args, const std::vector<const char *> &allowed) {
  for (const Arg &a : args)
    if (!a.keyword.empty()) MatchKeyword(routine, allowed, a.keyword);
}

}  // namespace

void Interpreter::Print(const std::vector<Arg> &args) {
  NoKeywords("PRINT", args, {});
  std::vector<Value> values;
  std::vector<IDL_VPTR> items;
  for (const Arg &a : args) {
    values.push_back(Eval(*a.value));
    RequireDefined(values.back().get(), "PRINT");
    items.push_back(values.back().get());
  }
  Print(PrintText(items));
}

void Interpreter::Help(const std::vector<Arg> &args) {
  NoKeywords("HELP", args, {});
  if (args.empty()) {
    std::string text;
    for (auto &entry : variables_) text += HelpText(entry.first, entry.second);
    Print(text);
    return;
  }
  std::string text;
  for (const Arg &a : args) {
    Value v = Eval(*a.value);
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
    quiet = ToDouble(v.get(), "FILE_DELETE") != 0;
  }
  for (Value &p : paths) {
    RequireDefined(p.get(), "FILE_DELETE");
    if (p->type != IDL_TYP_STRING)
      Fail("FILE_DELETE: String expression required in this context: " + Describe(p.get()) + ".");
    const auto *t = reinterpret_cast<const IDL_STRING *>(ElementData(p.get()));
    for (IDL_MEMINT i = 0; i < ElementCount(p.get()); ++i) {
      std::string path = t[i].s ? std::string(t[i].s, static_cast<size_t>(t[i].slen)) : std::string();
      if (std::remove(path.c_str()) != 0 && !quiet)
        Fail("FILE_DELETE: Unable to delete file: " + path + ". " + strerror(errno));
    }
  }
}

void Interpreter::Exit(const std::vector<Arg> &args) {
  int status = 0;
  for (const Arg &a : args) {
    if (a.keyword.empty()) Fail("EXIT: Incorrect number of arguments.");
    std::string full = MatchKeyword("EXIT", {"NO_CONFIRM", "STATUS"}, a.keyword);
    if (full == "STATUS") {
      Value v = a.flag ? Scalar<IDL_INT>(IDL_TYP_INT, 1) : Eval(*a.value);
      status = static_cast<int>(ToInteger(v.get(), "EXIT"));
    }
  }
  throw ExitRequest{status};
}

}  // namespace kscript
