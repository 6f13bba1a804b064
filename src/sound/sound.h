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

namespace kalders {

// Playbacks started and not yet removed.
extern SoundList gSounds;

struct CaptureState {
  bool running;        // a recording exists (it may have failed since)
  PcmFormat format;    // the format chosen by the last SND_ACQ_START (all zero before the first)
  uint32_t ringBytes;  // size of the ring
  uint64_t readFrom;   // the next byte to hand out, counted from the recording's start
  bool lapped;         // the last call reported a lap: the next one starts at the oldest byte kept
};
extern CaptureState gCapture;

// Ends the capture (if any): the recording stops and the ring is freed.
void EndCapture();

IDL_VPTR SND_PLAY(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_STOP(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_QUERY(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_START(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_DATA(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SND_ACQ_STOP(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
