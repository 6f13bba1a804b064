// The video frame reader on any block, as a capture device hands a frame to VFW_GRAB: the input is
// the packed bitmap (header, colour table, rows). An accepted frame must lie inside the block, and
// its image and palette planes must hold exactly the pixels and colours a plain reading of the
// bitmap gives.
#include <cstring>
#include <vector>

#include "support/fuzz_host.h"
#include "vfw/vfw_core.h"

using kalders::vfw::DibCheck;
using kalders::vfw::DibImage;

namespace {

uint32_t Le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The image as a plain reading gives it: rows in stored order, 1-bit pixels most significant bit
// first, 8-bit copied, 24- and 32-bit pixels from blue-green-red to red-green-blue; other depths
// give zeros.
std::vector<uint8_t> Expected(const DibImage &image) {
  std::vector<uint8_t> out(kalders::vfw::DibPixelBytes(image), 0);
  const size_t width = static_cast<size_t>(image.width);
  size_t k = 0;
  for (int32_t r = 0; r < image.height; ++r) {
    const uint8_t *row = image.bits + static_cast<size_t>(r) * image.rowBytes;
    for (size_t j = 0; j < width; ++j) {
      switch (image.bitCount) {
        case 1:
          out[k++] = (row[j / 8] >> (7 - j % 8)) & 1;
          break;
        case 8:
          out[k++] = row[j];
          break;
        case 24:
        case 32: {
          const uint8_t *pixel = row + j * (image.bitCount / 8);
          out[k++] = pixel[2];
          out[k++] = pixel[1];
          out[k++] = pixel[0];
          break;
        }
        default:
          return out;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A block of exactly the input's length, so that any read past it is caught.
  std::vector<uint8_t> block(data, data + size);
  DibImage image;
  const DibCheck check = kalders::vfw::InspectDib(block.data(), block.size(), &image);
  if (check != DibCheck::kOk) {
    if (size >= 40) {
      const bool compressed = Le32(data + 16) != 0;
      const int bitCount = data[14] | data[15] << 8;
      kfuzz::Require((check == DibCheck::kCompressed) == compressed,
                     "the compression refusal does not match the header");
      if (!compressed)
        kfuzz::Require((check == DibCheck::kFourOrSixteen) == (bitCount == 4 || bitCount == 16),
                       "the 4/16-bit refusal does not match the header");
    }
    return 0;
  }

  // Everything the image describes lies inside the block.
  const uint8_t *end = block.data() + block.size();
  kfuzz::Require(image.width > 0 && image.height > 0, "an accepted frame without pixels");
  kfuzz::Require(image.channels == (image.bitCount > 8 ? 3 : 1), "wrong channel count");
  kfuzz::Require(image.rowBytes % 4 == 0 &&
                     image.rowBytes * 8 >= static_cast<size_t>(image.width) * image.bitCount,
                 "rows shorter than their pixels");
  kfuzz::Require(image.colourTable >= block.data() + 40 &&
                     static_cast<size_t>(end - image.colourTable) >= 4 * size_t{image.paletteCount},
                 "the colour table lies outside the block");
  kfuzz::Require(image.bits >= image.colourTable + 4 * size_t{image.paletteCount} &&
                     static_cast<size_t>(end - image.bits) / image.rowBytes >=
                         static_cast<size_t>(image.height),
                 "the rows lie outside the block");

  // The caller zero-fills when the copy does not write every byte; poison the rest to see it.
  std::vector<uint8_t> pixels(kalders::vfw::DibPixelBytes(image),
                              kalders::vfw::DibFillsEveryByte(image) ? 0xA5 : 0);
  kalders::vfw::CopyDibPixels(image, pixels.data());
  kfuzz::Require(pixels == Expected(image), "the image differs from the bitmap's pixels");

  static const int kPlaneByte[3] = {2, 1, 0};
  std::vector<uint8_t> plane(image.paletteCount + size_t{1});
  for (int p = 0; p < 3; ++p) {
    kalders::vfw::CopyPalettePlane(image, kPlaneByte[p], plane.data());
    for (uint32_t i = 0; i < image.paletteCount; ++i)
      kfuzz::Require(plane[i] == image.colourTable[4 * i + kPlaneByte[p]],
                     "a palette plane differs from the colour table");
  }
  return 0;
}
