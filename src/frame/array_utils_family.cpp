// The ARRAY UTILS family's routine table and initialiser: ARRAY_ANY_MATCH.
#include <iterator>

#include "array_utils.h"
#include "families.h"
#include "registration.h"

namespace kalders {

int InitArrayUtilsFamily() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(array_utils::ARRAY_ANY_MATCH, "ARRAY_ANY_MATCH", 2, 2, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, NoExitWork);
}

}  // namespace kalders
