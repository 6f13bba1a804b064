// The module's entry: defines the message block and initialises the routine families in their
// fixed order. A family that fails prints one message and the others still load. The module's own
// exit handler stops the helper threads that several families share.
#include "families.h"
#include "host_api.h"
#include "messages.h"
#include "worker_pool.h"

namespace kalders {
namespace {

struct Family {
  int (*initialise)();
  const char *failure;  // text of the message printed when the initialiser fails
};

const Family kFamilies[] = {
    {InitSocketFamily, "Unable to initialize socket libraries"},
    {InitSharedMemoryFamily, "Unable to initialize shared memory libraries"},
    {InitSoundFamily, "Unable to initialize sound libraries"},
    {InitCompressionFamily, "Unable to initialize compression libraries"},
    {InitDecimationFamily, "Unable to initialize decimation libraries"},
    // SLAB registered with MESH_THIN as one family once, and its failure keeps that message.
    {InitSlabFamily, "Unable to initialize decimation libraries"},
    {InitTwainFamily, "Unable to initialize TWAIN libraries"},
    {InitExtProcFamily, "Unable to initialize external procedure libraries"},
    {InitVfwFamily, "Unable to initialize VFW libraries"},
    {InitZipFamily, "Unable to initialize ZIPFILE libraries"},
    {InitArrayUtilsFamily, "Unable to initialize ARRAY UTILS libraries"},
};

void StopSharedWork() { workers::StopWorkers(); }

}  // namespace
}  // namespace kalders

extern "C" __attribute__((visibility("default"))) int IDL_Load(void) {
  using namespace kalders;
  HostApi::DetectHost();
  if (!DefineMessageBlock()) return 0;
  for (const Family &family : kFamilies) {
    if (!family.initialise()) Message(M_KALDERS_ERROR, IDL_MSG_RET, family.failure);
  }
  HostApi::RegisterExitHandler(StopSharedWork);
  return 1;
}
