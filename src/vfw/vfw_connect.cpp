// VFW_PRESENT, VFW_CONNECT and VFW_DIALOG: the family's windows and the connected driver.
#include "vfw.h"

namespace kalders::vfw {

HostApi::Var VFW_PRESENT(int, HostApi::Var *, char *) {
  return HostApi::MakeLong(EnsureCaptureWindow() ? kWindowsMade : kVideoFailed);
}

HostApi::Var VFW_CONNECT(int argc, HostApi::Var *argv, char *) {
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(kVideoFailed);
  // The index is read before anything changes, so a bad argument leaves the driver connected.
  IDL_LONG index = argc >= 1 ? HostApi::ToLong(argv[0]) : 0;
  if (gState.connected) DisconnectDriver();
  if (argc >= 1 && !ConnectDriver(index)) return HostApi::MakeLong(kVideoFailed);
  return HostApi::MakeLong(kVideoDone);
}

// Video devices on Linux have no dialogs of their own: every dialog number is answered as one the
// driver does not have.
HostApi::Var VFW_DIALOG(int, HostApi::Var *argv, char *) {
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(kVideoFailed);
  if (!gState.connected) return HostApi::MakeLong(kNotConnected);
  HostApi::ToLong(argv[0]);  // still checked: a value that cannot convert aborts
  return HostApi::MakeLong(kVideoFailed);
}

}  // namespace kalders::vfw
