/*
 * Checks a packed device-independent bitmap block and copies its pixels and palette planes into
 * byte arrays. InspectDib reads the little-endian header fields. It refuses compressed and 4- or
 * 16-bit images, confirms that the header, colour table and rows lie inside the block, and fills a
 * DibImage whose pointers point into that block. CopyDibPixels and CopyPalettePlane read only
 * through the DibImage, so the block must outlive it.
 */
#include "dib_image.h"

#include <cstring>

namespace kalders {
namespace {

uint32_t LE32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t LE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr size_t kMinHeader = 40;

}  // namespace

DibCheck InspectDib(const uint8_t *block, size_t length, DibImage *image) {
  // Refusing blocks shorter than 40 bytes keeps every fixed-offset read below within the block.
  if (!block || length < kMinHeader) return DibCheck::kMalformed;
  const uint32_t headerSize = LE32(block);
  const int32_t width = static_cast<int32_t>(LE32(block + 4));
  const int32_t height = static_cast<int32_t>(LE32(block + 8));
  const int bitCount = LE16(block + 14);
  const uint32_t compression = LE32(block + 16);
  const uint32_t clrUsed = LE32(block + 32);

  if (compression != 0) return DibCheck::kCompressed;
  if (bitCount == 4 || bitCount == 16) return DibCheck::kFourOrSixteen;

  // Everything past the refusals is checked against the block's real length.
  if (headerSize < kMinHeader || headerSize > length) return DibCheck::kMalformed;
  if (width <= 0 || height == 0 || height == INT32_MIN || bitCount == 0)
    return DibCheck::kMalformed;
  uint32_t paletteCount = clrUsed;
  // A zero count means the default for the depth: 256 entries for 8-bit, 2 for 1-bit, none for
  // deeper images.
  if (paletteCount == 0) paletteCount = bitCount == 8 ? 256 : bitCount == 1 ? 2 : 0;
  const uint64_t tableBytes = uint64_t{paletteCount} * 4;
  const uint64_t rowBytes =
      ((uint64_t{static_cast<uint32_t>(width)} * bitCount + 7) / 8 + 3) & ~uint64_t{3};
  const uint64_t rows = height < 0 ? uint64_t(-int64_t{height}) : uint64_t(height);
  // This cannot wrap, because headerSize was checked to be no larger than length.
  if (tableBytes > length - headerSize) return DibCheck::kMalformed;
  const uint64_t bitsStart = headerSize + tableBytes;
  // Dividing avoids overflow in rows times rowBytes, and rowBytes is at least 4 here, so it is
  // never zero.
  if (rows > (length - bitsStart) / rowBytes) return DibCheck::kMalformed;

  image->width = width;
  // Negative (top-down) heights become a positive row count as well.
  image->height = static_cast<int32_t>(rows);
  image->bitCount = bitCount;
  image->channels = bitCount > 8 ? 3 : 1;
  image->paletteCount = paletteCount;
  image->rowBytes = static_cast<size_t>(rowBytes);
  image->colourTable = block + headerSize;
  image->bits = block + bitsStart;
  return DibCheck::kOk;
}

void CopyDibPixels(const DibImage &image, uint8_t *out) {
  const size_t width = static_cast<size_t>(image.width);
  for (int32_t r = 0; r < image.height; ++r) {
    const uint8_t *row = image.bits + static_cast<size_t>(r) * image.rowBytes;
    switch (image.bitCount) {
      case 1:
        // The leftmost pixel is the most significant bit: j = 9 reads bit 6 of byte 1.
        for (size_t j = 0; j < width; ++j) out[j] = (row[j / 8] >> (7 - j % 8)) & 1;
        out += width;
        break;
      case 8:
        std::memcpy(out, row, width);
        out += width;
        break;
      case 24:
        for (size_t j = 0; j < width; ++j, out += 3, row += 3) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
        }
        break;
      case 32:
        // The fourth byte of each pixel is skipped.
        for (size_t j = 0; j < width; ++j, out += 3, row += 4) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
        }
        break;
      default:  // unusual depths give a zero image
        return;
    }
  }
}

void CopyPalettePlane(const DibImage &image, int byteInEntry, uint8_t *out) {
  for (uint32_t i = 0; i < image.paletteCount; ++i) out[i] = image.colourTable[4 * i + byteInEntry];
}

}  // namespace kalders
