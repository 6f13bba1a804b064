// The sound family's initialiser, routine table and exit handler.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "sound.h"

namespace kalders {

// Without the library nothing is registered and the load reports the family's failure. A server
// is not needed here: the routines connect when they first need one, and give their failure
// results while none answers.
int InitSoundFamily() {
  if (!sound::InitFamilyState()) return 0;
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(sound::SND_PLAY, "SND_PLAY", 2, 2, 0),
      Entry(sound::SND_STOP, "SND_STOP", 0, 1, 0),
      Entry(sound::SND_QUERY, "SND_QUERY", 0, 1, 0),
      Entry(sound::SND_ACQ_START, "SND_ACQ_START", 1, 1, 0),
      Entry(sound::SND_ACQ_DATA, "SND_ACQ_DATA", 3, 3, 0),
      Entry(sound::SND_ACQ_STOP, "SND_ACQ_STOP", 0, 0, 0),
  };
  int registered =
      RegisterFamily({functions, static_cast<int>(std::size(functions))}, sound::ExitFamilyState);
  if (!registered) sound::ExitFamilyState();
  return registered;
}

}  // namespace kalders
