// What the thinning needs from the operating system: the number of threads to use, and helper
// threads that evaluate parts of a pass beside the calling thread.
//
// The helpers belong to the module. They are started the first time a call needs them, wait
// without using the processor between calls, and are stopped (and joined) by the family's exit
// handler, or when the module is unloaded or the process ends without one (some hosts never call
// exit handlers). They block every signal, so that signals keep going to the host's own threads.
#pragma once

namespace kalders {
namespace mesh {

constexpr int kMaxThreads = 16;
// The name the helper threads carry (as listed by the system's process tools).
constexpr const char *kHelperThreadName = "kalders mesh";

// The thread count for thinning: KALDERS_THREADS when it holds a whole number from 1 to
// kMaxThreads (1: the calling thread alone), otherwise the processors this process may run on,
// at most kMaxThreads. Read anew on every call, so a change takes effect at the next one.
int threadsFromEnvironment();

// Runs job(context, part) for every part from 0 to parts - 1 and returns when all have finished.
// Part 0 runs on the calling thread, the others on helper threads; a part whose helper cannot be
// started runs on the calling thread too. parts is 1 .. kMaxThreads. Not reentrant: one caller at
// a time (the host calls routines from one thread).
void runParts(int parts, void (*job)(void *context, int part), void *context);

// One step of a short wait for another thread (step counts the steps taken so far): a pause of
// the processor, and now and then the rest of the time slice given up.
void pauseWhileWaiting(int step);

// Stops the helper threads and waits for them to end; they start again when next needed.
void stopWorkers();

}  // namespace mesh
}  // namespace kalders
