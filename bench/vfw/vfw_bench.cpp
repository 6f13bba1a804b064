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
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/vfw/fake_video_driver.h"
#include "kalders_host/host.h"
#include "support/ratio_report.h"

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

void BM_VfwGrab(benchmark::State &state) {
  Session &s = Grabber();
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction("VFW_GRAB", {s.image, s.info});
    if (!r.ok || r.value->value.l != 0) state.SkipWithError("grab failed");
    khost::Release(r.value);
  }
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

void BM_V4lconvertAlone(benchmark::State &state) {
  static libv4l_dev_ops ops = {NoDeviceInit,  NoDeviceClose, NoDeviceIoctl, NoDeviceRead,
                               NoDeviceWrite, nullptr,       nullptr,       nullptr,
                               nullptr,       nullptr,       nullptr,       nullptr};
  v4lconvert_data *data = v4lconvert_create_with_dev_ops(0, nullptr, &ops);
  if (!data) {
    state.SkipWithError("no converter");
    return;
  }
  std::vector<uint8_t> frame = Frame(), rgb(size_t{kW} * kH * 3);
  v4l2_format src = {};
  src.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  src.fmt.pix = {kW, kH, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, kW * 2, kW * kH * 2, 0, 0, 0, 0, 0, 0};
  v4l2_format dst = src;
  dst.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
  dst.fmt.pix.bytesperline = kW * 3;
  dst.fmt.pix.sizeimage = kW * kH * 3;
  for (auto _ : state) {
    int n = v4lconvert_convert(data, &src, &dst, frame.data(), static_cast<int>(frame.size()),
                               rgb.data(), static_cast<int>(rgb.size()));
    if (n < 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(rgb.data());
  }
  v4lconvert_destroy(data);
  // libv4lconvert keeps the software controls of a device without a name in a shared-memory
  // segment named after the user; the benchmark leaves nothing behind.
  if (const passwd *user = getpwuid(geteuid()))
    shm_unlink((std::string("/libv4l-") + user->pw_name + "::").c_str());
}

BENCHMARK(BM_V4lconvertAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VfwGrab)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  return kbench::RunWithRatios(
      argc, argv,
      {{"VFW_GRAB 1080p YUYV / libv4lconvert alone", "BM_VfwGrab/min_time:1.000",
        "BM_V4lconvertAlone/min_time:1.000", 0.8}});
}
