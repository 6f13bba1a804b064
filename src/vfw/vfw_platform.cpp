#include "vfw_platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "video_device_ops.h"

namespace kalders {
namespace vfwplat {
namespace {

/* ---- The kernel's device operations ------------------------------------------------------------
 */

int KernelOpen(int index) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/video%d", index);
  // Non-blocking: a read or dequeue never waits; the grab waits with poll and its own bound.
  return ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}
int KernelClose(int fd) { return ::close(fd); }
int KernelIoctl(int fd, unsigned long request, void *arg) {
  int rc;
  do rc = ::ioctl(fd, request, arg);
  while (rc == -1 && errno == EINTR);
  return rc;
}
ssize_t KernelRead(int fd, void *buffer, size_t n) { return ::read(fd, buffer, n); }
void *KernelMap(int fd, size_t length, off_t offset) {
  void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  return p == MAP_FAILED ? nullptr : p;
}
int KernelUnmap(void *address, size_t length) { return ::munmap(address, length); }
int KernelWait(int fd, int timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  int rc = ::poll(&p, 1, timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc > 0 && !(p.revents & POLLIN)) return -1;  // error or hang-up without data
  return rc;
}

const KaldersVideoDeviceOps kKernelOps = {KernelOpen, KernelClose, KernelIoctl, KernelRead,
                                          KernelMap,  KernelUnmap, KernelWait,  nullptr};

void *gLibrary = nullptr;
const KaldersVideoDeviceOps *gOps = nullptr;

// The device operations in force: a device library's when KALDERS_VFW_DEVICES names one that
// loads and exports its table, else the kernel's.
const KaldersVideoDeviceOps &Ops() {
  if (gOps) return *gOps;
  const char *path = std::getenv("KALDERS_VFW_DEVICES");
  if (path && *path) {
    gLibrary = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (gLibrary) {
      auto devices =
          reinterpret_cast<KaldersVideoDevicesFunc>(dlsym(gLibrary, KALDERS_VIDEO_DEVICES_SYMBOL));
      if (devices) gOps = devices();
      if (!gOps) {
        dlclose(gLibrary);
        gLibrary = nullptr;
      }
    }
  }
  if (!gOps) gOps = &kKernelOps;
  return *gOps;
}

/* ---- libv4lconvert reaches the device through the same operations ------------------------------
 */

void *ConverterInit(int) { return nullptr; }
void ConverterClose(void *) {}
int ConverterIoctl(void *, int fd, unsigned long request, void *arg) {
  return Ops().ioctl(fd, request, arg);
}
ssize_t ConverterRead(void *, int fd, void *buffer, size_t n) { return Ops().read(fd, buffer, n); }
ssize_t ConverterWrite(void *, int, const void *, size_t) {
  errno = EINVAL;
  return -1;
}
libv4l_dev_ops gConverterOps = {ConverterInit,  ConverterClose, ConverterIoctl, ConverterRead,
                                ConverterWrite, nullptr,        nullptr,        nullptr,
                                nullptr,        nullptr,        nullptr,        nullptr};

// Source formats that libv4lconvert turns into 24-bit RGB.
bool Convertible(uint32_t pixelFormat) {
  static const uint32_t kFormats[] = {
      V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_YVYU,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_RGB24,
      V4L2_PIX_FMT_BGR24,  V4L2_PIX_FMT_GREY,   V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_JPEG,
      V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_RGB565,
      V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_SGBRG8, V4L2_PIX_FMT_SGRBG8, V4L2_PIX_FMT_SRGGB8};
  for (uint32_t f : kFormats)
    if (f == pixelFormat) return true;
  return false;
}

// The capabilities of the device node itself when the driver reports them separately.
uint32_t NodeCapabilities(const v4l2_capability &cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool QueryCapture(int fd, v4l2_capability *cap) {
  std::memset(cap, 0, sizeof *cap);
  if (Ops().ioctl(fd, VIDIOC_QUERYCAP, cap) != 0) return false;
  uint32_t caps = NodeCapabilities(*cap);
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE));
}

// A fixed-size, possibly unterminated text field of the kernel's records.
void CopyField(char *out, size_t outSize, const uint8_t *field, size_t fieldSize) {
  size_t n = strnlen(reinterpret_cast<const char *>(field), fieldSize);
  if (n >= outSize) n = outSize - 1;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

v4l2_format CaptureFormat(const FrameFormat &f) {
  v4l2_format out;
  std::memset(&out, 0, sizeof out);
  out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  out.fmt.pix.width = f.width;
  out.fmt.pix.height = f.height;
  out.fmt.pix.pixelformat = f.pixelFormat;
  out.fmt.pix.field = V4L2_FIELD_NONE;
  out.fmt.pix.bytesperline = f.bytesPerLine;
  out.fmt.pix.sizeimage = f.sizeImage;
  return out;
}

// Waits for the device's next frame in short slices so that an interrupt is seen promptly.
// Returns 1 when ready, 0 on time-out or interrupt, -1 on a device error.
int WaitForFrame(int fd, bool (*interrupted)()) {
  constexpr int kSliceMs = 50;
  for (int waited = 0; waited < kFrameTimeoutMs; waited += kSliceMs) {
    if (interrupted && interrupted()) return 0;
    int rc = Ops().wait(fd, kSliceMs);
    if (rc != 0) return rc > 0 ? 1 : -1;
  }
  return 0;
}

}  // namespace

struct Device {
  int fd = -1;
  bool streaming = false;  // memory-mapped streaming offered (preferred over read)
};

struct Converter {
  v4lconvert_data *data = nullptr;
};

/* ---- Windows -----------------------------------------------------------------------------------
 */

namespace {
struct WindowToken {
  Window parent;
};
}  // namespace

Window CreateHiddenWindow() {
  const KaldersVideoDeviceOps &ops = Ops();
  if (ops.windows_available && !ops.windows_available()) return nullptr;
  return new (std::nothrow) WindowToken{nullptr};
}

Window CreateCaptureWindow(Window parent) {
  const KaldersVideoDeviceOps &ops = Ops();
  if (!parent || (ops.windows_available && !ops.windows_available())) return nullptr;
  return new (std::nothrow) WindowToken{parent};
}

bool IsWindow(Window window) { return window != nullptr; }

void DestroyWindow(Window window) { delete static_cast<WindowToken *>(window); }

/* ---- Devices -----------------------------------------------------------------------------------
 */

bool DescribeDriver(int index, DriverText *text) {
  if (index < 0 || index > kMaxDriverIndex) return false;
  const KaldersVideoDeviceOps &ops = Ops();
  int fd = ops.open(index);
  if (fd < 0) return false;
  v4l2_capability cap;
  bool capture = QueryCapture(fd, &cap);
  ops.close(fd);
  if (!capture) return false;
  CopyField(text->name, sizeof text->name, cap.card, sizeof cap.card);
  char driver[sizeof cap.driver + 1];
  CopyField(driver, sizeof driver, cap.driver, sizeof cap.driver);
  std::snprintf(text->version, sizeof text->version, "%s %u.%u.%u", driver,
                (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF, cap.version & 0xFF);
  return true;
}

Device *Connect(int index) {
  if (index < 0 || index > kMaxDriverIndex) return nullptr;
  const KaldersVideoDeviceOps &ops = Ops();
  int fd = ops.open(index);
  if (fd < 0) return nullptr;
  v4l2_capability cap;
  Device *device = QueryCapture(fd, &cap) ? new (std::nothrow) Device : nullptr;
  if (!device) {
    ops.close(fd);
    return nullptr;
  }
  device->fd = fd;
  device->streaming = (NodeCapabilities(cap) & V4L2_CAP_STREAMING) != 0;
  return device;
}

void Disconnect(Device *device) {
  if (!device) return;
  Ops().close(device->fd);
  delete device;
}

bool ReadFormat(Device *device, FrameFormat *format) {
  v4l2_format f;
  std::memset(&f, 0, sizeof f);
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Ops().ioctl(device->fd, VIDIOC_G_FMT, &f) != 0) return false;
  if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0) return false;
  format->pixelFormat = f.fmt.pix.pixelformat;
  format->width = f.fmt.pix.width;
  format->height = f.fmt.pix.height;
  format->bytesPerLine = f.fmt.pix.bytesperline;
  format->sizeImage = f.fmt.pix.sizeimage;
  return true;
}

Converter *LocateConverter(Device *device, const FrameFormat &format) {
  if (!Convertible(format.pixelFormat)) return nullptr;
  auto *converter = new (std::nothrow) Converter;
  if (!converter) return nullptr;
  converter->data = v4lconvert_create_with_dev_ops(device->fd, nullptr, &gConverterOps);
  if (!converter->data) {
    delete converter;
    return nullptr;
  }
  return converter;
}

void CloseConverter(Converter *converter) {
  if (!converter) return;
  v4lconvert_destroy(converter->data);
  delete converter;
}

/* ---- Frames ------------------------------------------------------------------------------------
 */

namespace {

constexpr size_t kHeaderBytes = 40;

void PutLE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool Reserve(FrameBuffer *buffer, size_t bytes) {
  if (buffer->capacity >= bytes) return true;
  void *grown = std::realloc(buffer->data, bytes);
  if (!grown) return false;
  buffer->data = static_cast<uint8_t *>(grown);
  buffer->capacity = bytes;
  return true;
}

// Converts one raw frame into a packed top-down 24-bit bitmap in *buffer; returns its length or 0.
size_t ToBitmap(Converter *converter, const FrameFormat &format, const uint8_t *raw,
                size_t rawBytes, FrameBuffer *buffer) {
  const uint64_t tight = uint64_t{format.width} * 3;
  const uint64_t rowBytes = (tight + 3) & ~uint64_t{3};
  const uint64_t bits = rowBytes * format.height;
  // The converter's sizes are ints; a frame beyond them cannot be converted.
  if (tight * format.height > 0x7fffffffu || rawBytes > 0x7fffffffu || format.width > 0x7fffffffu ||
      format.height > 0x7fffffffu)
    return 0;
  if (!Reserve(buffer, kHeaderBytes + bits)) return 0;
  uint8_t *block = buffer->data;
  // Rows without padding are converted in place; padded rows go through a tight copy first.
  auto *packed =
      static_cast<uint8_t *>(rowBytes == tight ? nullptr : std::malloc(tight * format.height));
  uint8_t *dest = rowBytes == tight ? block + kHeaderBytes : packed;
  if (!dest) return 0;
  v4l2_format src = CaptureFormat(format);
  v4l2_format dst = src;
  dst.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
  dst.fmt.pix.bytesperline = static_cast<uint32_t>(tight);
  dst.fmt.pix.sizeimage = static_cast<uint32_t>(tight * format.height);
  int written =
      v4lconvert_convert(converter->data, &src, &dst, const_cast<uint8_t *>(raw),
                         static_cast<int>(rawBytes), dest, static_cast<int>(tight * format.height));
  if (written < 0 || static_cast<uint64_t>(written) < tight * format.height) {
    std::free(packed);
    return 0;
  }
  if (packed) {
    for (uint32_t r = 0; r < format.height; ++r) {
      uint8_t *row = block + kHeaderBytes + r * rowBytes;
      std::memcpy(row, packed + r * tight, tight);
      std::memset(row + tight, 0, rowBytes - tight);
    }
    std::free(packed);
  }
  uint8_t *h = block;
  std::memset(h, 0, kHeaderBytes);
  PutLE32(h + 0, kHeaderBytes);                                                 // biSize
  PutLE32(h + 4, format.width);                                                 // biWidth
  PutLE32(h + 8, static_cast<uint32_t>(-static_cast<int32_t>(format.height)));  // top-down
  PutLE16(h + 12, 1);                                                           // biPlanes
  PutLE16(h + 14, 24);                                                          // biBitCount
  PutLE32(h + 20, static_cast<uint32_t>(bits));                                 // biSizeImage
  return kHeaderBytes + bits;
}

// A frame by read(): the next complete frame the driver hands out.
size_t GrabByRead(Device *device, Converter *converter, const FrameFormat &format,
                  bool (*interrupted)(), FrameBuffer *buffer) {
  size_t capacity =
      format.sizeImage
          ? format.sizeImage
          : size_t{format.bytesPerLine ? format.bytesPerLine : format.width * 4} * format.height;
  auto *raw = static_cast<uint8_t *>(std::malloc(capacity ? capacity : 1));
  if (!raw) return 0;
  size_t bitmap = 0;
  for (;;) {
    if (WaitForFrame(device->fd, interrupted) != 1) break;
    ssize_t n = Ops().read(device->fd, raw, capacity);
    if (n > 0) {
      bitmap = ToBitmap(converter, format, raw, static_cast<size_t>(n), buffer);
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  std::free(raw);
  return bitmap;
}

// A frame by memory-mapped streaming: streaming starts for this grab only, so the first buffer
// the device fills is a fresh frame.
size_t GrabByStreaming(Device *device, Converter *converter, const FrameFormat &format,
                       bool (*interrupted)(), FrameBuffer *frames) {
  const KaldersVideoDeviceOps &ops = Ops();
  constexpr unsigned kWanted = 2;
  v4l2_requestbuffers request;
  std::memset(&request, 0, sizeof request);
  request.count = kWanted;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (ops.ioctl(device->fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return 0;
  const unsigned count = request.count < kWanted ? request.count : kWanted;
  void *maps[kWanted] = {nullptr, nullptr};
  size_t sizes[kWanted] = {0, 0};
  bool ready = true;
  for (unsigned i = 0; i < count && ready; ++i) {
    v4l2_buffer buffer;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    ready = ops.ioctl(device->fd, VIDIOC_QUERYBUF, &buffer) == 0;
    if (ready) {
      maps[i] = ops.map(device->fd, buffer.length, buffer.m.offset);
      sizes[i] = buffer.length;
      ready = maps[i] != nullptr && ops.ioctl(device->fd, VIDIOC_QBUF, &buffer) == 0;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool streaming = ready && ops.ioctl(device->fd, VIDIOC_STREAMON, &type) == 0;
  size_t bitmap = 0;
  while (streaming && WaitForFrame(device->fd, interrupted) == 1) {
    v4l2_buffer buffer;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (ops.ioctl(device->fd, VIDIOC_DQBUF, &buffer) != 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (buffer.index < count && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
      size_t used = buffer.bytesused < sizes[buffer.index] ? buffer.bytesused : sizes[buffer.index];
      bitmap = ToBitmap(converter, format, static_cast<const uint8_t *>(maps[buffer.index]), used,
                        frames);
    }
    break;
  }
  if (streaming) ops.ioctl(device->fd, VIDIOC_STREAMOFF, &type);
  for (unsigned i = 0; i < count; ++i)
    if (maps[i]) ops.unmap(maps[i], sizes[i]);
  request.count = 0;
  ops.ioctl(device->fd, VIDIOC_REQBUFS, &request);
  return bitmap;
}

}  // namespace

size_t GrabBitmap(Device *device, Converter *converter, const FrameFormat &format,
                  bool (*interrupted)(), FrameBuffer *buffer) {
  if (!device || !converter) return 0;
  return device->streaming ? GrabByStreaming(device, converter, format, interrupted, buffer)
                           : GrabByRead(device, converter, format, interrupted, buffer);
}

void ReleaseFrameBuffer(FrameBuffer *buffer) {
  std::free(buffer->data);
  *buffer = FrameBuffer();
}

void Unload() {
  if (gLibrary) dlclose(gLibrary);
  gLibrary = nullptr;
  gOps = nullptr;
}

}  // namespace vfwplat
}  // namespace kalders
