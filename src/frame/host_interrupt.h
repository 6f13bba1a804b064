// The host's own stop request as an InterruptCheck.
#pragma once

#include "host_api.h"
#include "interrupt.h"

namespace kalders {

inline bool HostAskedToStop(void *) { return HostApi::Interrupted(0) != 0; }

// Asks the host whether the user pressed the interrupt key (or the host's equivalent).
inline InterruptCheck HostInterrupt() { return InterruptCheck{HostAskedToStop, nullptr}; }

}  // namespace kalders
