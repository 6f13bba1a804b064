// Routines of the embedded host: loading the module, routine tables, exit handlers, the call of a
// routine with its abort target, the user interrupt, and the library-hiding fault.
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host_state.h"

namespace khost {

HostState &State() {
  static HostState *state = [] {
    auto *s = new HostState;  // lives until exit; exit handlers may still run
    const char *strict = getenv("KALDERS_STRICT_KEYWORDS");
    s->strictKeywords = strict && strcmp(strict, "1") == 0;
    return s;
  }();
  return *state;
}

void SetStrictKeywords(bool strict) { State().strictKeywords = strict; }
bool StrictKeywords() { return State().strictKeywords; }

std::vector<std::string> TakeOpenKeywordAborts() {
  std::vector<std::string> out;
  out.swap(State().openKeywordAborts);
  return out;
}

void FailImports(int count) { State().failingImports = count; }

void SetArrayByteLimit(int64_t bytes) { State().arrayByteLimit = bytes; }

std::string DefaultModulePath() {
  if (const char *env = getenv("KALDERS_MODULE")) return env;
#ifdef KALDERS_MODULE_PATH
  return KALDERS_MODULE_PATH;
#else
  return "idl_kalders.so";
#endif
}

std::string LastLoadError() { return State().loadError; }
int ExitHandlerCount() { return static_cast<int>(State().exitHandlers.size()); }
int RegistrationCount() { return State().registrations; }

void Shutdown() {
  auto &state = State();
  // Handlers run once each, in the order they were registered.
  std::vector<IDL_EXIT_HANDLER_FUNC> handlers;
  handlers.swap(state.exitHandlers);
  for (auto handler : handlers) handler();
  for (auto &entry : state.named) {
    FreeValue(entry.first);
    delete entry.first;
  }
  state.named.clear();
  DestroyTempsFromDepth(0);
  for (auto *block : state.blocks) delete block;
  state.blocks.clear();
  state.functions.clear();
  state.procedures.clear();
  state.functionPlaces.clear();
  state.procedurePlaces.clear();
  state.registrations = 0;
  state.keywordTemps.clear();
  state.keywordMarks.clear();
  state.offsetKeywordTemps.clear();
  if (state.moduleHandle) dlclose(state.moduleHandle);
  state.moduleHandle = nullptr;
  state.faults = Faults{};
  state.failingImports = 0;
}

int LoadModule(const std::string &path, const Faults &faults) {
  auto &state = State();
  if (state.moduleHandle) Shutdown();
  state.faults = faults;
  state.loadError.clear();
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    state.loadError = why ? why : "dlopen failed";
    return -1;
  }
  auto entry = reinterpret_cast<int (*)(void)>(dlsym(handle, "IDL_Load"));
  if (!entry) {
    state.loadError = "the library has no IDL_Load";
    dlclose(handle);
    return -1;
  }
  state.moduleHandle = handle;
  state.loading = true;
  int result = entry();
  state.loading = false;
  return result;
}

namespace {

// The routine of that name (upper case) and kind, or null.
Routine *Lookup(const std::string &name, bool isFunction) {
  auto &state = State();
  auto &places = isFunction ? state.functionPlaces : state.procedurePlaces;
  auto found = places.find(name);
  if (found == places.end()) return nullptr;
  return &(isFunction ? state.functions : state.procedures)[found->second];
}

}  // namespace

std::vector<RoutineInfo> Routines() {
  std::vector<RoutineInfo> out;
  for (auto &r : State().functions) out.push_back(r.info);
  for (auto &r : State().procedures) out.push_back(r.info);
  return out;
}

const RoutineInfo *FindRoutine(const std::string &name, bool isFunction) {
  std::string upper = name;
  for (auto &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const Routine *routine = Lookup(upper, isFunction);
  return routine ? &routine->info : nullptr;
}

void DeclareHostRoutine(const std::string &name, bool isFunction) {
  std::string upper = name;
  for (auto &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  (isFunction ? State().hostFunctions : State().hostProcedures).insert(upper);
}

void SetInterrupt(bool raised) { State().interrupt = raised; }

namespace {

void Add(bool isFunction, IDL_SYSRTN_GENERIC address, const char *name, int min, int max,
         int flags) {
  Routine r;
  r.address = address;
  r.info.name = name;
  r.info.isFunction = isFunction;
  r.info.minArgs = min;
  r.info.maxArgs = max;
  r.info.keywords = (flags & IDL_SYSFUN_DEF_F_KEYWORDS) != 0;
  r.info.addedAtLoad = State().loading;
  // A routine registered again under the same name replaces the earlier definition.
  if (Routine *existing = Lookup(r.info.name, isFunction)) {
    *existing = r;
    return;
  }
  auto &list = isFunction ? State().functions : State().procedures;
  (isFunction ? State().functionPlaces : State().procedurePlaces)[r.info.name] = list.size();
  list.push_back(r);
}

// Counts a registration and says whether the injected fault refuses it.
bool Refused() {
  auto &state = State();
  ++state.registrations;
  return state.faults.refuseRegistration == state.registrations;
}

// Frees what a call leaves behind: the temporaries among its arguments and, when it aborted,
// every temporary it made and its keyword state.
void EndCall(Frame *frame, const std::vector<IDL_VPTR> &consumed, bool aborted) {
  auto &state = State();
  size_t depth = state.frames.size();
  if (aborted) {
    const bool open = state.keywordMarks.size() > frame->keywordMarkCount ||
                      state.keywordTemps.size() > frame->keywordMarkDepth ||
                      !state.offsetKeywordTemps.empty();
    // An abort raised by the keyword processing itself (an unknown keyword, a value it cannot
    // convert) is the host's own to clean up.
    if (open && state.strictKeywords && !state.processingKeywords) {
      state.openKeywordAborts.push_back(frame->routine);
      Print("% Keyword processing left open at an abort in " + frame->routine + ".");
    }
    state.processingKeywords = false;
    ReleaseKeywordState(frame->keywordMarkDepth, frame->keywordMarkCount);
    state.offsetKeywordTemps.clear();
    DestroyTempsFromDepth(depth);
  } else {
    // What a finished call made and left alive (its result) now belongs to its caller: a later
    // call at the same depth that aborts must not free it.
    for (auto &entry : state.temporaries)
      if (entry.second >= depth) entry.second = depth - 1;
  }
  for (IDL_VPTR v : consumed)
    if (v && (v->flags & IDL_V_TEMP)) DestroyTemp(v);
  state.frames.pop_back();
  if (state.frames.empty()) state.interrupt = false;
}

// Runs the routine with the frame's abort target set. Returns false when it aborted.
bool RunGuarded(Frame *frame, const Routine *routine, int argc, IDL_VPTR *argv, char *argk,
                IDL_VPTR *value) {
  if (setjmp(frame->abortJump) != 0) return false;
  if (routine->info.isFunction) {
    *value = reinterpret_cast<IDL_SYSRTN_FUN>(routine->address)(argc, argv, argk);
  } else {
    reinterpret_cast<IDL_SYSRTN_PRO>(routine->address)(argc, argv, argk);
  }
  return true;
}

}  // namespace

CallResult Invoke(const std::string &rawName, bool isFunction, const std::vector<IDL_VPTR> &args,
                  const std::vector<Keyword> &keywords) {
  auto &state = State();
  std::string name = rawName;
  for (auto &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::vector<IDL_VPTR> argv(args);
  KeywordBlock block;
  block.positional = static_cast<int>(args.size());
  for (auto &kw : keywords) {
    std::string upper = kw.name;
    for (auto &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    block.names.push_back(upper);
    argv.push_back(kw.value);
  }

  CallResult result;
  Routine *routine = Lookup(name, isFunction);
  std::string problem;
  if (!routine) {
    problem = std::string("Attempt to call undefined ") + (isFunction ? "function" : "procedure") +
              ": '" + name + "'.";
  } else if (block.positional < routine->info.minArgs || block.positional > routine->info.maxArgs) {
    problem = name + ": Incorrect number of arguments.";
  } else if (!keywords.empty() && !routine->info.keywords) {
    problem = "Keyword parameters not allowed in call to: " + name;
  }
  if (!problem.empty()) {
    Print("% " + problem);
    for (IDL_VPTR v : argv)
      if (v && (v->flags & IDL_V_TEMP)) DestroyTemp(v);
    result.error = problem;
    return result;
  }

  auto *frame = new Frame;
  frame->routine = name;
  frame->keywordMarkDepth = state.keywordTemps.size();
  frame->keywordMarkCount = state.keywordMarks.size();
  state.frames.push_back(frame);
  char *argk = routine->info.keywords ? reinterpret_cast<char *>(&block) : nullptr;
  int argc = static_cast<int>(argv.size());
  IDL_VPTR *argvData = argv.data();

  IDL_VPTR value = nullptr;
  if (RunGuarded(frame, routine, argc, argvData, argk, &value)) {
    // A named variable returned by a function is copied into a new temporary, as the
    // interpreter does with any expression value.
    if (value && !(value->flags & IDL_V_TEMP)) {
      IDL_VPTR copy = NewTemp();
      CopyValueDeep(value, copy);
      value = copy;
    }
    // The result is not consumed with the arguments, even when the routine returned one of them.
    std::vector<IDL_VPTR> consumed;
    for (IDL_VPTR v : argv)
      if (v != value) consumed.push_back(v);
    EndCall(frame, consumed, false);
    result.ok = true;
    result.value = value;
  } else {
    result.error = frame->abortMessage;
    EndCall(frame, argv, true);
  }
  delete frame;
  return result;
}

CallResult RunAsRoutine(const std::string &name, void (*body)(void *context), void *context) {
  auto &state = State();
  auto *frame = new Frame;
  frame->routine = name;
  for (auto &c : frame->routine) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  frame->keywordMarkDepth = state.keywordTemps.size();
  frame->keywordMarkCount = state.keywordMarks.size();
  state.frames.push_back(frame);
  CallResult result;
  if (setjmp(frame->abortJump) == 0) {
    body(context);
    result.ok = true;
  } else {
    result.error = frame->abortMessage;
  }
  EndCall(frame, {}, !result.ok);
  delete frame;
  return result;
}

CallResult CallFunction(const std::string &name, const std::vector<IDL_VPTR> &args,
                        const std::vector<Keyword> &keywords) {
  return Invoke(name, true, args, keywords);
}

CallResult CallProcedure(const std::string &name, const std::vector<IDL_VPTR> &args,
                         const std::vector<Keyword> &keywords) {
  return Invoke(name, false, args, keywords);
}

}  // namespace khost

using namespace khost;

KHOST_EXPORT int IDL_SysRtnAdd(IDL_SYSFUN_DEF2 *defs, int is_function, int cnt) {
  if (Refused()) return 0;
  for (int i = 0; i < cnt; ++i)
    Add(is_function != 0, defs[i].funct_addr, defs[i].name, defs[i].arg_min, defs[i].arg_max,
        defs[i].flags);
  return 1;
}

KHOST_EXPORT int IDL_AddSystemRoutine(IDL_SYSFUN_DEF *defs, int is_function, int cnt) {
  if (Refused()) return 0;
  for (int i = 0; i < cnt; ++i)
    Add(is_function != 0, defs[i].funct_addr, defs[i].name, defs[i].arg_min, defs[i].arg_max,
        defs[i].flags);
  return 1;
}

KHOST_EXPORT void IDL_ExitRegister(IDL_EXIT_HANDLER_FUNC proc) {
  if (proc) State().exitHandlers.push_back(proc);
}

KHOST_EXPORT char *IDL_SysRtnGetCurrentName(void) {
  auto &frames = State().frames;
  return frames.empty() ? nullptr : const_cast<char *>(frames.back()->routine.c_str());
}

namespace {

// The address handed out for the host's own routines: the interpreter runs them itself, so there
// is no entry of the routine table to give.
void HostOwnRoutine() {}

}  // namespace

// As a real host: the name is looked up exactly (system routine names are upper case), among the
// host's own routines and the registered ones of that kind; nothing is printed for an unknown name.
KHOST_EXPORT IDL_SYSRTN_GENERIC IDL_SysRtnGetRealPtr(int is_function, char *name) {
  if (!name) return nullptr;
  const bool isFunction = is_function != 0;
  if (const Routine *routine = Lookup(name, isFunction)) return routine->address;
  const auto &own = isFunction ? State().hostFunctions : State().hostProcedures;
  return own.count(name) ? &HostOwnRoutine : nullptr;
}

KHOST_EXPORT int IDL_BailOut(int stop) {
  (void)stop;
  return State().interrupt ? 1 : 0;
}

// Libraries the tests hide: the module's dlopen binds to this definition before the C library's,
// so a hidden name fails to load as if it were not installed.
KHOST_EXPORT void *dlopen(const char *file, int mode) {
  using Real = void *(*)(const char *, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dlopen"));
  if (file) {
    const auto &hidden = State().faults.hiddenLibraries;
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    if (hidden.count(file) || hidden.count(base)) return nullptr;
  }
  return real(file, mode);
}
