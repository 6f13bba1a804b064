// The video routines through the real module, on the test device library (devices held in memory,
// frames converted by the real libv4lconvert), and one body on both that library and the
// machine's own /dev/video nodes.
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_video_driver.h"
#include "jpeg_frame.h"
#include "support/module_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

FakeVideoDevice Camera(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t bytesPerLine,
                       bool streaming = true) {
  return {"Test Camera", "fakecam", (5u << 16) | (10u << 8) | 2u,
          pixelFormat,   width,     height,
          bytesPerLine,  streaming, true};
}

class Vfw : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    setenv("KALDERS_VFW_DEVICES", FAKE_VIDEO_LIBRARY, 1);
    fake_video_reset();
    ModuleTest::SetUp();
  }

  // Grabs into named variables; returns the result code.
  int Grab(int outputs = 2) {
    std::vector<IDL_VPTR> args = {image_, info_, red_, green_, blue_};
    args.resize(outputs);
    return CallLong("VFW_GRAB", args);
  }
  Bytes ImageBytes() {
    const IDL_ARRAY *a = image_->value.arr;
    return Bytes(a->data, a->data + a->arr_len);
  }
  // A tag of the ImageInfo structure in info_.
  const uint8_t *Tag(const char *name) {
    for (const khost::TagInfo &t : khost::TagsOf(info_->value.s.sdef))
      if (t.name == name) return info_->value.s.arr->data + t.offset;
    ADD_FAILURE() << "no tag " << name;
    static uint8_t none[16];
    return none;
  }
  template <typename T>
  T TagValue(const char *name, int i = 0) {
    T v;
    std::memcpy(&v, Tag(name) + i * sizeof(T), sizeof v);
    return v;
  }

  IDL_VPTR image_ = Named("IMAGE");
  IDL_VPTR info_ = Named("INFO");
  IDL_VPTR red_ = Named("RED");
  IDL_VPTR green_ = Named("GREEN");
  IDL_VPTR blue_ = Named("BLUE");
};

/* ---- Drivers, connections, dialogs -------------------------------------------------------------
 */

TEST_F(Vfw, ListsCaptureDriversInIndexOrder) {
  IDL_VPTR names = Named("NAMES"), versions = Named("VERSIONS");
  EXPECT_EQ(CallLong("VFW_LIST", {names, versions}), 0);
  EXPECT_EQ(names->type, IDL_TYP_UNDEF) << "no drivers: arguments untouched";

  FakeVideoDevice first = Camera(V4L2_PIX_FMT_YUYV, 4, 2, 8);
  FakeVideoDevice output = first;
  output.capture = false;
  FakeVideoDevice fourth = {"Grabber", "grab", (1u << 16) | 2u, V4L2_PIX_FMT_GREY, 4, 2, 4,
                            false,     true};
  fake_video_add(0, &first);
  fake_video_add(2, &output);  // cannot capture: not a driver the routines list
  fake_video_add(3, &fourth);
  EXPECT_EQ(CallLong("VFW_LIST", {names, versions}), 2);
  EXPECT_EQ(khost::StringsOf(names), (std::vector<std::string>{"Test Camera", "Grabber"}));
  EXPECT_EQ(khost::StringsOf(versions), (std::vector<std::string>{"fakecam 5.10.2", "grab 1.0.2"}));
  EXPECT_EQ(fake_video_open_descriptors(), 0);
}

TEST_F(Vfw, ListRefusesOutputsThatAreNotNamed) {
  khost::CallResult r = Call("VFW_LIST", {Named("A"), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be named variable"), std::string::npos) << r.error;
}

TEST_F(Vfw, ConnectionsAndDialogs) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_YUYV, 4, 2, 8);
  fake_video_add(0, &camera);
  EXPECT_EQ(CallLong("VFW_PRESENT", {}), 1);
  EXPECT_EQ(fake_video_open_descriptors(), 1) << "driver 0 connects with the windows";
  EXPECT_EQ(CallLong("VFW_DIALOG", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 7)}), -1);
  EXPECT_EQ(CallLong("VFW_DIALOG", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1)
      << "no device has dialogs";

  EXPECT_EQ(CallLong("VFW_CONNECT", {}), 0) << "no argument only disconnects";
  EXPECT_EQ(fake_video_open_descriptors(), 0);
  EXPECT_EQ(Grab(), -2);
  EXPECT_EQ(CallLong("VFW_DIALOG", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -2);

  EXPECT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5)}), -1);
  EXPECT_EQ(Grab(), -2) << "nothing connected after a failed connection";
  EXPECT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), 0);
  EXPECT_EQ(fake_video_open_descriptors(), 1);
  khost::Shutdown();  // the exit handler lets go of the device
  EXPECT_EQ(fake_video_open_descriptors(), 0);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1);
}

TEST_F(Vfw, AFormatWithoutConversionIsNeverLeftConnected) {
  FakeVideoDevice camera = Camera(v4l2_fourcc('Z', 'Z', 'Z', 'Z'), 4, 2, 8);
  fake_video_add(0, &camera);
  EXPECT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1);
  EXPECT_EQ(fake_video_open_descriptors(), 0);
  EXPECT_EQ(Grab(), -2);
}

TEST_F(Vfw, WindowsThatCannotBeMadeFailEveryRoutineButList) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_YUYV, 4, 2, 8);
  fake_video_add(0, &camera);
  fake_video_refuse_windows(true);
  EXPECT_EQ(CallLong("VFW_PRESENT", {}), -1);
  EXPECT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1);
  EXPECT_EQ(CallLong("VFW_DIALOG", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1);
  EXPECT_EQ(Grab(), -1);
  EXPECT_EQ(CallLong("VFW_LIST", {Named("N"), Named("V")}), 1);
  fake_video_refuse_windows(false);
  EXPECT_EQ(CallLong("VFW_PRESENT", {}), 1);
}

/* ---- Frames ------------------------------------------------------------------------------------
 */

constexpr uint32_t kW = 16, kH = 8;

// The picture every format encodes: a smooth colour ramp.
void Pixel(uint32_t x, uint32_t y, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(40 + 10 * x);
  rgb[1] = static_cast<uint8_t>(60 + 15 * y);
  rgb[2] = static_cast<uint8_t>(200 - 5 * x - 5 * y);
}

Bytes PackedRgb(bool bgr) {
  Bytes out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t p[3];
      Pixel(x, y, p);
      if (bgr) std::swap(p[0], p[2]);
      out.insert(out.end(), p, p + 3);
    }
  return out;
}

uint8_t Clamp(double v) {
  return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
}

// Full-range luma and colour differences of the ramp (4:2:2: one U, V per pixel pair).
Bytes Yuyv() {
  Bytes out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; x += 2) {
      double Y[2], U = 0, V = 0;
      for (int k = 0; k < 2; ++k) {
        uint8_t p[3];
        Pixel(x + k, y, p);
        Y[k] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        U += (p[2] - Y[k]) / 1.772 / 2;
        V += (p[0] - Y[k]) / 1.402 / 2;
      }
      out.insert(out.end(), {Clamp(Y[0]), Clamp(U + 128), Clamp(Y[1]), Clamp(V + 128)});
    }
  return out;
}

Bytes Grey() {
  Bytes out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t p[3];
      Pixel(x, y, p);
      out.push_back(p[0]);
    }
  return out;
}

Bytes Jpeg() { return kalders_test::JpegOf(PackedRgb(false), kW, kH, 98); }

struct FrameCase {
  const char *name;
  uint32_t pixelFormat;
  uint32_t bytesPerLine;
  Bytes frame;
  bool grey;      // the expected picture is the red channel in all three
  int tolerance;  // per component, for formats that subsample or compress
};

TEST_F(Vfw, FramesOfEveryFormatArriveAsRedGreenBlueRows) {
  const FrameCase cases[] = {
      {"RGB24", V4L2_PIX_FMT_RGB24, kW * 3, PackedRgb(false), false, 0},
      {"BGR24", V4L2_PIX_FMT_BGR24, kW * 3, PackedRgb(true), false, 0},
      {"GREY", V4L2_PIX_FMT_GREY, kW, Grey(), true, 0},
      // The converter's integer colour-difference factors are coarser than the exact ones (blue up
      // to a quarter off), on top of two pixels sharing their colour.
      {"YUYV", V4L2_PIX_FMT_YUYV, kW * 2, Yuyv(), false, 24},
      {"MJPEG", V4L2_PIX_FMT_MJPEG, 0, Jpeg(), false, 12},
  };
  for (bool streaming : {true, false}) {
    for (const FrameCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? " streaming" : " read"));
      FakeVideoDevice camera = Camera(c.pixelFormat, kW, kH, c.bytesPerLine, streaming);
      fake_video_add(0, &camera);
      fake_video_set_frame(0, c.frame.data(), c.frame.size());
      ASSERT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), 0);
      ASSERT_EQ(Grab(5), 0);
      EXPECT_EQ(khost::DimsOf(image_), (std::vector<IDL_MEMINT>{3, kW, kH}));
      EXPECT_EQ(image_->type, IDL_TYP_BYTE);
      Bytes got = ImageBytes();
      int worst = 0;
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          uint8_t want[3];
          Pixel(x, y, want);
          for (int k = 0; k < 3; ++k) {
            int w = c.grey ? want[0] : want[k];
            worst = std::max(worst, std::abs(got[3 * (y * kW + x) + k] - w));
          }
        }
      EXPECT_LE(worst, c.tolerance);
      EXPECT_EQ(TagValue<IDL_LONG>("CHANNELS"), 3);
      EXPECT_EQ(TagValue<IDL_LONG>("DIMENSIONS", 0), static_cast<IDL_LONG>(kW));
      EXPECT_EQ(TagValue<IDL_LONG>("DIMENSIONS", 1), static_cast<IDL_LONG>(kH));
      EXPECT_EQ(TagValue<float>("DPI", 0), 96.0f);
      EXPECT_EQ(TagValue<float>("DPI", 1), 96.0f);
      EXPECT_EQ(TagValue<IDL_INT>("HAS_PALETTE"), 0);
      EXPECT_EQ(TagValue<IDL_LONG>("NUM_IMAGES"), 1);
      EXPECT_EQ(TagValue<IDL_INT>("PIXEL_TYPE"), IDL_TYP_BYTE);
      EXPECT_STREQ(reinterpret_cast<const IDL_STRING *>(Tag("TYPE"))->s, "VFW");
      EXPECT_EQ(red_->type, IDL_TYP_UNDEF) << "no palette: palette outputs untouched";
    }
  }
}

TEST_F(Vfw, EachGrabTakesOneFreshFrame) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_RGB24, kW, kH, kW * 3);
  fake_video_add(0, &camera);
  Bytes first = PackedRgb(false), second(first.size(), 7);
  fake_video_set_frame(0, first.data(), first.size());
  ASSERT_EQ(Grab(), 0);
  fake_video_set_frame(0, second.data(), second.size());
  ASSERT_EQ(Grab(), 0);
  EXPECT_EQ(ImageBytes(), second);
  EXPECT_EQ(fake_video_frames_delivered(), 2);
}

TEST_F(Vfw, ADeviceThatStopsDeliveringGivesMinusOneWithinItsBound) {
  // Also a device that keeps saying a frame is ready and then has none to read or dequeue.
  for (int mode = 0; mode < 4; ++mode) {
    const bool streaming = mode & 1, claimsReady = mode & 2;
    SCOPED_TRACE(std::string(streaming ? "streaming" : "read") + (claimsReady ? " ready" : ""));
    FakeVideoDevice camera = Camera(V4L2_PIX_FMT_RGB24, kW, kH, kW * 3, streaming);
    fake_video_add(0, &camera);
    Bytes frame = PackedRgb(false);
    fake_video_set_frame(0, frame.data(), frame.size());
    ASSERT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), 0);
    fake_video_stop_frames(0, true, claimsReady);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Grab(), -1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(image_->type, IDL_TYP_UNDEF);
    EXPECT_EQ(info_->type, IDL_TYP_UNDEF);
  }
}

TEST_F(Vfw, TheUserInterruptEndsTheWait) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_RGB24, kW, kH, kW * 3);
  fake_video_add(0, &camera);
  fake_video_stop_frames(0, true);
  ASSERT_EQ(CallLong("VFW_PRESENT", {}), 1);
  khost::SetInterrupt(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Grab(), -1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

TEST_F(Vfw, GrabRefusesOutputsThatAreNotNamed) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_RGB24, kW, kH, kW * 3);
  fake_video_add(0, &camera);
  khost::CallResult r = Call("VFW_GRAB", {image_, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be named variable"), std::string::npos) << r.error;
  EXPECT_EQ(fake_video_frames_delivered(), 0) << "refused before any frame is taken";
}

// The host cannot make the image's array: the grab aborts with the host's message and changes no
// output; the pixels it was handing over are freed by the next grab or at exit (the sanitizer
// build's leak check would report them lost), and the next grab works.
TEST_F(Vfw, AnImageWhoseHandOverAbortedChangesNothingAndIsFreed) {
  FakeVideoDevice camera = Camera(V4L2_PIX_FMT_RGB24, kW, kH, kW * 3);
  fake_video_add(0, &camera);
  Bytes frame = PackedRgb(false);
  fake_video_set_frame(0, frame.data(), frame.size());
  for (bool atExit : {false, true}) {
    SCOPED_TRACE(atExit ? "exit" : "next grab");
    khost::FailImports(1);
    khost::CallResult r = Call("VFW_GRAB", {image_, info_});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unable to allocate memory: to make array.");
    EXPECT_EQ(image_->type, IDL_TYP_UNDEF);
    EXPECT_EQ(info_->type, IDL_TYP_UNDEF);
    if (atExit) {
      khost::Shutdown();
    } else {
      ASSERT_EQ(Grab(), 0);
      EXPECT_EQ(ImageBytes(), frame);
      image_ = Named("IMAGE2");
      info_ = Named("INFO2");
    }
  }
}

/* ---- Devices that lie --------------------------------------------------------------------------
 */

// A device whose format, sizes or deliveries do not agree, by either way of taking frames. Every
// buffer the fake hands out ends against an inaccessible page, so a converter reading past it
// faults; whatever the device states, a grab costs at most a -1.
struct LyingDevice {
  const char *name;
  uint32_t pixelFormat, width, height, bytesPerLine;
  FakeVideoQuirks quirks;
  size_t frameBytes;     // the bytes the device delivers for a frame
  int connect;           // VFW_CONNECT's result: -1 for a format the converter cannot take safely
  int byRead, byStream;  // VFW_GRAB's result by read() and by streaming
};

constexpr int64_t H = -1;  // the honest value of a quirk
constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV, kBayer = V4L2_PIX_FMT_SRGGB8;

TEST_F(Vfw, DevicesThatLieCostAFailedGrabAtMost) {
  const LyingDevice cases[] = {
      // The image size states 16 bytes for a 614,400-byte frame: the read block is what the format
      // needs, so a whole frame still arrives by read(); the 16-byte buffers of streaming cannot
      // hold one.
      {"YUYV 640x480 stating 16 bytes, 16 delivered",
       kYuyv,
       640,
       480,
       1280,
       {16, H, H, H},
       16,
       0,
       -1,
       -1},
      {"YUYV 640x480 stating 16 bytes, all delivered",
       kYuyv,
       640,
       480,
       1280,
       {16, H, H, H},
       614400,
       0,
       0,
       -1},
      // No row length: rows without padding are assumed, and a 1-byte frame is too short for them.
      {"Bayer 5x54 without row length, 1 byte", kBayer, 5, 54, 0, {H, H, H, H}, 1, 0, -1, -1},
      {"Bayer 5x54 without row length, whole", kBayer, 5, 54, 0, {H, H, H, H}, 270, 0, 0, 0},
      {"64x64 frame in 10-byte buffers", kYuyv, 64, 64, 128, {H, 10, H, H}, 8192, 0, 0, -1},
      {"bytes used beyond the buffer", kYuyv, 64, 64, 128, {H, 100, 8192, H}, 8192, 0, 0, -1},
      {"partial frame", kYuyv, 64, 64, 128, {H, H, 4000, 4000}, 8192, 0, -1, -1},
      {"empty frame", kYuyv, 64, 64, 128, {H, H, 0, 0}, 8192, 0, -1, -1},
      // Sizes the converter mishandles even when everything agrees.
      {"Bayer 2x2", kBayer, 2, 2, 2, {H, H, H, H}, 4, -1, -1, -1},
      {"Bayer of height 1", kBayer, 16, 1, 16, {H, H, H, H}, 16, -1, -1, -1},
      {"Bayer 3x2, the smallest taken", kBayer, 3, 2, 3, {H, H, H, H}, 6, 0, 0, 0},
      {"4:2:0 of odd width", V4L2_PIX_FMT_YUV420, 5, 4, 5, {H, H, H, H}, 30, -1, -1, -1},
      {"rows shorter than their pixels",
       V4L2_PIX_FMT_RGB24,
       16,
       8,
       20,
       {H, H, H, H},
       160,
       -1,
       -1,
       -1},
      {"beyond the converter's sizes",
       V4L2_PIX_FMT_GREY,
       100000,
       100000,
       100000,
       {H, H, H, H},
       16,
       -1,
       -1,
       -1},
  };
  for (const LyingDevice &c : cases) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? " streaming" : " read"));
      image_ = Named("IMAGE");  // fresh, undefined outputs for each device
      info_ = Named("INFO");
      fake_video_reset();
      FakeVideoDevice camera = Camera(c.pixelFormat, c.width, c.height, c.bytesPerLine, streaming);
      fake_video_add(0, &camera);
      fake_video_set_quirks(0, &c.quirks);
      Bytes frame(c.frameBytes);
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
      fake_video_set_frame(0, frame.data(), frame.size());
      IDL_VPTR index = khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0);
      ASSERT_EQ(CallLong("VFW_CONNECT", {index}), c.connect);
      int want = c.connect != 0 ? -2 : streaming ? c.byStream : c.byRead;
      ASSERT_EQ(Grab(), want);
      if (want == 0) {
        EXPECT_EQ(khost::DimsOf(image_), (std::vector<IDL_MEMINT>{3, c.width, c.height}));
      } else {
        EXPECT_EQ(image_->type, IDL_TYP_UNDEF) << "a failed grab leaves the outputs";
        EXPECT_EQ(info_->type, IDL_TYP_UNDEF);
      }
      EXPECT_EQ(fake_video_open_descriptors(), c.connect == 0 ? 1 : 0);
    }
  }
}

TEST_F(Vfw, AReadTakesNoMoreThanTheFormatCanNeed) {
  // A device stating an image size of 4 GiB: the read block is bounded by the pixels (a compressed
  // frame is never larger than the pixels it codes, with room for its tables).
  const FrameCase formats[] = {
      {"RGB24", V4L2_PIX_FMT_RGB24, kW * 3, PackedRgb(false), false, 0},
      {"MJPEG", V4L2_PIX_FMT_MJPEG, 0, Jpeg(), false, 12},
  };
  for (const FrameCase &c : formats) {
    for (int64_t stated : {int64_t{0xffffffff}, int64_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + " stating " + std::to_string(stated));
      fake_video_reset();
      FakeVideoDevice camera = Camera(c.pixelFormat, kW, kH, c.bytesPerLine, false);
      fake_video_add(0, &camera);
      FakeVideoQuirks quirks = {stated, H, H, H};
      fake_video_set_quirks(0, &quirks);
      fake_video_set_frame(0, c.frame.data(), c.frame.size());
      ASSERT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), 0);
      ASSERT_EQ(Grab(), 0);
      EXPECT_GE(fake_video_largest_read(), c.frame.size());
      EXPECT_LE(fake_video_largest_read(), kW * kH * 3 + 64 * 1024);
    }
  }
}

/* ---- The same body on the kernel's devices and on the device library -------------------------
 */

// Which device layer the module uses: the kernel's /dev/video nodes, or the test library with no
// device added. A body that needs a device to exist runs on the library only: no camera can be
// assumed on a build machine. The kernel's layer runs where the machine has no video node.
enum class Layer { kKernel, kDeviceLibrary };
void PrintTo(Layer layer, std::ostream *out) {
  *out << (layer == Layer::kKernel ? "the kernel's devices" : "the device library");
}

class VfwOnEitherLayer : public ktest::ModuleTest, public ::testing::WithParamInterface<Layer> {
 protected:
  void SetUp() override {
    if (GetParam() == Layer::kKernel) {
      unsetenv("KALDERS_VFW_DEVICES");
    } else {
      setenv("KALDERS_VFW_DEVICES", FAKE_VIDEO_LIBRARY, 1);
      fake_video_reset();
    }
    ModuleTest::SetUp();
    struct stat st;
    for (int i = 0; GetParam() == Layer::kKernel && i <= 9; ++i)
      if (stat(("/dev/video" + std::to_string(i)).c_str(), &st) == 0)
        GTEST_SKIP() << "this machine has video devices";
  }
};

TEST_P(VfwOnEitherLayer, FindsNoDeviceWhereThereIsNone) {
  IDL_VPTR names = Named("NAMES"), versions = Named("VERSIONS");
  EXPECT_EQ(CallLong("VFW_LIST", {names, versions}), 0);
  EXPECT_EQ(names->type, IDL_TYP_UNDEF);
  EXPECT_EQ(CallLong("VFW_PRESENT", {}), 1);
  EXPECT_EQ(CallLong("VFW_CONNECT", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1);
  EXPECT_EQ(CallLong("VFW_GRAB", {Named("I"), Named("J")}), -2);
  EXPECT_EQ(CallLong("VFW_DIALOG", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -2);
  EXPECT_EQ(CallLong("VFW_CONNECT", {}), 0) << "disconnecting nothing succeeds";
}

INSTANTIATE_TEST_SUITE_P(Layers, VfwOnEitherLayer,
                         ::testing::Values(Layer::kKernel, Layer::kDeviceLibrary),
                         [](const ::testing::TestParamInfo<Layer> &layer) {
                           return layer.param == Layer::kKernel ? "Kernel" : "DeviceLibrary";
                         });

}  // namespace
