// The sound family: one-shot playbacks of sample arrays and one looping capture.
//
// Playbacks live in a list until a purge finds them finished (at the next SND_PLAY, SND_STOP or
// SND_QUERY) or they are stopped. The capture moves between two states:
//
//   idle --SND_ACQ_START--> running --SND_ACQ_STOP, or a failure inside SND_ACQ_DATA--> idle
//
// While running, the recording fills a ring round and round; SND_ACQ_DATA hands out consecutive
// stretches of it from a read position of its own. A recording that laps the reader (overwrites
// bytes not yet handed out) makes one call fail; the stretches after that begin at the oldest
// whole frame the ring still holds.
#pragma once

#include <cstdint>

#include "frame/host_api.h"
#include "sound_core.h"
#include "sound_platform.h"

namespace kalders::sound {

// Results of SND_PLAY other than an id.
enum PlayResult : int32_t {
  kPlayNotCreated = -1,  // the stream was not made: no server, a rate it refuses, no memory
  kPlayNoEntry = -5,     // no memory for the list entry
};

// The result of SND_STOP.
enum StopResult : int32_t { kStopped = 0 };

// Results of SND_QUERY.
enum QueryResult : int32_t {
  kNothingPlays = 0,  // without an id: the list is empty
  kPlays = 1,         // the playback (or one of them) still plays
  kNotPlaying = -1,   // with an id: no such playback plays
};

// Results of SND_ACQ_START, SND_ACQ_DATA and SND_ACQ_STOP.
enum CaptureResult : int32_t {
  kCaptureDone = 0,     // started, stretch handed out, or stopped
  kCaptureRunning = 1,  // SND_ACQ_START: a capture already runs
  kCaptureFailed = -1,  // see the routine
};

struct CaptureState {
  bool running;        // a recording exists (it may have failed since)
  PcmFormat format;    // the format chosen by the last SND_ACQ_START (all zero before the first)
  uint32_t ringBytes;  // size of the ring
  uint64_t readFrom;   // the next byte to hand out, counted from the recording's start
  bool lapped;         // the last call reported a lap: the next one starts at the oldest byte kept
};

// Everything the family keeps between calls.
struct FamilyState {
  SoundList sounds{{platform::PlaybackFinished, platform::EndPlayback}};  // started, not removed
  CaptureState capture = {};
  bool open = false;  // the library is loaded; undone by ExitFamilyState
};
extern FamilyState gState;

// Loads the sound library; false (nothing loaded) when it or one of its functions is missing.
bool InitFamilyState();
// Stops every playback, ends the capture and unloads the library (the family's exit).
void ExitFamilyState();
// Ends the capture (if any): the recording stops and the ring is freed.
void EndCapture();

IDL_VPTR SND_PLAY(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_STOP(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_QUERY(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_START(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_DATA(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_STOP(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::sound
