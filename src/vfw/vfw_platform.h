// Everything the video family asks of the operating system: the stand-ins for its windows, the
// capture devices (Video4Linux2 nodes /dev/video0 to /dev/video9, or the table of a device library
// named by KALDERS_VFW_DEVICES), and the conversion of a device's frames by libv4lconvert into
// 24-bit red-green-blue images (or packed 24-bit bitmaps). Every call into the system and the
// converter goes through the table Platform() returns, which a test can replace
// (SetPlatformForTesting).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/interrupt.h"
#include "frame/kept_blocks.h"
#include "video_device_ops.h"

struct libv4l_dev_ops;
struct v4l2_format;
struct v4lconvert_data;

namespace kalders::vfw::platform {

// Every call the layer makes: the device operations (the kernel's, or a device library's) and the
// converter library's.
struct PlatformOps {
  KaldersVideoDeviceOps device;
  v4lconvert_data *(*createConverter)(int fd, void *context, const libv4l_dev_ops *deviceOps);
  void (*destroyConverter)(v4lconvert_data *converter);
  int (*convert)(v4lconvert_data *converter, const v4l2_format *from, const v4l2_format *to,
                 unsigned char *source, int sourceBytes, unsigned char *dest, int destBytes);
};

// The table in force: one SetPlatformForTesting put in place, else the system's (the device
// library's operations when KALDERS_VFW_DEVICES names one that loads and exports its table, else
// the kernel's; libv4lconvert for the conversion).
const PlatformOps &Platform();
// The system's table with the kernel's device operations.
PlatformOps KernelPlatform();

// Puts a table in place of the system's (tests, fuzz targets), or the system's back for null;
// returns the table that was in place before (null: the system's).
const PlatformOps *SetPlatformForTesting(const PlatformOps *ops);

// Windows do not exist on Linux; the family's hidden window and capture window are opaque tokens
// whose creation can still fail (a device library can refuse them).
using Window = void *;
Window CreateHiddenWindow();
Window CreateCaptureWindow(Window parent);
bool IsWindow(Window window);
void DestroyWindow(Window window);

// Highest driver index the family looks at.
constexpr int kMaxDriverIndex = 9;

// Texts of one capture driver, sized like the buffers the routines hand out.
struct DriverText {
  char name[256];
  char version[256];
};
// Fills text for the capture device at index; false when there is none (or it cannot capture).
bool DescribeDriver(int index, DriverText *text);

// The device's current frame format (an uncompressed one reported without a row length gets the
// length of unpadded rows).
struct FrameFormat {
  uint32_t pixelFormat = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerLine = 0;
  uint32_t sizeImage = 0;
};

struct Device;     // an open capture device
struct Converter;  // turns the device's frames into 24-bit pixels

// Opens the capture device at index and checks that it captures video; nullptr when it does not.
Device *Connect(int index);
void Disconnect(Device *device);
bool ReadFormat(Device *device, FrameFormat *format);

// A converter from the format to 24-bit RGB, or nullptr when none exists for it or the converter
// cannot take its frames safely (rows shorter than their pixels, sizes beyond the converter's,
// Bayer frames under 3 x 2 pixels, 4:2:0 frames of odd width).
Converter *LocateConverter(Device *device, const FrameFormat &format);
void CloseConverter(Converter *converter);

// How long a grab waits for the device's frame.
constexpr int kFrameTimeoutMs = 2000;

// The block a grab's bitmap lies in. Blocks come from, and go back to, a KeptBlocks cache made
// with FreeFrameMemory, so that a stream of grabs does not fault in fresh pages every time.
struct Frame {
  uint8_t *data = nullptr;
  size_t capacity = 0;  // the block's size
};
// A block of frame memory of `bytes` (in the guarded build it ends against an inaccessible page),
// or null; given back with FreeFrameMemory.
void *NewFrameBlock(size_t bytes);
// Gives back a block of frame memory (the release function of the cache).
void FreeFrameMemory(void *block, size_t bytes);

// Takes exactly one fresh frame and converts it into a packed bitmap: a 40-byte header, no colour
// table, 24-bit blue-green-red rows padded to four bytes, stored top-down (negative height).
// Returns the bitmap's length, with its block in *frame (taken from `kept`, or new), which the
// caller gives back to `kept` when done. Returns 0, holding no block, when no frame arrived in
// time, the wait was interrupted (asked between short waits), the frame was shorter than its
// format needs (a partial frame, or a buffer too small for it), or conversion failed.
size_t GrabBitmap(Device *device, Converter *converter, const FrameFormat &format,
                  InterruptCheck interrupted, KeptBlocks *kept, Frame *frame);

// Bytes of the image GrabImage writes: 3 × width × height.
size_t ImageBytes(const FrameFormat &format);

// Takes exactly one fresh frame as GrabBitmap does and converts it straight into `rgb`
// (ImageBytes(format) long, every byte written): red, green and blue bytes per pixel, rows from
// the top down without padding. These are the bytes CopyDibPixels makes of GrabBitmap's bitmap,
// without the bitmap between. False, with rgb's contents undefined, wherever GrabBitmap gives 0.
bool GrabImage(Device *device, Converter *converter, const FrameFormat &format,
               InterruptCheck interrupted, uint8_t *rgb);

// Releases the device library, if one was loaded (at the family's exit).
void Unload();

}  // namespace kalders::vfw::platform
