// Messages of the embedded host: message blocks, the printing of IDL's "% ..." lines, the standard
// variable checks, and the abort that unwinds to the routine's caller.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace khost {

namespace {

// Text of the current routine's prefix ("NAME: "), or "" outside a call.
void RoutinePrefix(char *out, size_t size) {
  auto &frames = State().frames;
  // A call whose routine name is empty also gets no prefix.
  if (frames.empty() || frames.back()->routine.empty()) {
    out[0] = '\0';
    return;
  }
  snprintf(out, size, "%s: ", frames.back()->routine.c_str());
}

// Expands the %N directive and then the printf directives of a message format.
void FormatMessage(char *out, size_t size, const char *format, va_list args) {
  char prefix[160];
  RoutinePrefix(prefix, sizeof prefix);
  std::string expanded;
  // %N becomes the routine prefix before vsnprintf runs, and "%%" is copied whole so a following N
  // is not read as %N. With routine FOO, "%Nbad value %d" and 7 give "FOO: bad value 7".
  for (const char *p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 'N') {
      expanded += prefix;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      expanded += "%%";
      ++p;
    } else {
      expanded += *p;
    }
  }
  vsnprintf(out, size, expanded.c_str(), args);
}

}  // namespace

// Every line is kept in the captured output until TakeOutput takes it; stdout sees it only while
// echo is on.
void Print(const std::string &text) {
  auto &state = State();
  state.output += text;
  state.output += '\n';
  if (state.echo) {
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
}

std::string TakeOutput() {
  std::string out;
  out.swap(State().output);
  return out;
}

void SetEcho(bool echo) { State().echo = echo; }

// Unnamed values are shown by type name, padded to at least 9 characters. A 3-by-4 array gives
// "<", the padded type, "Array[3, 4]>", and a scalar shows its value in parentheses.
std::string Describe(IDL_VPTR v) {
  auto it = State().named.find(v);
  if (it != State().named.end()) return it->second;
  std::string type = TypeName(v->type);
  type.resize(type.size() < 9 ? 9 : type.size(), ' ');
  if (v->type == IDL_TYP_UNDEF) return "<UNDEFINED>";
  if (v->flags & IDL_V_ARR) {
    std::string dims;
    for (int i = 0; i < v->value.arr->n_dim; ++i)
      dims += (i ? ", " : "") + std::to_string(v->value.arr->dim[i]);
    return "<" + type + "Array[" + dims + "]>";
  }
  return "<" + type + "(" + FormatElement(v->type, &v->value) + ")>";
}

void AbortCall(const char *text) {
  static char message[2048];
  snprintf(message, sizeof message, "%s", text);
  auto &frames = State().frames;
  // Outside any call there is no jump target, so the message goes to stderr and the process
  // aborts.
  if (frames.empty()) {
    fprintf(stderr, "%% %s\n%% (abort outside any routine call)\n", message);
    abort();
  }
  // The message is kept on the innermost frame and printed with "% ", then longjmp returns 1 to
  // that frame's abortJump.
  Frame *frame = frames.back();
  frame->abortMessage = message;
  Print(std::string("% ") + message);
  longjmp(frame->abortJump, 1);
}

void AbortAbout(const char *what, IDL_VPTR v) {
  // The std::string from Describe lives in an inner block so it is destroyed before AbortCall's
  // longjmp, which skips destructors.
  static char message[1024];
  {
    char prefix[160];
    RoutinePrefix(prefix, sizeof prefix);
    std::string name = Describe(v);
    snprintf(message, sizeof message, "%s%s%s.", prefix, what, name.c_str());
  }
  AbortCall(message);
}

void Emit(int action, const char *text) {
  // Only the low 16 bits choose the action. The longjmp cases never reach the exit case, because
  // AbortCall does not return; unknown actions print and return.
  switch (action & 0xffff) {
    case IDL_MSG_SUPPRESS:
      return;
    case IDL_MSG_LONGJMP:
    case IDL_MSG_IO_LONGJMP:
      AbortCall(text);
    case IDL_MSG_EXIT:
      Print(std::string("% ") + text);
      exit(1);
    default:
      Print(std::string("% ") + text);
      return;
  }
}

}  // namespace khost

using namespace khost;

KHOST_EXPORT IDL_MSG_BLOCK IDL_MessageDefineBlock(char *block_name, int n, IDL_MSG_DEF *defs) {
  auto &state = State();
  // Returns null when refusing blocks is set as a fault, the name is null, n is negative, or defs
  // is missing for n > 0. Null names and formats are stored as empty strings.
  if (state.faults.refuseMessageBlock || !block_name || n < 0 || (n > 0 && !defs)) return nullptr;
  auto *block = new HostState::Block;
  block->name = block_name;
  for (int i = 0; i < n; ++i)
    block->messages.emplace_back(defs[i].name ? defs[i].name : "",
                                 defs[i].format ? defs[i].format : "");
  state.blocks.push_back(block);
  return block;
}

KHOST_EXPORT void IDL_MessageFromBlock(IDL_MSG_BLOCK block, int code, int action, ...) {
  char text[2048];
  auto *b = static_cast<HostState::Block *>(block);
  // Codes count down from zero: 0 is the first message and -2 the third. A positive or
  // out-of-range code prints a fixed text, still with the given action.
  int index = -code;
  if (!b || index < 0 || index >= static_cast<int>(b->messages.size())) {
    snprintf(text, sizeof text, "Message code %d is not defined in its block.", code);
  } else {
    va_list args;
    va_start(args, action);
    FormatMessage(text, sizeof text, b->messages[static_cast<size_t>(index)].second.c_str(), args);
    va_end(args);
  }
  Emit(action, text);
}

KHOST_EXPORT void IDL_Message(int code, int action, ...) {
  char text[2048];
  va_list args;
  va_start(args, action);
  // For the generic codes the first variadic argument is the text, inserted through "%s", and the
  // named form adds the routine prefix. Other codes read no argument.
  if (code == IDL_M_GENERIC) {
    FormatMessage(text, sizeof text, "%s", args);
  } else if (code == IDL_M_NAMED_GENERIC) {
    FormatMessage(text, sizeof text, "%N%s", args);
  } else {
    snprintf(text, sizeof text, "Host message code %d.", code);
  }
  va_end(args);
  Emit(action, text);
}

// The standard variable checks: print "<routine>: <text><variable>." with the action.
static void VariableMessage(const char *what, IDL_VPTR var, int action) {
  // Longjmp actions unwind through AbortAbout with the same text; any other action is formatted
  // here and passed to Emit.
  if ((action & 0xffff) == IDL_MSG_LONGJMP || (action & 0xffff) == IDL_MSG_IO_LONGJMP)
    AbortAbout(what, var);
  char text[1024];
  {
    std::string name = Describe(var);
    char prefix[160];
    RoutinePrefix(prefix, sizeof prefix);
    snprintf(text, sizeof text, "%s%s%s.", prefix, what, name.c_str());
  }
  Emit(action, text);
}

// The checks differ only in their leading text. An array passed to NOTSCALAR in routine FOO prints
// "FOO: Expression must be a scalar in this context: <…Array[…]>."
KHOST_EXPORT void IDL_MessageVE_NOTARRAY(IDL_VPTR var, int action) {
  VariableMessage("Expression must be an array in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOTSCALAR(IDL_VPTR var, int action) {
  VariableMessage("Expression must be a scalar in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_REQSTR(IDL_VPTR var, int action) {
  VariableMessage("String expression required in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOEXPR(IDL_VPTR var, int action) {
  VariableMessage("Expression must be named variable in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOFILE(IDL_VPTR var, int action) {
  VariableMessage("File expression not allowed in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_UNDEFVAR(IDL_VPTR var, int action) {
  VariableMessage("Variable is undefined: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOSTRING(IDL_VPTR var, int action) {
  VariableMessage("String expression not allowed in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOSTRUCT(IDL_VPTR var, int action) {
  VariableMessage("Struct expression not allowed in this context: ", var, action);
}
KHOST_EXPORT void IDL_MessageVE_NOCONST(IDL_VPTR var, int action) {
  VariableMessage("Constant not allowed in this context: ", var, action);
}
