// Converting a 5000 x 7000 RGB image from the transfer block into a new host byte array (what
// TWAIN_ACQUIRE and TWAIN_GRAB do after the transfer: the array made by the host, then the rows
// written in reverse order) beside a plain row-reversing memcpy of the same bytes into new memory.
// Goal: the conversion at least 0.8 times as fast as the plain copy.
//
// For information, both again into memory kept between iterations (the copy alone).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"
#include "twain/twain_session.h"

namespace {

using kalders::twain_session::convertRows;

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

void BM_ConvertIntoHostArray(benchmark::State &state) {
  const uint8_t *block = Block().data();
  for (auto _ : state) {
    IDL_MEMINT dims[3] = {kChannels, kWidth, kHeight};
    IDL_VPTR array;
    auto *out = reinterpret_cast<uint8_t *>(
        IDL_MakeTempArray(IDL_TYP_BYTE, 3, dims, IDL_ARR_INI_NOP, &array));
    convertRows(block, kRowBytes, 8, kChannels, 3, kWidth, kHeight, out);
    benchmark::DoNotOptimize(out);
    IDL_Deltmp(array);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutBytes));
}

void BM_PlainReverseCopyNewMemory(benchmark::State &state) {
  const uint8_t *block = Block().data();
  for (auto _ : state) {
    auto *out = static_cast<uint8_t *>(malloc(kOutBytes));
    reverseCopy(block, out);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutBytes));
}

void BM_ConvertWarm(benchmark::State &state) {
  static std::vector<uint8_t> out(kOutBytes);
  for (auto _ : state) {
    convertRows(Block().data(), kRowBytes, 8, kChannels, 3, kWidth, kHeight, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_PlainReverseCopyWarm(benchmark::State &state) {
  static std::vector<uint8_t> out(kOutBytes);
  for (auto _ : state) {
    reverseCopy(Block().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ConvertIntoHostArray)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PlainReverseCopyNewMemory)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ConvertWarm)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PlainReverseCopyWarm)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
  return kbench::RunWithRatios(
      argc, argv,
      {{"RGB 5000x7000 conversion / plain row-reversing copy",
        "BM_ConvertIntoHostArray/min_time:0.500", "BM_PlainReverseCopyNewMemory/min_time:0.500",
        0.8},
       {"same, into kept memory (information)", "BM_ConvertWarm/min_time:0.500",
        "BM_PlainReverseCopyWarm/min_time:0.500", 0}});
}
