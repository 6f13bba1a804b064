// The compression family's routine table and registration: GZIP, GUNZIP, PACKVAR, UNPACKVAR. It
// holds nothing between calls but a packed result whose hand-over an abort cut short, which its
// exit work releases.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "pack.h"

namespace kalders {

namespace {
void ReleasePackBlocks() { pack::ReleaseAbandonedPack(); }
}  // namespace

int InitCompressionFamily() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(pack::GZIP, "GZIP", 2, 2, 0),
      Entry(pack::GUNZIP, "GUNZIP", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(pack::PACKVAR, "PACKVAR", 2, 2, 0),
      Entry(pack::UNPACKVAR, "UNPACKVAR", 2, 2, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, ReleasePackBlocks);
}

}  // namespace kalders
