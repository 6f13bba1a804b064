// Counting this process's threads, for tests of the module's helper threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace mtest {

// Threads of this process right now; with a name, only those that carry it.
inline int threadCount(const char *named = nullptr) {
  int count = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!named) {
        ++count;
        continue;
      }
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      char name[32] = {0};
      if (FILE *f = fopen(path.c_str(), "r")) {
        if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = 0;
        fclose(f);
      }
      count += strcmp(name, named) == 0;
    }
    closedir(d);
  }
  return count;
}

// Threads of this process (with a name, those that carry it) once the count settles at
// `expected`: a joined thread can still be listed for a moment while the kernel finishes its
// exit, so the count is read again for up to 5 s before the last reading is returned.
inline int settledThreadCount(int expected, const char *named = nullptr) {
  int count = threadCount(named);
  for (int i = 0; i < 500 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount(named);
  }
  return count;
}

}  // namespace mtest
