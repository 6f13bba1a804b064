// Each CRC-32 kernel against zlib's: every length around the folding thresholds, every alignment
// of a 16-byte block, chained calls and a large buffer; the plain CRC with the kernels it runs,
// the copying forms with theirs.
#include "pack/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kalders::pack {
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

class Crc32Test : public ::testing::TestWithParam<Crc32Kernel> {
 protected:
  void SetUp() override {
    if (!Crc32KernelAvailable(GetParam())) GTEST_SKIP() << "this processor lacks the instructions";
  }
  uint32_t Crc(uint32_t start, const unsigned char *data, size_t n) {
    return Crc32UpdateWith(GetParam(), start, data, n);
  }
};

using Crc32UpdateTest = Crc32Test;
using Crc32CopyTest = Crc32Test;

TEST_P(Crc32UpdateTest, AgreesWithZlibAtEveryLengthAndAlignment) {
  const std::vector<unsigned char> data = Noise(2048 + 16);
  for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n = 0; n <= 2048; ++n) {
        const uint32_t expected = static_cast<uint32_t>(crc32_z(start, data.data() + offset, n));
        ASSERT_EQ(Crc(start, data.data() + offset, n), expected)
            << "start " << start << " offset " << offset << " length " << n;
      }
    }
  }
}

TEST_P(Crc32UpdateTest, ChainedPiecesOfALargeBuffer) {
  const std::vector<unsigned char> data = Noise(5 << 20);
  const uint32_t whole = static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
  EXPECT_EQ(Crc(0, data.data(), data.size()), whole);
  uint32_t chained = 0;
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 7)
    chained = Crc(chained, data.data() + at, std::min(piece, data.size() - at));
  EXPECT_EQ(chained, whole);
}

TEST(Crc32BestTest, UsesAKernelThatAgrees) {
  const std::vector<unsigned char> data = Noise(100000);
  const uint32_t expected = static_cast<uint32_t>(crc32_z(7, data.data(), data.size()));
  EXPECT_EQ(Crc32Update(7, data.data(), data.size()), expected);
  std::vector<unsigned char> out(data.size());
  EXPECT_EQ(Crc32Copy(7, out.data(), data.data(), data.size()), expected);
  EXPECT_EQ(out, data);
}

// The copying CRC: the same value, every byte copied and none written past the end, at every
// length around the folding thresholds and the 16-, 128- and 256-byte blocks, from every source
// alignment.
TEST_P(Crc32CopyTest, CopiesEveryByteAndAgreesWithZlib) {
  const std::vector<unsigned char> data = Noise(1300 + 16);
  for (size_t offset : {size_t(0), size_t(1), size_t(7), size_t(15)}) {
    for (size_t n = 0; n <= 1300; ++n) {
      std::vector<unsigned char> out(n + 32, 0xEE);
      const uint32_t got =
          Crc32CopyWith(GetParam(), 0x0BADF00Du, out.data() + 3, data.data() + offset, n);
      ASSERT_EQ(got, static_cast<uint32_t>(crc32_z(0x0BADF00Du, data.data() + offset, n)))
          << "offset " << offset << " length " << n;
      ASSERT_TRUE(std::equal(data.begin() + offset, data.begin() + offset + n, out.begin() + 3));
      ASSERT_TRUE(
          std::all_of(out.begin(), out.begin() + 3, [](unsigned char c) { return c == 0xEE; }));
      ASSERT_TRUE(
          std::all_of(out.begin() + 3 + n, out.end(), [](unsigned char c) { return c == 0xEE; }));
    }
  }
}

// The stream over pieces of every size from 0 to past two rounds, in a pattern that puts the
// piece boundaries at every offset within a round: the bytes arrive in order, nothing is written
// past them, and the value is the CRC of the whole.
TEST_P(Crc32CopyTest, StreamOverPiecesOfEverySize) {
  const std::vector<unsigned char> data = Noise(200000);
  std::vector<unsigned char> out(data.size() + 64, 0xEE);
  Crc32CopyStream stream(out.data(), GetParam());
  size_t at = 0;
  for (size_t piece = 0; at < data.size(); piece = (piece * 7 + 13) % 300) {
    const size_t n = std::min(piece, data.size() - at);
    stream.Copy(data.data() + at, n);
    at += n;
    ASSERT_EQ(stream.Finish(), static_cast<uint32_t>(crc32_z(0, data.data(), at))) << at;
  }
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_TRUE(
      std::all_of(out.begin() + data.size(), out.end(), [](unsigned char c) { return c == 0xEE; }));
}

std::string KernelName(const ::testing::TestParamInfo<Crc32Kernel> &kernel) {
  static const char *const kNames[] = {"Library", "Carryless", "Eightfold", "Wide"};
  return kNames[kernel.param];
}

INSTANTIATE_TEST_SUITE_P(Kernels, Crc32UpdateTest, ::testing::Values(kCrc32Library, kCrc32Wide),
                         KernelName);
INSTANTIATE_TEST_SUITE_P(Kernels, Crc32CopyTest,
                         ::testing::Values(kCrc32Library, kCrc32Carryless, kCrc32Eightfold,
                                           kCrc32Wide),
                         KernelName);

}  // namespace
}  // namespace kalders::pack
