// The external procedure family: EXTPROC_DEFINE, EXTPROC_DEREF and EXTPROC_QUERY, and the exit
// handler that gives back the libraries of every definition.
#include <iterator>

#include "extproc/extproc.h"
#include "frame/families.h"
#include "frame/registration.h"

namespace kalders {

int InitExtProcFamily() {
  extproc::InitFamilyState();
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(extproc::EXTPROC_DEFINE, "EXTPROC_DEFINE", 4, 4, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(extproc::EXTPROC_DEREF, "EXTPROC_DEREF", 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(extproc::EXTPROC_QUERY, "EXTPROC_QUERY", 1, 1, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))},
                        extproc::ExitFamilyState);
}

}  // namespace kalders
