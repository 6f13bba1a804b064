// Helpers for writing the scripted manager's images, shared by the module and core tests.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_dsm.h"

namespace twaintest {

using namespace kalders::twain;

// Opens the fake, points the module at it and gives the source a name.
inline fakedsm::Fake *OpenFake(void **handle) {
  setenv("KALDERS_TWAIN_DSM", KALDERS_FAKE_DSM, 1);
  *handle = dlopen(KALDERS_FAKE_DSM, RTLD_NOW | RTLD_LOCAL);
  if (!*handle) return nullptr;
  auto get = reinterpret_cast<fakedsm::Fake *(*)()>(dlsym(*handle, "fake_dsm"));
  fakedsm::Fake *fake = get();
  fake->source.Id = 77;
  std::strcpy(fake->source.Manufacturer, "Test Works");
  std::strcpy(fake->source.ProductName, "Fake Scanner");
  return fake;
}

// Rows padded to multiples of 4 bytes, filled by value(row, byte).
template <typename F>
std::vector<uint8_t> Rows(int height, size_t rowBytes, F value) {
  std::vector<uint8_t> rows(rowBytes * static_cast<size_t>(height));
  for (int r = 0; r < height; ++r)
    for (size_t b = 0; b < rowBytes; ++b) rows[r * rowBytes + b] = value(r, b);
  return rows;
}

// An image information record; bits per sample the same for every sample.
inline TW_IMAGEINFO Info(int width, int height, int samples, int bits, int pixelType) {
  TW_IMAGEINFO info;
  std::memset(&info, 0, sizeof info);
  info.XResolution = {300, 0};
  info.YResolution = {150, 0x8000};
  info.ImageWidth = width;
  info.ImageLength = height;
  info.SamplesPerPixel = static_cast<TW_INT16>(samples);
  for (int i = 0; i < samples && i < 8; ++i) info.BitsPerSample[i] = static_cast<TW_INT16>(bits);
  info.BitsPerPixel = static_cast<TW_INT16>(samples * bits);
  info.PixelType = static_cast<TW_INT16>(pixelType);
  return info;
}

inline size_t RowBytes(int width, int bitsPerPixel) {
  return (static_cast<size_t>(width) * bitsPerPixel + 31) / 32 * 4;
}

}  // namespace twaintest
