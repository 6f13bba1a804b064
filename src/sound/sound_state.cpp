// The sound family's state between calls, its start and its end.
#include "sound.h"

namespace kalders::sound {

FamilyState gState;

bool InitFamilyState() {
  gState.open = platform::Open();
  return gState.open;
}

void EndCapture() {
  platform::StopCapture();
  gState.capture.running = false;
}

void ExitFamilyState() {
  if (!gState.open) return;
  gState.sounds.Purge(kPurgeAll);
  EndCapture();
  platform::Close();
  gState.open = false;
}

}  // namespace kalders::sound
