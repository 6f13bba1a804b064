// VFW_GRAB: one frame of the connected driver as a byte image and its ImageInfo. Frames converted
// from a device are always 24-bit colour, so there is never a palette (the palette outputs stay
// untouched).
#include <cstdlib>

#include "frame/host_interrupt.h"
#include "frame/image_info.h"
#include "vfw.h"

namespace kalders::vfw {
namespace {

// There is no capture window on a screen whose resolution could be asked; frames are described at
// the conventional screen resolution.
constexpr float kScreenDpi = 96.0f;

void FreePixels(UCHAR *pixels) { std::free(pixels); }

}  // namespace

HostApi::Var VFW_GRAB(int argc, HostApi::Var *argv, char *) {
  gState.handOver.ReleaseAbandoned();
  if (!EnsureCaptureWindow()) return HostApi::MakeLong(kVideoFailed);
  if (!gState.connected) return HostApi::MakeLong(kNotConnected);
  for (int i = 0; i < argc; ++i)
    if (!HostApi::IsNamed(argv[i])) HostApi::RequireNamed(argv[i], IDL_MSG_LONGJMP);

  // The frame is converted straight into memory of the module's own (not cleared: the conversion
  // writes every byte), which the host then takes over as the image's data. The C allocator hands
  // the large block freed with the previous image straight back, so a stream of grabs costs no
  // fresh pages. The block sits in the hand-over slot until the host owns it: if a host call in
  // between aborts (out of memory), the next grab or the exit handler frees it.
  const platform::FrameFormat &format = gState.inputFormat;
  auto *pixels = static_cast<uint8_t *>(std::malloc(platform::ImageBytes(format)));
  if (!pixels) return HostApi::MakeLong(kVideoFailed);
  gState.handOver.Begin(pixels);
  if (!platform::GrabImage(gState.device, gState.decompressor, format, HostInterrupt(), pixels)) {
    gState.handOver.ReleaseAbandoned();
    return HostApi::MakeLong(kVideoFailed);
  }

  // Everything is made before the outputs change, so that an abort leaves them as they were.
  ImageDescription description;
  description.channels = 3;
  description.width = static_cast<int32_t>(format.width);
  description.height = static_cast<int32_t>(format.height);
  description.dpi[0] = description.dpi[1] = kScreenDpi;
  description.hasPalette = false;
  description.source = "VFW";
  HostApi::Var info = MakeImageInfo(description);
  IDL_MEMINT dims[3] = {3, static_cast<IDL_MEMINT>(format.width),
                        static_cast<IDL_MEMINT>(format.height)};
  HostApi::Var array = HostApi::ImportArray(3, dims, IDL_TYP_BYTE, pixels, FreePixels, nullptr);
  gState.handOver.End();
  // A host that copies imported data never calls back for this memory.
  if (HostApi::ArrayOf(array)->data != pixels) std::free(pixels);

  HostApi::CopyVar(info, argv[1]);
  HostApi::CopyVar(array, argv[0]);
  return HostApi::MakeLong(kVideoDone);
}

}  // namespace kalders::vfw
