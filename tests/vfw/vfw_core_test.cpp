// The bitmap reader on hand-made bitmaps: every depth, palettes, row order and padding, the two
// refused formats, and blocks whose header promises more than they hold.
#include "vfw/vfw_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kalders::vfw::DibCheck;
using kalders::vfw::DibImage;

// Writes v little-endian: byte i takes bits 8i to 8i+7, so 40 becomes 40, 0, 0, 0.
void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A packed bitmap: header, colourCount table entries (entry i = (blue i, green 2i, red 3i)), rows.
Bytes Bitmap(int32_t width, int32_t height, int bitCount, uint32_t clrUsed, size_t tableEntries,
             const Bytes &rows, uint32_t compression = 0) {
  // A 40-byte header with fields at these offsets: size at 0, width at 4, height at 8, planes at
  // 12, bit count at 14, compression at 16, colours used at 32.
  Bytes b(40);
  Put32(b, 0, 40);
  Put32(b, 4, static_cast<uint32_t>(width));
  Put32(b, 8, static_cast<uint32_t>(height));
  b[12] = 1;
  b[14] = static_cast<uint8_t>(bitCount);
  Put32(b, 16, compression);
  Put32(b, 32, clrUsed);
  // Entry 5 is 5, 10, 15, 0, which the palette test reads back as blue 5, green 10, red 15.
  for (size_t i = 0; i < tableEntries; ++i)
    b.insert(b.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i),
                       static_cast<uint8_t>(3 * i), 0});
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

// The vector starts zeroed, so any byte that CopyDibPixels leaves unwritten shows as 0.
Bytes Pixels(const DibImage &image) {
  Bytes out(kalders::vfw::DibPixelBytes(image), 0);
  kalders::vfw::CopyDibPixels(image, out.data());
  return out;
}

TEST(DibImage, TwentyFourBitPixelsBecomeRedGreenBlue) {
  // Two pixels a row (6 bytes, padded to 8), two rows.
  Bytes rows = {10, 20, 30, 1, 2, 3, 0, 0, 40, 50, 60, 4, 5, 6, 0, 0};
  Bytes b = Bitmap(2, 2, 24, 0, 0, rows);
  DibImage image;
  ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
  EXPECT_EQ(image.channels, 3);
  EXPECT_EQ(image.paletteCount, 0u);
  // Blue-green-red triples come out reversed, in the rows' stored order, and the two padding bytes
  // of each row are dropped.
  EXPECT_EQ(Pixels(image), (Bytes{30, 20, 10, 3, 2, 1, 60, 50, 40, 6, 5, 4}));
}

TEST(DibImage, ThirtyTwoBitPixelsDropTheFourthByte) {
  Bytes b = Bitmap(2, 1, 32, 0, 0, {10, 20, 30, 99, 1, 2, 3, 99});
  DibImage image;
  ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
  EXPECT_EQ(Pixels(image), (Bytes{30, 20, 10, 3, 2, 1}));
}

TEST(DibImage, OneBitRowsOfThirtyThreePixels) {
  // 33 bits need 5 bytes, padded to 8; leftmost pixel in the most significant bit.
  Bytes rows = {0x80, 0, 0, 0, 0x80, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0, 0, 0};
  // Two table entries for one-bit pixels; each row of 33 bits takes 5 bytes, padded to 8.
  Bytes b = Bitmap(33, 2, 1, 0, 2, rows);
  DibImage image;
  ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
  EXPECT_EQ(image.rowBytes, 8u);
  EXPECT_EQ(image.paletteCount, 2u);
  Bytes want(66, 0);
  want[0] = 1;
  want[32] = 1;
  // The second row's first byte 0x01 sets its pixel 7, which lands at index 33 + 7.
  want[33 + 7] = 1;
  EXPECT_EQ(Pixels(image), want);
}

TEST(DibImage, TopDownBitmapsKeepTheirRowOrder) {
  // A negative height marks a top-down bitmap; one 8-bit pixel a row is padded to 4 bytes.
  Bytes b = Bitmap(1, -2, 8, 0, 256, {7, 0, 0, 0, 9, 0, 0, 0});
  DibImage image;
  ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(Pixels(image), (Bytes{7, 9}));
}

TEST(DibImage, PalettesOfTwoHundredFiftySixAndSixteenEntries) {
  struct Case {
    uint32_t clrUsed;
    uint32_t entries;
  } cases[] = {{0, 256}, {16, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    // clrUsed 0 stands for the full 256-entry table of an 8-bit bitmap; 16 states a shorter one.
    Bytes b = Bitmap(4, 1, 8, c.clrUsed, c.entries, {1, 2, 3, 4});
    DibImage image;
    ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
    EXPECT_EQ(image.paletteCount, c.entries);
    // The pixels start right after the table, at 4 bytes per entry.
    EXPECT_EQ(image.bits - image.colourTable, static_cast<ptrdiff_t>(4 * c.entries));
    EXPECT_EQ(Pixels(image), (Bytes{1, 2, 3, 4}));
    Bytes red(c.entries), green(c.entries), blue(c.entries);
    kalders::vfw::CopyPalettePlane(image, 2, red.data());
    kalders::vfw::CopyPalettePlane(image, 1, green.data());
    kalders::vfw::CopyPalettePlane(image, 0, blue.data());
    EXPECT_EQ(red[5], 15);
    EXPECT_EQ(green[5], 10);
    EXPECT_EQ(blue[5], 5);
  }
}

TEST(DibImage, UnusualDepthsGiveAZeroImage) {
  // Depth 2 is accepted but not decoded, so every pixel stays 0.
  Bytes b = Bitmap(4, 1, 2, 0, 0, {0xFF, 0, 0, 0});
  DibImage image;
  ASSERT_EQ(kalders::vfw::InspectDib(b.data(), b.size(), &image), DibCheck::kOk);
  EXPECT_EQ(Pixels(image), (Bytes{0, 0, 0, 0}));
}

TEST(DibImage, RefusedAndMalformedBitmaps) {
  struct Case {
    const char *name;
    Bytes block;
    DibCheck want;
  } cases[] = {
      {"compressed", Bitmap(2, 2, 24, 0, 0, Bytes(16), 1), DibCheck::kCompressed},
      {"4 bit", Bitmap(2, 2, 4, 0, 16, Bytes(8)), DibCheck::kFourOrSixteen},
      {"16 bit", Bitmap(2, 2, 16, 0, 0, Bytes(8)), DibCheck::kFourOrSixteen},
      {"rows cut short", Bitmap(2, 2, 24, 0, 0, Bytes(15)), DibCheck::kMalformed},
      {"palette cut short", Bitmap(4, 1, 8, 0, 100, {}), DibCheck::kMalformed},
      {"header shorter than 40 bytes", Bytes(39), DibCheck::kMalformed},
      {"zero width", Bitmap(0, 2, 24, 0, 0, {}), DibCheck::kMalformed},
      {"negative width", Bitmap(-2, 2, 24, 0, 0, Bytes(16)), DibCheck::kMalformed},
      {"huge height", Bitmap(1, 0x7fffffff, 24, 0, 0, Bytes(16)), DibCheck::kMalformed},
      {"most negative height", Bitmap(1, INT32_MIN, 24, 0, 0, Bytes(16)), DibCheck::kMalformed},
      {"huge palette count", Bitmap(1, 1, 8, 0xffffffffu, 0, Bytes(4)), DibCheck::kMalformed},
  };
  // Built apart from the table, because Put32 must overwrite the header size after Bitmap builds
  // the block.
  Bytes oversized = Bitmap(2, 2, 24, 0, 0, Bytes(16));
  Put32(oversized, 0, 1000);  // header size past the end
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DibImage image;
    EXPECT_EQ(kalders::vfw::InspectDib(c.block.data(), c.block.size(), &image), c.want);
  }
  DibImage image;
  EXPECT_EQ(kalders::vfw::InspectDib(oversized.data(), oversized.size(), &image),
            DibCheck::kMalformed);
}

}  // namespace
