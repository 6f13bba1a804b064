// The folded CRC-32 against zlib's: every length around the folding thresholds, every alignment of
// a 16-byte block, chained calls and a large buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "pack/crc32.h"

namespace kalders {
namespace {

std::vector<unsigned char> Noise(size_t n) {
  std::vector<unsigned char> out(n);
  uint32_t x = 12345;
  for (unsigned char &c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 23);
  }
  return out;
}

TEST(Crc32Test, AgreesWithZlibAtEveryLengthAndAlignment) {
  const std::vector<unsigned char> data = Noise(2048 + 16);
  for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n = 0; n <= 2048; ++n) {
        const uint32_t expected = static_cast<uint32_t>(crc32_z(start, data.data() + offset, n));
        ASSERT_EQ(Crc32Update(start, data.data() + offset, n), expected)
            << "start " << start << " offset " << offset << " length " << n;
      }
    }
  }
}

TEST(Crc32Test, ChainedPiecesOfALargeBuffer) {
  const std::vector<unsigned char> data = Noise(5 << 20);
  const uint32_t whole = static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
  EXPECT_EQ(Crc32Update(0, data.data(), data.size()), whole);
  uint32_t chained = 0;
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 7)
    chained = Crc32Update(chained, data.data() + at, std::min(piece, data.size() - at));
  EXPECT_EQ(chained, whole);
}

}  // namespace
}  // namespace kalders
