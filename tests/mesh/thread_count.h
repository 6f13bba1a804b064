// Counting this process's threads, for tests of the thinning's helper threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace mtest {

// Threads of this process right now.
inline int threadCount() {
  int count = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

// Threads of this process once the count settles at `expected`: a joined thread can still be
// listed for a moment while the kernel finishes its exit, so the count is read again for up to
// 5 s before the last reading is returned.
inline int settledThreadCount(int expected) {
  int count = threadCount();
  for (int i = 0; i < 500 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

}  // namespace mtest
