// The playback list and the capture format arithmetic.
#include "sound_core.h"

#include <cmath>
#include <new>

namespace kalders::sound {

const CaptureChoice kCapturePreference[12] = {
    {0x800, {2, 16, 44100}}, {0x200, {2, 8, 44100}}, {0x400, {1, 16, 44100}},
    {0x100, {1, 8, 44100}},  {0x80, {2, 16, 22050}}, {0x20, {2, 8, 22050}},
    {0x40, {1, 16, 22050}},  {0x10, {1, 8, 22050}},  {0x8, {2, 16, 11025}},
    {0x2, {2, 8, 11025}},    {0x4, {1, 16, 11025}},  {0x1, {1, 8, 11025}},
};

bool ChooseCaptureFormat(uint32_t formatMask, PcmFormat *chosen) {
  // The first entry in table order whose bit is in the mask wins, not the lowest bit: mask 0x30
  // gives the 0x20 entry, {2, 8, 22050}.
  for (const CaptureChoice &choice : kCapturePreference) {
    if (formatMask & choice.bit) {
      *chosen = choice.format;
      return true;
    }
  }
  return false;
}

uint32_t WholeFrameBytes(double seconds, const PcmFormat &format) {
  // The negated test also turns away NaN.
  if (!(seconds > 0)) return 0;
  double bytes = std::trunc(seconds * format.BytesPerSecond());
  // This also catches infinity, so the cast below only ever sees values that fit.
  if (!(bytes < 4294967296.0)) return 0;
  uint32_t whole = static_cast<uint32_t>(bytes);
  uint32_t block = static_cast<uint32_t>(format.BlockAlign());
  // Example: 0.0003 s of {2, 16, 11025} is trunc(13.23) = 13 bytes, which rounds down to 12.
  return block ? whole / block * block : 0;
}

int32_t SoundList::Add(void *playback) {
  Entry *entry = new (std::nothrow) Entry{head_, playback, nextId_};
  if (!entry) return kNoSoundId;
  head_ = entry;
  // The id advances only after the entry is stored, so a failed Add uses up no id.
  return nextId_++;
}

void SoundList::Purge(int32_t id) {
  // Walking the link pointers lets the head and inner entries be unlinked by the same code.
  Entry **link = &head_;
  while (Entry *entry = *link) {
    bool chosen = id < 0 || entry->id == id;
    if (chosen || ops_.finished(entry->playback)) {
      ops_.end(entry->playback);
      *link = entry->next;
      delete entry;
    } else {
      // Advance only past kept entries; after a removal, *link already names the next one.
      link = &entry->next;
    }
  }
}

bool SoundList::Contains(int32_t id) const {
  for (const Entry *entry = head_; entry; entry = entry->next)
    if (entry->id == id) return true;
  return false;
}

}  // namespace kalders::sound
