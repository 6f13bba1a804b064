// libkalders_twaindsm.so: a scanner source manager over SANE. It exports DSM_Entry only and
// presents every SANE device as a source: identities from the device list, one scan per enable,
// the frame handed out by memory transfer in strips of whole rows (each padded to a multiple of 4
// bytes, top row first), and the ready notification through the application's registered callback.
//
// One application and one open source at a time, which is all the module uses. Every request runs
// on the caller's thread; the callback is called from inside MSG_ENABLEDS.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "twain/twain_types.h"

using namespace kalders::twain;

namespace {

// Where a source stands in the protocol's states.
enum SourceState {
  kClosed = 0,   // no source open
  kOpen = 4,     // open, not enabled
  kEnabled = 5,  // enabled, no frame waiting (a finished frame returns here)
  kReady = 6,    // a frame started and announced
  kSending = 7,  // strips of the frame being handed out
};

struct Manager {
  bool open = false;        // MSG_OPENDSM done (SANE initialised)
  TW_UINT32 nextAppId = 1;  // application ids handed out
  TW_UINT16 condition = 0;  // condition code of the last request
  const SANE_Device **devices = nullptr;
  int deviceCount = 0;

  // The open source.
  SourceState state = kClosed;
  SANE_Handle handle = nullptr;
  TW_IDENTITY identity{};
  DsmEntryProc *callback = nullptr;
  SANE_Parameters params{};
  size_t rowBytes = 0;  // rows as handed out: bytes_per_line rounded up to 4
  int rowsSent = 0;     // rows of the frame handed out so far
  double dpi = 0;       // the device resolution when the frame started
};

Manager gDsm;

TW_UINT16 Fail(TW_UINT16 condition, TW_UINT16 rc = TWRC_FAILURE) {
  gDsm.condition = condition;
  return rc;
}

TW_UINT16 Success() {
  gDsm.condition = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

void CopyText(char (&field)[34], const char *text) {
  std::memset(field, 0, sizeof field);
  if (text) std::strncpy(field, text, sizeof field - 1);
}

bool LoadDevices() {
  gDsm.devices = nullptr;
  gDsm.deviceCount = 0;
  if (sane_get_devices(&gDsm.devices, SANE_TRUE) != SANE_STATUS_GOOD || !gDsm.devices) return false;
  while (gDsm.devices[gDsm.deviceCount]) ++gDsm.deviceCount;
  return true;
}

// The default device: the one named by KALDERS_SANE_DEVICE, else the first; -1 when none.
int DefaultDevice() {
  if (gDsm.deviceCount == 0) return -1;
  const char *wanted = getenv("KALDERS_SANE_DEVICE");
  if (wanted && *wanted) {
    for (int i = 0; i < gDsm.deviceCount; ++i)
      if (std::strcmp(gDsm.devices[i]->name, wanted) == 0) return i;
    return -1;
  }
  return 0;
}

void FillIdentity(int device, TW_IDENTITY *id) {
  const SANE_Device *d = gDsm.devices[device];
  std::memset(id, 0, sizeof *id);
  id->Id = static_cast<TW_UINT32>(device + 1);
  id->Version.MajorNum = 1;
  id->Version.Language = TWLG_USA;
  id->Version.Country = TWCY_USA;
  CopyText(id->Version.Info, d->name);
  id->ProtocolMajor = 1;
  id->ProtocolMinor = 7;
  id->SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyText(id->Manufacturer, d->vendor);
  CopyText(id->ProductFamily, d->type);
  CopyText(id->ProductName, d->model);
}

// The device an identity names: by Id, else by product name, else the default.
int DeviceFor(const TW_IDENTITY &id) {
  if (id.Id >= 1 && static_cast<int>(id.Id) <= gDsm.deviceCount) return static_cast<int>(id.Id) - 1;
  if (id.ProductName[0]) {
    for (int i = 0; i < gDsm.deviceCount; ++i)
      if (std::strncmp(gDsm.devices[i]->model, id.ProductName, sizeof id.ProductName - 1) == 0)
        return i;
    return -1;
  }
  return DefaultDevice();
}

/* ---- Manager and source identity ---------------------------------------------------------------
 */

TW_UINT16 Parent(TW_IDENTITY *origin, TW_UINT16 msg) {
  if (msg == MSG_OPENDSM) {
    if (gDsm.open) return Fail(TWCC_SEQERROR);
    SANE_Int version = 0;
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return Fail(TWCC_BUMMER);
    gDsm.open = true;
    origin->Id = gDsm.nextAppId++;
    return Success();
  }
  if (msg == MSG_CLOSEDSM) {
    if (!gDsm.open || gDsm.state != kClosed) return Fail(TWCC_SEQERROR);
    sane_exit();
    gDsm.open = false;
    gDsm.devices = nullptr;
    gDsm.deviceCount = 0;
    return Success();
  }
  return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 Identity(TW_UINT16 msg, TW_IDENTITY *id) {
  if (!gDsm.open) return Fail(TWCC_SEQERROR);
  switch (msg) {
    case MSG_GETDEFAULT:
    case MSG_USERSELECT: {
      // No dialog here: the choice is the default device.
      if (!LoadDevices()) return Fail(TWCC_NODS);
      const int device = DefaultDevice();
      if (device < 0) return Fail(TWCC_NODS);
      FillIdentity(device, id);
      return Success();
    }
    case MSG_OPENDS: {
      if (gDsm.state != kClosed) return Fail(TWCC_SEQERROR);
      if (!LoadDevices()) return Fail(TWCC_NODS);
      const int device = DeviceFor(*id);
      if (device < 0) return Fail(TWCC_NODS);
      SANE_Handle handle = nullptr;
      if (sane_open(gDsm.devices[device]->name, &handle) != SANE_STATUS_GOOD)
        return Fail(TWCC_OPERATIONERROR);
      FillIdentity(device, id);
      gDsm.identity = *id;
      gDsm.handle = handle;
      gDsm.callback = nullptr;
      gDsm.state = kOpen;
      return Success();
    }
    case MSG_CLOSEDS:
      if (gDsm.state != kOpen) return Fail(TWCC_SEQERROR);
      sane_close(gDsm.handle);
      gDsm.handle = nullptr;
      gDsm.callback = nullptr;
      gDsm.state = kClosed;
      return Success();
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

/* ---- Capabilities ------------------------------------------------------------------------------
 */

TW_HANDLE OneValue(TW_UINT16 value) {
  auto *one = static_cast<TW_ONEVALUE *>(calloc(1, sizeof(TW_ONEVALUE)));
  if (!one) return nullptr;
  one->ItemType = TWTY_UINT16;
  one->Item = value;
  return one;
}

TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY *cap) {
  if (msg == MSG_SET) {
    if (gDsm.state != kOpen) return Fail(TWCC_SEQERROR);
    if (cap->Cap != ICAP_XFERMECH) return Fail(TWCC_BADCAP);
    TW_ONEVALUE one;
    if (cap->ConType != TWON_ONEVALUE || !cap->hContainer) return Fail(TWCC_BADVALUE);
    std::memcpy(&one, cap->hContainer, sizeof one);
    // Memory transfers only.
    if ((one.Item & 0xFFFF) != TWSX_MEMORY) return Fail(TWCC_BADVALUE);
    return Success();
  }
  if (msg == MSG_GET || msg == MSG_GETCURRENT) {
    TW_UINT16 value;
    if (cap->Cap == ICAP_UNITS)
      value = TWUN_INCHES;
    else if (cap->Cap == ICAP_PIXELFLAVOR)
      value = TWPF_VANILLA;  // SANE's lineart: a set bit is black, so 0 is white
    else if (cap->Cap == ICAP_XFERMECH)
      value = TWSX_MEMORY;
    else
      return Fail(TWCC_BADCAP);
    cap->ConType = TWON_ONEVALUE;
    cap->hContainer = OneValue(value);
    if (!cap->hContainer) return Fail(TWCC_LOWMEMORY);
    return Success();
  }
  return Fail(TWCC_BADPROTOCOL);
}

/* ---- Scanning ----------------------------------------------------------------------------------
 */

// The device's resolution option in dots per inch; 0 when it has none.
double Resolution() {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(gDsm.handle, i);
    if (!d) return 0;
    if (!d->name || std::strcmp(d->name, SANE_NAME_SCAN_RESOLUTION) != 0) continue;
    SANE_Word value = 0;
    if (sane_control_option(gDsm.handle, i, SANE_ACTION_GET_VALUE, &value, nullptr) !=
        SANE_STATUS_GOOD)
      return 0;
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(value) : value;
  }
}

TW_FIX32 ToFix32(double v) {
  const long scaled = static_cast<long>(v * 65536.0 + 0.5);
  return {static_cast<TW_INT16>(scaled >> 16), static_cast<TW_UINT16>(scaled & 0xFFFF)};
}

// Starts a frame and reads its parameters; the source is then ready to hand it out.
TW_UINT16 StartFrame() {
  // Options can be read only between scans.
  gDsm.dpi = Resolution();
  const SANE_Status status = sane_start(gDsm.handle);
  if (status != SANE_STATUS_GOOD) return Fail(TWCC_OPERATIONERROR);
  if (sane_get_parameters(gDsm.handle, &gDsm.params) != SANE_STATUS_GOOD) {
    sane_cancel(gDsm.handle);
    return Fail(TWCC_BUMMER);
  }
  gDsm.rowBytes = (static_cast<size_t>(gDsm.params.bytes_per_line) + 3) / 4 * 4;
  gDsm.rowsSent = 0;
  gDsm.state = kReady;
  return Success();
}

TW_UINT16 Enable(TW_USERINTERFACE *) {
  if (gDsm.state != kOpen) return Fail(TWCC_SEQERROR);
  // There is no user interface to show: the scan starts at once, shown or not.
  if (StartFrame() != TWRC_SUCCESS) return TWRC_FAILURE;
  if (gDsm.callback)
    gDsm.callback(&gDsm.identity, nullptr, DG_CONTROL, DAT_CALLBACK, MSG_XFERREADY, nullptr);
  return Success();
}

TW_UINT16 Disable() {
  if (gDsm.state < kEnabled) return Fail(TWCC_SEQERROR);
  if (gDsm.state >= kReady) sane_cancel(gDsm.handle);
  gDsm.state = kOpen;
  return Success();
}

TW_UINT16 ImageInfo(TW_IMAGEINFO *info) {
  // An enabled source whose last frame has ended scans again: an application that keeps the
  // source enabled gets one new frame per request.
  if (gDsm.state == kEnabled && StartFrame() != TWRC_SUCCESS) return TWRC_FAILURE;
  if (gDsm.state != kReady) return Fail(TWCC_SEQERROR);
  const SANE_Parameters &p = gDsm.params;
  std::memset(info, 0, sizeof *info);
  if (p.lines < 0 || p.pixels_per_line <= 0) return Fail(TWCC_BUMMER);  // length unknown
  int samples;
  if (p.format == SANE_FRAME_GRAY) {
    samples = 1;
    info->PixelType = p.depth == 1 ? TWPT_BW : TWPT_GRAY;
  } else if (p.format == SANE_FRAME_RGB) {
    samples = 3;
    info->PixelType = TWPT_RGB;
  } else {
    return Fail(TWCC_BUMMER);  // separate colour frames are not offered
  }
  if (p.depth != 1 && p.depth != 8 && p.depth != 16) return Fail(TWCC_BUMMER);
  const TW_FIX32 dpi = ToFix32(gDsm.dpi);
  info->XResolution = info->YResolution = dpi;
  info->ImageWidth = p.pixels_per_line;
  info->ImageLength = p.lines;
  info->SamplesPerPixel = static_cast<TW_INT16>(samples);
  for (int i = 0; i < samples; ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(p.depth);
  info->BitsPerPixel = static_cast<TW_INT16>(samples * p.depth);
  info->Planar = 0;
  info->Compression = 0;
  return Success();
}

TW_UINT16 SetupMemory(TW_SETUPMEMXFER *setup) {
  if (gDsm.state != kReady && gDsm.state != kSending) return Fail(TWCC_SEQERROR);
  // About a quarter of a megabyte of whole rows: a strip that stays in the processor's cache
  // while it is read from the device and then copied into the image.
  const size_t row = gDsm.rowBytes ? gDsm.rowBytes : 4;
  size_t rows = (256 * 1024) / row;
  if (rows < 1) rows = 1;
  setup->MinBufSize = static_cast<TW_UINT32>(row);
  setup->MaxBufSize = static_cast<TW_UINT32>(row * rows * 4);
  setup->Preferred = static_cast<TW_UINT32>(row * rows);
  return Success();
}

// Reads exactly `bytes` of the frame, waiting for SANE's partial reads.
SANE_Status ReadExactly(uint8_t *into, size_t bytes) {
  size_t got = 0;
  while (got < bytes) {
    const size_t ask = bytes - got < (size_t{1} << 30) ? bytes - got : (size_t{1} << 30);
    SANE_Int n = 0;
    const SANE_Status status = sane_read(gDsm.handle, into + got, static_cast<SANE_Int>(ask), &n);
    if (status != SANE_STATUS_GOOD) return status;
    got += static_cast<size_t>(n);
  }
  return SANE_STATUS_GOOD;
}

TW_UINT16 Strip(TW_IMAGEMEMXFER *strip) {
  if (gDsm.state != kReady && gDsm.state != kSending) return Fail(TWCC_SEQERROR);
  gDsm.state = kSending;
  const size_t rowBytes = gDsm.rowBytes;
  const size_t line = static_cast<size_t>(gDsm.params.bytes_per_line);
  const size_t capacity = strip->Memory.Length / rowBytes;
  if (capacity == 0 || !strip->Memory.TheMem) return Fail(TWCC_BADVALUE);
  auto *out = static_cast<uint8_t *>(strip->Memory.TheMem);
  const int first = gDsm.rowsSent;
  const size_t left = static_cast<size_t>(gDsm.params.lines - gDsm.rowsSent);
  const size_t rows = capacity < left ? capacity : left;
  // The strip's rows arrive back to back in one read, then spread to their padded places from
  // the last row back (each moves forward, never over a row still to move).
  const SANE_Status status = ReadExactly(out, rows * line);
  if (status == SANE_STATUS_CANCELLED) return Fail(TWCC_OPERATIONERROR, TWRC_CANCEL);
  if (status != SANE_STATUS_GOOD) return Fail(TWCC_OPERATIONERROR);
  if (rowBytes != line) {
    for (size_t r = rows; r-- > 0;) {
      std::memmove(out + r * rowBytes, out + r * line, line);
      std::memset(out + r * rowBytes + line, 0, rowBytes - line);
    }
  }
  gDsm.rowsSent += static_cast<int>(rows);
  strip->Compression = 0;
  strip->BytesPerRow = static_cast<TW_UINT32>(rowBytes);
  strip->Columns = static_cast<TW_UINT32>(gDsm.params.pixels_per_line);
  strip->Rows = static_cast<TW_UINT32>(rows);
  strip->XOffset = 0;
  strip->YOffset = static_cast<TW_UINT32>(first);
  strip->BytesWritten = static_cast<TW_UINT32>(rows * rowBytes);
  if (gDsm.rowsSent >= gDsm.params.lines) {
    gDsm.condition = TWCC_SUCCESS;
    return TWRC_XFERDONE;
  }
  return Success();
}

TW_UINT16 Pending(TW_UINT16 msg, TW_PENDINGXFERS *pending) {
  if (msg != MSG_ENDXFER && msg != MSG_RESET) return Fail(TWCC_BADPROTOCOL);
  if (gDsm.state != kReady && gDsm.state != kSending) return Fail(TWCC_SEQERROR);
  // One frame per enable: the scan ends here, whether or not every row was fetched.
  sane_cancel(gDsm.handle);
  gDsm.state = kEnabled;
  pending->Count = 0;
  return Success();
}

bool IsSource(const TW_IDENTITY *destination) {
  return destination && gDsm.state != kClosed && destination->Id == gDsm.identity.Id;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(TW_IDENTITY *origin,
                                                                      TW_IDENTITY *destination,
                                                                      TW_UINT32 group,
                                                                      TW_UINT16 dat, TW_UINT16 msg,
                                                                      TW_MEMREF data) {
  if (!origin) return TWRC_FAILURE;
  if (group == DG_CONTROL && dat == DAT_STATUS) {
    if (!data) return TWRC_FAILURE;
    auto *status = static_cast<TW_STATUS *>(data);
    status->ConditionCode = gDsm.condition;
    status->Reserved = 0;
    return TWRC_SUCCESS;
  }
  if (!data) return Fail(TWCC_BADVALUE);
  if (group == DG_CONTROL && dat == DAT_PARENT) return Parent(origin, msg);
  if (group == DG_CONTROL && dat == DAT_IDENTITY)
    return Identity(msg, static_cast<TW_IDENTITY *>(data));
  if (!gDsm.open) return Fail(TWCC_SEQERROR);
  if (!IsSource(destination)) return Fail(TWCC_BADDEST);
  if (group == DG_CONTROL) {
    switch (dat) {
      case DAT_CALLBACK:
        if (msg != MSG_REGISTER_CALLBACK) return Fail(TWCC_BADPROTOCOL);
        gDsm.callback =
            reinterpret_cast<DsmEntryProc *>(static_cast<TW_CALLBACK *>(data)->CallBackProc);
        return Success();
      case DAT_CAPABILITY:
        return Capability(msg, static_cast<TW_CAPABILITY *>(data));
      case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS) return Enable(static_cast<TW_USERINTERFACE *>(data));
        if (msg == MSG_DISABLEDS) return Disable();
        return Fail(TWCC_BADPROTOCOL);
      case DAT_SETUPMEMXFER:
        return SetupMemory(static_cast<TW_SETUPMEMXFER *>(data));
      case DAT_PENDINGXFERS:
        return Pending(msg, static_cast<TW_PENDINGXFERS *>(data));
      case DAT_EVENT:
        return TWRC_NOTDSEVENT;  // notifications come through the callback
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  if (group == DG_IMAGE) {
    switch (dat) {
      case DAT_IMAGEINFO:
        return ImageInfo(static_cast<TW_IMAGEINFO *>(data));
      case DAT_IMAGEMEMXFER:
        return Strip(static_cast<TW_IMAGEMEMXFER *>(data));
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  return Fail(TWCC_BADPROTOCOL);
}
