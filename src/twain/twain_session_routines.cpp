// The scanner routines that move the session without an image: TWAIN_PRESENT, TWAIN_SELECT,
// TWAIN_OPEN, TWAIN_CLOSE, and TWAIN_LIST, which lists nothing.
#include "twain/twain.h"
#include "twain/twain_core.h"

namespace kalders::twain {

IDL_VPTR TWAIN_PRESENT(int, IDL_VPTR *, char *) { return HostApi::MakeLong(PresentSession()); }

IDL_VPTR TWAIN_SELECT(int, IDL_VPTR *, char *) { return HostApi::MakeLong(SelectSession()); }

IDL_VPTR TWAIN_OPEN(int, IDL_VPTR *, char *) { return HostApi::MakeLong(OpenSessionRoutine()); }

IDL_VPTR TWAIN_CLOSE(int, IDL_VPTR *, char *) { return HostApi::MakeLong(CloseSessionRoutine()); }

IDL_VPTR TWAIN_LIST(int, IDL_VPTR *, char *) { return HostApi::MakeLong(kFailed); }

}  // namespace kalders::twain
