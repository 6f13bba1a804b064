#include "vfw_core.h"

#include <immintrin.h>

#include <cstring>

#include "frame/byte_reader.h"

namespace kalders::vfw {
namespace {

constexpr size_t kMinHeader = 40;

}  // namespace

DibCheck InspectDib(const uint8_t *block, size_t length, DibImage *image) {
  ByteReader header(block, length);
  const uint32_t headerSize = header.U32LE();
  const int32_t width = static_cast<int32_t>(header.U32LE());
  const int32_t height = static_cast<int32_t>(header.U32LE());
  header.Skip(2);  // planes
  const int bitCount = header.U16LE();
  const uint32_t compression = header.U32LE();
  header.Skip(12);  // image size, horizontal and vertical resolution
  const uint32_t clrUsed = header.U32LE();
  header.Skip(4);  // colours important
  if (!header.ok()) return DibCheck::kMalformed;

  if (compression != 0) return DibCheck::kCompressed;
  if (bitCount == 4 || bitCount == 16) return DibCheck::kFourOrSixteen;

  // Everything past the refusals is checked against the block's real length.
  if (headerSize < kMinHeader) return DibCheck::kMalformed;
  if (width <= 0 || height == 0 || height == INT32_MIN || bitCount == 0)
    return DibCheck::kMalformed;
  uint32_t paletteCount = clrUsed;
  if (paletteCount == 0) paletteCount = bitCount == 8 ? 256 : bitCount == 1 ? 2 : 0;
  const uint64_t tableBytes = uint64_t{paletteCount} * 4;
  const uint64_t rowBytes =
      ((uint64_t{static_cast<uint32_t>(width)} * bitCount + 7) / 8 + 3) & ~uint64_t{3};
  const uint64_t rows = height < 0 ? uint64_t(-int64_t{height}) : uint64_t(height);
  ByteReader body(block, length);
  body.Skip(headerSize);
  const uint8_t *colourTable = body.Bytes(static_cast<size_t>(tableBytes));
  // Checked by division first: rows x rowBytes may not fit in 64 bits.
  if (!body.ok() || rows > body.remaining() / rowBytes) return DibCheck::kMalformed;
  const uint8_t *bits = body.Bytes(static_cast<size_t>(rows * rowBytes));
  if (!body.ok()) return DibCheck::kMalformed;

  image->width = width;
  image->height = static_cast<int32_t>(rows);
  image->bitCount = bitCount;
  image->channels = bitCount > 8 ? 3 : 1;
  image->paletteCount = paletteCount;
  image->rowBytes = static_cast<size_t>(rowBytes);
  image->colourTable = colourTable;
  image->bits = bits;
  return DibCheck::kOk;
}

namespace {

// Blue-green-red to red-green-blue for n pixels of three bytes.
void SwapBlueAndRedPortable(const uint8_t *in, uint8_t *out, size_t n) {
  for (size_t j = 0; j < n; ++j, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

// The same with one byte shuffle per five pixels (16 bytes read, 15 written) where the processor
// has SSSE3; the last pixels, which would read past the row, go the portable way.
__attribute__((target("ssse3"))) void SwapBlueAndRedSsse3(const uint8_t *in, uint8_t *out,
                                                          size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t j = 0;
  for (; j + 6 <= n; j += 5, in += 15, out += 15) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(v, order));
  }
  SwapBlueAndRedPortable(in, out, n - j);
}

using SwapFunction = void (*)(const uint8_t *, uint8_t *, size_t);
SwapFunction ChooseSwap() {
  return __builtin_cpu_supports("ssse3") ? SwapBlueAndRedSsse3 : SwapBlueAndRedPortable;
}
const SwapFunction gSwapBlueAndRed = ChooseSwap();

}  // namespace

void CopyDibPixels(const DibImage &image, uint8_t *out) {
  const size_t width = static_cast<size_t>(image.width);
  // Rows without padding make one run of pixels: one pass over the whole image.
  if (image.bitCount == 24 && image.rowBytes == 3 * width) {
    gSwapBlueAndRed(image.bits, out, width * static_cast<size_t>(image.height));
    return;
  }
  for (int32_t r = 0; r < image.height; ++r) {
    const uint8_t *row = image.bits + static_cast<size_t>(r) * image.rowBytes;
    switch (image.bitCount) {
      case 1:
        for (size_t j = 0; j < width; ++j) out[j] = (row[j / 8] >> (7 - j % 8)) & 1;
        out += width;
        break;
      case 8:
        std::memcpy(out, row, width);
        out += width;
        break;
      case 24:
        gSwapBlueAndRed(row, out, width);
        out += 3 * width;
        break;
      case 32:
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

}  // namespace kalders::vfw
