// A capture device played from the input, through the video platform layer as VFW_CONNECT and
// VFW_GRAB use it, into the real libv4lconvert: the pixel format, width, height and row length the
// device reports, what it states beside them (image size, streaming buffer length, bytes used,
// the count a read returns), read() or streaming, and the frame's bytes. Every block the converter
// reads or writes ends against an inaccessible page (the device's buffers and the layer's own), so
// a read or write past an end faults although the converter is not instrumented. A grab must
// either fail or give a 24-bit bitmap of the format's size; the same frame converted straight into
// an image (as VFW_GRAB takes it) must give the bitmap's pixels; a device stating honestly must
// never have a frame shorter than its pixels converted; nothing may stay open.
//
// Input: format selector, flags, width word, height word, then the words the flags ask for (row
// length, image size, buffer length, bytes used, read count), then the frame.
#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_video_driver.h"
#include "frame/kept_blocks.h"
#include "support/fuzz_host.h"
#include "vfw/vfw_core.h"
#include "vfw/vfw_platform.h"
#include "vfw/video_device_ops.h"

// The test library's table (it is linked in).
extern "C" const KaldersVideoDeviceOps *kalders_video_devices();

using namespace kalders;
using namespace kalders::vfw;

namespace {

// The formats the layer converts, with the bytes per pixel (in tenths) their rows take at least
// and that a whole frame takes at least (the 4:2:0 formats add half-height chroma planes).
struct Format {
  uint32_t fourcc;
  uint32_t rowTenths, frameTenths;
};
const Format kFormats[] = {
    {V4L2_PIX_FMT_YUYV, 20, 20},   {V4L2_PIX_FMT_YVYU, 20, 20},   {V4L2_PIX_FMT_UYVY, 20, 20},
    {V4L2_PIX_FMT_RGB24, 30, 30},  {V4L2_PIX_FMT_BGR24, 30, 30},  {V4L2_PIX_FMT_GREY, 10, 10},
    {V4L2_PIX_FMT_MJPEG, 0, 0},    {V4L2_PIX_FMT_JPEG, 0, 0},     {V4L2_PIX_FMT_YUV420, 10, 15},
    {V4L2_PIX_FMT_YVU420, 10, 15}, {V4L2_PIX_FMT_NV12, 10, 15},   {V4L2_PIX_FMT_RGB565, 20, 20},
    {V4L2_PIX_FMT_SBGGR8, 10, 10}, {V4L2_PIX_FMT_SGBRG8, 10, 10}, {V4L2_PIX_FMT_SGRBG8, 10, 10},
    {V4L2_PIX_FMT_SRGGB8, 10, 10},
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// The converter is not instrumented, so the fuzzer cannot see which of its paths an input takes.
// These counters stand in: one per format (or any other), way of taking frames, outcome (format
// refused, grab failed, bitmap made) and class of width and of height (under 4, odd, even under
// 64, larger), so that an input reaching a new combination is kept.
enum Outcome { kRefused, kFailed, kMade };
__attribute__((section("__libfuzzer_extra_counters")))
uint8_t gReached[kFormatCount + 1][2][3][4][4];

int SizeClass(uint32_t n) { return n < 4 ? 0 : n % 2 ? 1 : n < 64 ? 2 : 3; }

// Sizes stay below 1024 unless the word's top bit asks for a large one (from 65536 on: wider than
// any JPEG, whose decoding could otherwise fill gigabytes from a short input).
uint32_t Dimension(uint32_t word) {
  return word >> 31 ? (word & 0x7fffffff) | 0x10000 : word % 1024;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The layer's own table with the test library's devices in place of the kernel's.
  static platform::PlatformOps ops = [] {
    platform::PlatformOps fake = platform::KernelPlatform();
    fake.device = *kalders_video_devices();
    return fake;
  }();
  platform::SetPlatformForTesting(&ops);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  auto byte = [&] { return at < size ? data[at++] : uint8_t{0}; };
  auto word = [&] {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t{byte()} << (8 * i);
    return w;
  };
  const uint8_t selector = byte();
  const uint8_t flags = byte();
  size_t formatIndex = selector % kFormatCount;
  Format format = kFormats[formatIndex];
  if (selector >= 0xF0) {
    format = {word(), 0, 0};  // any fourcc
    formatIndex = kFormatCount;
  }
  const bool streaming = flags & 1, twoGrabs = flags & 2;
  const uint32_t width = Dimension(word()), height = Dimension(word());
  // Row length: the least the pixels take, 0 (not stated), a little more, or any.
  uint32_t bytesPerLine = static_cast<uint32_t>(uint64_t{width} * format.rowTenths / 10);
  switch ((flags >> 2) & 3) {
    case 1:
      bytesPerLine = 0;
      break;
    case 2:
      bytesPerLine += byte();
      break;
    case 3:
      bytesPerLine = word();
      break;
  }
  // What the device states beside the frame; bounded, as the fake allocates its buffers.
  FakeVideoQuirks quirks = {-1, -1, -1, -1};
  int64_t *fields[] = {&quirks.sizeImage, &quirks.bufferLength, &quirks.bytesUsed,
                       &quirks.readBytes};
  for (int i = 0; i < 4; ++i)
    if (flags & (16 << i)) *fields[i] = word() % (1u << 24);
  const uint8_t *frame = data + at;
  const size_t frameBytes = size - at;

  fake_video_reset();
  FakeVideoDevice device = {"Fuzz Camera", "fuzz",       1,         format.fourcc, width,
                            height,        bytesPerLine, streaming, true};
  fake_video_add(0, &device);
  fake_video_set_quirks(0, &quirks);
  fake_video_set_frame(0, frame, frameBytes);

  platform::Device *open = platform::Connect(0);
  kfuzz::Require(open != nullptr, "the device did not connect");
  platform::FrameFormat f;
  platform::Converter *converter =
      platform::ReadFormat(open, &f) ? platform::LocateConverter(open, f) : nullptr;
  uint8_t(&reached)[3][4][4] = gReached[formatIndex][streaming];
  if (!converter) reached[kRefused][SizeClass(width)][SizeClass(height)] = 1;
  KeptBlocks kept(platform::FreeFrameMemory, 1, SIZE_MAX);
  for (int grab = 0; converter && grab < (twoGrabs ? 2 : 1); ++grab) {
    platform::Frame buffer;
    size_t length = platform::GrabBitmap(open, converter, f, InterruptCheck{}, &kept, &buffer);
    reached[length ? kMade : kFailed][SizeClass(width)][SizeClass(height)] = 1;
    if (length == 0) continue;
    DibImage image;
    kfuzz::Require(InspectDib(buffer.data, length, &image) == DibCheck::kOk,
                   "a grab gave a bitmap the reader refuses");
    kfuzz::Require(image.bitCount == 24 && static_cast<uint32_t>(image.width) == width &&
                       static_cast<uint32_t>(image.height) == height,
                   "a grab gave a bitmap of another size or depth");
    const bool honest = quirks.sizeImage < 0 && quirks.bufferLength < 0 && quirks.bytesUsed < 0 &&
                        quirks.readBytes < 0;
    kfuzz::Require(!honest || frameBytes * 10 >= uint64_t{width} * height * format.frameTenths,
                   "a frame shorter than its pixels was converted");
    // The same frame converted straight into an image (as VFW_GRAB takes it) in a guarded block:
    // the bitmap's pixels, byte for byte.
    std::vector<uint8_t> pixels(DibPixelBytes(image));
    CopyDibPixels(image, pixels.data());
    kept.Keep(buffer.data, buffer.capacity);
    const size_t imageBytes = platform::ImageBytes(f);
    kfuzz::Require(imageBytes == pixels.size(), "the image and the bitmap differ in size");
    auto *direct = static_cast<uint8_t *>(platform::NewFrameBlock(imageBytes));
    if (direct && platform::GrabImage(open, converter, f, InterruptCheck{}, direct))
      kfuzz::Require(std::memcmp(direct, pixels.data(), imageBytes) == 0,
                     "the image converted directly differs from the bitmap's pixels");
    platform::FreeFrameMemory(direct, imageBytes);
  }
  kept.ReleaseAll();
  platform::CloseConverter(converter);
  platform::Disconnect(open);
  kfuzz::Require(fake_video_open_descriptors() == 0, "the device was left open");
  return 0;
}
