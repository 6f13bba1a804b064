// The seven host-callable scanner routines and the host part of the image conversion.
//
// The image block of a conversion, and its pixels until the host has taken them over, sit in
// module-wide slots while host variables are made: a host allocation may abort, and the next
// scanner routine (or the exit handler) then frees what the aborted one left, instead of losing it.
#include "twain/twain_routines.h"

#include <cstdlib>
#include <cstring>

#include "frame/image_info.h"
#include "frame/messages.h"
#include "twain/twain_session.h"

namespace kalders {

using namespace twain_session;

namespace {

AcquiredImage gAcquired;  // the image being fetched or converted; its block is owned here

uint8_t *gHandOver;  // image pixels while the host makes their array; null otherwise

IDL_LONG gHideGui;  // HIDE_GUI

// The free callback of an image array: its pixels came from the C allocator.
void freePixels(UCHAR *pixels) { free(pixels); }

// Fast-scan marker first, then the keywords in alphabetical order.
IDL_KW_PAR gAcquireKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("HIDE_GUI"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gHideGui)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

int askInterrupt(void *) { return HostApi::Interrupted(0); }

// A fresh image record; a block left by an aborted conversion is freed first. The transfer
// converts the rows into pixels as they arrive.
void startImage() {
  releaseTwainImage();
  std::memset(&gAcquired, 0, sizeof gAcquired);
  gAcquired.wantPixels = true;
}

// Checks the image, then stores the image array, the ImageInfo structure and (for palette images)
// the palette planes into the routine's plain arguments. Frees the block on every path; a layout
// refusal aborts after releasing the keyword processing when `keywords` says the routine has one.
void convertImage(int argc, IDL_VPTR *argv, bool keywords) {
  AcquiredImage &image = gAcquired;
  auto *data = static_cast<const uint8_t *>(twainplat::GlobalLock(image.block));
  TW_IMAGEINFO &info = image.imageInfo;
  if (const char *refusal = layoutRefusal(&info)) {
    releaseTwainImage();
    if (keywords) HostApi::KeywordCleanup(IDL_KW_CLEAN);
    Message(M_KALDERS_BADDIBFORMAT, IDL_MSG_LONGJMP, refusal);
    return;
  }
  const ImageGeometry geometry = imageGeometry(info);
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
      convertRows(data, geometry.rowBytes, info.BitsPerSample[0], channels, info.BitsPerPixel / 8,
                  width, height, own);
  }
  HostApi::Var array;
  if (own) {
    // Held in the hand-over slot while the host makes the array: if that aborts, the next
    // scanner routine (or the exit handler) frees it.
    gHandOver = own;
    array = HostApi::ImportArray(nDims, dims, IDL_TYP_BYTE, own, freePixels, nullptr);
    gHandOver = nullptr;
    // A host that copies imported data never calls back for this memory.
    if (HostApi::ArrayOf(array)->data != own) free(own);
    HostApi::CopyVar(array, argv[0]);
  } else {
    // Short of memory here: the host's own array, whose allocation reports the shortage.
    auto *pixels = reinterpret_cast<uint8_t *>(
        HostApi::MakeArray(IDL_TYP_BYTE, nDims, dims, IDL_ARR_INI_NOP, &array));
    HostApi::CopyVar(array, argv[0]);
    convertRows(data, geometry.rowBytes, info.BitsPerSample[0], channels, info.BitsPerPixel / 8,
                width, height, pixels);
  }

  if (twainplat::GlobalUnlock(image.block) != 0)
    Message(M_KALDERS_ERROR, IDL_MSG_INFO, "Bad lock count");
  releaseTwainImage();
}

}  // namespace

void releaseTwainImage() {
  free(gHandOver);
  gHandOver = nullptr;
  free(gAcquired.pixels);
  gAcquired.pixels = nullptr;
  if (gAcquired.block) twainplat::GlobalFree(gAcquired.block);
  gAcquired.block = nullptr;
  gAcquired.blockBytes = 0;
}

IDL_VPTR TWAIN_PRESENT(int, IDL_VPTR *, char *) { return HostApi::MakeLong(presentSession()); }

IDL_VPTR TWAIN_SELECT(int, IDL_VPTR *, char *) { return HostApi::MakeLong(selectSession()); }

IDL_VPTR TWAIN_OPEN(int, IDL_VPTR *, char *) { return HostApi::MakeLong(openSessionRoutine()); }

IDL_VPTR TWAIN_CLOSE(int, IDL_VPTR *, char *) { return HostApi::MakeLong(closeSessionRoutine()); }

IDL_VPTR TWAIN_ACQUIRE(int argc, IDL_VPTR *argv, char *argk) {
  if (!ensureWindow()) return HostApi::MakeLong(-1);
  if (gSession.sessionOpen) return HostApi::MakeLong(-10);
  IDL_VPTR plain[5];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  const int n = HostApi::GetKeywords(argc, argv, argk, gAcquireKeywords, plain, 1);
  for (int i = 0; i < n; ++i) {
    if (!HostApi::IsNamed(plain[i])) {
      HostApi::KeywordCleanup(IDL_KW_CLEAN);
      HostApi::RequireNamed(plain[i], IDL_MSG_LONGJMP);
    }
  }
  const TW_UINT16 showUI = gHideGui != 0 ? 0 : 1;
  const int rc = openSession(showUI);
  if (rc != 0) {
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
    return HostApi::MakeLong(rc);
  }
  startImage();
  int status = 0;
  const bool arrived = waitForTransfer(&gAcquired, &status, askInterrupt, nullptr);
  closeAll();
  if (!arrived) {
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
    return HostApi::MakeLong(-1);
  }
  convertImage(n, plain, true);
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::MakeLong(0);
}

IDL_VPTR TWAIN_GRAB(int argc, IDL_VPTR *argv, char *) {
  for (int i = 0; i < argc; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);
  if (!gSession.sessionOpen) return HostApi::MakeLong(-10);
  startImage();
  if (!memoryTransfer(gSession.window, &gAcquired)) return HostApi::MakeLong(-1);
  convertImage(argc, argv, false);
  return HostApi::MakeLong(0);
}

IDL_VPTR TWAIN_LIST(int, IDL_VPTR *, char *) { return HostApi::MakeLong(-1); }

}  // namespace kalders
