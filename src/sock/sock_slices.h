// The timed wait of SOCK_SELECT: a timeout cut into slices of at most 2 seconds, with the user's
// interrupt asked for after each slice. Pure: the wait and the interrupt test are callbacks, so the
// loop can run against a fake clock.
#pragma once

namespace kalders {

struct SliceWaiter {
  // Waits at most seconds + microseconds; returns the count of ready sockets, 0 when the slice ran
  // out, -1 on failure.
  int (*wait)(void *context, long seconds, long microseconds);
  // True once the user asked to stop.
  bool (*interrupted)(void *context);
  void *context;
};

// Longest single wait, so that an interrupt is noticed within this time.
constexpr long kSliceSeconds = 2;

// Waits in slices until a wait reports ready sockets or fails, the time runs out, or the user
// interrupts. The timeout is held in single precision. A slice is kSliceSeconds while at least
// that much is left, else the rest (whole seconds and truncated microseconds); after each slice the
// interrupt is asked for.
//
// Returns the count of the last wait (> 0 ready, 0 for time out, -1 for a failed wait), or -1 when
// interrupted. A negative (or NaN) timeout waits for no slice and returns 0.
int WaitInSlices(float timeout, const SliceWaiter &waiter);

}  // namespace kalders
