// VFW_LIST: the names and versions of the capture drivers.
#include "vfw.h"

namespace kalders::vfw {

HostApi::Var VFW_LIST(int, HostApi::Var *argv, char *) {
  for (int i = 0; i < 2; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);

  // One enumeration fills both lists, so the names and versions always pair up.
  platform::DriverText found[platform::kMaxDriverIndex + 1];
  IDL_MEMINT count = 0;
  for (int index = 0; index <= platform::kMaxDriverIndex; ++index)
    if (platform::DescribeDriver(index, &found[count])) ++count;
  if (count == 0) return HostApi::MakeLong(0);  // no drivers: outputs untouched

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

}  // namespace kalders::vfw
