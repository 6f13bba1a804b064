// A video device library for the tests: up to ten capture devices held in memory, each serving a
// frame the test sets, through the device operations the video family loads from
// KALDERS_VFW_DEVICES. The test links the same library, so what it sets here is what the module
// sees.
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

void fake_video_reset();
void fake_video_add(int index, const FakeVideoDevice *device);
// The frame every grab of the device receives (copied).
void fake_video_set_frame(int index, const void *data, size_t bytes);
// A device that stops delivering frames: waits time out.
void fake_video_stop_frames(int index, bool stop);
// Makes window creation fail.
void fake_video_refuse_windows(bool refuse);
// Descriptors the module holds open right now.
int fake_video_open_descriptors();
// Frames handed out so far.
int fake_video_frames_delivered();
}
