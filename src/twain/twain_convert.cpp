// The host-free part of turning a transfer block into an image array: the layout checks and the
// row, bit and pixel handling.
#include <cstring>

#include "twain/twain_core.h"

namespace kalders::twain {

const char *LayoutRefusal(TW_IMAGEINFO *info) {
  if (info->BitsPerSample[0] == 24 && info->SamplesPerPixel == 3)
    info->BitsPerSample[0] = info->BitsPerSample[1] = info->BitsPerSample[2] = 8;
  // The record holds eight depths; a pixel of more samples cannot be shown to be uniform.
  if (info->SamplesPerPixel > 8) return "Non-uniform channel depth";
  for (int i = 1; i < info->SamplesPerPixel; ++i)
    if (info->BitsPerSample[i] != info->BitsPerSample[0]) return "Non-uniform channel depth";
  if (info->Planar != 0) return "Planar interleaved";
  if (info->BitsPerSample[0] == 1 && info->SamplesPerPixel != 1) return "1 bit color";
  if (info->BitsPerSample[0] != 1 && info->BitsPerSample[0] != 8) return "Non 1 or 8 bits/channel";
  return nullptr;
}

namespace {

// The eight output bytes of each source byte, most significant bit first.
struct BitTable {
  uint8_t bytes[256][8];
  BitTable() {
    for (int v = 0; v < 256; ++v)
      for (int bit = 0; bit < 8; ++bit) bytes[v][bit] = static_cast<uint8_t>((v >> (7 - bit)) & 1);
  }
};

void BitRow(const uint8_t *row, int width, uint8_t *out) {
  static const BitTable table;
  const int whole = width / 8;
  for (int i = 0; i < whole; ++i) std::memcpy(out + 8 * i, table.bytes[row[i]], 8);
  if (width % 8) std::memcpy(out + 8 * whole, table.bytes[row[whole]], width % 8);
}

void PixelRow(const uint8_t *row, int width, int channels, int bytesPerPixel, uint8_t *out) {
  if (bytesPerPixel == channels) {
    std::memcpy(out, row, static_cast<size_t>(width) * channels);
    return;
  }
  for (int j = 0; j < width; ++j, row += bytesPerPixel, out += channels)
    std::memcpy(out, row, static_cast<size_t>(channels));
}

}  // namespace

void ConvertRows(const uint8_t *block, size_t rowBytes, int bitsPerSample, int channels,
                 int bytesPerPixel, int width, int height, uint8_t *out) {
  ConvertRowRange(block, rowBytes, bitsPerSample, channels, bytesPerPixel, width, height, 0, height,
                  out);
}

void ConvertRowRange(const uint8_t *rows, size_t rowBytes, int bitsPerSample, int channels,
                     int bytesPerPixel, int width, int height, int first, int end, uint8_t *out) {
  const size_t outRow = static_cast<size_t>(width) * channels;
  for (int b = first; b < end; ++b) {
    const uint8_t *row = rows + static_cast<size_t>(b - first) * rowBytes;
    uint8_t *dest = out + static_cast<size_t>(height - 1 - b) * outRow;
    if (bitsPerSample == 1)
      BitRow(row, width, dest);
    else
      PixelRow(row, width, channels, bytesPerPixel, dest);
  }
}

}  // namespace kalders::twain
