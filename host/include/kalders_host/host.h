// The embedded host: the project's own implementation of the interpreter's C export API, with a
// small C++ interface for the command-line program and the tests. It loads the module with dlopen
// and calls IDL_Load exactly as a real host does; the IDL_* functions it implements are exported
// from this library, so the module binds to them at load time.
//
// The host is process-wide (the API is a set of global C functions) and single-threaded, like the
// interpreter thread it stands for.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "idl_abi.h"

namespace khost {

/* ---- Type facts --------------------------------------------------------------------------------
 */

// The names HELP and the messages give the types, by type code.
inline constexpr const char *kTypeNames[IDL_NUM_TYPES] = {
    "UNDEFINED", "BYTE",     "INT",     "LONG",   "FLOAT", "DOUBLE", "COMPLEX", "STRING",
    "STRUCT",    "DCOMPLEX", "POINTER", "OBJREF", "UINT",  "ULONG",  "LONG64",  "ULONG64"};
// Bytes of one element, by type code; 0 for undefined and for structures (whose size is their
// definition's).
inline constexpr IDL_MEMINT kTypeSizes[IDL_NUM_TYPES] = {0, 1,  2, 4, 4, 8, 8, 16,
                                                         0, 16, 4, 4, 2, 4, 8, 8};

constexpr bool IsTypeCode(int t) { return t >= 0 && t < IDL_NUM_TYPES; }
constexpr const char *TypeName(int t) { return IsTypeCode(t) ? kTypeNames[t] : "UNDEFINED"; }
constexpr IDL_MEMINT TypeSize(int t) { return IsTypeCode(t) ? kTypeSizes[t] : 0; }
// BYTE, INT, LONG, UINT, ULONG, LONG64 and ULONG64: the types of integer arithmetic.
constexpr bool IsIntegerType(int t) {
  return t == IDL_TYP_BYTE || t == IDL_TYP_INT || t == IDL_TYP_LONG || t == IDL_TYP_UINT ||
         t == IDL_TYP_ULONG || t == IDL_TYP_LONG64 || t == IDL_TYP_ULONG64;
}
// The integer types and the heap identifiers (POINTER, OBJREF), which are stored as integers:
// what holds no integer (Inf, NaN) converts to none of them.
constexpr bool IsIntegerStoredType(int t) {
  return IsIntegerType(t) || t == IDL_TYP_PTR || t == IDL_TYP_OBJREF;
}
constexpr bool IsUnsignedType(int t) {
  return t == IDL_TYP_BYTE || t == IDL_TYP_UINT || t == IDL_TYP_ULONG || t == IDL_TYP_ULONG64;
}
constexpr bool IsFloatType(int t) { return t == IDL_TYP_FLOAT || t == IDL_TYP_DOUBLE; }
constexpr bool IsComplexType(int t) { return t == IDL_TYP_COMPLEX || t == IDL_TYP_DCOMPLEX; }
// The types arithmetic takes: integers, reals and complex numbers.
constexpr bool IsNumericType(int t) {
  return IsIntegerType(t) || IsFloatType(t) || IsComplexType(t);
}

/* ---- Loading and faults ------------------------------------------------------------------------
 */

// Faults the host can inject into the next load (and the calls after it).
struct Faults {
  bool refuseMessageBlock = false;        // IDL_MessageDefineBlock returns NULL
  int refuseRegistration = 0;             // the Nth routine-table registration (1-based) fails
  std::set<std::string> hiddenLibraries;  // dlopen of these names (or base names) fails
};

// Path of the module built with this host (compile-time default, or $KALDERS_MODULE).
std::string DefaultModulePath();

// dlopen()s the module and calls its IDL_Load. Returns IDL_Load's result, or -1 when the library
// cannot be loaded (LastLoadError() says why). Any module loaded before is shut down first.
int LoadModule(const std::string &path, const Faults &faults = {});
std::string LastLoadError();
// Runs every registered exit handler once, unloads the module and forgets its routines.
void Shutdown();
int ExitHandlerCount();

/* ---- Routines ----------------------------------------------------------------------------------
 */

struct RoutineInfo {
  std::string name;
  bool isFunction = false;
  int minArgs = 0;
  int maxArgs = 0;
  bool keywords = false;
  bool addedAtLoad = true;  // registered during IDL_Load (false: added later, while running)
};
// Every registered routine, functions first, each kind in registration order.
std::vector<RoutineInfo> Routines();
const RoutineInfo *FindRoutine(const std::string &name, bool isFunction);
// Number of routine-table registrations so far (refused ones included).
int RegistrationCount();
// Declares one of the host's own routines (a built-in of its language such as PRINT, which its
// interpreter runs itself): IDL_SysRtnGetRealPtr then knows the name, as a real host knows its
// system routines, so a module can tell that a routine of its own under that name would shadow
// it. Declarations outlive Shutdown(): they belong to the host, not to the module.
void DeclareHostRoutine(const std::string &name, bool isFunction);

/* ---- Calls -------------------------------------------------------------------------------------
 */

struct Keyword {
  std::string name;  // any unique prefix of the routine's keyword, as IDL code would write it
  IDL_VPTR value;    // a temporary (consumed by the call) or a named variable
};

struct CallResult {
  bool ok = false;           // false: the routine (or the host's checks) aborted
  IDL_VPTR value = nullptr;  // a function's result, a temporary owned by the caller (Release it)
  std::string error;         // the abort's message text, as printed, without "% "
};

// Calls a registered routine the way the interpreter does: argument-count and keyword checks,
// then the routine, catching an abort. Temporaries among args and keyword values are consumed.
CallResult CallFunction(const std::string &name, const std::vector<IDL_VPTR> &args,
                        const std::vector<Keyword> &keywords = {});
CallResult CallProcedure(const std::string &name, const std::vector<IDL_VPTR> &args,
                         const std::vector<Keyword> &keywords = {});

// Runs body as if it were a routine called name: an abort inside it (a failed check or
// allocation of the host) prints its message and unwinds back here, freeing the temporaries made
// meanwhile; on success they stay alive and belong to the caller. body must hold nothing with a
// destructor across a call that can abort. The command-line interpreter's own routines use this.
CallResult RunAsRoutine(const std::string &name, void (*body)(void *context), void *context);

// Raises or clears the user-interrupt flag that IDL_BailOut reports. Cleared after each top call.
void SetInterrupt(bool raised);

/* ---- Keyword processing at an abort -----------------------------------------------------------
 */

// Strict keyword mode: a call that aborts while its keyword processing is still open (a mark with
// no clean after it, or by-offset temporaries not freed) is recorded and a line saying so is
// printed. The host releases the processing after the abort either way; a real host may not, so
// the module releases it itself before every abort it raises. Off by default; on when the
// environment variable KALDERS_STRICT_KEYWORDS is 1 at the first use of the host.
void SetStrictKeywords(bool strict);
bool StrictKeywords();
// Routines (by name) that aborted with keyword processing open since the last call, then
// forgotten.
std::vector<std::string> TakeOpenKeywordAborts();

/* ---- Faults during calls -----------------------------------------------------------------------
 */

// The next `count` calls of IDL_ImportArray abort as when the host has no memory for the array.
void FailImports(int count);
// Arrays made from now on whose data would exceed `bytes` fail as when the host has no memory for
// them (0: no bound). For programs that run scripts they do not trust.
void SetArrayByteLimit(int64_t bytes);

/* ---- Output ------------------------------------------------------------------------------------
 */

// Everything the host printed (messages) since the last call, then forgotten.
std::string TakeOutput();
// Whether printed text also goes to standard output (default: yes).
void SetEcho(bool echo);

/* ---- Variables ---------------------------------------------------------------------------------
 */

// A new undefined named variable; the host owns it until DeleteNamed or Shutdown.
IDL_VPTR NewNamed(const std::string &name);
void DeleteNamed(IDL_VPTR named);
// Name of a named variable, or "" for other variables.
std::string NameOf(IDL_VPTR v);
// Frees a temporary (same as IDL_Deltmp).
void Release(IDL_VPTR temp);
// Temporaries alive right now; a call that leaks one shows here.
int64_t LiveTemporaries();
// Bytes of host memory handed out by IDL_MemAlloc and not yet freed.
int64_t LiveMemAllocBytes();

/* ---- Values (temporaries) ----------------------------------------------------------------------
 */

IDL_VPTR ScalarOf(int type, const void *value);  // value points to one element of the type
IDL_VPTR StringOf(const std::string &text);
// An array of the type with the given dimensions; data (may be NULL: zero) holds n elements.
IDL_VPTR ArrayOf(int type, const std::vector<IDL_MEMINT> &dims, const void *data);
IDL_VPTR StringArrayOf(const std::vector<IDL_MEMINT> &dims, const std::vector<std::string> &texts);

template <typename T>
IDL_VPTR Scalar(int type, T value) {
  return ScalarOf(type, &value);
}
template <typename T>
IDL_VPTR Vector(int type, const std::vector<T> &values) {
  return ArrayOf(type, {static_cast<IDL_MEMINT>(values.size())}, values.data());
}

// Element values of a variable converted to double (complex: real parts), for checks.
std::vector<double> ValuesAsDouble(IDL_VPTR v);
std::vector<std::string> StringsOf(IDL_VPTR v);
std::vector<IDL_MEMINT> DimsOf(IDL_VPTR v);  // empty for a scalar

/* ---- Structures --------------------------------------------------------------------------------
 */

struct TagInfo {
  std::string name;
  int type;
  IDL_MEMINT offset;
  std::vector<IDL_MEMINT> dims;  // empty for a scalar tag
  IDL_StructDefPtr sdef;         // nested structure, else NULL
};
std::vector<TagInfo> TagsOf(IDL_StructDefPtr sdef);
IDL_MEMINT StructLength(IDL_StructDefPtr sdef);

/* ---- Formatting --------------------------------------------------------------------------------
 */

// A value's text as IDL's free-format output writes one element of the type.
std::string FormatElement(int type, const void *element);
// Converts count elements between types as IDL does: integers wrap, reals truncate toward zero,
// text is read as a number (see the host's string reader) and numbers become free-format text.
// Destination strings must start empty. False when some text held no number (it gives 0).
bool ConvertElements(int srcType, const void *src, int dstType, void *dst, IDL_MEMINT count);
// IDL's message for text that holds no number of the type, without "% ".
std::string ConversionErrorText(int type);

}  // namespace khost
