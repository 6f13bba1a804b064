// The video family: one capture window (child of a hidden window of the family's own) with at most
// one capture driver connected, and the five routines that list, connect and grab from drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame/hand_over.h"
#include "frame/host_api.h"
#include "vfw_platform.h"

namespace kalders::vfw {

// Results of the routines (VFW_LIST gives the count of drivers instead).
enum VideoResult : int32_t {
  kVideoDone = 0,      // connected, disconnected, or the frame was grabbed
  kWindowsMade = 1,    // VFW_PRESENT: the family's windows exist
  kVideoFailed = -1,   // see the routine
  kNotConnected = -2,  // no driver is connected
};

// Everything the family keeps between calls, empty at load.
struct FamilyState {
  platform::Window parentWindow = nullptr;
  platform::Window captureWindow = nullptr;
  bool connected = false;              // a driver is connected
  platform::Device *device = nullptr;  // the connected driver's device
  platform::Converter *decompressor = nullptr;
  platform::FrameFormat inputFormat;  // the connected driver's format (with a decompressor)
  // A grab's pixels while the host makes their array (freed by the next grab or at exit when a
  // host call aborts in between).
  HandOverSlot handOver{std::free};
};
extern FamilyState gState;

// Makes the windows on first use and connects driver 0 then; false when they cannot be made.
bool EnsureCaptureWindow();
// Connects the driver at index; false when it cannot be. A driver whose format cannot be converted
// to 24-bit RGB is disconnected again.
bool ConnectDriver(int32_t index);
// Disconnects the connected driver and releases its decompressor.
void DisconnectDriver();
// Releases the decompressor, then finds one for the connected driver's current format.
void SetupDecompressor();
// Gives back the windows, the driver, abandoned pixels and the device library (the family's exit).
void ExitFamilyState();

HostApi::Var VFW_PRESENT(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_DIALOG(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_GRAB(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_CONNECT(int argc, HostApi::Var *argv, char *argk);
HostApi::Var VFW_LIST(int argc, HostApi::Var *argv, char *argk);

}  // namespace kalders::vfw
