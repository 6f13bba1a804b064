// The scanner routines that bring an image: TWAIN_ACQUIRE (a session of its own, waiting for the
// source's image) and TWAIN_GRAB (an image at once, inside a TWAIN_OPEN session), with the host
// part of the image conversion.
//
// The image block of a conversion, and its pixels until the host has taken them over, belong to
// the family's state while host variables are made: a host allocation may abort, and the next
// scanner routine (or the exit handler) then frees what the aborted one left, instead of losing it.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "frame/host_interrupt.h"
#include "frame/image_info.h"
#include "frame/keyword_table.h"
#include "frame/messages.h"
#include "twain/twain.h"
#include "twain/twain_core.h"

namespace kalders::twain {

namespace {

struct AcquireKeywords {
  int release;
  IDL_LONG hideGui;  // HIDE_GUI: nonzero enables the source without its dialog
};
constexpr KeywordTable<AcquireKeywords, 1> kAcquireKeywords{{
    KeywordValue("HIDE_GUI", IDL_TYP_LONG, offsetof(AcquireKeywords, hideGui)),
}};

// The free callback of an image array: its pixels came from the C allocator.
void FreePixels(UCHAR *pixels) { free(pixels); }

// A fresh image record; a block left by an aborted conversion is freed first. The transfer
// converts the rows into pixels as they arrive.
void StartImage() {
  ReleaseImage();
  std::memset(&gState.acquired, 0, sizeof gState.acquired);
  gState.acquired.wantPixels = true;
}

// Checks the image, then stores the image array, the ImageInfo structure and (for palette images)
// the palette planes into the routine's plain arguments. Frees the block on every path; a layout
// refusal aborts (the routine holds no keyword processing by then).
void ConvertImage(int argc, IDL_VPTR *argv) {
  AcquiredImage &image = gState.acquired;
  auto *data = static_cast<const uint8_t *>(platform::Platform().globalLock(image.block));
  TW_IMAGEINFO &info = image.imageInfo;
  if (const char *refusal = LayoutRefusal(&info)) {
    ReleaseImage();
    Message(M_KALDERS_BADDIBFORMAT, IDL_MSG_LONGJMP, refusal);
    return;
  }
  const ImageGeometry geometry = GeometryOf(info);
  const int channels = info.SamplesPerPixel;
  const int width = info.ImageWidth, height = info.ImageLength;

  ImageDescription description;
  description.channels = channels;
  description.width = width;
  description.height = height;
  description.dpi[0] = image.dpi[0];
  description.dpi[1] = image.dpi[1];
  description.hasPalette = image.paletteCount != 0;
  description.source = "TWAIN";
  HostApi::CopyVar(MakeImageInfo(description), argv[1]);

  if (description.hasPalette) {
    for (int plane = 0; plane < 3 && 2 + plane < argc; ++plane) {
      HostApi::Var vector;
      char *values =
          HostApi::MakeVector(IDL_TYP_BYTE, image.paletteCount, IDL_ARR_INI_ZERO, &vector);
      std::memcpy(values, image.palette[plane], image.paletteCount);
      HostApi::CopyVar(vector, argv[2 + plane]);
    }
  }

  IDL_MEMINT dims[3];
  int nDims = 0;
  if (channels != 1) dims[nDims++] = channels;
  dims[nDims++] = width;
  dims[nDims++] = height;
  // The pixels are in memory of the module's own (not cleared: the conversion writes every
  // byte), which the host then takes over as the array's data. The C allocator hands a large
  // block freed by the last image straight back, so a new image costs no fresh pages. The
  // transfer has usually converted them already.
  uint8_t *own = image.pixels;
  image.pixels = nullptr;
  if (!own) {
    own = static_cast<uint8_t *>(malloc(static_cast<size_t>(channels) * width * height));
    if (own)
      ConvertRows(data, geometry.rowBytes, info.BitsPerSample[0], channels, info.BitsPerPixel / 8,
                  width, height, own);
  }
  HostApi::Var array;
  if (own) {
    // Held in the hand-over slot while the host makes the array: if that aborts, the next
    // scanner routine (or the exit handler) frees it.
    gState.handOver.Begin(own);
    array = HostApi::ImportArray(nDims, dims, IDL_TYP_BYTE, own, FreePixels, nullptr);
    gState.handOver.End();
    // A host that copies imported data never calls back for this memory.
    if (HostApi::ArrayOf(array)->data != own) free(own);
    HostApi::CopyVar(array, argv[0]);
  } else {
    // Short of memory here: the host's own array, whose allocation reports the shortage.
    auto *pixels = reinterpret_cast<uint8_t *>(
        HostApi::MakeArray(IDL_TYP_BYTE, nDims, dims, IDL_ARR_INI_NOP, &array));
    HostApi::CopyVar(array, argv[0]);
    ConvertRows(data, geometry.rowBytes, info.BitsPerSample[0], channels, info.BitsPerPixel / 8,
                width, height, pixels);
  }

  if (platform::Platform().globalUnlock(image.block) != 0)
    Message(M_KALDERS_ERROR, IDL_MSG_INFO, "Bad lock count");
  ReleaseImage();
}

}  // namespace

IDL_VPTR TWAIN_ACQUIRE(int argc, IDL_VPTR *argv, char *argk) {
  if (!EnsureWindow()) return HostApi::MakeLong(kFailed);
  if (gState.sessionOpen) return HostApi::MakeLong(kWrongSessionState);
  IDL_VPTR plain[5];
  AcquireKeywords kw;
  const int n = kAcquireKeywords.Read(argc, argv, argk, plain, &kw);
  const TW_UINT16 showUI = kw.hideGui != 0 ? 0 : 1;
  kAcquireKeywords.Release(&kw);
  for (int i = 0; i < n; ++i)
    if (!HostApi::IsNamed(plain[i])) HostApi::RequireNamed(plain[i], IDL_MSG_LONGJMP);
  const Result rc = OpenSession(showUI);
  if (rc != kDone) return HostApi::MakeLong(rc);
  StartImage();
  EventStatus status = kNoEvent;
  const bool arrived = WaitForTransfer(&gState.acquired, &status, HostInterrupt());
  CloseAll();
  if (!arrived) return HostApi::MakeLong(kFailed);
  ConvertImage(n, plain);
  return HostApi::MakeLong(kDone);
}

IDL_VPTR TWAIN_GRAB(int argc, IDL_VPTR *argv, char *) {
  for (int i = 0; i < argc; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);
  if (!gState.sessionOpen) return HostApi::MakeLong(kWrongSessionState);
  StartImage();
  if (!MemoryTransfer(gState.window, &gState.acquired)) return HostApi::MakeLong(kFailed);
  ConvertImage(argc, argv);
  return HostApi::MakeLong(kDone);
}

}  // namespace kalders::twain
