// The scanner's memory transfer and image conversion against a source manager played from the
// input: its image information (sizes bounded; now and then an image of megabytes, whose block
// takes the mapped path and is reused by the next run), buffer sizes (preferred, up to the full
// 32-bit range, and maximum), resolution unit, pixel flavour, palette, and each strip's claimed row
// width, written length, bytes and answer; then the pending count. The transfer runs as
// TWAIN_ACQUIRE and TWAIN_GRAB run it, converting rows into pixels while the strips arrive, or
// keeping the whole block (the input chooses). The source's writes are modelled where the protocol
// places them (each strip after the bytes the earlier ones reported), so the image must be exactly
// those bytes, zeros where nothing was written, whatever an earlier run left in a reused block:
// rows reversed, 1-bit pixels spread out. Every block and pixel buffer must be given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fuzz_host.h"
#include "twain/twain_core.h"

using namespace kalders;
using namespace kalders::twain;

namespace {

FuzzedDataProvider *gInput;  // the script of the current run
int gStripCalls;             // strip requests for the current image
bool gStuck;                 // the source answers every strip with success and no byte
size_t gImageBytes;          // the current image's rows as the module lays them out, 0 if none

// The current image as the source wrote it: the bytes of each strip at the position the protocol
// gives it (after every byte the earlier strips reported written), zeros elsewhere.
std::vector<uint8_t> gModel;
size_t gPosition;  // where the next strip goes
bool gOverrun;     // a strip claimed more than its room: the image must not arrive

TW_UINT16 Answer() {
  // Mostly success; sometimes any other answer the protocol knows.
  if (gInput->ConsumeIntegralInRange<int>(0, 7) != 0) return TWRC_SUCCESS;
  return gInput->ConsumeIntegralInRange<TW_UINT16>(TWRC_FAILURE, TWRC_DATANOTAVAILABLE);
}

int16_t Depth() {
  switch (gInput->ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return 8;
    case 1:
      return 1;
    case 2:
      return 24;
    case 3:
      return 16;
    default:
      return gInput->ConsumeIntegral<int16_t>();
  }
}

void FillImageInfo(TW_IMAGEINFO *info) {
  std::memset(info, 0, sizeof *info);
  info->XResolution.Whole = gInput->ConsumeIntegral<int16_t>();
  info->XResolution.Frac = gInput->ConsumeIntegral<uint16_t>();
  info->YResolution = info->XResolution;
  // Mostly small; now and then megabytes (held below 8 MiB, so that runs stay quick).
  const bool large = gInput->ConsumeIntegralInRange<int>(0, 7) == 0;
  info->ImageWidth = large ? gInput->ConsumeIntegralInRange<int32_t>(512, 2048)
                           : gInput->ConsumeIntegralInRange<int32_t>(-2, 300);
  info->ImageLength = large ? gInput->ConsumeIntegralInRange<int32_t>(512, 2048)
                            : gInput->ConsumeIntegralInRange<int32_t>(-2, 300);
  info->SamplesPerPixel = gInput->ConsumeIntegralInRange<int16_t>(-1, 10);
  const int16_t depth = Depth();
  for (auto &bits : info->BitsPerSample) bits = depth;
  if (gInput->ConsumeIntegralInRange<int>(0, 15) == 0)
    info->BitsPerSample[gInput->ConsumeIntegralInRange<int>(0, 7)] = Depth();
  info->BitsPerPixel = gInput->ConsumeIntegralInRange<int16_t>(-1, 80);
  info->Planar = gInput->ConsumeIntegralInRange<int>(0, 15) == 0;
  info->PixelType = gInput->ConsumeIntegralInRange<int16_t>(-1, 4);
  const ImageGeometry geometry = GeometryOf(*info);
  if (large && geometry.valid && geometry.imageBytes > (size_t{8} << 20))
    info->ImageLength = static_cast<int32_t>((size_t{8} << 20) / geometry.rowBytes);
  const ImageGeometry held = GeometryOf(*info);
  gImageBytes = held.valid ? held.imageBytes : 0;
}

// The preferred strip size: small as real sources ask, any 32-bit value (up to 4 GiB for an image
// of bytes), or a share of the image (so that megabyte images come in a bounded number of strips).
TW_UINT32 Preferred() {
  switch (gInput->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return gInput->ConsumeIntegral<TW_UINT32>();
    case 1: {
      const uint64_t image = gImageBytes ? gImageBytes : 1;
      const uint64_t most = image * 2 < 0xFFFFFFFFu ? image * 2 : 0xFFFFFFFFu;
      return static_cast<TW_UINT32>(gInput->ConsumeIntegralInRange<uint64_t>(image / 64, most));
    }
    default:
      return gInput->ConsumeIntegralInRange<TW_UINT32>(0, 1u << 18);
  }
}

// The stated maximum: none (0 or the don't-care value) or a size.
TW_UINT32 MaxBufSize() {
  switch (gInput->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFFu;
    default:
      return gInput->ConsumeIntegralInRange<TW_UINT32>(1, 1u << 22);
  }
}

// The source manager's entry, answering from the input. An input that runs out ends every
// transfer (the strips report done, nothing is pending).
extern "C" TW_UINT16 FakeManager(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32 group, TW_UINT16 dat,
                                 TW_UINT16 msg, TW_MEMREF data) {
  if (dat == DAT_STATUS) {
    std::memset(data, 0, sizeof(TW_STATUS));
    return TWRC_SUCCESS;
  }
  if (group == DG_IMAGE && dat == DAT_IMAGEINFO) {
    gStripCalls = 0;
    gModel.clear();
    gPosition = 0;
    gOverrun = false;
    FillImageInfo(static_cast<TW_IMAGEINFO *>(data));
    return Answer();
  }
  if (dat == DAT_SETUPMEMXFER) {
    auto *setup = static_cast<TW_SETUPMEMXFER *>(data);
    setup->MinBufSize = 1;
    setup->MaxBufSize = MaxBufSize();
    setup->Preferred = Preferred();
    return Answer();
  }
  if (dat == DAT_CAPABILITY && msg == MSG_GETCURRENT) {
    auto *capability = static_cast<TW_CAPABILITY *>(data);
    const TW_UINT16 rc = Answer();
    if (rc != TWRC_SUCCESS) return rc;
    if (gInput->ConsumeIntegralInRange<int>(0, 15) == 0) return rc;  // no container
    auto *one = static_cast<TW_ONEVALUE *>(std::calloc(1, sizeof(TW_ONEVALUE) + 2));
    one->ItemType = 4;
    const TW_UINT16 value = gInput->ConsumeIntegralInRange<TW_UINT16>(0, 3);
    std::memcpy(reinterpret_cast<char *>(one) + 2, &value, sizeof value);
    capability->ConType = gInput->ConsumeBool() ? TWON_ONEVALUE : TWON_DONTCARE16;
    capability->hContainer = one;
    return rc;
  }
  if (group == DG_IMAGE && dat == DAT_PALETTE8) {
    auto *palette = static_cast<TW_PALETTE8 *>(data);
    palette->NumColors = gInput->ConsumeIntegralInRange<TW_UINT16>(0, 300);
    for (auto &c : palette->Colors) {
      c.Channel1 = gInput->ConsumeIntegral<uint8_t>();
      c.Channel2 = static_cast<TW_UINT8>(c.Channel1 + 1);
      c.Channel3 = static_cast<TW_UINT8>(c.Channel1 + 2);
    }
    return Answer();
  }
  if (group == DG_IMAGE && dat == DAT_IMAGEMEMXFER) {
    ++gStripCalls;
    // Every strip but the stuck ones costs input, and the module gives up on a stuck source.
    kfuzz::Require(gStripCalls < 100000, "the transfer keeps asking for strips");
    auto *strip = static_cast<TW_IMAGEMEMXFER *>(data);
    if (gInput->remaining_bytes() == 0) return TWRC_XFERDONE;
    // A stuck source: success without a byte, for as long as it is asked.
    if (gStuck || gInput->ConsumeIntegralInRange<int>(0, 63) == 0) {
      gStuck = true;
      strip->BytesWritten = 0;
      return TWRC_SUCCESS;
    }
    strip->BytesPerRow = gInput->ConsumeBool() ? gInput->ConsumeIntegralInRange<TW_UINT32>(0, 4096)
                                               : gInput->ConsumeIntegral<TW_UINT32>();
    const TW_UINT32 room = strip->Memory.Length;
    // Writes what it says, but never past the room it was given (the claim may exceed it).
    TW_UINT32 claimed = gInput->ConsumeBool() ? room : gInput->ConsumeIntegral<TW_UINT32>();
    if (gInput->ConsumeIntegralInRange<int>(0, 3) == 0) claimed = claimed % (room + 1);
    const TW_UINT32 written = claimed < room ? claimed : room;
    std::vector<uint8_t> bytes = gInput->ConsumeBytes<uint8_t>(written);
    bytes.resize(written, 0x5A);
    if (written) std::memcpy(strip->Memory.TheMem, bytes.data(), written);
    strip->BytesWritten = claimed;
    const int kind = gInput->ConsumeIntegralInRange<int>(0, 7);
    const TW_UINT16 rc = kind < 4 ? TWRC_SUCCESS : kind < 7 ? TWRC_XFERDONE : Answer();
    if (claimed > room && (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE)) gOverrun = true;
    if (!gOverrun && written) {
      if (gModel.size() < gPosition + written) gModel.resize(gPosition + written, 0);
      std::memcpy(gModel.data() + gPosition, bytes.data(), written);
    }
    if (rc == TWRC_SUCCESS && !gOverrun) gPosition += claimed;
    return rc;
  }
  if (dat == DAT_PENDINGXFERS) {
    auto *pending = static_cast<TW_PENDINGXFERS *>(data);
    pending->Count =
        gInput->ConsumeIntegralInRange<int>(0, 7) == 0 ? gInput->ConsumeIntegral<TW_UINT16>() : 0;
    return TWRC_SUCCESS;
  }
  return TWRC_FAILURE;
}

// The image TWAIN_ACQUIRE's conversion must give: rows reversed, 1-bit pixels as 0/1 bytes
// (most significant bit first), 8-bit pixels as their first `channels` bytes.
std::vector<uint8_t> Expected(const uint8_t *block, size_t rowBytes, int bits, int channels,
                              int bytesPerPixel, int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * channels);
  uint8_t *at = out.data();
  for (int r = 0; r < height; ++r) {
    const uint8_t *row = block + static_cast<size_t>(height - 1 - r) * rowBytes;
    for (int j = 0; j < width; ++j) {
      if (bits == 1) {
        *at++ = (row[j / 8] >> (7 - j % 8)) & 1;
      } else {
        for (int c = 0; c < channels; ++c) *at++ = row[static_cast<size_t>(j) * bytesPerPixel + c];
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  gInput = &input;
  gStripCalls = 0;
  gStuck = false;
  gImageBytes = 0;
  gModel.clear();
  gPosition = 0;
  gOverrun = false;
  const int64_t blocksBefore = platform::LiveGlobalBlocks();
  gState.managerEntry = FakeManager;

  // As TWAIN_ACQUIRE fetches (the ready notification of an open session), as TWAIN_GRAB does (at
  // once), or keeping the whole block (the conversion's way when no pixels could be had).
  AcquiredImage image;
  std::memset(&image, 0, sizeof image);
  const int way = input.ConsumeIntegralInRange<int>(0, 2);
  image.wantPixels = way != 2;
  bool arrived;
  if (way == 0) {
    gState.managerOpen = gState.sourceOpen = gState.sessionOpen = true;
    EventStatus status = kNoEvent;
    ProcessEvent({MSG_XFERREADY}, nullptr, &image, &status);
    kfuzz::Require(status == kImageTransferred, "a ready image was not fetched");
    gState.managerOpen = gState.sourceOpen = gState.sessionOpen = false;
    arrived = image.block != nullptr;
  } else {
    arrived = MemoryTransfer(nullptr, &image);
  }
  kfuzz::Require(arrived == (image.block != nullptr), "the result disagrees with the block");
  kfuzz::Require(arrived || !image.pixels, "pixels without an image");
  if (arrived) {
    kfuzz::Require(!gOverrun, "an image arrived from a source that wrote past its room");
    kfuzz::Require(image.paletteCount <= 256, "more palette entries than the planes hold");
    auto *block = static_cast<const uint8_t *>(platform::Platform().globalLock(image.block));
    TW_IMAGEINFO &info = image.imageInfo;
    const ImageGeometry geometry = GeometryOf(info);
    kfuzz::Require(geometry.valid, "an image arrived with an invalid geometry");
    kfuzz::Require(image.blockBytes >= geometry.imageBytes, "the block is smaller than the image");
    kfuzz::Require(image.blockBytes <= 2 * geometry.imageBytes,
                   "the block is more than twice the image");
    // The image as the source wrote it; the bytes past the image do not count.
    gModel.resize(geometry.imageBytes, 0);
    const bool convertible = !LayoutRefusal(&info);
    kfuzz::Require(convertible || !image.pixels, "pixels of an image that cannot be converted");
    const int channels = info.SamplesPerPixel, width = info.ImageWidth, height = info.ImageLength,
              bits = info.BitsPerSample[0];
    if (image.pixels) {
      // Converted while the strips arrived: the block was only a window.
      const size_t count = static_cast<size_t>(channels) * width * height;
      kfuzz::Require(std::memcmp(image.pixels,
                                 Expected(gModel.data(), geometry.rowBytes, bits, channels,
                                          info.BitsPerPixel / 8, width, height)
                                     .data(),
                                 count) == 0,
                     "the pixels differ from what the source wrote");
    } else {
      kfuzz::Require(std::memcmp(block, gModel.data(), geometry.imageBytes) == 0,
                     "the block differs from what the source wrote");
      if (convertible) {
        kfuzz::Require(channels >= 1 && channels <= 8 && width > 0 && height > 0,
                       "an accepted image of no pixels or too many channels");
        std::vector<uint8_t> out(static_cast<size_t>(channels) * width * height, 0xA5);
        ConvertRows(block, geometry.rowBytes, bits, channels, info.BitsPerPixel / 8, width, height,
                    out.data());
        kfuzz::Require(out == Expected(block, geometry.rowBytes, bits, channels,
                                       info.BitsPerPixel / 8, width, height),
                       "the converted image differs from the block's rows");
      }
    }
    platform::Platform().globalUnlock(image.block);
    platform::Platform().globalFree(image.block);  // a large block is kept for the next run's image
  }
  free(image.pixels);
  kfuzz::Require(platform::LiveGlobalBlocks() == blocksBefore, "a transfer block was not freed");
  gState.managerEntry = nullptr;
  gInput = nullptr;
  return 0;
}
