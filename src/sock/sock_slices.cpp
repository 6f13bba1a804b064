/*
 * Runs the sliced wait loop, where each pass picks a slice length, waits, then asks for an
 * interrupt.
 */
#include "sock_slices.h"

#include "frame/core_assert.h"

namespace kalders::sock {

int WaitInSlices(float timeout, const SliceWaiter &waiter) {
  float left = timeout;
  int outcome = 0;
  while (left >= 0) {
    long seconds, microseconds;
    if (left >= kSliceSeconds) {
      seconds = kSliceSeconds;
      microseconds = 0;
    } else {
      seconds = static_cast<long>(left);
      float fraction = left - static_cast<float>(seconds);
      microseconds = static_cast<long>(fraction * 1000000.0f);
      // The rest is under one second, so subtracting kSliceSeconds below ends the loop after this
      // slice: 5.5 s waits 2 s, 2 s, then 1 s 500000 µs.
      left = fraction;
    }
    KALDERS_ASSERT(seconds >= 0 && seconds <= kSliceSeconds && microseconds >= 0 &&
                   microseconds < 1000000);
    outcome = waiter.wait(waiter.context, seconds, microseconds);
    if (outcome != 0) left = -1;  // something is ready, or the wait failed: no further slice
    left -= kSliceSeconds;
    // Asked even after ready sockets are found, so an interrupt overrides them.
    if (waiter.interrupt()) return kSliceFailed;
  }
  return outcome;
}

}  // namespace kalders::sock
