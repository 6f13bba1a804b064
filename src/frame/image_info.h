// ImageInfo: the anonymous structure that describes an acquired image. The scanner and the video
// families both hand it out beside their image arrays, each filling it its own way.
#pragma once

#include "host_api.h"

namespace kalders {

// The values an acquisition knows about its image.
struct ImageDescription {
  IDL_LONG channels = 0;        // CHANNELS
  IDL_LONG width = 0;           // DIMENSIONS[0]
  IDL_LONG height = 0;          // DIMENSIONS[1]
  float dpi[2] = {0.0f, 0.0f};  // DPI
  bool hasPalette = false;      // HAS_PALETTE
  const char *source = "";      // TYPE: "TWAIN" or "VFW"
};

// A new temporary one-element ImageInfo structure (tags CHANNELS, DIMENSIONS, DPI, HAS_PALETTE,
// IMAGE_INDEX, NUM_IMAGES, PIXEL_TYPE, TYPE) holding the description; IMAGE_INDEX is 0, NUM_IMAGES
// 1 and PIXEL_TYPE 1 (byte). The definition is made anew on every call, since some hosts release
// structure definitions at the end of the call that made them.
HostApi::Var MakeImageInfo(const ImageDescription &image);

}  // namespace kalders
