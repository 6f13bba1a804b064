// The host layer's forms for GDL, which implements the host API through a bridge that copies every
// argument in before a call and back out after it:
// - GDL prints a note on temporaries after a call for each named positional argument still marked
//   temporary, and IDL_VarCopy passes a temporary source's mark on to its destination. So a scalar
//   reaches a named variable through IDL_StoreScalarZero, which leaves it unmarked, and an array
//   is moved in when the routine returns, as an imported copy, with the mark then cleared (an
//   array GDL allocated itself would never be freed once unmarked). Until then the routine goes
//   on writing through the data pointers it took from its temporary.
// - GDL hands a named variable that holds a structure over as a temporary; its name, which GDL
//   keeps, tells it from an expression.
// - GDL applies no message formats and does not know the running routine, so each routine is
//   entered through a stub that records its name, and the module formats its texts itself.
// - GDL only records a routine registered after load; it becomes callable once linked in by the
//   module's file, which the layer does with a statement run in GDL.
#include <dlfcn.h>
#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host_api.h"

// Weak: a host without these exports still loads the module, and the layer sees NULL.
extern "C" char *IDL_ProgramNameFunc(void) __attribute__((weak));
extern "C" char *IDL_VarName(IDL_VPTR v) __attribute__((weak));
extern "C" int IDL_ExecuteStr(char *cmd) __attribute__((weak));

namespace HostApi {

namespace detail {
bool gHostIsGdl = false;
const char *gRoutineName = nullptr;
}  // namespace detail

void DetectHost() {
  const char *program = IDL_ProgramNameFunc ? IDL_ProgramNameFunc() : nullptr;
  detail::gHostIsGdl = program && strcasecmp(program, "gdl") == 0;
}

namespace detail {
namespace {

/* ---- Messages ---------------------------------------------------------------------------------
 */

struct KnownBlock {
  IDL_MSG_BLOCK block;
  int count;
  const IDL_MSG_DEF *defs;
};
constexpr int kMaxBlocks = 4;
KnownBlock gBlocks[kMaxBlocks];
int gBlockCount = 0;

const char *FormatOf(IDL_MSG_BLOCK block, int code) {
  for (int i = 0; i < gBlockCount; ++i)
    if (gBlocks[i].block == block && code <= 0 && -code < gBlocks[i].count)
      return gBlocks[i].defs[-code].format;
  return nullptr;
}

// The routine's name as IDL's %N gives it ("NAME: "), or nothing outside a routine.
std::string NamePrefix() { return gRoutineName ? std::string(gRoutineName) + ": " : std::string(); }

/* ---- Outputs completed when the routine returns -----------------------------------------------
 */

struct PendingOutput {
  Var source;  // the temporary array the routine made and keeps filling
  Var destination;
};
constexpr int kMaxPending = 16;
PendingOutput gPending[kMaxPending];
int gPendingCount = 0;
bool gInRoutine = false;

void FreeCopy(UCHAR *data) { free(data); }

// Moves a temporary array into a named variable as an imported copy and clears the temporary mark
// the move passes on. Without memory for the copy the array moves as it is (GDL then prints its
// note, but the value arrives).
void MoveArrayIn(Var source, Var destination) {
  IDL_ARRAY *array = source->value.arr;
  const size_t bytes = static_cast<size_t>(array->arr_len);
  auto *copy = static_cast<UCHAR *>(malloc(bytes ? bytes : 1));
  if (!copy) {
    IDL_VarCopy(source, destination);
    return;
  }
  memcpy(copy, array->data, bytes);
  IDL_StructDefPtr sdef = (source->flags & IDL_V_STRUCT) ? source->value.s.sdef : nullptr;
  Var imported = IDL_ImportArray(array->n_dim, array->dim, source->type, copy, FreeCopy, sdef);
  // A host that copies imported data at once never calls back for this memory.
  if (imported->value.arr->data != copy) free(copy);
  IDL_VarCopy(imported, destination);
  destination->flags &= static_cast<UCHAR>(~IDL_V_TEMP);
  // A structure's source stays for GDL's own cleanup after the call: freeing it would free the
  // structure definition the copy shares before GDL has copied the value back.
  if (!sdef) IDL_Deltmp(source);
}

void FinishPending() {
  for (int i = 0; i < gPendingCount; ++i) MoveArrayIn(gPending[i].source, gPending[i].destination);
  gPendingCount = 0;
}

// Before an abort: GDL drops outputs stored during an aborted call anyway.
void DropPending() {
  for (int i = 0; i < gPendingCount; ++i) IDL_Deltmp(gPending[i].source);
  gPendingCount = 0;
}

/* ---- Routine stubs ----------------------------------------------------------------------------
 */

void BeginRoutine(const char *name) {
  gRoutineName = name;
  // Left by a call that aborted: GDL has reclaimed those temporaries itself.
  gPendingCount = 0;
  gInRoutine = true;
}

void EndRoutine() {
  FinishPending();
  gInRoutine = false;
  gRoutineName = nullptr;
}

struct Slot {
  IDL_SYSRTN_GENERIC routine;
  const char *name;
};
constexpr int kSlots = 64;
Slot gFunctionSlots[kSlots];
Slot gProcedureSlots[kSlots];

template <int I>
IDL_VPTR FunctionStub(int argc, IDL_VPTR *argv, char *argk) {
  BeginRoutine(gFunctionSlots[I].name);
  IDL_VPTR result = reinterpret_cast<IDL_SYSRTN_FUN>(gFunctionSlots[I].routine)(argc, argv, argk);
  EndRoutine();
  return result;
}

template <int I>
void ProcedureStub(int argc, IDL_VPTR *argv, char *argk) {
  BeginRoutine(gProcedureSlots[I].name);
  reinterpret_cast<IDL_SYSRTN_PRO>(gProcedureSlots[I].routine)(argc, argv, argk);
  EndRoutine();
}

template <int... I>
constexpr auto FunctionStubs(std::integer_sequence<int, I...>) {
  return std::array<IDL_SYSRTN_FUN, sizeof...(I)>{&FunctionStub<I>...};
}
template <int... I>
constexpr auto ProcedureStubs(std::integer_sequence<int, I...>) {
  return std::array<IDL_SYSRTN_PRO, sizeof...(I)>{&ProcedureStub<I>...};
}
const auto kFunctionStubs = FunctionStubs(std::make_integer_sequence<int, kSlots>());
const auto kProcedureStubs = ProcedureStubs(std::make_integer_sequence<int, kSlots>());

// Each table registered, with the stubbed copy that went to the host (a table registered again at
// a later load reuses its copy).
struct StubbedTable {
  const IDL_SYSFUN_DEF2 *original;
  IDL_SYSFUN_DEF2 *copy;
};
constexpr int kMaxTables = 32;
StubbedTable gTables[kMaxTables];
int gTableCount = 0;
int gUsed[2] = {0, 0};  // slots taken: procedures, functions

IDL_SYSFUN_DEF2 *StubbedCopy(IDL_SYSFUN_DEF2 *table, bool isFunction, int count) {
  for (int i = 0; i < gTableCount; ++i)
    if (gTables[i].original == table) return gTables[i].copy;
  int &used = gUsed[isFunction ? 1 : 0];
  if (gTableCount == kMaxTables || used + count > kSlots) return nullptr;
  // Kept for good: the host goes on using the entries.
  auto *copy =
      static_cast<IDL_SYSFUN_DEF2 *>(calloc(static_cast<size_t>(count), sizeof(IDL_SYSFUN_DEF2)));
  if (!copy) return nullptr;
  for (int j = 0; j < count; ++j) {
    copy[j] = table[j];
    const int slot = used++;
    if (isFunction) {
      gFunctionSlots[slot] = {table[j].funct_addr, table[j].name};
      copy[j].funct_addr = reinterpret_cast<IDL_SYSRTN_GENERIC>(kFunctionStubs[slot]);
    } else {
      gProcedureSlots[slot] = {table[j].funct_addr, table[j].name};
      copy[j].funct_addr = reinterpret_cast<IDL_SYSRTN_GENERIC>(kProcedureStubs[slot]);
    }
  }
  gTables[gTableCount++] = {table, copy};
  return copy;
}

bool IsAbort(int action) { return action == IDL_MSG_LONGJMP || action == IDL_MSG_IO_LONGJMP; }

// Letters, digits, '_' and '$', a letter or '_' first: a name that can stand between quotes in a
// statement without changing it.
bool IsIdentifier(const char *name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!name || !letter(name[0])) return false;
  for (const char *p = name + 1; *p; ++p)
    if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '$') return false;
  return true;
}

// The module's file as the host loaded it (any function of the module gives it), or NULL when it
// cannot stand in a quoted text: a quote or a control character in it is refused rather than
// passed into a statement.
const char *ModuleFile() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&DetectHost), &info) || !info.dli_fname) return nullptr;
  for (const char *p = info.dli_fname; *p; ++p)
    if (*p == '\'' || *p == '"' || static_cast<unsigned char>(*p) < 0x20) return nullptr;
  return info.dli_fname[0] ? info.dli_fname : nullptr;
}

bool IsPlainScalarType(int type) {
  return type != IDL_TYP_UNDEF && type != IDL_TYP_STRUCT && type != IDL_TYP_PTR &&
         type != IDL_TYP_OBJREF && type < IDL_NUM_TYPES;
}

}  // namespace

void RememberMessages(IDL_MSG_BLOCK block, int count, IDL_MSG_DEF *defs) {
  if (!block) return;
  for (int i = 0; i < gBlockCount; ++i)
    if (gBlocks[i].block == block) {
      gBlocks[i] = {block, count, defs};
      return;
    }
  if (gBlockCount < kMaxBlocks) gBlocks[gBlockCount++] = {block, count, defs};
}

void GdlMessage(IDL_MSG_BLOCK block, int code, int action, ...) {
  const char *format = FormatOf(block, code);
  // A code outside the block has no format, so its arguments are unknown: none is read.
  std::string pattern;
  for (const char *p = format ? format : "%NUnknown message."; *p; ++p) {
    if (p[0] == '%' && p[1] == 'N') {
      pattern += NamePrefix();
      ++p;
    } else {
      pattern += *p;
    }
  }
  char text[1024];
  va_list args;
  va_start(args, action);
  vsnprintf(text, sizeof text, pattern.c_str(), args);
  va_end(args);
  if (IsAbort(action)) DropPending();
  IDL_MessageFromBlock(block, code, action, text);
}

void GdlNamedMessage(int action, const char *text) {
  const std::string named = NamePrefix() + text;
  if (IsAbort(action)) DropPending();
  IDL_Message(IDL_M_GENERIC, action, named.c_str());
}

bool GdlNamedStructure(Var v) {
  if ((v->flags & (IDL_V_TEMP | IDL_V_STRUCT)) != (IDL_V_TEMP | IDL_V_STRUCT)) return false;
  if (v->flags & IDL_V_CONST) return false;
  const char *name = IDL_VarName ? IDL_VarName(v) : nullptr;
  return name && name[0] != '\0' && name[0] != '<';
}

void GdlCopyVar(Var source, Var destination) {
  // The mark comes off before the copy: after it, GDL would free data it still lists.
  if (GdlNamedStructure(destination)) destination->flags &= static_cast<UCHAR>(~IDL_V_TEMP);
  const bool named = (destination->flags & (IDL_V_CONST | IDL_V_TEMP)) == 0;
  if (!named || !(source->flags & IDL_V_TEMP)) {
    IDL_VarCopy(source, destination);
    return;
  }
  for (int i = 0; i < gPendingCount; ++i)
    if (gPending[i].destination == destination) {
      // A second output to the same variable replaces the first.
      IDL_Deltmp(gPending[i].source);
      gPending[i] = gPending[--gPendingCount];
      break;
    }
  if (source->flags & IDL_V_ARR) {
    if (gInRoutine && gPendingCount < kMaxPending)
      gPending[gPendingCount++] = {source, destination};
    else
      MoveArrayIn(source, destination);
    return;
  }
  if (!IsPlainScalarType(source->type)) {
    IDL_VarCopy(source, destination);
    return;
  }
  IDL_StoreScalarZero(destination, source->type);
  if (source->type == IDL_TYP_STRING)
    IDL_StrStore(&destination->value.str, StringText(&source->value.str));
  else
    destination->value = source->value;
  IDL_Deltmp(source);
}

int GdlRegisterDefinedRoutine(IDL_SYSFUN_DEF2 *entry, int isFunction) {
  // The name goes into the statement below between quotes: only an identifier may.
  if (!IsIdentifier(entry->name) || !IDL_ExecuteStr) return 0;
  const char *file = ModuleFile();
  if (!file) return 0;
  // GDL keys the routine by its name's address, which the caller keeps for good.
  if (!IDL_SysRtnAdd(entry, isFunction, 1)) return 0;
  // Linked only under a name GDL has no routine of yet: linking would replace GDL's own (PRINT,
  // SIN) or this module's routine for the rest of the session, and GDL's lookup, which the module
  // asks first, knows none of them.
  std::string statement = "IF TOTAL(ROUTINE_INFO(/SYSTEM";
  if (isFunction) statement += ", /FUNCTIONS";
  statement += ") EQ '";
  statement += entry->name;
  statement += "') EQ 0 THEN LINKIMAGE, '";
  statement += entry->name;
  statement += "', '";
  statement += file;
  statement += isFunction ? "', 1" : "', 0";
  statement += ", DLM_INFO=['','','',''], MIN_ARGS=" + std::to_string(entry->arg_min) +
               ", MAX_ARGS=" + std::to_string(entry->arg_max);
  if (entry->flags & IDL_SYSFUN_DEF_F_KEYWORDS) statement += ", KEYWORDS=1";
  // GDL answers 1 once the statement has run (a statement that fails stops at GDL's prompt).
  return IDL_ExecuteStr(&statement[0]) != 0 ? 1 : 0;
}

void GdlEnterRoutine(const char *name) { BeginRoutine(name); }
void GdlLeaveRoutine() { EndRoutine(); }

int GdlRegisterRoutines(IDL_SYSFUN_DEF2 *table, int isFunction, int count) {
  IDL_SYSFUN_DEF2 *stubbed = count > 0 ? StubbedCopy(table, isFunction != 0, count) : nullptr;
  return IDL_SysRtnAdd(stubbed ? stubbed : table, isFunction, count);
}

}  // namespace detail
}  // namespace HostApi
