// SND_ACQ_START, SND_ACQ_DATA and SND_ACQ_STOP: the looping capture and the stretches read from it.
#include <algorithm>

#include "frame/host_interrupt.h"
#include "sound.h"

namespace kalders::sound {
namespace {

// SND_ACQ_DATA gives up when no recorded byte arrives for this long beyond the stretch's own
// duration (the server stopped delivering), and ends the capture.
constexpr double kSilentServerSeconds = 2;
// Waits for data sleep a tenth of the stretch's duration, but at least 1 ms (so that short
// stretches do not spin) and at most 50 ms (so that the user's interrupt is seen promptly).
constexpr int kShortestNap = 1;
constexpr int kLongestNap = 50;

enum WaitOutcome { kDataReady, kCaptureLost, kInterrupted };

// Waits until at least bytes are waiting in the ring, the recording fails or stalls, or the user
// asks to stop.
WaitOutcome WaitForStretch(uint32_t bytes, double seconds, InterruptCheck interrupted) {
  int nap = std::clamp(static_cast<int>(seconds * 100), kShortestNap, kLongestNap);
  double lastArrival = platform::Now();
  uint64_t lastTotal = 0;
  bool first = true;
  for (;;) {
    uint64_t total;
    if (!platform::CapturePosition(&total)) return kCaptureLost;
    // A recording that lapped the reader has more than enough waiting: the copy tells the lap.
    if (total - gState.capture.readFrom >= bytes) return kDataReady;
    double now = platform::Now();
    if (first || total != lastTotal) {
      lastArrival = now;
      lastTotal = total;
      first = false;
    } else if (now - lastArrival > seconds + kSilentServerSeconds) {
      return kCaptureLost;
    }
    if (interrupted()) return kInterrupted;
    platform::Sleep(nap);
  }
}

}  // namespace

IDL_VPTR SND_ACQ_START(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  if (gState.capture.running) {
    // A recording whose server has gone is over: it is ended here and a new one may start.
    uint64_t total;
    if (platform::CapturePosition(&total)) return HostApi::MakeLong(kCaptureRunning);
    EndCapture();
  }
  double seconds = HostApi::ToDouble(argv[0]);
  if (!(seconds > 0)) return HostApi::MakeLong(kCaptureFailed);
  PcmFormat format;
  if (!ChooseCaptureFormat(platform::CaptureFormats(), &format))
    return HostApi::MakeLong(kCaptureFailed);
  gState.capture.format = format;
  uint32_t ringBytes = WholeFrameBytes(seconds, format);
  if (ringBytes == 0 || !platform::StartCapture(format, ringBytes))
    return HostApi::MakeLong(kCaptureFailed);
  gState.capture.running = true;
  gState.capture.ringBytes = ringBytes;
  gState.capture.readFrom = 0;
  gState.capture.lapped = false;
  return HostApi::MakeLong(kCaptureDone);
}

IDL_VPTR SND_ACQ_DATA(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  if (!gState.capture.running) return HostApi::MakeLong(kCaptureFailed);
  double seconds = HostApi::ToDouble(argv[0]);
  if (!(seconds > 0)) return HostApi::MakeLong(kCaptureFailed);
  if (!HostApi::IsNamed(argv[1])) HostApi::RequireNamed(argv[1], IDL_MSG_LONGJMP);
  if (!HostApi::IsNamed(argv[2])) HostApi::RequireNamed(argv[2], IDL_MSG_LONGJMP);
  const PcmFormat format = gState.capture.format;
  uint32_t bytes = WholeFrameBytes(seconds, format);
  // At most half the ring per call, so that a caller who keeps up has half a ring to spare.
  if (bytes == 0 || bytes > gState.capture.ringBytes * 0.5)
    return HostApi::MakeLong(kCaptureFailed);

  IDL_MEMINT frames = bytes / static_cast<uint32_t>(format.BlockAlign());
  IDL_MEMINT dims[2] = {2, frames};
  int nDim = format.channels == 2 ? 2 : 1;
  if (nDim == 1) dims[0] = frames;
  IDL_VPTR stretch = nullptr;
  char *data = HostApi::MakeArray(format.bitsPerSample == 16 ? IDL_TYP_INT : IDL_TYP_BYTE, nDim,
                                  dims, IDL_ARR_INI_NOP, &stretch);

  WaitOutcome outcome = WaitForStretch(bytes, seconds, HostInterrupt());
  if (outcome != kDataReady) {
    if (outcome == kCaptureLost) EndCapture();  // an interrupt leaves the capture running
    HostApi::FreeTemp(stretch);
    return HostApi::MakeLong(kCaptureFailed);
  }
  // After a lap that was reported, the stretch starts at the oldest frame still kept, even when the
  // recording has overwritten more since: the caller already knows of the gap.
  if (!platform::CaptureCopy(&gState.capture.readFrom, bytes, gState.capture.lapped, data)) {
    // The recording lapped the reader: the stretch due is lost. The read position has moved to the
    // oldest frame kept, and the capture goes on.
    gState.capture.lapped = true;
    HostApi::FreeTemp(stretch);
    return HostApi::MakeLong(kCaptureFailed);
  }
  gState.capture.readFrom += bytes;
  gState.capture.lapped = false;
  // The outputs change only now, on success: the rate first, so that one variable given for both
  // ends up holding the samples.
  HostApi::CopyVar(HostApi::MakeLong(format.rate), argv[1]);
  HostApi::CopyVar(stretch, argv[2]);
  return HostApi::MakeLong(kCaptureDone);
}

IDL_VPTR SND_ACQ_STOP(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  (void)argv;
  EndCapture();
  return HostApi::MakeLong(kCaptureDone);
}

}  // namespace kalders::sound
