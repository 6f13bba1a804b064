// The timed wait of SOCK_SELECT: a timeout cut into slices of at most 2 seconds, with the user's
// interrupt asked for after each slice. Pure: the wait and the interrupt test are callbacks, so the
// loop can run against a fake clock.
#pragma once

#include "frame/interrupt.h"

namespace kalders::sock {

struct SliceWaiter {
  // Waits at most seconds + microseconds; returns the count of ready sockets, 0 when the slice ran
  // out, kSliceFailed on failure.
  int (*wait)(void *context, long seconds, long microseconds);
  void *context;
  // Asked after each slice: true once the user asked to stop.
  InterruptCheck interrupt;
};

// What a failed wait, and an interrupted one, give.
constexpr int kSliceFailed = -1;

// Longest single wait, so that an interrupt is noticed within this time.
constexpr long kSliceSeconds = 2;

// Waits in slices until a wait reports ready sockets or fails, the time runs out, or the user
// interrupts. The timeout is held in single precision. A slice is kSliceSeconds while at least
// that much is left, else the rest (whole seconds and truncated microseconds); after each slice the
// interrupt is asked for.
//
// Returns the count of the last wait (> 0 ready, 0 for time out, kSliceFailed for a failed wait),
// or kSliceFailed when interrupted. A negative (or NaN) timeout waits for no slice and returns 0.
int WaitInSlices(float timeout, const SliceWaiter &waiter);

}  // namespace kalders::sock
