// Host-free parts of the sound family: the list of playbacks with their ids, the choice of a
// capture format, and the arithmetic of the capture ring. Nothing here calls the host or the sound
// library: the object library kalders_sound_core, which the module and the tests link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::sound {

/* ---- Sample formats -----------------------------------------------------------------------------
 */

// Linear PCM: 8-bit samples are unsigned bytes, 16-bit samples signed little-endian integers;
// stereo frames are interleaved left, right.
struct PcmFormat {
  int channels;                                                    // 1 or 2
  int bitsPerSample;                                               // 8 or 16
  int rate;                                                        // frames per second
  int BlockAlign() const { return channels * bitsPerSample / 8; }  // bytes per frame
  int BytesPerSecond() const { return BlockAlign() * rate; }
};

// The capture formats in order of preference, each with its bit in a device's format mask.
struct CaptureChoice {
  uint32_t bit;
  PcmFormat format;
};
extern const CaptureChoice kCapturePreference[12];

// The first format of the preference list whose bit is set in the mask; false when none is.
bool ChooseCaptureFormat(uint32_t formatMask, PcmFormat *chosen);

// The bytes of whole frames that fit in the given duration: truncate(seconds x bytes per second),
// rounded down to a multiple of the frame size. 0 for durations that are not positive numbers, and
// for sizes at or beyond 2^32 bytes (the ring's positions are 32-bit).
uint32_t WholeFrameBytes(double seconds, const PcmFormat &format);

/* ---- Capture ring
 * -------------------------------------------------------------------------------- */

// The recording's bytes are counted from its start; byte i sits at offset i % ringBytes of the
// ring, which keeps only the latest ringBytes of them.

// Whether the recording, having recorded `recorded` bytes, has overwritten byte `from` (it lapped
// a reader that had not yet taken that byte).
inline bool Overwritten(uint64_t from, uint64_t recorded, uint32_t ringBytes) {
  return recorded > from + ringBytes;
}

// The oldest byte the ring still holds, rounded up to the start of a whole frame.
inline uint64_t OldestKept(uint64_t recorded, uint32_t ringBytes, uint32_t frameBytes) {
  if (recorded <= ringBytes) return 0;
  uint64_t oldest = recorded - ringBytes;
  return (oldest + frameBytes - 1) / frameBytes * frameBytes;
}

// A stretch of the ring as at most two pieces: [readPos, readPos + first) and, when the stretch
// passes the ring's end, [0, second).
struct RingPieces {
  uint32_t first;
  uint32_t second;
};
inline RingPieces SplitStretch(uint32_t readPos, uint32_t bytes, uint32_t ringBytes) {
  uint32_t tail = ringBytes - readPos;
  if (bytes <= tail) return {bytes, 0};
  return {tail, bytes - tail};
}

/* ---- Playback list
 * ------------------------------------------------------------------------------- */

// The operations the list needs on one playback (the platform layer's, or a test's).
struct PlaybackOps {
  bool (*finished)(void *playback);  // played out, failed, or its server gone
  void (*end)(void *playback);       // stops it when still playing, and frees it
};

// Ids of the list, and the ids Purge takes beside a playback's own.
enum SoundId : int32_t {
  kFirstSoundId = 1000,  // the first playback's id
  kNoSoundId = -1,       // Add: no memory for the entry
  kPurgeFinished = 0,    // Purge: no playback has it, so only finished ones go
  kPurgeAll = -1,        // Purge: any negative id ends every playback
};

// The playbacks started and not yet removed, newest first, with the id each was given. Ids start
// at kFirstSoundId and grow by one for every playback added; they are never reused while the list
// lives.
class SoundList {
 public:
  explicit SoundList(PlaybackOps ops) : ops_(ops) {}
  ~SoundList() { Purge(kPurgeAll); }
  SoundList(const SoundList &) = delete;
  SoundList &operator=(const SoundList &) = delete;

  // Puts a playback at the head under the next id; returns the id, or kNoSoundId (the playback is
  // then not taken) when no memory is left for the entry.
  int32_t Add(void *playback);
  // Walks the list: the entry with this id, or every entry when id is negative, is ended and
  // removed; any other entry is removed (and freed) only when it has finished.
  void Purge(int32_t id);
  bool Empty() const { return head_ == nullptr; }
  bool Contains(int32_t id) const;
  int32_t NextId() const { return nextId_; }

 private:
  struct Entry {
    Entry *next;
    void *playback;  // owned: ended through ops_.end
    int32_t id;
  };
  PlaybackOps ops_;
  Entry *head_ = nullptr;
  int32_t nextId_ = kFirstSoundId;
};

}  // namespace kalders::sound
