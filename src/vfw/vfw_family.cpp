// The video family's initialiser, routine table and exit handler.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "vfw.h"

namespace kalders {

// Registers the five routines with the host and names ExitFamilyState as the family's exit
// handler.
int InitVfwFamily() {
  // Static, so the table stays alive after this function returns.
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(vfw::VFW_PRESENT, "VFW_PRESENT", 0, 0, 0),
      Entry(vfw::VFW_DIALOG, "VFW_DIALOG", 1, 1, 0),
      Entry(vfw::VFW_GRAB, "VFW_GRAB", 2, 5, 0),
      Entry(vfw::VFW_CONNECT, "VFW_CONNECT", 0, 1, 0),
      Entry(vfw::VFW_LIST, "VFW_LIST", 2, 2, 0),
  };
  // std::size counts the entries, so a new routine needs only a new line in the table.
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, vfw::ExitFamilyState);
}

}  // namespace kalders
