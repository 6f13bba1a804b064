// Host memory of the embedded host: IDL_MemAlloc / IDL_MemFree (counted, so tests see leaks) and
// permanent memory that is never freed.
#include <cstdio>
#include <cstdlib>

#include "host_state.h"

using namespace khost;

static void *AllocFailed(IDL_MEMINT n, const char *err_str, int action) {
  char text[512];
  snprintf(text, sizeof text, "Unable to allocate memory: %s (%lld bytes).",
           err_str && *err_str ? err_str : "to make array", n);
  Emit(action, text);
  return nullptr;
}

KHOST_EXPORT void *IDL_MemAlloc(IDL_MEMINT n, const char *err_str, int action) {
  if (n < 0) return AllocFailed(n, err_str, action);
  void *p = malloc(static_cast<size_t>(n > 0 ? n : 1));
  if (!p) return AllocFailed(n, err_str, action);
  State().memAllocs[p] = n;
  State().memAllocBytes += n;
  return p;
}

KHOST_EXPORT void IDL_MemFree(void *m, const char *err_str, int action) {
  if (!m) return;
  auto &allocs = State().memAllocs;
  auto it = allocs.find(m);
  if (it == allocs.end()) {
    char text[256];
    snprintf(text, sizeof text, "Attempt to free memory the host did not allocate%s%s.",
             err_str && *err_str ? ": " : "", err_str ? err_str : "");
    Emit(action, text);
    return;
  }
  State().memAllocBytes -= it->second;
  allocs.erase(it);
  free(m);
}

KHOST_EXPORT void *IDL_MemAllocPerm(IDL_MEMINT n, const char *err_str, int action) {
  if (n < 0) return AllocFailed(n, err_str, action);
  // Permanent memory stays until the process ends; it is kept reachable for leak checkers.
  static std::vector<void *> *blocks = new std::vector<void *>;
  void *p = calloc(1, static_cast<size_t>(n > 0 ? n : 1));
  if (!p) return AllocFailed(n, err_str, action);
  blocks->push_back(p);
  return p;
}
