// Ways out of a routine while its keyword processing may still be open (KeywordTable::Read
// before KeywordTable::Release). Every abort the routine can foresee goes through one of these,
// so keyword processing is released first on every host, not only on hosts that clean up after
// an abort. Once released, they are plain checks and messages.
#pragma once

#include "messages.h"

namespace kalders {

namespace detail {
// What keyword processing is open: none, into a record by offset (its release flag), or into
// module-wide slots (a cleanup mark).
enum class OpenKeywords { kNone, kByOffset, kSlots };
inline OpenKeywords gOpenKind = OpenKeywords::kNone;
inline int *gOpenRelease = nullptr;
}  // namespace detail

// Releases the open keyword processing, if any (the temporaries its conversions made); nothing
// when none is open.
inline void ReleaseKeywords() {
  const detail::OpenKeywords kind = detail::gOpenKind;
  int *release = detail::gOpenRelease;
  detail::gOpenKind = detail::OpenKeywords::kNone;
  detail::gOpenRelease = nullptr;
  if (kind == detail::OpenKeywords::kSlots) {
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
  } else if (kind == detail::OpenKeywords::kByOffset) {
    if (*release) HostApi::FreeKeywords();
    *release = 0;
  }
}

// Releases keyword processing, then runs one of the host's variable checks, which aborts.
inline void ReleaseAndCheck(void (*check)(HostApi::Var, int), HostApi::Var v) {
  ReleaseKeywords();
  check(v, IDL_MSG_LONGJMP);
}

// Releases keyword processing, then aborts with a message of the module's block.
template <typename... Args>
inline void ReleaseAndFail(MessageCode code, Args... args) {
  ReleaseKeywords();
  Message(code, IDL_MSG_LONGJMP, args...);
}

// For a scalar argument read after keyword processing: the host's scalar conversions (ToLong and
// the like) abort on undefined values, structures, arrays, file variables, pointers and object
// references. Those are refused here by the host's own check after keyword processing is
// released; any other value returns and converts without aborting.
inline void RequireScalarAfterKeywords(HostApi::Var v) {
  if (HostApi::IsUndefined(v)) ReleaseAndCheck(HostApi::RejectUndefined, v);
  if (HostApi::IsStruct(v)) ReleaseAndCheck(HostApi::RejectStruct, v);
  if (HostApi::IsArray(v)) ReleaseAndCheck(HostApi::RequireScalar, v);
  if (HostApi::IsFile(v)) ReleaseAndCheck(HostApi::RejectFile, v);
  const int type = HostApi::TypeOf(v);
  if (type == IDL_TYP_PTR || type == IDL_TYP_OBJREF) {
    ReleaseKeywords();
    HostApi::EnsureSimple(v);  // aborts for pointers and object references
  }
}

}  // namespace kalders
