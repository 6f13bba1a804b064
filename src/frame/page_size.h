// The system's memory page size: the granularity of file mappings and of readable memory.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace kalders {

inline size_t PageSize() {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

}  // namespace kalders
