// HostApi: the one layer through which module code reaches its host. Each operation is a direct
// call of the matching host export (or a read of the variable layout), so module code never names
// an IDL_* function or touches a variable's fields itself. In GDL a few operations take another
// form, kept in host_gdl.cpp, so that the module behaves there as in IDL; nothing outside this
// layer knows which host it runs in.
//
// Operations marked "aborts" do not return on failure: the host unwinds to its interpreter. Hold no
// heap block, file, socket or object with a destructor across them.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "idl_abi.h"

namespace HostApi {

using Var = IDL_VPTR;

// The layer's own state and its GDL forms (host_gdl.cpp); module code does not use these.
namespace detail {
extern bool gHostIsGdl;
extern const char *gRoutineName;  // the running routine's name, tracked on GDL
bool GdlNamedStructure(Var v);
void GdlMessage(IDL_MSG_BLOCK block, int code, int action, ...);
void GdlNamedMessage(int action, const char *text);
void GdlCopyVar(Var source, Var destination);
void RememberMessages(IDL_MSG_BLOCK block, int count, IDL_MSG_DEF *defs);
int GdlRegisterRoutines(IDL_SYSFUN_DEF2 *table, int isFunction, int count);
int GdlRegisterDefinedRoutine(IDL_SYSFUN_DEF2 *entry, int isFunction);
void GdlEnterRoutine(const char *name);
void GdlLeaveRoutine();
}  // namespace detail

// Decides once, at load, which forms the layer uses.
void DetectHost();

/* ---- Variable layout ---------------------------------------------------------------------------
 */

inline int TypeOf(Var v) { return v->type; }
inline int FlagsOf(Var v) { return v->flags; }
inline bool IsArray(Var v) { return (v->flags & IDL_V_ARR) != 0; }
inline bool IsStruct(Var v) { return (v->flags & IDL_V_STRUCT) != 0; }
inline bool IsFile(Var v) { return (v->flags & IDL_V_FILE) != 0; }
inline bool IsTemp(Var v) { return (v->flags & IDL_V_TEMP) != 0; }
// GDL hands a named variable that holds a structure over as a temporary copy; it is named too.
inline bool IsNamed(Var v) {
  if ((v->flags & (IDL_V_CONST | IDL_V_TEMP)) == 0) return true;
  return detail::gHostIsGdl && detail::GdlNamedStructure(v);
}
inline bool IsUndefined(Var v) { return v->type == IDL_TYP_UNDEF; }
inline bool IsString(Var v) { return v->type == IDL_TYP_STRING; }
// Array descriptor of an array or structure variable.
inline IDL_ARRAY *ArrayOf(Var v) { return v->value.arr; }
// Scalar string descriptor.
inline IDL_STRING *StringOf(Var v) { return &v->value.str; }
// Text of a string descriptor; "" for the empty string.
inline const char *StringText(const IDL_STRING *s) { return s->s ? s->s : ""; }
// Text of a scalar string variable (the caller has checked that it is one).
inline const char *Text(Var v) { return StringText(StringOf(v)); }
inline IDL_ALLTYPES *ValueOf(Var v) { return &v->value; }

/* ---- Messages and checks -----------------------------------------------------------------------
 */

using MessageBlock = IDL_MSG_BLOCK;

inline MessageBlock DefineMessages(const char *name, int count, IDL_MSG_DEF *defs) {
  MessageBlock block = IDL_MessageDefineBlock(const_cast<char *>(name), count, defs);
  detail::RememberMessages(block, count, defs);
  return block;
}
// A message of the module's block; with IDL_MSG_LONGJMP it aborts. GDL applies no formats, so
// there the module formats the text itself.
template <typename... Args>
inline void Message(MessageBlock block, int code, int action, Args... args) {
  if (detail::gHostIsGdl)
    detail::GdlMessage(block, code, action, args...);
  else
    IDL_MessageFromBlock(block, code, action, args...);
}
// IDL_M_GENERIC prints the text as given; IDL_M_NAMED_GENERIC puts the routine's name before it.
inline void GenericMessage(int code, int action, const char *text) {
  if (detail::gHostIsGdl && code == IDL_M_NAMED_GENERIC)
    detail::GdlNamedMessage(action, text);
  else
    IDL_Message(code, action, text);
}
inline void RequireArray(Var v, int action) { IDL_MessageVE_NOTARRAY(v, action); }
inline void RequireScalar(Var v, int action) { IDL_MessageVE_NOTSCALAR(v, action); }
inline void RequireString(Var v, int action) { IDL_MessageVE_REQSTR(v, action); }
inline void RequireNamed(Var v, int action) { IDL_MessageVE_NOEXPR(v, action); }
inline void RejectFile(Var v, int action) { IDL_MessageVE_NOFILE(v, action); }
inline void RejectUndefined(Var v, int action) { IDL_MessageVE_UNDEFVAR(v, action); }
inline void RejectStruct(Var v, int action) { IDL_MessageVE_NOSTRUCT(v, action); }
inline void RejectString(Var v, int action) { IDL_MessageVE_NOSTRING(v, action); }
inline void RejectConstant(Var v, int action) { IDL_MessageVE_NOCONST(v, action); }
// Aborts for structures, file variables, pointers and objects.
inline void EnsureSimple(Var v) { IDL_VarEnsureSimple(v); }

/* ---- Registration ------------------------------------------------------------------------------
 */

// On GDL each routine is entered through a stub that tracks its name and completes its outputs.
inline int RegisterRoutines(IDL_SYSFUN_DEF2 *table, int isFunction, int count) {
  if (detail::gHostIsGdl) return detail::GdlRegisterRoutines(table, isFunction, count);
  return IDL_SysRtnAdd(table, isFunction, count);
}
// Registers one routine made after load (an entry of its own per routine, so that the routine
// never needs to ask for its name). The entry and its name stay in place for good; the name must be
// an identifier (letters, digits, '_' and '$'), which the caller has checked. GDL makes a routine
// added after load callable only when linked in by its module's file: the layer does that too, and
// the routine is callable from the next line compiled. Returns nonzero on success.
inline int RegisterDefinedRoutine(IDL_SYSFUN_DEF2 *entry, bool isFunction) {
  if (detail::gHostIsGdl) return detail::GdlRegisterDefinedRoutine(entry, isFunction ? 1 : 0);
  return IDL_SysRtnAdd(entry, isFunction ? 1 : 0, 1);
}
// Brackets the run of a routine registered by RegisterDefinedRoutine, so that its messages carry
// its name on GDL, which does not report the running routine. Leave is skipped by an abort; the
// next Enter starts afresh.
inline void EnterRoutine(const char *name) {
  if (detail::gHostIsGdl) detail::GdlEnterRoutine(name);
}
inline void LeaveRoutine() {
  if (detail::gHostIsGdl) detail::GdlLeaveRoutine();
}
inline void RegisterExitHandler(IDL_EXIT_HANDLER_FUNC handler) { IDL_ExitRegister(handler); }
// Whether the host already has a routine of that upper-case name and kind: its own (PRINT, HELP
// ...) or one a module registered. Hosts that cannot tell answer false.
inline bool KnowsRoutine(const char *upperName, bool isFunction) {
  return IDL_SysRtnGetRealPtr(isFunction ? 1 : 0, const_cast<char *>(upperName)) != nullptr;
}
// Name of the running routine; on GDL, which does not report it, the module's own record.
inline const char *CurrentRoutineName() {
  const char *name = IDL_SysRtnGetCurrentName();
  return name ? name : detail::gRoutineName;
}
// Nonzero once the user asked to stop.
inline int Interrupted(int stop) { return IDL_BailOut(stop); }

/* ---- Keywords ----------------------------------------------------------------------------------
 */

// Module-wide slots: bracket with KeywordCleanup(IDL_KW_MARK) before and (IDL_KW_CLEAN) after.
inline int GetKeywords(int argc, Var *argv, char *argk, IDL_KW_PAR *table, Var *plain, int mask) {
  return IDL_KWGetParams(argc, argv, argk, table, plain, mask);
}
inline void KeywordCleanup(int step) { IDL_KWCleanup(step); }
// Into a result record whose first field is the int release flag; call FreeKeywords when it is set.
inline int GetKeywordsByOffset(int argc, Var *argv, char *argk, IDL_KW_PAR *table, Var *plain,
                               int mask, void *record) {
  return IDL_KWProcessByOffset(argc, argv, argk, table, plain, mask, record);
}
inline void FreeKeywords() { IDL_KWFree(); }

/* ---- Scalars and conversions (abort on values that cannot convert) -----------------------------
 */

inline IDL_LONG ToLong(Var v) { return IDL_LongScalar(v); }
inline IDL_ULONG ToULong(Var v) { return IDL_ULongScalar(v); }
inline double ToDouble(Var v) { return IDL_DoubleScalar(v); }
inline IDL_MEMINT ToMemInt(Var v) { return IDL_MEMINTScalar(v); }
// A scalar taken as a memory address (pointer width; the memory-size integer's bits).
inline uintptr_t ToAddress(Var v) { return static_cast<uintptr_t>(IDL_MEMINTScalar(v)); }

// The variable in that type: itself when it already has it, else a new temporary to FreeTemp.
inline Var ConvertByte(int argc, Var *argv) { return IDL_CvtByte(argc, argv); }
inline Var ConvertInt(int argc, Var *argv) { return IDL_CvtFix(argc, argv); }
inline Var ConvertUInt(int argc, Var *argv) { return IDL_CvtUInt(argc, argv); }
inline Var ConvertLong(int argc, Var *argv) { return IDL_CvtLng(argc, argv); }
inline Var ConvertFloat(int argc, Var *argv) { return IDL_CvtFlt(argc, argv); }
inline Var ConvertDouble(int argc, Var *argv) { return IDL_CvtDbl(argc, argv); }

// Element count and data address (a scalar gives 1 and its value's address).
inline void VarData(Var v, IDL_MEMINT *count, char **data, int ensureSimple) {
  IDL_VarGetData(v, count, data, ensureSimple);
}
inline IDL_MEMINT TypeSize(int type) { return IDL_TypeSizeFunc(type); }
inline const char *TypeName(int type) { return IDL_TypeNameFunc(type); }

/* ---- Temporaries -------------------------------------------------------------------------------
 */

inline Var MakeTemp() { return IDL_Gettmp(); }
inline Var MakeInt(IDL_INT value) { return IDL_GettmpInt(value); }
inline Var MakeUInt(IDL_UINT value) { return IDL_GettmpUInt(value); }
inline Var MakeLong(IDL_LONG value) { return IDL_GettmpLong(value); }
inline Var MakeULong(IDL_ULONG value) { return IDL_GettmpULong(value); }
inline Var MakeMemInt(IDL_MEMINT value) { return IDL_GettmpMEMINT(value); }
// An address as a scalar of the memory-size integer type.
inline Var MakeAddress(uintptr_t value) { return IDL_GettmpMEMINT(static_cast<IDL_MEMINT>(value)); }
inline Var MakeString(const char *text) { return IDL_StrToSTRING(text); }
// New temporary arrays; init is IDL_ARR_INI_ZERO, _NOP or _INDEX. Returns the data.
inline char *MakeVector(int type, IDL_MEMINT n, int init, Var *out) {
  return IDL_MakeTempVector(type, n, init, out);
}
inline char *MakeArray(int type, int nDim, IDL_MEMINT *dims, int init, Var *out) {
  return IDL_MakeTempArray(type, nDim, dims, init, out);
}
// The destination takes the source's value; a temporary source is consumed (data pointers taken
// from it before stay valid until the routine returns).
inline void CopyVar(Var source, Var destination) {
  if (detail::gHostIsGdl)
    detail::GdlCopyVar(source, destination);
  else
    IDL_VarCopy(source, destination);
}
inline void FreeTemp(Var temp) { IDL_Deltmp(temp); }
inline void StoreZero(Var named, int type) { IDL_StoreScalarZero(named, type); }
// An array over memory the module owns; freeCallback runs once when the host destroys it.
inline Var ImportArray(int nDim, IDL_MEMINT *dims, int type, UCHAR *data,
                       IDL_ARRAY_FREE_CB freeCallback, IDL_StructDefPtr sdef) {
  return IDL_ImportArray(nDim, dims, type, data, freeCallback, sdef);
}
// Scratch memory owned by the temporary *owner, freed with FreeTemp.
inline char *Scratch(Var *owner, IDL_MEMINT count, IDL_MEMINT elementSize) {
  return IDL_GetScratch(owner, count, elementSize);
}

/* ---- Structures --------------------------------------------------------------------------------
 */

inline IDL_StructDefPtr MakeStruct(const char *name, IDL_STRUCT_TAG_DEF *tags) {
  return IDL_MakeStruct(const_cast<char *>(name), tags);
}
inline char *MakeTempStruct(IDL_StructDefPtr sdef, int nDim, IDL_MEMINT *dims, Var *out, int zero) {
  return IDL_MakeTempStruct(sdef, nDim, dims, out, zero);
}
inline IDL_MEMINT StructTagOffset(IDL_StructDefPtr sdef, const char *tag, int action, Var *tagVar) {
  return IDL_StructTagInfoByName(sdef, const_cast<char *>(tag), action, tagVar);
}

/* ---- Strings and memory ------------------------------------------------------------------------
 */

inline void StringReserve(IDL_STRING *s, int n) { IDL_StrEnsureLength(s, n); }
inline void StringStore(IDL_STRING *s, const char *text) { IDL_StrStore(s, text); }
inline void *Alloc(IDL_MEMINT size, const char *error, int action) {
  return IDL_MemAlloc(size, error, action);
}
inline void Free(void *p, const char *error, int action) { IDL_MemFree(p, error, action); }
// Memory the host keeps for good (routine entries it goes on using); never freed.
inline void *AllocPermanent(IDL_MEMINT size, const char *error, int action) {
  return IDL_MemAllocPerm(size, error, action);
}

}  // namespace HostApi
