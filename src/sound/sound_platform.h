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

namespace kalders::sound::platform {

// Loads the library. False (with nothing left loaded) when the library or one of its functions is
// missing. No server is needed: the connection is made at the first operation that needs one, and
// made anew after a loss, so that a server that starts (or comes back) later is found.
bool Open();
// Ends the capture, disconnects and unloads the library. Playbacks must have been ended before.
void Close();

// Whether a playback at this rate can be made (1 up to the largest rate the server takes).
bool RateSupported(int rate);

// Starts a one-shot playback of a copy of the bytes (whole frames of the format): returns at once
// while the server plays them. NULL when the stream cannot be made (no connection, a format the
// server refuses, no memory). Connects first when there is no connection (or it was lost), waiting
// a bounded time for the server.
void *StartPlayback(const PcmFormat &format, const void *data, size_t bytes);
// True once the playback has played out, failed, or lost its server.
bool PlaybackFinished(void *playback);
// Stops the playback when it still plays and frees it.
void EndPlayback(void *playback);

// The capture formats the default source can deliver, as a mask of the preference list's bits
// (0 when no connection can be made). The server converts, so any connected source gives all of
// them.
uint32_t CaptureFormats();
// Starts recording from the default source, in the format, into a ring of ringBytes bytes (a
// multiple of the frame size) that the recording fills round and round from offset 0.
bool StartCapture(const PcmFormat &format, uint32_t ringBytes);
// The bytes recorded since the start; false when the recording has failed or its server is gone.
bool CapturePosition(uint64_t *recorded);
// Copies the recording's bytes [*from, *from + bytes), which must have been recorded, out of the
// ring. When the recording has overwritten some of them (it lapped the reader), *from is moved to
// the oldest whole frame the ring still holds, and the copy is made from there only when skipLost
// is true. Returns whether a copy was made. Check and copy hold the lock together, so what is
// copied cannot be overwritten meanwhile.
bool CaptureCopy(uint64_t *from, uint32_t bytes, bool skipLost, void *out);
// Ends the recording (if any) and frees the ring.
void StopCapture();
bool CaptureRunning();

// Waits about the given milliseconds (the caller's thread sleeps; the server keeps running).
void Sleep(int milliseconds);
// Seconds of a monotonic clock.
double Now();

}  // namespace kalders::sound::platform
