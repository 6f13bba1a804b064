// Waiting for an image and fetching it by memory transfer, strip by strip, into one block.
//
// A source is outside code: its image information and strip answers decide how much the module
// allocates and where the source writes. The block is sized from the information with overflow
// checks, a strip buffer is never larger than the image or the source's stated maximum, every
// strip is given no more room than the block has left, and a source that claims to have written
// more than it was given, whose rows are wider than the module's rows, or that keeps answering
// strips with nothing written, ends the transfer with no image.
#include <cstdlib>
#include <cstring>

#include "frame/byte_reader.h"
#include "twain/twain_core.h"

namespace kalders::twain {

namespace {

void GreyRamp(AcquiredImage *acquired) {
  for (int i = 0; i < 256; ++i)
    acquired->palette[0][i] = acquired->palette[1][i] = acquired->palette[2][i] =
        static_cast<uint8_t>(i);
  acquired->paletteCount = 256;
}

void SetEntry(AcquiredImage *acquired, int i, uint8_t r, uint8_t g, uint8_t b) {
  acquired->palette[0][i] = r;
  acquired->palette[1][i] = g;
  acquired->palette[2][i] = b;
}

// A capability's current value: the 16-bit value at byte offset 2 of the container the source
// returns (the low half of a one-value item). False when the request fails or no container came.
bool CurrentValue(TW_UINT16 cap, TW_UINT16 *value, TW_UINT16 *conType) {
  TW_CAPABILITY capability;
  capability.Cap = cap;
  capability.ConType = TWON_DONTCARE16;
  capability.hContainer = nullptr;
  if (DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &capability) !=
      TWRC_SUCCESS)
    return false;
  if (!capability.hContainer) return false;
  // The container is the source's: read as the one-value record it answers with, no further.
  ByteReader container(capability.hContainer, sizeof(TW_ONEVALUE));
  container.Skip(2);
  std::memcpy(value, container.Bytes(sizeof *value), sizeof *value);
  *conType = capability.ConType;
  platform::Platform().freeSourceContainer(capability.hContainer);
  return true;
}

void ReadResolution(AcquiredImage *acquired) {
  TW_UINT16 units = 0, conType = 0;
  acquired->dpi[0] = acquired->dpi[1] = 99.0f;
  if (!CurrentValue(ICAP_UNITS, &units, &conType)) return;
  const float x = Fix32ToFloat(acquired->imageInfo.XResolution);
  const float y = Fix32ToFloat(acquired->imageInfo.YResolution);
  if (units == TWUN_INCHES) {
    acquired->dpi[0] = x;
    acquired->dpi[1] = y;
  } else if (units == TWUN_CENTIMETERS) {
    const float inch = 2.54f;
    acquired->dpi[0] = x * inch;
    acquired->dpi[1] = y * inch;
  }
}

void ReadPalette(AcquiredImage *acquired) {
  switch (acquired->imageInfo.PixelType) {
    case TWPT_BW: {
      TW_UINT16 flavour = 0, conType = 0;
      if (!CurrentValue(ICAP_PIXELFLAVOR, &flavour, &conType) || conType != TWON_ONEVALUE)
        flavour = TWPF_CHOCOLATE;
      if (flavour == TWPF_CHOCOLATE) {
        SetEntry(acquired, 0, 0, 0, 0);
        SetEntry(acquired, 1, 255, 255, 255);
      } else {
        SetEntry(acquired, 0, 255, 255, 255);
        SetEntry(acquired, 1, 0, 0, 0);
      }
      acquired->paletteCount = 2;
      break;
    }
    case TWPT_GRAY:
      GreyRamp(acquired);
      break;
    case TWPT_RGB:
      acquired->paletteCount = 0;
      break;
    default: {
      TW_PALETTE8 palette;
      std::memset(&palette, 0, sizeof palette);
      if (DsmCall(&gState.sourceIdentity, DG_IMAGE, DAT_PALETTE8, MSG_GET, &palette) !=
          TWRC_SUCCESS) {
        GreyRamp(acquired);
        break;
      }
      const int colours = palette.NumColors < 256 ? palette.NumColors : 256;
      acquired->paletteCount = static_cast<uint16_t>(colours);
      for (int i = 0; i < colours; ++i)
        SetEntry(acquired, i, palette.Colors[i].Channel1, palette.Colors[i].Channel2,
                 palette.Colors[i].Channel3);
      break;
    }
  }
}

// Ends the transfer of the current image; the pending count the source reports after it.
TW_UINT16 EndTransfer() {
  TW_PENDINGXFERS pending;
  std::memset(&pending, 0, sizeof pending);
  DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
  return pending.Count;
}

// The bytes of one strip buffer: the source's preferred size, but no more than the maximum it
// states (0 and the don't-care value state none) and no more than the whole image, which no strip
// can need more of. 0 when the source prefers no size.
size_t StripBuffer(const TW_SETUPMEMXFER &setup, size_t imageBytes) {
  size_t buffer = setup.Preferred;
  if (setup.MaxBufSize != 0 && setup.MaxBufSize != TWON_DONTCARE32 && buffer > setup.MaxBufSize)
    buffer = setup.MaxBufSize;
  return buffer < imageBytes ? buffer : imageBytes;
}

// Strips in a row a source may answer with success and nothing written before the transfer is
// taken as failed.
constexpr int kMaxEmptyStrips = 100;

void DropBlock(AcquiredImage *acquired) {
  platform::Platform().globalFree(acquired->block);
  acquired->block = nullptr;
  acquired->blockBytes = 0;
  free(acquired->pixels);
  acquired->pixels = nullptr;
}

// Converting the rows into pixels while the strips arrive, with what ConvertRows would take from
// the finished block. Positions are the block's as the source sees them (offsets of its strips);
// the bytes from `base` on are held at the start of the window.
struct EarlyConversion {
  TW_IMAGEINFO info;  // as the conversion reads it (LayoutRefusal's adjustment made)
  size_t rowBytes;
  int done;  // rows converted so far: those before base

  int Height() const { return info.ImageLength; }
  void Convert(const uint8_t *rows, int first, int end, uint8_t *pixels) const {
    ConvertRowRange(rows, rowBytes, info.BitsPerSample[0], info.SamplesPerPixel,
                    info.BitsPerPixel / 8, info.ImageWidth, info.ImageLength, first, end, pixels);
  }
  // Converts the rows that lie wholly before `final`; the window's bytes from `base` on.
  void UpTo(const uint8_t *window, size_t base, size_t final, uint8_t *pixels) {
    const size_t whole = final / rowBytes;
    const int rows = whole < static_cast<size_t>(Height()) ? static_cast<int>(whole) : Height();
    if (rows <= done) return;
    Convert(window + (done * rowBytes - base), done, rows, pixels);
    done = rows;
  }
  // The end of the transfer: the window holds the bytes from base to end (base is where row
  // `done` starts), and everything after end is zero.
  void Finish(uint8_t *window, size_t base, size_t end, uint8_t *pixels) {
    UpTo(window, base, end, pixels);
    if (done == Height()) return;
    // A row cut short by the end: completed with zeros in the window, which reaches past it.
    const size_t rowStart = static_cast<size_t>(done) * rowBytes;
    if (rowStart < end) {
      std::memset(window + (end - base), 0, rowStart + rowBytes - end);
      Convert(window + (rowStart - base), done, done + 1, pixels);
      ++done;
    }
    // Rows the source never reached: all zeros, as zero bytes convert.
    const size_t outRow = static_cast<size_t>(info.ImageWidth) * info.SamplesPerPixel;
    std::memset(pixels, 0, outRow * static_cast<size_t>(Height() - done));
    done = Height();
  }
};

// One image, from its information (already fetched) to the end of its transfer. Leaves the
// block (or none) in acquired and updates *pending when the transfer was ended.
void FetchImage(AcquiredImage *acquired, TW_UINT16 *pending) {
  acquired->paletteCount = 0;
  const ImageGeometry geometry = GeometryOf(acquired->imageInfo);
  if (!geometry.valid) {
    *pending = EndTransfer();
    return;
  }

  // The block: the image rounded down to whole strip buffers, plus one more (room for a source
  // that ends with an empty strip); at most twice the image.
  TW_SETUPMEMXFER setup;
  std::memset(&setup, 0, sizeof setup);
  const TW_UINT16 setupRc =
      DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
  const size_t buffer = StripBuffer(setup, geometry.imageBytes);
  size_t blockBytes = 0;
  if (setupRc != TWRC_SUCCESS || buffer == 0 ||
      __builtin_mul_overflow(geometry.imageBytes / buffer + 1, buffer, &blockBytes)) {
    *pending = EndTransfer();
    return;
  }
  // The block starts as all zeros, but is cleared piece by piece: each part just before a strip
  // is first handed it (so the clearing and the source's writing meet the same cached memory),
  // and what no strip was handed once the transfer ends.
  acquired->block = platform::Platform().globalAllocUncleared(blockBytes);
  if (!acquired->block) return;
  acquired->blockBytes = blockBytes;
  EarlyConversion early{acquired->imageInfo, geometry.rowBytes, 0};
  if (acquired->wantPixels && !LayoutRefusal(&early.info))
    acquired->pixels =
        static_cast<uint8_t *>(malloc(static_cast<size_t>(early.info.ImageWidth) *
                                      early.info.ImageLength * early.info.SamplesPerPixel));

  ReadResolution(acquired);
  ReadPalette(acquired);

  auto *start = static_cast<uint8_t *>(platform::Platform().globalLock(acquired->block));
  size_t cleared = 0;  // bytes of the block cleared so far, from its start
  // A source that refuses to set up its buffers now cannot send this image: the transfer ends
  // with none (it is not an image of zeros).
  if (DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) !=
      TWRC_SUCCESS) {
    *pending = EndTransfer();
    platform::Platform().globalUnlock(acquired->block);
    DropBlock(acquired);
    return;
  }
  const size_t stripBytes = StripBuffer(setup, geometry.imageBytes);

  TW_IMAGEMEMXFER strip;
  std::memset(&strip, 0, sizeof strip);
  size_t offset = 0;
  // With pixels converted as the strips arrive, the converted rows are not kept: the strips go
  // to the start of the block (a window that stays in cache), the bytes from `base` on are kept
  // there, and base follows the converted rows. Without, base stays 0 and the block is the image.
  size_t base = 0;
  int emptyStrips = 0;  // strips in a row answered with success and nothing written
  for (;;) {
    const size_t room = blockBytes - offset;
    const size_t length = stripBytes < room ? stripBytes : room;
    // Strips only move forward, so the part of this one never handed out lies at its end.
    if (offset + length > cleared) {
      std::memset(start + (cleared - base), 0, offset + length - cleared);
      cleared = offset + length;
    }
    strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    strip.Memory.Length = static_cast<TW_UINT32>(length);
    strip.Memory.TheMem = start + (offset - base);
    TW_UINT16 rc = TWRC_FAILURE;
    if (length > 0) {
      strip.BytesWritten = 0;
      rc = DsmCall(&gState.sourceIdentity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
      // The bytes the source claims to have written are taken from the room it was given: more
      // than that, or rows wider than the module's, and the image cannot be trusted.
      ByteReader written(strip.Memory.TheMem, length);
      written.Skip(strip.BytesWritten);
      if ((rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) &&
          (!written.ok() || strip.BytesPerRow > geometry.rowBytes))
        rc = TWRC_FAILURE;
    }
    // A source that keeps answering success without writing a byte would hold the call for ever.
    if (rc == TWRC_SUCCESS && strip.BytesWritten == 0 && ++emptyStrips > kMaxEmptyStrips)
      rc = TWRC_FAILURE;
    if (rc == TWRC_SUCCESS) {
      if (strip.BytesWritten != 0) emptyStrips = 0;
      offset += strip.BytesWritten;
      // Later strips start at offset or beyond: everything before it is final.
      if (acquired->pixels) {
        early.UpTo(start, base, offset, acquired->pixels);
        const size_t next = static_cast<size_t>(early.done) * geometry.rowBytes;
        std::memmove(start, start + (next - base), cleared - next);
        base = next;
      }
      continue;
    }
    if (rc == TWRC_XFERDONE) {
      if (!acquired->pixels) std::memset(start + cleared, 0, blockBytes - cleared);
      platform::Platform().globalUnlock(acquired->block);
      *pending = EndTransfer();
      if (*pending != 0)
        DropBlock(acquired);  // only the last image of a batch survives
      else if (acquired->pixels)
        early.Finish(start, base, cleared, acquired->pixels);
      return;
    }
    // Failure, cancel, any other answer, or no room left for a source that keeps sending.
    *pending = EndTransfer();
    platform::Platform().globalUnlock(acquired->block);
    DropBlock(acquired);
    return;
  }
}

}  // namespace

ImageGeometry GeometryOf(const TW_IMAGEINFO &info) {
  ImageGeometry g{false, 0, 0};
  if (info.ImageWidth <= 0 || info.ImageLength <= 0 || info.BitsPerPixel <= 0 ||
      info.SamplesPerPixel <= 0)
    return g;
  // 8-bit samples are read bytesPerPixel apart, each pixel's samples side by side: the pixel
  // must hold them all. (A source reporting 24 bits per sample for RGB means 8.)
  if (info.SamplesPerPixel <= 8) {
    int bits = info.BitsPerSample[0];
    if (bits == 24 && info.SamplesPerPixel == 3) bits = 8;
    if (bits == 8 && info.BitsPerPixel / 8 < info.SamplesPerPixel) return g;
  }
  const uint64_t rowBits = static_cast<uint64_t>(info.BitsPerPixel) * info.ImageWidth;
  const uint64_t rowBytes = (rowBits + 31) / 32 * 4;
  uint64_t imageBytes = 0;
  if (__builtin_mul_overflow(rowBytes, static_cast<uint64_t>(info.ImageLength), &imageBytes) ||
      imageBytes > (uint64_t{1} << 40))
    return g;
  g.valid = true;
  g.rowBytes = static_cast<size_t>(rowBytes);
  g.imageBytes = static_cast<size_t>(imageBytes);
  return g;
}

float Fix32ToFloat(TW_FIX32 value) {
  const float fraction = static_cast<float>(value.Frac) * (1.0f / 65536.0f);
  return fraction + static_cast<float>(value.Whole);
}

bool ProcessEvent(const platform::Message &message, platform::Window owner, AcquiredImage *acquired,
                  EventStatus *status) {
  *status = kNoEvent;
  if (!gState.managerOpen || !gState.sourceOpen) return false;
  // Sources on Linux hand their notifications to the callback, so the message already carries
  // what the manager would otherwise have found in a system event.
  switch (message.notification) {
    case MSG_XFERREADY:
      if (gState.sessionOpen) {
        MemoryTransfer(owner, acquired);
        *status = kImageTransferred;
      }
      break;
    case MSG_CLOSEDSREQ:
      *status = kCloseRequested;
      break;
    case MSG_CLOSEDSOK:
      *status = kCloseAcknowledged;
      break;
    default:
      break;
  }
  return true;
}

bool WaitForTransfer(AcquiredImage *acquired, EventStatus *status, InterruptCheck interrupted) {
  *status = kNoEvent;
  acquired->block = nullptr;
  platform::Message message;
  while (platform::Platform().waitMessage(&message, interrupted)) {
    ProcessEvent(message, gState.window, acquired, status);
    if (*status != kNoEvent || acquired->block) break;
  }
  return acquired->block != nullptr;
}

bool MemoryTransfer(platform::Window, AcquiredImage *acquired) {
  acquired->block = nullptr;
  acquired->blockBytes = 0;
  TW_UINT16 pending = 0;
  for (int round = 0;; ++round) {
    if (round == kMaxTransferRounds) {
      // A source that never stops reporting pending images: the rest are discarded.
      TW_PENDINGXFERS reset;
      std::memset(&reset, 0, sizeof reset);
      DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &reset);
      if (acquired->block) DropBlock(acquired);
      return false;
    }
    // A block kept from a round whose later requests failed is not the image when more follow.
    if (acquired->block) DropBlock(acquired);
    if (DsmCall(&gState.sourceIdentity, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &acquired->imageInfo) ==
        TWRC_SUCCESS)
      FetchImage(acquired, &pending);
    if (pending == 0) return acquired->block != nullptr;
  }
}

}  // namespace kalders::twain
