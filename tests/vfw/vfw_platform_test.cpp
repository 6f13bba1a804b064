// The video platform layer compiled in, over the test device library and the real libv4lconvert:
// the red-green-blue image a grab converts straight into memory must be the very bytes the
// bitmap reader makes of the blue-green-red bitmap, in every format the layer converts.
#include "vfw/vfw_platform.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_video_driver.h"
#include "frame/kept_blocks.h"
#include "jpeg_frame.h"
#include "vfw/vfw_core.h"
#include "vfw/video_device_ops.h"

// The device library's table (the symbol it exports for the layer to find).
extern "C" const KaldersVideoDeviceOps *kalders_video_devices();

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kalders;
using namespace kalders::vfw;

// Bytes that differ from pixel to pixel and row to row, so that a swapped channel or row shows.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

Bytes Jpeg(uint32_t width, uint32_t height) {
  return kalders_test::JpegOf(Noise(size_t{width} * height * 3, 7), width, height);
}

struct Format {
  const char *name;
  uint32_t fourcc;
  uint32_t lineTimesTwo;  // row length per pixel, doubled (0: compressed)
  uint32_t frameRows;     // rows of that length a frame holds, per two picture rows
};

class VfwPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = platform::KernelPlatform();
    ops_.device = *kalders_video_devices();
    previous_ = platform::SetPlatformForTesting(&ops_);
    fake_video_reset();
  }
  void TearDown() override { platform::SetPlatformForTesting(previous_); }

  platform::PlatformOps ops_;
  const platform::PlatformOps *previous_ = nullptr;
};

TEST_F(VfwPlatform, TheDirectImageIsTheBitmapsPixelsInEveryFormat) {
  const Format formats[] = {
      {"YUYV", V4L2_PIX_FMT_YUYV, 4, 2},     {"YVYU", V4L2_PIX_FMT_YVYU, 4, 2},
      {"UYVY", V4L2_PIX_FMT_UYVY, 4, 2},     {"RGB24", V4L2_PIX_FMT_RGB24, 6, 2},
      {"BGR24", V4L2_PIX_FMT_BGR24, 6, 2},   {"GREY", V4L2_PIX_FMT_GREY, 2, 2},
      {"RGB565", V4L2_PIX_FMT_RGB565, 4, 2}, {"YUV420", V4L2_PIX_FMT_YUV420, 2, 3},
      {"YVU420", V4L2_PIX_FMT_YVU420, 2, 3}, {"NV12", V4L2_PIX_FMT_NV12, 2, 3},
      {"SBGGR8", V4L2_PIX_FMT_SBGGR8, 2, 2}, {"SGBRG8", V4L2_PIX_FMT_SGBRG8, 2, 2},
      {"SGRBG8", V4L2_PIX_FMT_SGRBG8, 2, 2}, {"SRGGB8", V4L2_PIX_FMT_SRGGB8, 2, 2},
      {"MJPEG", V4L2_PIX_FMT_MJPEG, 0, 0},   {"JPEG", V4L2_PIX_FMT_JPEG, 0, 0},
  };
  // Width 8 gives bitmap rows without padding, 10 rows padded to four bytes.
  for (uint32_t width : {8u, 10u}) {
    const uint32_t height = 6;
    for (const Format &f : formats) {
      for (bool streaming : {true, false}) {
        SCOPED_TRACE(std::string(f.name) + " " + std::to_string(width) +
                     (streaming ? " streaming" : " read"));
        const uint32_t line = width * f.lineTimesTwo / 2;
        Bytes frame = f.lineTimesTwo ? Noise(size_t{line} * height * f.frameRows / 2, width)
                                     : Jpeg(width, height);
        fake_video_reset();
        FakeVideoDevice camera = {"Camera", "fake", 1,         f.fourcc, width,
                                  height,   line,   streaming, true};
        fake_video_add(0, &camera);
        const FakeVideoQuirks whole = {static_cast<int64_t>(frame.size()), -1, -1, -1};
        fake_video_set_quirks(0, &whole);
        fake_video_set_frame(0, frame.data(), frame.size());

        platform::Device *device = platform::Connect(0);
        ASSERT_NE(device, nullptr);
        platform::FrameFormat format;
        ASSERT_TRUE(platform::ReadFormat(device, &format));
        platform::Converter *converter = platform::LocateConverter(device, format);
        ASSERT_NE(converter, nullptr);

        KeptBlocks kept(platform::FreeFrameMemory, 1, SIZE_MAX);
        platform::Frame block;
        const size_t length =
            platform::GrabBitmap(device, converter, format, InterruptCheck{}, &kept, &block);
        ASSERT_NE(length, 0u);
        DibImage image;
        ASSERT_EQ(InspectDib(block.data, length, &image), DibCheck::kOk);
        Bytes fromBitmap(DibPixelBytes(image));
        CopyDibPixels(image, fromBitmap.data());
        kept.Keep(block.data, block.capacity);
        kept.ReleaseAll();

        // Two grabs into memory filled differently: every byte is written, none left as it was.
        ASSERT_EQ(platform::ImageBytes(format), fromBitmap.size());
        for (uint8_t fill : {0x00, 0xFF}) {
          Bytes direct(platform::ImageBytes(format), fill);
          ASSERT_TRUE(
              platform::GrabImage(device, converter, format, InterruptCheck{}, direct.data()));
          EXPECT_EQ(direct, fromBitmap);
        }
        platform::CloseConverter(converter);
        platform::Disconnect(device);
      }
    }
  }
}

}  // namespace
