#include <cstdlib>

#include "vfw.h"

namespace kalders {

CaptureState gCapture;

bool EnsureCaptureWindow() {
  if (gCapture.parentWindow) return true;
  gCapture.parentWindow = vfwplat::CreateHiddenWindow();
  if (!gCapture.parentWindow) return false;
  gCapture.captureWindow = vfwplat::CreateCaptureWindow(gCapture.parentWindow);
  if (!gCapture.captureWindow) {
    vfwplat::DestroyWindow(gCapture.parentWindow);
    gCapture.parentWindow = nullptr;
    return false;
  }
  ConnectDriver(0);  // the first driver, when there is one
  return true;
}

int32_t ConnectDriver(int32_t index) {
  if (!vfwplat::IsWindow(gCapture.captureWindow)) {
    gCapture.connected = 0;
    return 0;
  }
  gCapture.device = vfwplat::Connect(index);
  gCapture.connected = gCapture.device ? 1 : 0;
  if (!gCapture.connected) return 0;
  SetupDecompressor();
  if (gCapture.decompressor) return gCapture.connected;
  DisconnectDriver();
  return 0;
}

// The decompressor goes with the device: it holds the device's descriptor, which must not outlive
// the connection (the number could be reused by anything the process opens next).
void DisconnectDriver() {
  vfwplat::CloseConverter(gCapture.decompressor);
  gCapture.decompressor = nullptr;
  gCapture.inputFormat = vfwplat::FrameFormat();
  vfwplat::Disconnect(gCapture.device);
  gCapture.device = nullptr;
  gCapture.connected = 0;
}

void SetupDecompressor() {
  if (gCapture.decompressor) {
    vfwplat::CloseConverter(gCapture.decompressor);
    gCapture.decompressor = nullptr;
    gCapture.inputFormat = vfwplat::FrameFormat();
  }
  if (!gCapture.connected) return;
  // A driver that cannot report a usable format gets no decompressor.
  if (!vfwplat::ReadFormat(gCapture.device, &gCapture.inputFormat)) return;
  gCapture.decompressor = vfwplat::LocateConverter(gCapture.device, gCapture.inputFormat);
}

void DropLastFrame() {
  std::free(gCapture.lastFrame);
  gCapture.lastFrame = nullptr;
  gCapture.lastFrameLength = 0;
}

void VfwExit() {
  DropLastFrame();
  if (gCapture.captureWindow) {
    if (gCapture.connected) DisconnectDriver();
    gCapture.connected = 0;
    vfwplat::DestroyWindow(gCapture.captureWindow);
    gCapture.captureWindow = nullptr;
  }
  if (gCapture.parentWindow) {
    vfwplat::DestroyWindow(gCapture.parentWindow);
    gCapture.parentWindow = nullptr;
  }
  SetupDecompressor();  // with nothing connected this only releases the decompressor
  vfwplat::Unload();
}

}  // namespace kalders
