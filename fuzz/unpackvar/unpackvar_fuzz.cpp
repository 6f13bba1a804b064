// UNPACKVAR on any bytes: the header checks, the zlib stream and the rebuilt variable. The input is
// the packed byte vector itself.
#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::LoadModuleOnce();
  kfuzz::Balance balance;
  {
    kfuzz::NamedVariable variable("V");
    khost::CallResult r =
        khost::CallFunction("UNPACKVAR", {kfuzz::ByteVector(data, size), variable.get()});
    kfuzz::Require(r.ok, "UNPACKVAR of a byte vector aborted");
    khost::Release(r.value);
  }
  balance.Check();
  return 0;
}
