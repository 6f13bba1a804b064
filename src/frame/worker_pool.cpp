// The module's helper threads (see worker_pool.h).
#include "frame/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "frame/core_assert.h"

namespace kalders {
namespace workers {

namespace {

// One pool per process. Helper i (1 .. started) runs part i of each new generation of work.
struct Pool {
  pthread_mutex_t lock;
  pthread_cond_t wake;  // helpers wait here for a new generation or for the stop
  pthread_cond_t done;  // the caller waits here for the last part
  pthread_t threads[kMaxThreads];
  int started;
  pid_t owner;  // the process whose threads these are
  uint64_t generation;
  void (*job)(void *, int);
  void *context;
  int parts;
  int pending;  // helper parts of this generation not finished yet
  bool stopping;
};

Pool gPool = {PTHREAD_MUTEX_INITIALIZER,
              PTHREAD_COND_INITIALIZER,
              PTHREAD_COND_INITIALIZER,
              {},
              0,
              0,
              0,
              nullptr,
              nullptr,
              0,
              0,
              false};

struct HelperStart {
  int index;
  uint64_t seen;  // the generation when it was started: it takes part in later ones only
};
HelperStart gStarts[kMaxThreads];

void *HelperMain(void *argument) {
  const int index = static_cast<HelperStart *>(argument)->index;
  Pool &p = gPool;
  pthread_mutex_lock(&p.lock);
  uint64_t seen = static_cast<HelperStart *>(argument)->seen;
  for (;;) {
    while (!p.stopping && p.generation == seen) pthread_cond_wait(&p.wake, &p.lock);
    if (p.stopping) break;
    seen = p.generation;
    if (index >= p.parts) continue;
    void (*job)(void *, int) = p.job;
    void *context = p.context;
    pthread_mutex_unlock(&p.lock);
    job(context, index);
    pthread_mutex_lock(&p.lock);
    if (--p.pending == 0) pthread_cond_signal(&p.done);
  }
  pthread_mutex_unlock(&p.lock);
  return nullptr;
}

// A child made by fork has none of its parent's helpers (and may have copied the lock in any
// state): it starts with an empty pool of its own.
void ForgetInheritedPool() {
  Pool &p = gPool;
  if (p.started == 0 || p.owner == getpid()) return;
  pthread_mutex_init(&p.lock, nullptr);
  pthread_cond_init(&p.wake, nullptr);
  pthread_cond_init(&p.done, nullptr);
  p.started = 0;
  p.stopping = false;
}

// Starts helpers until `wanted` run (with the lock held). Helpers block every signal.
void StartHelpers(int wanted) {
  Pool &p = gPool;
  if (p.started >= wanted) return;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  while (p.started < wanted) {
    const int index = p.started + 1;
    gStarts[index - 1].index = index;
    gStarts[index - 1].seen = p.generation;
    if (pthread_create(&p.threads[p.started], nullptr, HelperMain, &gStarts[index - 1]) != 0) break;
    pthread_setname_np(p.threads[p.started], kHelperThreadName);
    ++p.started;
    p.owner = getpid();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Stops the helpers when the module is unloaded or the process ends, whether or not the host
// called the exit handler: a helper left waiting in unloaded code would crash the process.
struct StopAtUnload {
  ~StopAtUnload() { StopWorkers(); }
} gStopAtUnload;

}  // namespace

int ThreadsFromEnvironment() {
  if (const char *text = getenv("KALDERS_THREADS")) {
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= kMaxThreads) return static_cast<int>(n);
  }
  cpu_set_t set;
  int count = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  return count < 1 ? 1 : (count > kMaxThreads ? kMaxThreads : count);
}

void RunParts(int parts, void (*job)(void *context, int part), void *context) {
  if (parts > kMaxThreads) parts = kMaxThreads;
  if (parts <= 1) {
    job(context, 0);
    return;
  }
  Pool &p = gPool;
  ForgetInheritedPool();
  pthread_mutex_lock(&p.lock);
  StartHelpers(parts - 1);
  const int helped = p.started < parts - 1 ? p.started + 1 : parts;  // parts the helpers take
  p.job = job;
  p.context = context;
  p.parts = helped;
  p.pending = helped - 1;
  ++p.generation;
  if (p.pending > 0) pthread_cond_broadcast(&p.wake);
  pthread_mutex_unlock(&p.lock);

  job(context, 0);
  for (int part = helped; part < parts; ++part) job(context, part);

  pthread_mutex_lock(&p.lock);
  while (p.pending > 0) pthread_cond_wait(&p.done, &p.lock);
  KALDERS_ASSERT(p.pending == 0 && p.job == job);
  p.job = nullptr;
  p.context = nullptr;
  pthread_mutex_unlock(&p.lock);
}

void PauseWhileWaiting(int step) {
  if (step % 64 == 63) {
    sched_yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void StopWorkers() {
  Pool &p = gPool;
  ForgetInheritedPool();
  pthread_mutex_lock(&p.lock);
  const int started = p.started;
  p.stopping = true;
  pthread_cond_broadcast(&p.wake);
  pthread_mutex_unlock(&p.lock);
  for (int i = 0; i < started; ++i) pthread_join(p.threads[i], nullptr);
  pthread_mutex_lock(&p.lock);
  p.started = 0;
  p.stopping = false;
  pthread_mutex_unlock(&p.lock);
}

}  // namespace workers
}  // namespace kalders
