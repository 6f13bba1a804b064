// The decimation family's procedure table: SLAB.
#include "slab/slab_family.h"

#include <iterator>

#include "slab/slab.h"

namespace kalders {

RoutineTable SlabProcedures() {
  static IDL_SYSFUN_DEF2 procedures[] = {
      Entry(SLAB, "SLAB", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
  };
  return {procedures, static_cast<int>(std::size(procedures))};
}

}  // namespace kalders
