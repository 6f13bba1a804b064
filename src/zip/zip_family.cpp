// The ZIPFILE family: one function table (ZIPLIST), then one procedure table (ZIPCOMPRESS,
// ZIPEXTRACT). It holds nothing between calls.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "zip.h"

namespace kalders {

int InitZipFamily() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(zip::ZIPLIST, "ZIPLIST", 1, 1, 0),
  };
  static IDL_SYSFUN_DEF2 procedures[] = {
      Entry(zip::ZIPCOMPRESS, "ZIPCOMPRESS", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(zip::ZIPEXTRACT, "ZIPEXTRACT", 1, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))},
                        {procedures, static_cast<int>(std::size(procedures))}, NoExitWork);
}

}  // namespace kalders
