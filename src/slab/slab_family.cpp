// The block copy family's initialiser: SLAB, a procedure. It holds nothing between calls.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "slab/slab.h"

namespace kalders {

int InitSlabFamily() {
  static IDL_SYSFUN_DEF2 procedures[] = {
      Entry(slab::SLAB, "SLAB", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
  };
  return RegisterProcedureFamily({procedures, static_cast<int>(std::size(procedures))}, NoExitWork);
}

}  // namespace kalders
