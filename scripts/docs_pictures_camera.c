/* A test camera for the video picture of docs/vfw.md (scripts/docs_pictures.sh builds it). The
 * video family reads capture devices through the device library named by KALDERS_VFW_DEVICES; this
 * one is the tests' in-memory device library (libkalders_fake_video.so, linked below, whose
 * kalders_video_devices table the family finds through this library) with one camera added when
 * the library is loaded: device 0, 320 x 240 in YUYV (4:2:2, as most webcams deliver), serving
 * a test card of colour bars over a grey ramp. What VFW_GRAB makes of it is the picture. */
#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>

/* The device library's interface, as tests/vfw/fake_video_driver.h declares it for C++. */
struct FakeVideoDevice {
  const char *card;
  const char *driver;
  uint32_t version;
  uint32_t pixelFormat;
  uint32_t width;
  uint32_t height;
  uint32_t bytesPerLine;
  _Bool streaming;
  _Bool capture;
};

void fake_video_reset(void);
void fake_video_add(int index, const struct FakeVideoDevice *device);
void fake_video_set_frame(int index, const void *data, size_t bytes);

enum { kWidth = 320, kHeight = 240 };

static uint8_t Clamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : (uint8_t)(v + 0.5); }

/* The card's colour at a pixel: seven bars (white, yellow, cyan, green, magenta, red, blue) over
 * the top two thirds, a black-to-white ramp below. */
static void CardColour(int x, int y, double rgb[3]) {
  static const double bars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  if (y < kHeight * 2 / 3) {
    const double *c = bars[x * 7 / kWidth];
    rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
  } else {
    rgb[0] = rgb[1] = rgb[2] = 255.0 * x / (kWidth - 1);
  }
}

/* BT.601 over the full range 0..255, the form the module's converter reads YUYV in (a camera
 * sending luma in 16..235 gives a frame of 16..235); two neighbouring pixels share one pair of
 * chroma samples, taken from their mean colour. */
static void ToYuyv(uint8_t *frame) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; x += 2) {
      double a[3], b[3];
      CardColour(x, y, a);
      CardColour(x + 1, y, b);
      double ya = 0.299 * a[0] + 0.587 * a[1] + 0.114 * a[2];
      double yb = 0.299 * b[0] + 0.587 * b[1] + 0.114 * b[2];
      double r = (a[0] + b[0]) / 2, g = (a[1] + b[1]) / 2, bl = (a[2] + b[2]) / 2;
      uint8_t *p = frame + (size_t)y * kWidth * 2 + (size_t)x * 2;
      p[0] = Clamp(ya);
      p[1] = Clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * bl);
      p[2] = Clamp(yb);
      p[3] = Clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * bl);
    }
  }
}

__attribute__((constructor)) static void AddCamera(void) {
  static uint8_t frame[kWidth * kHeight * 2];
  struct FakeVideoDevice camera = {.card = "Test camera",
                                   .driver = "kalders-test",
                                   .version = 1u << 16,
                                   .pixelFormat = V4L2_PIX_FMT_YUYV,
                                   .width = kWidth,
                                   .height = kHeight,
                                   .bytesPerLine = kWidth * 2,
                                   .streaming = 1,
                                   .capture = 1};
  fake_video_reset();
  fake_video_add(0, &camera);
  ToYuyv(frame);
  fake_video_set_frame(0, frame, sizeof frame);
}
