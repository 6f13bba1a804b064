// EXTPROC_DEFINE(name, library, entry, signature [, /CDECL]) binds an exported library function
// to a new host routine; EXTPROC_QUERY(name) gives the signature text of a definition.
//
// Resource order in EXTPROC_DEFINE: every check that can abort comes before the library is
// loaded, and every later failure gives back what the call took (the library reference, the
// prepared call, the record) before it aborts or returns.
#include <cstring>
#include <new>

#include "extproc/extproc.h"
#include "frame/messages.h"
#include "frame/registration.h"

namespace kalders {
namespace extproc {

ExtProcDef *gDefinitions = nullptr;

ExtProcDef *FindExtProc(const char *name) {
  if (!name) return nullptr;
  // Hosts report the running routine's name upper-cased: an exact comparison finds it quickly.
  for (ExtProcDef *def = gDefinitions; def; def = def->next)
    if (strcmp(def->name, name) == 0) return def;
  for (ExtProcDef *def = gDefinitions; def; def = def->next)
    if (SameName(def->name, name)) return def;
  return nullptr;
}

void ReleaseExtProcs() {
  ExtProcDef *def = gDefinitions;
  gDefinitions = nullptr;
  while (def) {
    ExtProcDef *next = def->next;
    CloseLibrary(def->library);
    ReleaseCall(def->plan);
    ReleaseRoutineEntry(def->hostEntry);
    delete def;
    def = next;
  }
}

namespace {

// The CDECL keyword (module-wide slot; zero when absent).
IDL_LONG gCdecl;

IDL_KW_PAR gDefineKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("CDECL"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gCdecl)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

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

const char *TextOf(IDL_VPTR v) { return HostApi::StringText(HostApi::StringOf(v)); }

// Gives back what a definition in the making holds.
void Discard(ExtProcDef *def) {
  CloseLibrary(def->library);
  ReleaseCall(def->plan);
  ReleaseRoutineEntry(def->hostEntry);
  delete def;
}

// The definition itself, once the arguments are checked. Returns the routine's result, or aborts
// with nothing of its own held.
int Define(const char *name, const char *file, const char *entryName, const char *signature,
           int cdecl) {
  if (strlen(name) > kMaxNameLength) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kLongName);
  // Only a name IDL code can write can be called; the empty name and names with blanks, quotes
  // or operators would make a routine nothing can reach (and a name that is no identifier must
  // never end up in a statement a host runs).
  if (!IsRoutineName(name)) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kBadName);
  // An existing definition stays as it is, with its library, entry, signature and convention.
  if (FindExtProc(name)) return 1;

  void *library = OpenLibrary(file);
  if (!library) return -1;
  void *entry = FindExport(library, entryName);
  if (!entry) {
    CloseLibrary(library);
    return -2;
  }

  auto *def = new (std::nothrow) ExtProcDef{};
  if (!def) {
    CloseLibrary(library);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  def->library = library;
  def->entry = entry;
  UpperCopy(name, def->name);
  if (ParseSignature(signature, &def->sig) == 0) {
    Discard(def);
    Message(M_KALDERS_BADSIG, IDL_MSG_LONGJMP);
  }
  def->cdecl = cdecl;
  // The call description is made once here; every call of the routine reuses it.
  def->plan = PrepareCall(def->sig.types, def->sig.slots);
  if (!def->plan) {
    Discard(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoPlan);
  }

  const bool isFunction = def->sig.types[0] != kVoid;
  // A host replaces a routine registered again under its name: a definition named like one of
  // the host's own routines (PRINT, HELP ...) or of this module's (EXTPROC_DEFINE itself among
  // them) would take that routine away for the rest of the session. Such a name is refused like a
  // registration the host refuses. The module's own table is asked too, for hosts whose lookup
  // knows nothing.
  if (IsTableRoutine(def->name, isFunction) || HostApi::KnowsRoutine(def->name, isFunction)) {
    Discard(def);
    return -3;
  }
  // The routine's own entry carries the definition to each call.
  void *code = nullptr;
  def->hostEntry = MakeRoutineEntry(isFunction, RunDefinition, def, &code);
  if (!def->hostEntry) {
    Discard(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  // The host keeps the entry and its name for good. Asked without the abort action, so that a
  // failure can give back the library before the routine ends.
  auto *hostEntry = static_cast<IDL_SYSFUN_DEF2 *>(
      HostApi::AllocPermanent(sizeof(IDL_SYSFUN_DEF2), kEntryError, IDL_MSG_RET));
  auto *hostName = static_cast<char *>(HostApi::AllocPermanent(
      static_cast<IDL_MEMINT>(strlen(def->name) + 1), kEntryError, IDL_MSG_RET));
  if (!hostEntry || !hostName) {
    Discard(def);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNoRecord);
  }
  memcpy(hostName, def->name, strlen(def->name) + 1);
  const int args = def->sig.slots - 1;
  *hostEntry = {
      reinterpret_cast<IDL_SYSRTN_GENERIC>(code), hostName, static_cast<unsigned short>(args),
      static_cast<unsigned short>(args),          0,        nullptr};
  // The name is an identifier (checked above): the host layer may put it into a statement.
  if (!HostApi::RegisterDefinedRoutine(hostEntry, isFunction)) {
    Discard(def);
    return -3;
  }
  def->next = gDefinitions;
  gDefinitions = def;
  return 0;
}

}  // namespace
}  // namespace extproc

IDL_VPTR EXTPROC_DEFINE(int argc, IDL_VPTR *argv, char *argk) {
  using namespace extproc;
  IDL_VPTR plain[4];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gDefineKeywords, plain, 1);
  // The keyword is a plain integer: its value is kept and the processing released at once, so
  // that no later abort leaves it open.
  const int cdecl = gCdecl;
  HostApi::KeywordCleanup(IDL_KW_CLEAN);

  for (IDL_VPTR v : plain) RequireScalarString(v);
  const int result =
      Define(TextOf(plain[0]), TextOf(plain[1]), TextOf(plain[2]), TextOf(plain[3]), cdecl);
  return HostApi::MakeLong(result);
}

IDL_VPTR EXTPROC_QUERY(int argc, IDL_VPTR *argv, char *argk) {
  using namespace extproc;
  (void)argc;
  (void)argk;
  RequireScalarString(argv[0]);
  const ExtProcDef *def = FindExtProc(TextOf(argv[0]));
  if (!def) return HostApi::MakeString("");
  char text[kSignatureTextSize];
  SignatureText(def->sig, def->cdecl != 0, text);
  return HostApi::MakeString(text);
}

}  // namespace kalders
