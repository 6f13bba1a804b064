// A video device library for the tests: up to ten capture devices held in memory, each serving a
// frame the test sets, through the device operations the video family loads from
// KALDERS_VFW_DEVICES. The test links the same library, so what it sets here is what the module
// sees. Each streaming buffer ends against an inaccessible page, so that a read past its end
// faults even in code the sanitizers do not watch (the converter library).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct FakeVideoDevice {
  const char *card;
  const char *driver;
  uint32_t version;      // kernel-style a.b.c packed as a << 16 | b << 8 | c
  uint32_t pixelFormat;  // fourcc
  uint32_t width;
  uint32_t height;
  uint32_t bytesPerLine;  // 0 for compressed formats
  bool streaming;         // memory-mapped streaming (else read())
  bool capture;           // false: an output-only device, which the family does not count
};

// What a faulty driver states beside the frame it delivers; -1 in a field states the honest value.
struct FakeVideoQuirks {
  int64_t sizeImage;     // the format's image size (honest: bytes per line x height, or the
                         // frame's length for compressed formats)
  int64_t bufferLength;  // each streaming buffer's length (honest: the image size)
  int64_t bytesUsed;     // bytes used of a dequeued buffer (honest: what the frame filled)
  int64_t readBytes;     // what a read() returns, whatever it copied (honest: the bytes copied)
};

void fake_video_reset();
void fake_video_add(int index, const FakeVideoDevice *device);
// The frame every grab of the device receives (copied).
void fake_video_set_frame(int index, const void *data, size_t bytes);
// A device that stops delivering frames: waits time out, or, when it claims to be ready, reads
// and dequeues find nothing.
void fake_video_stop_frames(int index, bool stop, bool claimReady = false);
// Makes the device state the quirks from its next request on.
void fake_video_set_quirks(int index, const FakeVideoQuirks *quirks);
// Makes window creation fail.
void fake_video_refuse_windows(bool refuse);
// Descriptors the module holds open right now.
int fake_video_open_descriptors();
// Frames handed out so far.
int fake_video_frames_delivered();
// The largest count a read() of any device asked for since the last reset.
size_t fake_video_largest_read();
}
