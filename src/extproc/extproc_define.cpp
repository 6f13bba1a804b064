// EXTPROC_DEFINE(name, library, entry, signature [, /CDECL]) binds an exported library function
// to a new host routine; EXTPROC_QUERY(name) gives the signature text of a definition.
//
// Resource order in EXTPROC_DEFINE: every check that can abort comes before the library is
// loaded, and every later failure gives back what the call took (the library reference, the
// prepared call, the record) before it aborts or returns.
#include <cstring>
#include <new>

#include "extproc/extproc.h"
#include "frame/keyword_table.h"
#include "frame/messages.h"
#include "frame/registration.h"

namespace kalders::extproc {

namespace {

struct DefineKeywords {
  int release;
  IDL_LONG cdecl;  // zero when absent
};
constexpr KeywordTable<DefineKeywords, 1> kDefineKeywords{{
    KeywordValue("CDECL", IDL_TYP_LONG, offsetof(DefineKeywords, cdecl)),
}};

char kLongName[] = "routine names are limited to 255 characters";
char kBadName[] =
    "a routine name begins with a letter or _ and holds only letters, digits, _ and $";
char kNoPlan[] = "the call of this signature cannot be prepared";
char kNoRecord[] = "no memory for the definition";
char kEntryError[] = "routine entry of an external procedure";

// Aborts through the host's check unless the argument is a scalar string.
void RequireScalarString(IDL_VPTR v) {
  if (HostApi::IsArray(v)) HostApi::RequireScalar(v, IDL_MSG_LONGJMP);
  if (!HostApi::IsString(v)) HostApi::RequireString(v, IDL_MSG_LONGJMP);
}

// The definition itself, once the arguments are checked. Returns the routine's result, or aborts
// with nothing of its own held.
DefineResult Define(const char *name, const char *file, const char *entryName,
                    const char *signature, int cdecl) {
  if (strlen(name) > kMaxNameLength) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kLongName);
  // Only a name IDL code can write can be called; the empty name and names with blanks, quotes
  // or operators would make a routine nothing can reach (and a name that is no identifier must
  // never end up in a statement a host runs).
  if (!IsRoutineName(name)) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kBadName);
  // An existing definition stays as it is, with its library, entry, signature and convention.
  if (FindExtProc(name)) return kAlreadyDefined;

  void *library = platform::Platform().openLibrary(file);
  if (!library) return kNoLibrary;
  void *entry = platform::Platform().findExport(library, entryName);
  if (!entry) {
    platform::Platform().closeLibrary(library);
    return kNoExport;
  }

  auto *def = new (std::nothrow) ExtProcDef{};
  if (!def) {
    platform::Platform().closeLibrary(library);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  def->library = library;
  def->entry = entry;
  UpperCopy(name, def->name);
  if (ParseSignature(signature, &def->sig) == kInvalidSignature) {
    DiscardDefinition(def);
    Message(M_KALDERS_BADSIG, IDL_MSG_LONGJMP);
  }
  def->cdecl = cdecl;
  // The call description is made once here; every call of the routine reuses it.
  def->plan = platform::Platform().prepareCall(def->sig.types, def->sig.slots);
  if (!def->plan) {
    DiscardDefinition(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoPlan);
  }

  const bool isFunction = def->sig.types[0] != kVoid;
  // A host replaces a routine registered again under its name: a definition named like one of
  // the host's own routines (PRINT, HELP ...) or of this module's (EXTPROC_DEFINE itself among
  // them) would take that routine away for the rest of the session. Such a name is refused like a
  // registration the host refuses. The module's own table is asked too, for hosts whose lookup
  // knows nothing.
  if (IsTableRoutine(def->name, isFunction) || HostApi::KnowsRoutine(def->name, isFunction)) {
    DiscardDefinition(def);
    return kNameTaken;
  }
  // The routine's own entry carries the definition to each call.
  void *code = nullptr;
  def->hostEntry = platform::Platform().makeRoutineEntry(isFunction, RunDefinition, def, &code);
  if (!def->hostEntry) {
    DiscardDefinition(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  // The host keeps the entry and its name for good. Asked without the abort action, so that a
  // failure can give back the library before the routine ends.
  auto *hostEntry = static_cast<IDL_SYSFUN_DEF2 *>(
      HostApi::AllocPermanent(sizeof(IDL_SYSFUN_DEF2), kEntryError, IDL_MSG_RET));
  auto *hostName = static_cast<char *>(HostApi::AllocPermanent(
      static_cast<IDL_MEMINT>(strlen(def->name) + 1), kEntryError, IDL_MSG_RET));
  if (!hostEntry || !hostName) {
    DiscardDefinition(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  memcpy(hostName, def->name, strlen(def->name) + 1);
  const int args = def->sig.slots - 1;
  *hostEntry = {
      reinterpret_cast<IDL_SYSRTN_GENERIC>(code), hostName, static_cast<unsigned short>(args),
      static_cast<unsigned short>(args),          0,        nullptr};
  // The name is an identifier (checked above): the host layer may put it into a statement.
  if (!HostApi::RegisterDefinedRoutine(hostEntry, isFunction)) {
    DiscardDefinition(def);
    return kNameTaken;
  }
  def->next = gState.definitions;
  gState.definitions = def;
  return kDefined;
}

}  // namespace

IDL_VPTR EXTPROC_DEFINE(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[4];
  DefineKeywords kw;
  kDefineKeywords.Read(argc, argv, argk, plain, &kw);
  // The keyword is a plain integer: its value is kept and the processing released at once, so
  // that no later abort leaves it open.
  const int cdecl = kw.cdecl;
  kDefineKeywords.Release(&kw);

  for (IDL_VPTR v : plain) RequireScalarString(v);
  const DefineResult result = Define(HostApi::Text(plain[0]), HostApi::Text(plain[1]),
                                     HostApi::Text(plain[2]), HostApi::Text(plain[3]), cdecl);
  return HostApi::MakeLong(result);
}

IDL_VPTR EXTPROC_QUERY(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  RequireScalarString(argv[0]);
  const ExtProcDef *def = FindExtProc(HostApi::Text(argv[0]));
  if (!def) return HostApi::MakeString("");
  char text[kSignatureTextSize];
  SignatureText(def->sig, def->cdecl != 0, text);
  return HostApi::MakeString(text);
}

}  // namespace kalders::extproc
