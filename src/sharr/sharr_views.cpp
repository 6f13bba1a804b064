// SHARR_TEST and SHARR_FLUSH, which look an array's data up among the live views, and the two
// reserved routines.
#include "sharr/sharr.h"
#include "sharr/sharr_platform.h"

namespace kalders::sharr {

IDL_VPTR SHARR_TEST(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  gState.handOver.ReleaseAbandoned();
  if (!HostApi::IsArray(argv[0])) HostApi::RequireArray(argv[0], IDL_MSG_LONGJMP);
  const bool mapped = FindMapping(HostApi::ArrayOf(argv[0])->data, nullptr) != nullptr;
  return HostApi::MakeLong(mapped ? kMapped : kNotMapped);
}

IDL_VPTR SHARR_FLUSH(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  gState.handOver.ReleaseAbandoned();
  if (!HostApi::IsArray(argv[0])) HostApi::RequireArray(argv[0], IDL_MSG_LONGJMP);
  MappedFile *m = FindMapping(HostApi::ArrayOf(argv[0])->data, nullptr);
  if (!m) return HostApi::MakeLong(kNotAView);
  if (m->readOnly) return HostApi::MakeLong(kReadOnlyView);
  // A flush that failed (the changes may not be on the disk) is not success.
  return HostApi::MakeLong(platform::Platform().flushView(m->view, m->bytes) ? kFlushed
                                                                             : kFlushFailed);
}

// Reserved entry points: they answer kReserved and do nothing else.
IDL_VPTR SHARR_ALLOC_MEM(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argv;
  (void)argk;
  return HostApi::MakeLong(kReserved);
}

IDL_VPTR SHARR_FREE_MEM(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argv;
  (void)argk;
  return HostApi::MakeLong(kReserved);
}

}  // namespace kalders::sharr
