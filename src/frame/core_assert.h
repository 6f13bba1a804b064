// KALDERS_ASSERT(condition): an invariant of a host-free core (plain data and algorithms).
//
// On in the sanitizer build (KALDERS_CORE_CHECKS is defined there), where a broken invariant
// stops the program at once with the condition, file and line, before it can turn into a wrong
// result or a fault far from its cause. Off in the other builds: the condition is then not
// evaluated (it is only type-checked), so the checks cost nothing and must have no side effects.
// Cores only: code that runs in a host reports errors through the host, never by stopping.
#pragma once

#if defined(KALDERS_CORE_CHECKS)
#include <cstdio>
#include <cstdlib>

namespace kalders {
[[noreturn]] inline void CoreAssertFailed(const char *condition, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: core invariant broken: %s\n", file, line, condition);
  std::abort();
}
}  // namespace kalders

#define KALDERS_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::kalders::CoreAssertFailed(#condition, __FILE__, __LINE__))
#else
#define KALDERS_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
