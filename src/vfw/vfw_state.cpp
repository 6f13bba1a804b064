// The video family's state between calls: its windows and the connected driver.
#include "vfw.h"

namespace kalders::vfw {

FamilyState gState;

bool EnsureCaptureWindow() {
  if (gState.parentWindow) return true;
  gState.parentWindow = platform::CreateHiddenWindow();
  if (!gState.parentWindow) return false;
  gState.captureWindow = platform::CreateCaptureWindow(gState.parentWindow);
  if (!gState.captureWindow) {
    platform::DestroyWindow(gState.parentWindow);
    gState.parentWindow = nullptr;
    return false;
  }
  ConnectDriver(0);  // the first driver, when there is one
  return true;
}

bool ConnectDriver(int32_t index) {
  if (!platform::IsWindow(gState.captureWindow)) {
    gState.connected = false;
    return false;
  }
  gState.device = platform::Connect(index);
  gState.connected = gState.device != nullptr;
  if (!gState.connected) return false;
  SetupDecompressor();
  if (gState.decompressor) return true;
  DisconnectDriver();
  return false;
}

// The decompressor goes with the device: it holds the device's descriptor, which must not outlive
// the connection (the number could be reused by anything the process opens next).
void DisconnectDriver() {
  platform::CloseConverter(gState.decompressor);
  gState.decompressor = nullptr;
  gState.inputFormat = platform::FrameFormat();
  platform::Disconnect(gState.device);
  gState.device = nullptr;
  gState.connected = false;
}

void SetupDecompressor() {
  if (gState.decompressor) {
    platform::CloseConverter(gState.decompressor);
    gState.decompressor = nullptr;
    gState.inputFormat = platform::FrameFormat();
  }
  if (!gState.connected) return;
  // A driver that cannot report a usable format gets no decompressor.
  if (!platform::ReadFormat(gState.device, &gState.inputFormat)) return;
  gState.decompressor = platform::LocateConverter(gState.device, gState.inputFormat);
}

void ExitFamilyState() {
  gState.handOver.ReleaseAbandoned();
  if (gState.captureWindow) {
    if (gState.connected) DisconnectDriver();
    gState.connected = false;
    platform::DestroyWindow(gState.captureWindow);
    gState.captureWindow = nullptr;
  }
  if (gState.parentWindow) {
    platform::DestroyWindow(gState.parentWindow);
    gState.parentWindow = nullptr;
  }
  SetupDecompressor();  // with nothing connected this only releases the decompressor
  platform::Unload();
}

}  // namespace kalders::vfw
