// VFW_PRESENT, VFW_CONNECT, VFW_DIALOG and VFW_LIST.
#include "vfw.h"

namespace kalders {

HostApi::Var VFW_PRESENT(int, HostApi::Var *, char *) {
  return HostApi::MakeLong(EnsureCaptureWindow() ? 1 : -1);
}

HostApi::Var VFW_CONNECT(int argc, HostApi::Var *argv, char *) {
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(-1);
  // The index is read before anything changes, so a bad argument leaves the driver connected.
  IDL_LONG index = argc >= 1 ? HostApi::ToLong(argv[0]) : 0;
  if (gVideo.connected) DisconnectDriver();
  if (argc >= 1 && ConnectDriver(index) == 0) return HostApi::MakeLong(-1);
  return HostApi::MakeLong(0);
}

// Video devices on Linux have no dialogs of their own: every dialog number is answered as one the
// driver does not have.
HostApi::Var VFW_DIALOG(int, HostApi::Var *argv, char *) {
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(-1);
  if (!gVideo.connected) return HostApi::MakeLong(-2);
  HostApi::ToLong(argv[0]);  // still checked: a value that cannot convert aborts
  return HostApi::MakeLong(-1);
}

HostApi::Var VFW_LIST(int, HostApi::Var *argv, char *) {
  for (int i = 0; i < 2; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);

  // One enumeration fills both lists, so the names and versions always pair up.
  vfwplat::DriverText found[vfwplat::kMaxDriverIndex + 1];
  IDL_MEMINT count = 0;
  for (int index = 0; index <= vfwplat::kMaxDriverIndex; ++index)
    if (vfwplat::DescribeDriver(index, &found[count])) ++count;
  if (count == 0) return HostApi::MakeLong(0);

  HostApi::Var lists[2];
  for (int which = 0; which < 2; ++which) {
    auto *texts = reinterpret_cast<IDL_STRING *>(
        HostApi::MakeArray(IDL_TYP_STRING, 1, &count, IDL_ARR_INI_ZERO, &lists[which]));
    for (IDL_MEMINT i = 0; i < count; ++i)
      HostApi::StringStore(&texts[i], which == 0 ? found[i].name : found[i].version);
  }
  HostApi::CopyVar(lists[0], argv[0]);
  HostApi::CopyVar(lists[1], argv[1]);
  return HostApi::MakeLong(static_cast<IDL_LONG>(count));
}

}  // namespace kalders
