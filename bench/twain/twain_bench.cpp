// Converting a 5000 x 7000 RGB image from the transfer block into a new host byte array (what
// TWAIN_ACQUIRE and TWAIN_GRAB do after the transfer: the array made by the host, then the rows
// written in reverse order) beside a plain row-reversing memcpy of the same bytes into new memory.
// Goal: the conversion at least 0.8 times as fast as the plain copy, in paired rounds (see
// support/paired_ratio.h).
//
// For information, both again into memory kept from call to call (the copy alone).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"
#include "twain/twain_core.h"

namespace {

using kalders::twain::ConvertRows;

constexpr int kWidth = 5000, kHeight = 7000, kChannels = 3;
constexpr size_t kRowBytes = (static_cast<size_t>(kWidth) * 24 + 31) / 32 * 4;
constexpr size_t kOutRow = static_cast<size_t>(kWidth) * kChannels;
constexpr size_t kOutBytes = kOutRow * kHeight;

const std::vector<uint8_t> &Block() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(kRowBytes * kHeight);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    return b;
  }();
  return block;
}

void reverseCopy(const uint8_t *block, uint8_t *out) {
  for (int r = 0; r < kHeight; ++r)
    std::memcpy(out + static_cast<size_t>(r) * kOutRow,
                block + static_cast<size_t>(kHeight - 1 - r) * kRowBytes, kOutRow);
}

void ConvertIntoHostArray() {
  IDL_MEMINT dims[3] = {kChannels, kWidth, kHeight};
  IDL_VPTR array;
  auto *out = reinterpret_cast<uint8_t *>(
      IDL_MakeTempArray(IDL_TYP_BYTE, 3, dims, IDL_ARR_INI_NOP, &array));
  ConvertRows(Block().data(), kRowBytes, 8, kChannels, 3, kWidth, kHeight, out);
  benchmark::DoNotOptimize(out);
  IDL_Deltmp(array);
}

void PlainReverseCopyNewMemory() {
  auto *out = static_cast<uint8_t *>(malloc(kOutBytes));
  reverseCopy(Block().data(), out);
  benchmark::DoNotOptimize(out);
  free(out);
}

std::vector<uint8_t> &Kept() {
  static std::vector<uint8_t> out(kOutBytes);
  return out;
}

void ConvertWarm() {
  ConvertRows(Block().data(), kRowBytes, 8, kChannels, 3, kWidth, kHeight, Kept().data());
  benchmark::DoNotOptimize(Kept().data());
}

void PlainReverseCopyWarm() {
  reverseCopy(Block().data(), Kept().data());
  benchmark::DoNotOptimize(Kept().data());
}

}  // namespace

int main(int argc, char **argv) {
  Block();
  kbench::Comparisons() = {
      {"RGB_conversion_new_memory",
       {{"convert", ConvertIntoHostArray}, {"copy", PlainReverseCopyNewMemory}},
       {{"RGB 5000x7000 conversion / plain row-reversing copy", 0, 1, kbench::AtLeast(0.8)}}},
      {"RGB_conversion_kept_memory",
       {{"convert", ConvertWarm}, {"copy", PlainReverseCopyWarm}},
       {{"same, into kept memory (information)", 0, 1, {}}}},
  };
  return kbench::RunComparisons(argc, argv);
}
