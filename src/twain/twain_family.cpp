// The scanner family's initialiser, routine table and exit handler.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "twain/twain.h"
#include "twain/twain_core.h"

namespace kalders {

namespace {

// Host exit: an image block an aborted conversion left behind is freed, the session is closed,
// its window destroyed, and the image block kept from the last transfer goes back to the system.
void TwainExitHandler() { twain::ExitFamilyState(); }

}  // namespace

int InitTwainFamily() {
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(twain::TWAIN_PRESENT, "TWAIN_PRESENT", 0, 0, 0),
      Entry(twain::TWAIN_SELECT, "TWAIN_SELECT", 0, 0, 0),
      Entry(twain::TWAIN_ACQUIRE, "TWAIN_ACQUIRE", 2, 5, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(twain::TWAIN_OPEN, "TWAIN_OPEN", 0, 0, 0),
      Entry(twain::TWAIN_CLOSE, "TWAIN_CLOSE", 0, 0, 0),
      Entry(twain::TWAIN_GRAB, "TWAIN_GRAB", 2, 5, 0),
      Entry(twain::TWAIN_LIST, "TWAIN_LIST", 1, 1, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, TwainExitHandler);
}

}  // namespace kalders
