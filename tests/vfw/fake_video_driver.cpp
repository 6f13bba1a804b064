/*
 * Serves the video device operations table from a fixed array of in-memory devices, so that the
 * platform layer under test opens, queries, streams and reads them as it would through the kernel.
 * Open turns a device index into a descriptor offset by kFirstDescriptor, and every other
 * operation maps it back through ByDescriptor, failing with EBADF for a closed device. Streaming
 * follows REQBUFS, then QUERYBUF and QBUF, then STREAMON, then DQBUF, which copies the current
 * frame into the first queued buffer; read() copies the frame straight to the caller instead. The
 * exported C functions set up devices, frames, quirks and stop states, and report the counters the
 * tests check.
 */
#include "fake_video_driver.h"

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vfw/video_device_ops.h"

namespace {

// The fake_video_ setters index gDevices directly, so callers must pass an index from 0 to
// kDevices - 1.
constexpr int kDevices = 10;
constexpr int kFirstDescriptor = 1000;  // descriptors the fake hands out: 1000 + index
// REQBUFS grants at most this many buffers whatever count is asked, and memory and queued are
// sized by it.
constexpr unsigned kMaxBuffers = 2;

// A block that ends against an inaccessible page.
class GuardedBlock {
 public:
  GuardedBlock() = default;
  GuardedBlock(GuardedBlock &&other) noexcept { *this = std::move(other); }
  // Swapping hands this block's old mapping to other, whose destructor unmaps it; the move
  // constructor starts empty, so the source ends up empty.
  GuardedBlock &operator=(GuardedBlock &&other) noexcept {
    std::swap(base_, other.base_);
    std::swap(span_, other.span_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~GuardedBlock() { Release(); }
  // Rounds the request up to whole pages and adds one page, then makes that last page
  // inaccessible. For example, 5000 bytes gives a span of 8192 + 4096 = 12288. If mmap fails, the
  // block stays empty and data() returns null.
  void Assign(size_t bytes) {
    Release();
    span_ = (bytes + kPage - 1) / kPage * kPage + kPage;
    void *base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      span_ = 0;
      return;
    }
    base_ = static_cast<uint8_t *>(base);
    mprotect(base_ + span_ - kPage, kPage, PROT_NONE);
    size_ = bytes;
  }
  void Release() {
    if (base_) munmap(base_, span_);
    base_ = nullptr;
    span_ = size_ = 0;
  }
  // Places the data so that it ends right at the guard page. With 5000 bytes in a 12288-byte span,
  // data starts at base + 3192, so byte 5000 is the first guarded byte.
  uint8_t *data() const { return base_ ? base_ + span_ - kPage - size_ : nullptr; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kPage = 4096;
  uint8_t *base_ = nullptr;
  size_t span_ = 0;
  size_t size_ = 0;
};

// -1 in each field lets every stated value be computed from the device and frame.
constexpr FakeVideoQuirks kHonest = {-1, -1, -1, -1};

struct Device {
  bool present = false;
  FakeVideoDevice info{};
  std::string card, driver;
  std::vector<uint8_t> frame;
  bool stopped = false;
  bool claimReady = false;  // while stopped
  bool open = false;
  bool streamOn = false;
  unsigned buffers = 0;
  FakeVideoQuirks quirks = kHonest;
  GuardedBlock memory[kMaxBuffers];
  bool queued[kMaxBuffers] = {};
  // Which frame each buffer holds: a real device writes buffers by DMA, without the processor, so
  // the fake copies a frame into a buffer only when the buffer does not hold it yet.
  unsigned generation = 1;
  unsigned holds[kMaxBuffers] = {};
};

Device gDevices[kDevices];
bool gRefuseWindows = false;
int gDelivered = 0;
size_t gLargestRead = 0;

// Returns null for descriptors outside 1000..1009 and for devices not open, so a closed descriptor
// acts as a bad one.
Device *ByDescriptor(int fd) {
  int index = fd - kFirstDescriptor;
  if (index < 0 || index >= kDevices || !gDevices[index].open) return nullptr;
  return &gDevices[index];
}

// A sizeImage quirk wins. Otherwise the size is bytes per line times height, for example 32 × 6 =
// 192, or the frame's length when bytesPerLine is 0.
uint32_t ImageBytes(const Device &d) {
  if (d.quirks.sizeImage >= 0) return static_cast<uint32_t>(d.quirks.sizeImage);
  return d.info.bytesPerLine ? d.info.bytesPerLine * d.info.height
                             : static_cast<uint32_t>(d.frame.size());
}

size_t BufferBytes(const Device &d) {
  return d.quirks.bufferLength >= 0 ? static_cast<size_t>(d.quirks.bufferLength) : ImageBytes(d);
}

int Fail(int error) {
  errno = error;
  return -1;
}

// A device can be open only once; a second Open fails with EBUSY until Close.
int Open(int index) {
  if (index < 0 || index >= kDevices || !gDevices[index].present) return Fail(ENOENT);
  if (gDevices[index].open) return Fail(EBUSY);
  gDevices[index].open = true;
  return kFirstDescriptor + index;
}

// Stops streaming and drops the buffer count, but keeps the guarded blocks, so a later REQBUFS of
// the same size reuses them.
int Close(int fd) {
  Device *d = ByDescriptor(fd);
  if (!d) return Fail(EBADF);
  d->open = false;
  d->streamOn = false;
  d->buffers = 0;
  return 0;
}

// G_FMT, S_FMT and TRY_FMT all answer with the device's one fixed format; S_FMT changes nothing.
void FillFormat(const Device &d, v4l2_pix_format *pix) {
  pix->width = d.info.width;
  pix->height = d.info.height;
  pix->pixelformat = d.info.pixelFormat;
  pix->field = V4L2_FIELD_NONE;
  pix->bytesperline = d.info.bytesPerLine;
  pix->sizeimage = ImageBytes(d);
  pix->colorspace = V4L2_COLORSPACE_SRGB;
}

int Ioctl(int fd, unsigned long request, void *arg) {
  Device *d = ByDescriptor(fd);
  if (!d) return Fail(EBADF);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto *cap = static_cast<v4l2_capability *>(arg);
      // Zeroing first leaves short names padded with NULs.
      std::memset(cap, 0, sizeof *cap);
      // The kernel's text fields need no terminator when full.
      std::memcpy(cap->driver, d->driver.data(), std::min(d->driver.size(), sizeof cap->driver));
      std::memcpy(cap->card, d->card.data(), std::min(d->card.size(), sizeof cap->card));
      std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "fake:%d",
                    fd - kFirstDescriptor);
      cap->version = d->info.version;
      cap->device_caps = (d->info.capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_VIDEO_OUTPUT) |
                         (d->info.streaming ? V4L2_CAP_STREAMING : V4L2_CAP_READWRITE);
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto *f = static_cast<v4l2_format *>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      FillFormat(*d, &f->fmt.pix);
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto *f = static_cast<v4l2_fmtdesc *>(arg);
      if (f->index != 0 || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      f->pixelformat = d->info.pixelFormat;
      // bytesPerLine 0 is what marks a format as compressed.
      f->flags = d->info.bytesPerLine ? 0 : V4L2_FMT_FLAG_COMPRESSED;
      std::snprintf(reinterpret_cast<char *>(f->description), sizeof f->description, "fake");
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto *s = static_cast<v4l2_frmsizeenum *>(arg);
      if (s->index != 0 || s->pixel_format != d->info.pixelFormat) return Fail(EINVAL);
      s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s->discrete.width = d->info.width;
      s->discrete.height = d->info.height;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto *r = static_cast<v4l2_requestbuffers *>(arg);
      if (!d->info.streaming || r->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (d->streamOn) return Fail(EBUSY);
      // A count of 0 leaves no buffers; STREAMON then fails with EINVAL.
      d->buffers = r->count < kMaxBuffers ? r->count : kMaxBuffers;
      // Buffers keep their memory between requests (also when all are given back), as a
      // driver's pool would; a buffer is only made anew when the image size changed.
      for (unsigned i = 0; i < d->buffers; ++i) {
        // A block is remade only when missing or of another length, and holds is cleared so that
        // the next dequeue copies the frame into it.
        if (!d->memory[i].data() || d->memory[i].size() != BufferBytes(*d)) {
          d->memory[i].Assign(BufferBytes(*d));
          d->holds[i] = 0;
        }
        d->queued[i] = false;
      }
      r->count = d->buffers;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto *b = static_cast<v4l2_buffer *>(arg);
      if (b->index >= d->buffers) return Fail(EINVAL);
      b->length = static_cast<uint32_t>(d->memory[b->index].size());
      // Map divides this offset by 4096 to find the buffer again.
      b->m.offset = b->index * 4096;
      if (request == VIDIOC_QBUF) d->queued[b->index] = true;
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto *b = static_cast<v4l2_buffer *>(arg);
      // A stopped device that is streaming yields EAGAIN, as an empty queue would.
      if (!d->streamOn || d->stopped) return Fail(EAGAIN);
      // Hands out the lowest-index queued buffer; with none queued, the loop ends in EAGAIN.
      for (unsigned i = 0; i < d->buffers; ++i) {
        if (!d->queued[i]) continue;
        d->queued[i] = false;
        size_t n = std::min(d->frame.size(), d->memory[i].size());
        // Copies only when the buffer holds an older generation. A frame longer than the buffer is
        // cut to the buffer's size, and an empty frame copies nothing.
        if (d->holds[i] != d->generation && n) std::memcpy(d->memory[i].data(), d->frame.data(), n);
        d->holds[i] = d->generation;
        b->index = i;
        b->bytesused = static_cast<uint32_t>(d->quirks.bytesUsed >= 0 ? d->quirks.bytesUsed : n);
        b->flags = 0;
        ++gDelivered;
        return 0;
      }
      return Fail(EAGAIN);
    }
    case VIDIOC_STREAMON:
      // Streaming needs buffers from REQBUFS first.
      if (!d->buffers) return Fail(EINVAL);
      d->streamOn = true;
      return 0;
    case VIDIOC_STREAMOFF:
      d->streamOn = false;
      // STREAMOFF unqueues every buffer but keeps their memory and what they hold.
      for (bool &q : d->queued) q = false;
      return 0;
    default:
      return Fail(ENOTTY);
  }
}

ssize_t Read(int fd, void *buffer, size_t n) {
  Device *d = ByDescriptor(fd);
  if (!d) return Fail(EBADF);
  // read() works only on devices without streaming.
  if (d->info.streaming) return Fail(EINVAL);
  if (d->stopped) return Fail(EAGAIN);
  // Records the count asked for even when the frame is shorter.
  gLargestRead = std::max(gLargestRead, n);
  size_t count = std::min(n, d->frame.size());
  if (count) std::memcpy(buffer, d->frame.data(), count);
  ++gDelivered;
  // Returns the readBytes quirk in place of what was copied, when it is set.
  return static_cast<ssize_t>(d->quirks.readBytes >= 0 ? d->quirks.readBytes : count);
}

void *Map(int fd, size_t length, off_t offset) {
  Device *d = ByDescriptor(fd);
  unsigned index = static_cast<unsigned>(offset / 4096);
  // d is tested first, so an unknown descriptor never reaches memory; a length beyond the block
  // yields null.
  if (!d || index >= d->buffers || length > d->memory[index].size()) return nullptr;
  return d->memory[index].data();
}

// The blocks belong to the device, so unmapping does nothing.
int Unmap(void *, size_t) { return 0; }

// A stopped device that does not claim readiness sleeps the whole timeout and reports 0, a
// timeout; otherwise it reports 1 at once.
int Wait(int fd, int timeoutMs) {
  Device *d = ByDescriptor(fd);
  if (!d) return -1;
  if (d->stopped && !d->claimReady) {
    usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return 0;
  }
  return 1;
}

int WindowsAvailable() { return gRefuseWindows ? 0 : 1; }

const KaldersVideoDeviceOps kOps = {Open, Close, Ioctl, Read, Map, Unmap, Wait, WindowsAvailable};

}  // namespace

extern "C" {

// Default visibility keeps this symbol exported, so the module can look it up in the library.
__attribute__((visibility("default"))) const KaldersVideoDeviceOps *kalders_video_devices() {
  return &kOps;
}

void fake_video_reset() {
  // Assigning a fresh Device swaps the old guarded blocks into the temporary, which unmaps them.
  for (Device &d : gDevices) d = Device();
  gRefuseWindows = false;
  gDelivered = 0;
  gLargestRead = 0;
}

// Copies the caller's strings into the device and points info at those copies, so the caller's
// strings need not outlive the call.
void fake_video_add(int index, const FakeVideoDevice *device) {
  Device &d = gDevices[index];
  d = Device();
  d.present = true;
  d.info = *device;
  d.card = device->card;
  d.driver = device->driver;
  d.info.card = d.card.c_str();
  d.info.driver = d.driver.c_str();
}

void fake_video_set_frame(int index, const void *data, size_t bytes) {
  auto *p = static_cast<const uint8_t *>(data);
  gDevices[index].frame.assign(p, p + bytes);
  // A new generation makes each buffer copy the frame again on its next dequeue.
  ++gDevices[index].generation;
}

void fake_video_set_quirks(int index, const FakeVideoQuirks *quirks) {
  gDevices[index].quirks = *quirks;
}

void fake_video_stop_frames(int index, bool stop, bool claimReady) {
  gDevices[index].stopped = stop;
  gDevices[index].claimReady = claimReady;
}

void fake_video_refuse_windows(bool refuse) { gRefuseWindows = refuse; }

int fake_video_open_descriptors() {
  int n = 0;
  for (const Device &d : gDevices) n += d.open ? 1 : 0;
  return n;
}

int fake_video_frames_delivered() { return gDelivered; }

size_t fake_video_largest_read() { return gLargestRead; }
}
