// Reading a packed device-independent bitmap (a 40-byte or longer header, an optional colour table
// of 4-byte blue-green-red-unused entries, then the pixel rows, each padded to four bytes) into the
// byte image the video routines hand out: the family's host-free core (the object library
// kalders_vfw_core, which the tests and fuzz targets link to read the platform layer's bitmaps; the
// module converts frames straight into that image).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::vfw {

struct DibImage {
  int32_t width = 0;
  int32_t height = 0;         // always positive; rows stay in the order the bitmap stores them
  int bitCount = 0;           // bits per pixel
  int channels = 0;           // 3 above 8 bits per pixel, else 1
  uint32_t paletteCount = 0;  // colour-table entries in use
  size_t rowBytes = 0;
  const uint8_t *colourTable = nullptr;
  const uint8_t *bits = nullptr;
};

enum class DibCheck {
  kOk,
  kCompressed,     // refused: "Compressed"
  kFourOrSixteen,  // refused: "4bit and 16 bit"
  kMalformed,      // header, table or rows do not fit in the block, or sizes out of range
};

// Reads the header of the block and checks that everything it describes lies inside it.
DibCheck InspectDib(const uint8_t *block, size_t length, DibImage *image);

// Bytes of the image array: channels × width × height.
inline size_t DibPixelBytes(const DibImage &image) {
  return static_cast<size_t>(image.channels) * static_cast<size_t>(image.width) *
         static_cast<size_t>(image.height);
}

// Whether CopyDibPixels writes every byte of the image (else the caller must zero it first).
inline bool DibFillsEveryByte(const DibImage &image) {
  return image.bitCount == 1 || image.bitCount == 8 || image.bitCount == 24 || image.bitCount == 32;
}

// Writes the image in element order into out (DibPixelBytes long): 1-bit pixels as 0 or 1 (most
// significant bit leftmost), 8-bit copied, 24- and 32-bit reordered from blue-green-red to
// red-green-blue; other depths leave out untouched.
void CopyDibPixels(const DibImage &image, uint8_t *out);

// One plane of the colour table: byte 2 of each entry is red, 1 green, 0 blue.
void CopyPalettePlane(const DibImage &image, int byteInEntry, uint8_t *out);

}  // namespace kalders::vfw
