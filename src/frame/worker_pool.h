// The module's helper threads, shared by every family that splits work between threads (the mesh
// thinning's passes, GZIP's blocks): the number of threads to use, and helpers that run parts of a
// job beside the calling thread. Host-free: built as an object library of its own.
//
// The helpers belong to the module. They are started the first time a call needs them, wait
// without using the processor between calls, and are stopped (and joined) once, by the module's
// exit handler, or when the module is unloaded or the process ends without one (some hosts never
// call exit handlers). They block every signal, so that signals keep going to the host's own
// threads.
#pragma once

namespace kalders {
namespace workers {

constexpr int kMaxThreads = 16;
// The name the helper threads carry (as listed by the system's process tools).
constexpr const char *kHelperThreadName = "kalders worker";

// The thread count for work that may be shared: KALDERS_THREADS when it holds a whole number from
// 1 to kMaxThreads (1: the calling thread alone), otherwise the processors this process may run
// on, at most kMaxThreads. Read anew on every call, so a change takes effect at the next one.
int ThreadsFromEnvironment();

// Runs job(context, part) for every part from 0 to parts - 1 and returns when all have finished.
// Part 0 runs on the calling thread, the others on helper threads; a part whose helper cannot be
// started runs on the calling thread too. parts is 1 .. kMaxThreads. Not reentrant: one caller at
// a time (the host calls routines from one thread).
void RunParts(int parts, void (*job)(void *context, int part), void *context);

// One step of a short wait for another thread (step counts the steps taken so far): a pause of
// the processor, and now and then the rest of the time slice given up.
void PauseWhileWaiting(int step);

// Stops the helper threads and waits for them to end; they start again when next needed.
void StopWorkers();

}  // namespace workers
}  // namespace kalders
