// VFW_GRAB of a 1920 × 1080 YUYV frame through the embedded host, served by the in-memory device
// library, beside libv4lconvert alone turning the same frame into 24-bit RGB.
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/vfw/fake_video_driver.h"
#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> f(size_t{kW} * kH * 2);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  return f;
}

struct Session {
  IDL_VPTR image = nullptr, info = nullptr;
};

Session &Grabber() {
  static Session s = [] {
    Session session;
    setenv("KALDERS_VFW_DEVICES", FAKE_VIDEO_LIBRARY, 1);
    fake_video_reset();
    FakeVideoDevice camera = {"Bench Camera", "bench", 0x10000, V4L2_PIX_FMT_YUYV, kW, kH,
                              kW * 2,         true,    true};
    fake_video_add(0, &camera);
    std::vector<uint8_t> frame = Frame();
    fake_video_set_frame(0, frame.data(), frame.size());
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    session.image = khost::NewNamed("IMAGE");
    session.info = khost::NewNamed("INFO");
    return session;
  }();
  return s;
}

void VfwGrab() {
  Session &s = Grabber();
  khost::CallResult r = khost::CallFunction("VFW_GRAB", {s.image, s.info});
  if (!r.ok || r.value->value.l != 0) {
    fprintf(stderr, "VFW_GRAB failed\n");
    exit(1);
  }
  khost::Release(r.value);
}

// libv4lconvert needs a device to ask about; a converter with no device behind it answers only
// the capability query.
int NoDeviceIoctl(void *, int, unsigned long request, void *arg) {
  if (request == VIDIOC_QUERYCAP) {
    auto *cap = static_cast<v4l2_capability *>(arg);
    std::memset(cap, 0, sizeof *cap);
    cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
void *NoDeviceInit(int) { return nullptr; }
void NoDeviceClose(void *) {}
ssize_t NoDeviceRead(void *, int, void *, size_t) { return -1; }
ssize_t NoDeviceWrite(void *, int, const void *, size_t) { return -1; }

// The converter alone, made once, turning the frame into a kept RGB buffer.
struct Converter {
  v4lconvert_data *data = nullptr;
  std::vector<uint8_t> frame = Frame(), rgb = std::vector<uint8_t>(size_t{kW} * kH * 3);
  v4l2_format src = {}, dst = {};
};

Converter &Alone() {
  static libv4l_dev_ops ops = {NoDeviceInit,  NoDeviceClose, NoDeviceIoctl, NoDeviceRead,
                               NoDeviceWrite, nullptr,       nullptr,       nullptr,
                               nullptr,       nullptr,       nullptr,       nullptr};
  static Converter c = [] {
    Converter made;
    made.data = v4lconvert_create_with_dev_ops(0, nullptr, &ops);
    if (!made.data) {
      fprintf(stderr, "no converter\n");
      exit(1);
    }
    made.src.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    made.src.fmt.pix = {kW, kH, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, kW * 2, kW * kH * 2, 0, 0, 0, 0,
                        0,  0};
    made.dst = made.src;
    made.dst.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    made.dst.fmt.pix.bytesperline = kW * 3;
    made.dst.fmt.pix.sizeimage = kW * kH * 3;
    return made;
  }();
  return c;
}

void V4lconvertAlone() {
  Converter &c = Alone();
  int n =
      v4lconvert_convert(c.data, &c.src, &c.dst, c.frame.data(), static_cast<int>(c.frame.size()),
                         c.rgb.data(), static_cast<int>(c.rgb.size()));
  if (n < 0) {
    fprintf(stderr, "conversion failed\n");
    exit(1);
  }
  benchmark::DoNotOptimize(c.rgb.data());
}

void DestroyConverter() {
  v4lconvert_destroy(Alone().data);
  // libv4lconvert keeps the software controls of a device without a name in a shared-memory
  // segment named after the user; the benchmark leaves nothing behind.
  if (const passwd *user = getpwuid(geteuid()))
    shm_unlink((std::string("/libv4l-") + user->pw_name + "::").c_str());
}

}  // namespace

int main(int argc, char **argv) {
  Grabber();
  Alone();
  kbench::Comparisons() = {
      {"VFW_GRAB",
       {{"vfw_grab", VfwGrab}, {"v4lconvert", V4lconvertAlone}},
       {{"VFW_GRAB 1080p YUYV / libv4lconvert alone", 0, 1, kbench::AtLeast(0.8)}}},
  };
  const int rc = kbench::RunComparisons(argc, argv);
  DestroyConverter();
  return rc;
}
