// VFW_GRAB: one frame of the connected driver as a byte image, its ImageInfo and, for palette
// images, the red, green and blue planes of the palette.
#include "frame/host_interrupt.h"
#include "frame/image_info.h"
#include "frame/messages.h"
#include "vfw.h"
#include "vfw_core.h"

namespace kalders::vfw {
namespace {

// There is no capture window on a screen whose resolution could be asked; frames are described at
// the conventional screen resolution.
constexpr float kScreenDpi = 96.0f;

// Refuses the frame with the module's bitmap-format message (after freeing it).
void Refuse(const char *what) {
  DropLastFrame();
  Message(M_KALDERS_BADDIBFORMAT, IDL_MSG_LONGJMP, what);
}

}  // namespace

HostApi::Var VFW_GRAB(int argc, HostApi::Var *argv, char *) {
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(kVideoFailed);
  if (!gState.connected) return HostApi::MakeLong(kNotConnected);
  for (int i = 0; i < argc; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);

  // The frame's block stays in the family state until the grab ends, so a host abort in between
  // (out of memory) leaves nothing unowned: the next grab, a disconnection or the exit handler
  // gives it back.
  DropLastFrame();
  gState.lastFrameLength =
      platform::GrabBitmap(gState.device, gState.decompressor, gState.inputFormat, HostInterrupt(),
                           &gState.frames, &gState.lastFrame);
  if (gState.lastFrameLength == 0) return HostApi::MakeLong(kVideoFailed);

  DibImage image;
  switch (InspectDib(gState.lastFrame.data, gState.lastFrameLength, &image)) {
    case DibCheck::kOk:
      break;
    case DibCheck::kCompressed:
      Refuse("Compressed");
      break;
    case DibCheck::kFourOrSixteen:
      Refuse("4bit and 16 bit");
      break;
    case DibCheck::kMalformed:  // a frame shorter than its header claims is never read
      DropLastFrame();
      return HostApi::MakeLong(kVideoFailed);
  }

  ImageDescription description;
  description.channels = image.channels;
  description.width = image.width;
  description.height = image.height;
  description.dpi[0] = description.dpi[1] = kScreenDpi;
  description.hasPalette = image.paletteCount != 0;
  description.source = "VFW";
  HostApi::CopyVar(MakeImageInfo(description), argv[1]);

  if (image.paletteCount != 0) {
    static const int kPlaneByte[3] = {2, 1, 0};  // red, green, blue within a colour-table entry
    for (int plane = 0; plane < 3 && 2 + plane < argc; ++plane) {
      HostApi::Var vector;
      auto *data = reinterpret_cast<uint8_t *>(
          HostApi::MakeVector(IDL_TYP_BYTE, image.paletteCount, IDL_ARR_INI_ZERO, &vector));
      CopyPalettePlane(image, kPlaneByte[plane], data);
      HostApi::CopyVar(vector, argv[2 + plane]);
    }
  }

  IDL_MEMINT dims[3];
  int nDims = 0;
  if (image.channels != 1) dims[nDims++] = image.channels;
  dims[nDims++] = image.width;
  dims[nDims++] = image.height;
  HostApi::Var array;
  // Zero-filled unless the conversion writes every byte anyway.
  auto *pixels = reinterpret_cast<uint8_t *>(
      HostApi::MakeArray(IDL_TYP_BYTE, nDims, dims,
                         DibFillsEveryByte(image) ? IDL_ARR_INI_NOP : IDL_ARR_INI_ZERO, &array));
  CopyDibPixels(image, pixels);
  HostApi::CopyVar(array, argv[0]);

  DropLastFrame();
  return HostApi::MakeLong(kVideoDone);
}

}  // namespace kalders::vfw
