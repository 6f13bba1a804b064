// The video family: one capture window (child of a hidden window of the family's own) with at most
// one capture driver connected, and the five routines that list, connect and grab from drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host_api.h"
#include "vfw_platform.h"

namespace kalders {

// Module-wide capture state, empty at load.
struct VideoState {
  vfwplat::Window parentWindow = nullptr;
  vfwplat::Window captureWindow = nullptr;
  int32_t connected = 0;              // non-zero while a driver is connected
  vfwplat::Device *device = nullptr;  // the connected driver's device
  vfwplat::Converter *decompressor = nullptr;
  vfwplat::FrameFormat inputFormat;  // the connected driver's format (with a decompressor)
  vfwplat::FrameBuffer frames;       // where grabs put their bitmaps (kept between grabs)
  uint8_t *lastFrame = nullptr;      // the latest grab's bitmap in frames, until the grab ends
  size_t lastFrameLength = 0;
};
extern VideoState gVideo;

// Makes the windows on first use and connects driver 0 then; false when they cannot be made.
bool EnsureCaptureWindow();
// Connects the driver at index; returns the non-zero connection result, or 0. A driver whose
// format cannot be converted to 24-bit RGB is disconnected again.
int32_t ConnectDriver(int32_t index);
// Disconnects the connected driver and releases its decompressor.
void DisconnectDriver();
// Releases the decompressor, then finds one for the connected driver's current format.
void SetupDecompressor();
// Forgets the latest frame (its memory stays for the next grab).
void DropLastFrame();
// The family's exit handler.
void VfwExit();

HostApi::Var VFW_PRESENT(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_DIALOG(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_GRAB(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_CONNECT(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_LIST(int argc, HostApi::Var *argv, char *argk);

}  // namespace kalders
