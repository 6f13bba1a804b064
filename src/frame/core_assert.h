// KALDERS_ASSERT(condition): an invariant of a host-free core. Checked in the sanitizer build
// (which defines KALDERS_CORE_ASSERTS), where a broken invariant stops the program at once with
// its place and text; compiled away in the other builds, so it costs nothing where speed counts.
// The condition must have no side effects.
#pragma once

#ifdef KALDERS_CORE_ASSERTS
#include <cstdio>
#include <cstdlib>
#define KALDERS_ASSERT(condition)                                                       \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                          \
    }                                                                                   \
  } while (0)
#else
#define KALDERS_ASSERT(condition) \
  do {                            \
    (void)sizeof(condition);      \
  } while (0)
#endif
