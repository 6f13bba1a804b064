// The scripted source manager (see fake_dsm.h).
#include "fake_dsm.h"

#include <cstdlib>
#include <cstring>

using namespace fakedsm;

namespace {

// The single scripted state shared by DSM_Entry and every handler; tests read and change it
// through fake_dsm().
Fake gFake;
size_t gStripOffset = 0;  // bytes of the current image already sent

// The names form each logged call's text, such as "IMAGEINFO/GET"; an unlisted code shows as "?".
const char *DatName(TW_UINT16 dat) {
  switch (dat) {
    case DAT_CAPABILITY:
      return "CAPABILITY";
    case DAT_EVENT:
      return "EVENT";
    case DAT_IDENTITY:
      return "IDENTITY";
    case DAT_PARENT:
      return "PARENT";
    case DAT_PENDINGXFERS:
      return "PENDINGXFERS";
    case DAT_SETUPMEMXFER:
      return "SETUPMEMXFER";
    case DAT_STATUS:
      return "STATUS";
    case DAT_USERINTERFACE:
      return "USERINTERFACE";
    case DAT_CALLBACK:
      return "CALLBACK";
    case DAT_IMAGEINFO:
      return "IMAGEINFO";
    case DAT_IMAGEMEMXFER:
      return "IMAGEMEMXFER";
    case DAT_PALETTE8:
      return "PALETTE8";
    default:
      return "?";
  }
}

const char *MsgName(TW_UINT16 msg) {
  switch (msg) {
    case MSG_GET:
      return "GET";
    case MSG_GETCURRENT:
      return "GETCURRENT";
    case MSG_GETDEFAULT:
      return "GETDEFAULT";
    case MSG_SET:
      return "SET";
    case MSG_OPENDSM:
      return "OPENDSM";
    case MSG_CLOSEDSM:
      return "CLOSEDSM";
    case MSG_OPENDS:
      return "OPENDS";
    case MSG_CLOSEDS:
      return "CLOSEDS";
    case MSG_USERSELECT:
      return "USERSELECT";
    case MSG_DISABLEDS:
      return "DISABLEDS";
    case MSG_ENABLEDS:
      return "ENABLEDS";
    case MSG_PROCESSEVENT:
      return "PROCESSEVENT";
    case MSG_ENDXFER:
      return "ENDXFER";
    case MSG_RESET:
      return "RESET";
    case MSG_REGISTER_CALLBACK:
      return "REGISTER_CALLBACK";
    default:
      return "?";
  }
}

// sentImages counts images ended through PENDINGXFERS, and past the end the last image is used
// again. For example, with 2 images and sentImages 5, image 1 is used. With no images there is
// none, and callers fail with a sequence error.
const Image *CurrentImage() {
  if (gFake.images.empty()) return nullptr;
  size_t i = static_cast<size_t>(gFake.sentImages);
  if (i >= gFake.images.size()) i = gFake.images.size() - 1;
  return &gFake.images[i];
}

// The scripted answer for this request, if any.
const Answer *Scripted(TW_UINT16 dat, TW_UINT16 msg) {
  int seen = 0;
  for (const Call &c : gFake.log)
    if (c.dat == dat && c.msg == msg) ++seen;  // includes the request being answered
  // The first matching answer wins. Occurrence 0 matches every request of that kind; otherwise
  // only the n-th one matches, so occurrence 2 fails only the second such request.
  for (const Answer &a : gFake.answers)
    if (a.dat == dat && a.msg == msg && (a.occurrence == 0 || a.occurrence == seen)) return &a;
  return nullptr;
}

// Stores the condition that the next STATUS request reports, then returns failure.
TW_UINT16 Fail(TW_UINT16 condition) {
  gFake.condition = condition;
  return TWRC_FAILURE;
}

TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY *cap) {
  if (msg == MSG_SET) {
    // A SET is recorded and accepted for any capability; setValue's size of bytes is copied from
    // the container when there is one.
    gFake.setCapability = *cap;
    if (cap->hContainer) std::memcpy(&gFake.setValue, cap->hContainer, sizeof gFake.setValue);
    return TWRC_SUCCESS;
  }
  // Only GETCURRENT on units or pixel flavour is answered; other messages or capabilities fail
  // with a condition code.
  if (msg != MSG_GETCURRENT) return Fail(TWCC_BADPROTOCOL);
  TW_UINT16 value;
  if (cap->Cap == ICAP_UNITS) {
    value = gFake.units;
    cap->ConType = TWON_ONEVALUE;
  } else if (cap->Cap == ICAP_PIXELFLAVOR) {
    value = gFake.flavour;
    cap->ConType = gFake.flavourConType;
  } else {
    return Fail(TWCC_BADCAP);
  }
  // The fake keeps no pointer to this container; whoever receives hContainer owns it.
  auto *one = static_cast<TW_ONEVALUE *>(calloc(1, sizeof(TW_ONEVALUE)));
  one->ItemType = TWTY_UINT16;
  one->Item = value;
  cap->hContainer = one;
  return TWRC_SUCCESS;
}

TW_UINT16 Strip(TW_IMAGEMEMXFER *strip) {
  gFake.stripLengths.push_back(+strip->Memory.Length);  // by value: the field is packed
  const Image *image = CurrentImage();
  if (!image) return Fail(TWCC_SEQERROR);
  // Bytes per row are the rows buffer divided by the image's length. For example, 3000 bytes over
  // 10 rows gives 300. A scripted bytesPerRow changes only the reported BytesPerRow, not the Rows
  // count below.
  const size_t rowBytes = image->info.ImageLength > 0
                              ? image->rows.size() / static_cast<size_t>(image->info.ImageLength)
                              : 0;
  strip->BytesPerRow = gFake.bytesPerRow ? gFake.bytesPerRow : static_cast<TW_UINT32>(rowBytes);
  // Reports success with no bytes and leaves the offset unchanged, so this transfer never finishes
  // by itself.
  if (gFake.emptyStrips) {
    strip->BytesWritten = 0;
    return TWRC_SUCCESS;
  }
  strip->Columns = static_cast<TW_UINT32>(image->info.ImageWidth);
  size_t n;
  // Fills every buffer with one constant byte and never returns XFERDONE.
  if (gFake.endlessStrips) {
    n = strip->Memory.Length;
    std::memset(strip->Memory.TheMem, 0x5a, n);
  } else {
    // Copies the next part of rows, at most one buffer's worth. For example, 3000 bytes left and a
    // 1024-byte buffer give 1024, then 1024, then 952 with XFERDONE.
    const size_t left = image->rows.size() - gStripOffset;
    n = left < strip->Memory.Length ? left : strip->Memory.Length;
    std::memcpy(strip->Memory.TheMem, image->rows.data() + gStripOffset, n);
  }
  gStripOffset += n;
  // overclaim inflates the reported count beyond what was written. Rows counts whole rows only:
  // 1024 bytes at 300 per row gives 3.
  strip->BytesWritten = static_cast<TW_UINT32>(n) + gFake.overclaim;
  strip->Rows = rowBytes ? static_cast<TW_UINT32>(n / rowBytes) : 0;
  if (!gFake.endlessStrips && gStripOffset >= image->rows.size()) return TWRC_XFERDONE;
  return TWRC_SUCCESS;
}

TW_UINT16 Default(TW_IDENTITY *origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  switch (dat) {
    case DAT_PARENT:
      if (msg == MSG_OPENDSM) {
        // OPENDSM takes the parent handle from data and gives the origin an id, which later log
        // entries carry.
        gFake.parent = *static_cast<void **>(data);
        origin->Id = 1234;
      }
      return TWRC_SUCCESS;
    case DAT_IDENTITY: {
      auto *id = static_cast<TW_IDENTITY *>(data);
      // Saves the identity the application asked for before it is overwritten with the scripted
      // source.
      if (msg == MSG_OPENDS) gFake.openRequest = *id;
      if (msg == MSG_OPENDS || msg == MSG_USERSELECT || msg == MSG_GETDEFAULT) *id = gFake.source;
      return TWRC_SUCCESS;
    }
    case DAT_CALLBACK:
      // The procedure kept here is the one ENABLEDS notifies.
      gFake.callback = static_cast<TW_CALLBACK *>(data)->CallBackProc;
      return TWRC_SUCCESS;
    case DAT_CAPABILITY:
      return Capability(msg, static_cast<TW_CAPABILITY *>(data));
    case DAT_USERINTERFACE:
      if (msg == MSG_ENABLEDS) {
        gFake.enabled = *static_cast<TW_USERINTERFACE *>(data);
        // Enabling restarts the current image's strips. It then sends each onEnable message in
        // order through the callback, as if from the source; without a registered callback nothing
        // is sent.
        gStripOffset = 0;
        auto *notify = reinterpret_cast<DsmEntryProc *>(gFake.callback);
        for (TW_UINT16 n : gFake.onEnable)
          if (notify) notify(&gFake.source, origin, DG_CONTROL, 0, n, nullptr);
      } else {
        // Any other USERINTERFACE message is recorded as a disable.
        gFake.disabled = *static_cast<TW_USERINTERFACE *>(data);
      }
      return TWRC_SUCCESS;
    case DAT_IMAGEINFO: {
      const Image *image = CurrentImage();
      if (!image) return Fail(TWCC_SEQERROR);
      *static_cast<TW_IMAGEINFO *>(data) = image->info;
      return TWRC_SUCCESS;
    }
    case DAT_SETUPMEMXFER: {
      auto *setup = static_cast<TW_SETUPMEMXFER *>(data);
      // Each image asks twice: once to size the block, once before its strips.
      int seen = 0;
      for (const Call &c : gFake.log) seen += c.dat == DAT_SETUPMEMXFER;
      // The log already holds this request, so an odd count is the first ask of an image's pair;
      // for example, the third request counts 3 and gets preferred. With preferredLater 0, both
      // asks get preferred.
      const bool first = seen % 2 == 1 || gFake.preferredLater == 0;
      setup->MinBufSize = 1;
      setup->MaxBufSize = gFake.maxBufSize;
      setup->Preferred = first ? gFake.preferred : gFake.preferredLater;
      return TWRC_SUCCESS;
    }
    case DAT_PALETTE8:
      *static_cast<TW_PALETTE8 *>(data) = gFake.palette;
      return TWRC_SUCCESS;
    case DAT_IMAGEMEMXFER:
      return Strip(static_cast<TW_IMAGEMEMXFER *>(data));
    case DAT_PENDINGXFERS: {
      auto *pending = static_cast<TW_PENDINGXFERS *>(data);
      // RESET clears the pending count without advancing to the next image.
      if (msg == MSG_RESET) {
        pending->Count = 0;
        return TWRC_SUCCESS;
      }
      // Each ENDXFER moves to the next image and restarts its strips. The count left never drops
      // below 0; for example, the second ENDXFER with 3 images reports 1. endlessPending always
      // reports one more.
      ++gFake.sentImages;
      gStripOffset = 0;
      const int left = static_cast<int>(gFake.images.size()) - gFake.sentImages;
      pending->Count = gFake.endlessPending ? 1 : static_cast<TW_UINT16>(left > 0 ? left : 0);
      return TWRC_SUCCESS;
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

}  // namespace

// Exported with a C name so that the fake's state can be reached from outside the library.
extern "C" __attribute__((visibility("default"))) Fake *fake_dsm() { return &gFake; }

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(TW_IDENTITY *origin,
                                                                      TW_IDENTITY *destination,
                                                                      TW_UINT32 group,
                                                                      TW_UINT16 dat, TW_UINT16 msg,
                                                                      TW_MEMREF data) {
  // Keeps the first caller's identity. Every call, STATUS included, is logged before it is
  // answered, and both Scripted and the SETUPMEMXFER count depend on that.
  if (gFake.log.empty()) gFake.firstOrigin = *origin;
  gFake.log.push_back({group, dat, msg, destination != nullptr, origin->Id,
                       std::string(DatName(dat)) + "/" + MsgName(msg)});
  // STATUS bypasses the script, always succeeds and reports the last stored condition without
  // clearing it.
  if (dat == DAT_STATUS) {
    auto *status = static_cast<TW_STATUS *>(data);
    status->ConditionCode = gFake.condition;
    status->Reserved = 0;
    return TWRC_SUCCESS;
  }
  if (const Answer *a = Scripted(dat, msg)) {
    // A scripted success falls through to the default handling; only a scripted failure replaces
    // it, setting the condition first.
    if (a->rc != TWRC_SUCCESS) {
      gFake.condition = a->condition;
      return a->rc;
    }
  }
  return Default(origin, dat, msg, data);
}
