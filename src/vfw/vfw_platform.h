// Everything the video family asks of the operating system: the stand-ins for its windows, the
// capture devices (Video4Linux2 nodes /dev/video0 to /dev/video9, or the table of a device library
// named by KALDERS_VFW_DEVICES), and the conversion of a device's frames into a packed 24-bit
// bitmap by libv4lconvert.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {
namespace vfwplat {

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
struct Converter;  // turns the device's frames into 24-bit bitmaps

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

// Memory a grab writes its bitmap into, kept from one grab to the next so that a stream of grabs
// does not fault in fresh pages every time.
struct FrameBuffer {
  uint8_t *data = nullptr;
  size_t capacity = 0;
};
void ReleaseFrameBuffer(FrameBuffer *buffer);

// Takes exactly one fresh frame and converts it into a packed bitmap in *buffer (grown as
// needed): a 40-byte header, no colour table, 24-bit blue-green-red rows padded to four bytes,
// stored top-down (negative height). Returns the bitmap's length, or 0 when no frame arrived in
// time, the wait was interrupted (interrupted() is asked between short waits), the frame was
// shorter than its format needs (a partial frame, or a buffer too small for it), or conversion
// failed.
size_t GrabBitmap(Device *device, Converter *converter, const FrameFormat &format,
                  bool (*interrupted)(), FrameBuffer *buffer);

// Releases the device library, if one was loaded (at the family's exit).
void Unload();

}  // namespace vfwplat
}  // namespace kalders
