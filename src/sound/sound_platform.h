// The sound family's platform layer: the sound server's client library, loaded at run time, with
// one connection to the default server, one-shot playbacks and one looping capture. The routines
// never call the library themselves, so a test can link another implementation of this interface
// in place of sound_platform.cpp.
//
// The library runs its own thread for the connection; every operation here takes that thread's
// lock for as long as it touches shared state and never waits without a bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sound_core.h"

namespace kalders {
namespace sndplat {

// Loads the library and connects to the default server. False (with nothing left loaded) when the
// library or one of its functions is missing or no server answers within a few seconds.
bool Open();
// Ends the capture, disconnects and unloads the library. Playbacks must have been ended before.
void Close();

// Whether a playback at this rate can be made (1 up to the largest rate the server takes).
bool RateSupported(int rate);

// Starts a one-shot playback of a copy of the bytes (whole frames of the format): returns at once
// while the server plays them. NULL when the stream cannot be made (no connection, a format the
// server refuses, no memory). A connection lost earlier is made anew first, once.
void *StartPlayback(const PcmFormat &format, const void *data, size_t bytes);
// True once the playback has played out, failed, or lost its server.
bool PlaybackFinished(void *playback);
// Stops the playback when it still plays and frees it.
void EndPlayback(void *playback);

// The capture formats the default source can deliver, as a mask of the preference list's bits
// (0 without a connection). The server converts, so any connected source gives all of them.
uint32_t CaptureFormats();
// Starts recording from the default source, in the format, into a ring of ringBytes bytes (a
// multiple of the frame size) that the recording fills round and round from offset 0.
bool StartCapture(const PcmFormat &format, uint32_t ringBytes);
// The ring's write position and the total bytes recorded so far; false when the recording has
// failed or its server is gone.
bool CapturePosition(uint32_t *writePos, uint64_t *totalBytes);
// Copies bytes out of the ring from offset readPos on, across the ring's end when they pass it.
void CaptureCopy(uint32_t readPos, uint32_t bytes, void *out);
// Ends the recording (if any) and frees the ring.
void StopCapture();
bool CaptureRunning();

// Waits about the given milliseconds (the caller's thread sleeps; the server keeps running).
void Sleep(int milliseconds);
// Seconds of a monotonic clock.
double Now();

}  // namespace sndplat
}  // namespace kalders
