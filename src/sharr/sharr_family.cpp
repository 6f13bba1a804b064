// The shared-memory family: five functions and the exit handler that releases every mapping.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "sharr/sharr.h"

namespace kalders {

int InitSharedMemoryFamily() {
  sharr::InitFamilyState();
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(sharr::SHARR_MAP, "SHARR_MAP", 3, 3, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(sharr::SHARR_TEST, "SHARR_TEST", 1, 1, 0),
      Entry(sharr::SHARR_FLUSH, "SHARR_FLUSH", 1, 1, 0),
      Entry(sharr::SHARR_ALLOC_MEM, "SHARR_ALLOC_MEM", 3, 3, 0),
      Entry(sharr::SHARR_FREE_MEM, "SHARR_FREE_MEM", 1, 1, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))},
                        sharr::ExitFamilyState);
}

}  // namespace kalders
