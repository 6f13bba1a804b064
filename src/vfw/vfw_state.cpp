#include <cstdlib>

#include "vfw.h"

namespace kalders {

VideoState gVideo;

bool EnsureCaptureWindow() {
  if (gVideo.parentWindow) return true;
  gVideo.parentWindow = vfwplat::CreateHiddenWindow();
  if (!gVideo.parentWindow) return false;
  gVideo.captureWindow = vfwplat::CreateCaptureWindow(gVideo.parentWindow);
  if (!gVideo.captureWindow) {
    vfwplat::DestroyWindow(gVideo.parentWindow);
    gVideo.parentWindow = nullptr;
    return false;
  }
  ConnectDriver(0);  // the first driver, when there is one
  return true;
}

int32_t ConnectDriver(int32_t index) {
  if (!vfwplat::IsWindow(gVideo.captureWindow)) {
    gVideo.connected = 0;
    return 0;
  }
  gVideo.device = vfwplat::Connect(index);
  gVideo.connected = gVideo.device ? 1 : 0;
  if (!gVideo.connected) return 0;
  SetupDecompressor();
  if (gVideo.decompressor) return gVideo.connected;
  DisconnectDriver();
  return 0;
}

// The decompressor goes with the device: it holds the device's descriptor, which must not outlive
// the connection (the number could be reused by anything the process opens next).
void DisconnectDriver() {
  vfwplat::CloseConverter(gVideo.decompressor);
  gVideo.decompressor = nullptr;
  gVideo.inputFormat = vfwplat::FrameFormat();
  vfwplat::Disconnect(gVideo.device);
  DropLastFrame();
  vfwplat::ReleaseFrameBuffer(&gVideo.frames);
  gVideo.device = nullptr;
  gVideo.connected = 0;
}

void SetupDecompressor() {
  if (gVideo.decompressor) {
    vfwplat::CloseConverter(gVideo.decompressor);
    gVideo.decompressor = nullptr;
    gVideo.inputFormat = vfwplat::FrameFormat();
  }
  if (!gVideo.connected) return;
  // A driver that cannot report a usable format gets no decompressor.
  if (!vfwplat::ReadFormat(gVideo.device, &gVideo.inputFormat)) return;
  gVideo.decompressor = vfwplat::LocateConverter(gVideo.device, gVideo.inputFormat);
}

void DropLastFrame() {
  gVideo.lastFrame = nullptr;
  gVideo.lastFrameLength = 0;
}

void VfwExit() {
  DropLastFrame();
  vfwplat::ReleaseFrameBuffer(&gVideo.frames);
  if (gVideo.captureWindow) {
    if (gVideo.connected) DisconnectDriver();
    gVideo.connected = 0;
    vfwplat::DestroyWindow(gVideo.captureWindow);
    gVideo.captureWindow = nullptr;
  }
  if (gVideo.parentWindow) {
    vfwplat::DestroyWindow(gVideo.parentWindow);
    gVideo.parentWindow = nullptr;
  }
  SetupDecompressor();  // with nothing connected this only releases the decompressor
  vfwplat::Unload();
}

}  // namespace kalders
