// How a long wait learns that the user asked to stop: the one form every family passes down to
// its waits (sockets, sound, scanner, video), so that host-free code can ask without knowing the
// host.
#pragma once

namespace kalders {

// Asked between the short steps of a wait; true once the user asked to stop. An empty check
// (no function) never reports a stop.
struct InterruptCheck {
  bool (*asked)(void *context) = nullptr;
  void *context = nullptr;

  bool operator()() const { return asked && asked(context); }
};

}  // namespace kalders
