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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "video_device_ops.h"

namespace kalders::vfw::platform {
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
PlatformOps gSystem;                       // the system's table once made
const PlatformOps *gSystemMade = nullptr;  // &gSystem once made
const PlatformOps *gReplaced = nullptr;    // a table put in for testing

// The device operations of the library KALDERS_VFW_DEVICES names, when it loads and exports its
// table; else null.
const KaldersVideoDeviceOps *DeviceLibrary() {
  const char *path = std::getenv("KALDERS_VFW_DEVICES");
  if (!path || !*path) return nullptr;
  gLibrary = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!gLibrary) return nullptr;
  auto devices =
      reinterpret_cast<KaldersVideoDevicesFunc>(dlsym(gLibrary, KALDERS_VIDEO_DEVICES_SYMBOL));
  const KaldersVideoDeviceOps *ops = devices ? devices() : nullptr;
  if (!ops) {
    dlclose(gLibrary);
    gLibrary = nullptr;
  }
  return ops;
}

/* ---- libv4lconvert reaches the device through the same operations ------------------------------
 */

void *ConverterInit(int) { return nullptr; }
void ConverterClose(void *) {}
int ConverterIoctl(void *, int fd, unsigned long request, void *arg) {
  return Platform().device.ioctl(fd, request, arg);
}
ssize_t ConverterRead(void *, int fd, void *buffer, size_t n) {
  return Platform().device.read(fd, buffer, n);
}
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

bool Compressed(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}
bool Bayer(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_SBGGR8 || pixelFormat == V4L2_PIX_FMT_SGBRG8 ||
         pixelFormat == V4L2_PIX_FMT_SGRBG8 || pixelFormat == V4L2_PIX_FMT_SRGGB8;
}
bool Planar420(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_YUV420 || pixelFormat == V4L2_PIX_FMT_YVU420 ||
         pixelFormat == V4L2_PIX_FMT_NV12;
}

// The fewest bytes a row of an uncompressed format takes (the 4:2:2 formats hold pixel pairs, the
// 4:2:0 ones give the luma row).
uint64_t MinimumLine(uint32_t pixelFormat, uint32_t width) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_UYVY:
      return (uint64_t{width} + 1) / 2 * 4;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return uint64_t{width} * 3;
    case V4L2_PIX_FMT_RGB565:
      return uint64_t{width} * 2;
    default:  // grey, Bayer, the luma rows of 4:2:0
      return width;
  }
}

// The converter's sizes are ints.
constexpr uint64_t kMaxConverterBytes = 0x7fffffff;
// Room a device's stated image size may take beyond what a frame needs (drivers round it up).
constexpr uint64_t kImageSizeSlack = 64 * 1024;

// Whether libv4lconvert can take frames of the format without reaching outside the frame or the
// bitmap: a known format whose rows are at least as long as their pixels, and no size the
// converter mishandles (Bayer frames narrower than 3 or lower than 2 pixels, and 4:2:0 frames of
// odd width, make it read and write outside its blocks). *frameBytes is the length a frame must
// reach: its rows at the stated row length, plus the chroma planes of the 4:2:0 formats; 0 for
// the compressed formats, whose decoder stops at the frame's end whatever its length.
bool FrameNeeds(const FrameFormat &f, uint64_t *frameBytes) {
  *frameBytes = 0;
  if (!Convertible(f.pixelFormat) || f.width == 0 || f.height == 0) return false;
  if (uint64_t{f.width} * 3 * f.height > kMaxConverterBytes) return false;
  if (Compressed(f.pixelFormat)) return true;
  if (Bayer(f.pixelFormat) && (f.width < 3 || f.height < 2)) return false;
  if (Planar420(f.pixelFormat) && f.width % 2 != 0) return false;
  const uint64_t line = f.bytesPerLine;
  if (line < MinimumLine(f.pixelFormat, f.width)) return false;
  uint64_t bytes = line * f.height;
  const uint64_t chromaRows = (uint64_t{f.height} + 1) / 2;
  if (f.pixelFormat == V4L2_PIX_FMT_NV12) bytes += line * chromaRows;
  if (f.pixelFormat == V4L2_PIX_FMT_YUV420 || f.pixelFormat == V4L2_PIX_FMT_YVU420)
    bytes += 2 * ((line + 1) / 2) * chromaRows;
  if (bytes > kMaxConverterBytes) return false;
  *frameBytes = bytes;
  return true;
}

// The largest frame a read may bring: the device's stated image size, but never below what a
// frame needs nor far above what its pixels could take (a compressed frame is no larger than the
// pixels it codes, with room for its tables); that bound when the device states none.
size_t ReadCapacity(const FrameFormat &f, uint64_t frameBytes) {
  uint64_t pixels = uint64_t{f.width} * 3 * f.height;
  uint64_t most = (frameBytes > pixels ? frameBytes : pixels) + kImageSizeSlack;
  uint64_t capacity = f.sizeImage ? f.sizeImage : most;
  if (capacity < frameBytes) capacity = frameBytes;
  if (capacity > most) capacity = most;
  return static_cast<size_t>(capacity);
}

// The capabilities of the device node itself when the driver reports them separately.
uint32_t NodeCapabilities(const v4l2_capability &cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool QueryCapture(int fd, v4l2_capability *cap) {
  std::memset(cap, 0, sizeof *cap);
  if (Platform().device.ioctl(fd, VIDIOC_QUERYCAP, cap) != 0) return false;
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

using Clock = std::chrono::steady_clock;

// When a grab that starts now gives up.
Clock::time_point FrameDeadline() {
  return Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
}

// Waits for the device's next frame in short slices so that an interrupt is seen promptly. The
// deadline covers the whole grab: a device that says a frame is ready and then has none (a read
// of nothing, a dequeue that would block) cannot hold the grab longer.
enum FrameWait { kFrameReady, kNoFrame, kDeviceError };
// kNoFrame on time-out or interrupt.
FrameWait WaitForFrame(int fd, InterruptCheck interrupted, Clock::time_point deadline) {
  constexpr int kSliceMs = 50;
  for (;;) {
    if (interrupted()) return kNoFrame;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kNoFrame;
    // The device table's wait: above 0 a frame is ready, 0 timed out, below 0 an error.
    int rc = Platform().device.wait(
        fd, left.count() < kSliceMs ? static_cast<int>(left.count()) : kSliceMs);
    if (rc != 0) return rc > 0 ? kFrameReady : kDeviceError;
  }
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
  const KaldersVideoDeviceOps &ops = Platform().device;
  if (ops.windows_available && !ops.windows_available()) return nullptr;
  return new (std::nothrow) WindowToken{nullptr};
}

Window CreateCaptureWindow(Window parent) {
  const KaldersVideoDeviceOps &ops = Platform().device;
  if (!parent || (ops.windows_available && !ops.windows_available())) return nullptr;
  return new (std::nothrow) WindowToken{parent};
}

bool IsWindow(Window window) { return window != nullptr; }

void DestroyWindow(Window window) { delete static_cast<WindowToken *>(window); }

/* ---- Devices -----------------------------------------------------------------------------------
 */

bool DescribeDriver(int index, DriverText *text) {
  if (index < 0 || index > kMaxDriverIndex) return false;
  const KaldersVideoDeviceOps &ops = Platform().device;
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
  const KaldersVideoDeviceOps &ops = Platform().device;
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
  Platform().device.close(device->fd);
  delete device;
}

bool ReadFormat(Device *device, FrameFormat *format) {
  v4l2_format f;
  std::memset(&f, 0, sizeof f);
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Platform().device.ioctl(device->fd, VIDIOC_G_FMT, &f) != 0) return false;
  if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0) return false;
  format->pixelFormat = f.fmt.pix.pixelformat;
  format->width = f.fmt.pix.width;
  format->height = f.fmt.pix.height;
  format->bytesPerLine = f.fmt.pix.bytesperline;
  format->sizeImage = f.fmt.pix.sizeimage;
  // An uncompressed format without a row length has rows without padding (older drivers); the
  // converter takes the rows at this length, so it is never left at 0.
  if (!Compressed(format->pixelFormat) && format->bytesPerLine == 0) {
    uint64_t line = MinimumLine(format->pixelFormat, format->width);
    format->bytesPerLine = line > UINT32_MAX ? 0 : static_cast<uint32_t>(line);
  }
  return true;
}

Converter *LocateConverter(Device *device, const FrameFormat &format) {
  uint64_t frameBytes;
  if (!FrameNeeds(format, &frameBytes)) return nullptr;
  auto *converter = new (std::nothrow) Converter;
  if (!converter) return nullptr;
  converter->data = Platform().createConverter(device->fd, nullptr, &gConverterOps);
  if (!converter->data) {
    delete converter;
    return nullptr;
  }
  return converter;
}

void CloseConverter(Converter *converter) {
  if (!converter) return;
  Platform().destroyConverter(converter->data);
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

#ifdef KALDERS_VFW_GUARD_PAGES
// Every block the converter reads or writes ends against an inaccessible page, so that the
// converter, which the sanitizers do not watch, faults at its first byte past the end (the fuzz
// target's build).
constexpr bool kGuarded = true;
constexpr size_t kPage = 4096;
size_t GuardedSpan(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage + kPage; }
uint8_t *NewFrameMemory(size_t bytes) {
  void *base = ::mmap(nullptr, GuardedSpan(bytes), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  uint8_t *guard = static_cast<uint8_t *>(base) + GuardedSpan(bytes) - kPage;
  ::mprotect(guard, kPage, PROT_NONE);
  return guard - bytes;
}
void FreeBlock(uint8_t *block, size_t bytes) {
  if (!block) return;
  uint8_t *guard = block + bytes;
  ::munmap(guard + kPage - GuardedSpan(bytes), GuardedSpan(bytes));
}
#else
constexpr bool kGuarded = false;
uint8_t *NewFrameMemory(size_t bytes) { return static_cast<uint8_t *>(std::malloc(bytes)); }
void FreeBlock(uint8_t *block, size_t) { std::free(block); }
#endif

// A block of at least `bytes` for the bitmap: a kept one when one fits (in the guarded build only
// one of exactly that size, which ends at its guard page), else a new one. The old contents are
// never needed: the next frame overwrites the block.
bool Reserve(KeptBlocks *kept, size_t bytes, Frame *frame) {
  size_t size = 0;
  if (void *block = kept->Take(bytes, &size)) {
    if (size == bytes || !kGuarded) {
      *frame = Frame{static_cast<uint8_t *>(block), size};
      return true;
    }
    FreeBlock(static_cast<uint8_t *>(block), size);
  }
  // Nothing kept fits: what is kept goes before the new block is made, so that a change of size
  // never holds two frames' memory.
  kept->ReleaseAll();
  frame->data = NewFrameMemory(bytes);
  frame->capacity = frame->data ? bytes : 0;
  return frame->data != nullptr;
}

// Whether a raw frame of rawBytes is whole for its format: a frame shorter than its format needs
// is refused, since the converter would read past its end (and a partial frame would give a
// partial picture).
bool WholeFrame(const FrameFormat &format, size_t rawBytes) {
  uint64_t frameBytes;
  return FrameNeeds(format, &frameBytes) && rawBytes != 0 && rawBytes >= frameBytes;
}

// Converts a whole raw frame into rows of 24-bit pixels without padding at out (3 × width ×
// height bytes), each pixel's bytes in the order of `to` (V4L2_PIX_FMT_RGB24 or _BGR24); false when
// the converter fails or writes less than every byte.
bool ConvertFrame(Converter *converter, const FrameFormat &format, const uint8_t *raw,
                  size_t rawBytes, uint32_t to, uint8_t *out) {
  if (rawBytes > kMaxConverterBytes) rawBytes = kMaxConverterBytes;
  const uint64_t tight = uint64_t{format.width} * 3;
  const size_t tightBytes = static_cast<size_t>(tight * format.height);
  v4l2_format src = CaptureFormat(format);
  v4l2_format dst = src;
  dst.fmt.pix.pixelformat = to;
  dst.fmt.pix.bytesperline = static_cast<uint32_t>(tight);
  dst.fmt.pix.sizeimage = static_cast<uint32_t>(tightBytes);
  int written = Platform().convert(converter->data, &src, &dst, const_cast<uint8_t *>(raw),
                                   static_cast<int>(rawBytes), out, static_cast<int>(tightBytes));
  return written >= 0 && static_cast<uint64_t>(written) >= tightBytes;
}

// Converts one raw frame into a packed top-down 24-bit bitmap in *frame (a block of `kept`, or
// new); returns its length, or 0 with the block (if any) back in `kept`.
size_t ToBitmap(Converter *converter, const FrameFormat &format, const uint8_t *raw,
                size_t rawBytes, KeptBlocks *kept, Frame *frame) {
  if (!WholeFrame(format, rawBytes)) return 0;
  const uint64_t tight = uint64_t{format.width} * 3;
  const uint64_t rowBytes = (tight + 3) & ~uint64_t{3};
  const uint64_t bits = rowBytes * format.height;
  const size_t tightBytes = static_cast<size_t>(tight * format.height);
  if (!Reserve(kept, kHeaderBytes + bits, frame)) return 0;
  uint8_t *block = frame->data;
  auto giveBack = [&] {
    kept->Keep(frame->data, frame->capacity);
    *frame = Frame();
  };
  // Rows without padding are converted in place; padded rows go through a tight copy first.
  uint8_t *packed = rowBytes == tight ? nullptr : NewFrameMemory(tightBytes);
  uint8_t *dest = rowBytes == tight ? block + kHeaderBytes : packed;
  if (!dest) {
    giveBack();
    return 0;
  }
  if (!ConvertFrame(converter, format, raw, rawBytes, V4L2_PIX_FMT_BGR24, dest)) {
    FreeBlock(packed, tightBytes);
    giveBack();
    return 0;
  }
  if (packed) {
    for (uint32_t r = 0; r < format.height; ++r) {
      uint8_t *row = block + kHeaderBytes + r * rowBytes;
      std::memcpy(row, packed + r * tight, tight);
      std::memset(row + tight, 0, rowBytes - tight);
    }
    FreeBlock(packed, tightBytes);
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

// What a grab does with the frame it took (its bytes as the device delivered them); true when
// that gave the grab's result.
struct FrameSink {
  bool (*take)(void *context, const uint8_t *raw, size_t rawBytes);
  void *context;
};

// A frame by read(): the next frame the driver hands out, into a block as large as the device's
// image size within what the format can need.
bool GrabByRead(Device *device, const FrameFormat &format, InterruptCheck interrupted,
                FrameSink sink) {
  uint64_t frameBytes;
  if (!FrameNeeds(format, &frameBytes)) return false;
  const size_t capacity = ReadCapacity(format, frameBytes);
  uint8_t *raw = NewFrameMemory(capacity);
  if (!raw) return false;
  const Clock::time_point deadline = FrameDeadline();
  bool taken = false;
  for (;;) {
    if (WaitForFrame(device->fd, interrupted, deadline) != kFrameReady) break;
    ssize_t n = Platform().device.read(device->fd, raw, capacity);
    if (n > 0) {
      // A device that claims more than it was asked for is believed only as far as the block.
      size_t got = static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity;
      taken = sink.take(sink.context, raw, got);
      break;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // no frame will come
  }
  FreeBlock(raw, capacity);
  return taken;
}

// A frame by memory-mapped streaming: streaming starts for this grab only, so the first buffer
// the device fills is a fresh frame.
bool GrabByStreaming(Device *device, InterruptCheck interrupted, FrameSink sink) {
  const KaldersVideoDeviceOps &ops = Platform().device;
  constexpr unsigned kWanted = 2;
  v4l2_requestbuffers request;
  std::memset(&request, 0, sizeof request);
  request.count = kWanted;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (ops.ioctl(device->fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return false;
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
  const Clock::time_point deadline = FrameDeadline();
  bool taken = false;
  while (streaming && WaitForFrame(device->fd, interrupted, deadline) == kFrameReady) {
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
      taken = sink.take(sink.context, static_cast<const uint8_t *>(maps[buffer.index]), used);
    }
    break;
  }
  if (streaming) ops.ioctl(device->fd, VIDIOC_STREAMOFF, &type);
  for (unsigned i = 0; i < count; ++i)
    if (maps[i]) ops.unmap(maps[i], sizes[i]);
  request.count = 0;
  ops.ioctl(device->fd, VIDIOC_REQBUFS, &request);
  return taken;
}

bool GrabFrame(Device *device, const FrameFormat &format, InterruptCheck interrupted,
               FrameSink sink) {
  return device->streaming ? GrabByStreaming(device, interrupted, sink)
                           : GrabByRead(device, format, interrupted, sink);
}

}  // namespace

size_t GrabBitmap(Device *device, Converter *converter, const FrameFormat &format,
                  InterruptCheck interrupted, KeptBlocks *kept, Frame *frame) {
  *frame = Frame();
  if (!device || !converter) return 0;
  struct Bitmap {
    Converter *converter;
    const FrameFormat &format;
    KeptBlocks *kept;
    Frame *frame;
    size_t length;
  } bitmap = {converter, format, kept, frame, 0};
  auto take = [](void *context, const uint8_t *raw, size_t rawBytes) {
    auto *b = static_cast<Bitmap *>(context);
    b->length = ToBitmap(b->converter, b->format, raw, rawBytes, b->kept, b->frame);
    return b->length != 0;
  };
  return GrabFrame(device, format, interrupted, FrameSink{take, &bitmap}) ? bitmap.length : 0;
}

size_t ImageBytes(const FrameFormat &format) { return size_t{3} * format.width * format.height; }

bool GrabImage(Device *device, Converter *converter, const FrameFormat &format,
               InterruptCheck interrupted, uint8_t *rgb) {
  if (!device || !converter) return false;
  struct Image {
    Converter *converter;
    const FrameFormat &format;
    uint8_t *rgb;
  } image = {converter, format, rgb};
  auto take = [](void *context, const uint8_t *raw, size_t rawBytes) {
    auto *i = static_cast<Image *>(context);
    return WholeFrame(i->format, rawBytes) &&
           ConvertFrame(i->converter, i->format, raw, rawBytes, V4L2_PIX_FMT_RGB24, i->rgb);
  };
  return GrabFrame(device, format, interrupted, FrameSink{take, &image});
}

void *NewFrameBlock(size_t bytes) { return NewFrameMemory(bytes); }
void FreeFrameMemory(void *block, size_t bytes) { FreeBlock(static_cast<uint8_t *>(block), bytes); }

/* ---- The table ---------------------------------------------------------------------------------
 */

PlatformOps KernelPlatform() {
  return PlatformOps{kKernelOps, v4lconvert_create_with_dev_ops, v4lconvert_destroy,
                     v4lconvert_convert};
}

const PlatformOps &Platform() {
  if (gReplaced) return *gReplaced;
  if (!gSystemMade) {
    gSystem = KernelPlatform();
    if (const KaldersVideoDeviceOps *library = DeviceLibrary()) gSystem.device = *library;
    gSystemMade = &gSystem;
  }
  return *gSystemMade;
}

const PlatformOps *SetPlatformForTesting(const PlatformOps *ops) {
  const PlatformOps *previous = gReplaced;
  gReplaced = ops;
  return previous;
}

void Unload() {
  if (gLibrary) dlclose(gLibrary);
  gLibrary = nullptr;
  gSystemMade = nullptr;
}

}  // namespace kalders::vfw::platform
