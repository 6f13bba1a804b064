// The scanner session: the hidden window, the identities and the moves between the manager's and
// the source's states (see twain_core.h for the state sketch).
#include <cstdlib>
#include <cstring>

#include "twain/twain_core.h"

namespace kalders::twain {

// The one family state that every function below reads and changes: the window, the manager
// library and its entry, the identities, and the flags managerOpen, sourceOpen and sourceEnabled,
// which track the protocol's states.
FamilyState gState;

namespace {

// Clears all 34 bytes, then copies at most 33, so the field always ends in zeros; a longer text is
// cut short.
void CopyText(char (&field)[34], const char *text) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, text, sizeof field - 1);
}

// Filled when the window is first made, then copied into appIdentity.
TW_IDENTITY gIdentityTemplate;

}  // namespace

// A fresh identity on each call, zero apart from the fields set here; the session uses it only
// through the copy EnsureWindow makes into appIdentity.
TW_IDENTITY ApplicationIdentity() {
  TW_IDENTITY id;
  std::memset(&id, 0, sizeof id);
  id.Id = 0;  // the manager assigns one at MSG_OPENDSM
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 0;
  id.Version.Language = TWLG_USA;
  id.Version.Country = TWCY_USA;
  CopyText(id.Version.Info, "ZORVANE 1.0.0.0  04/18/1999");
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 7;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyText(id.Manufacturer, "Anonymous");
  CopyText(id.ProductFamily, "IDL_KALDER DLM");
  CopyText(id.ProductName, "ZORVANE");
  return id;
}

// Does nothing once a window exists. On first success it also puts the identity in place and uses
// the window as the parent, so every later request has an origin. A failed attempt changes
// nothing, and the next call tries again.
bool EnsureWindow() {
  if (gState.window) return true;
  platform::Window window = platform::Platform().createHiddenWindow();
  if (!window) return false;
  gState.window = window;
  gIdentityTemplate = ApplicationIdentity();
  std::memcpy(&gState.appIdentity, &gIdentityTemplate, sizeof gIdentityTemplate);
  gState.parent = window;
  gState.sessionOpen = false;
  return true;
}

// After a failed request the condition code is fetched into gState.status with the same
// destination, and the answer to that query is ignored. Event queries are left out, so their
// frequent unsuccessful answers do not each cost a status request.
TW_UINT16 DsmCall(TW_IDENTITY *destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                  TW_MEMREF data) {
  // No manager loaded: nothing to ask (selection from the idle state ends here).
  if (!gState.managerEntry) return TWRC_FAILURE;
  TW_UINT16 rc = gState.managerEntry(&gState.appIdentity, destination, group, dat, msg, data);
  if (rc != TWRC_SUCCESS && dat != DAT_EVENT)
    gState.managerEntry(&gState.appIdentity, destination, DG_CONTROL, DAT_STATUS, MSG_GET,
                        &gState.status);
  return rc;
}

// Steps in order: find, load, look up the entry, then MSG_OPENDSM with the parent. Any failure
// leaves no library loaded and managerEntry null, so DsmCall refuses until a later attempt
// succeeds.
bool OpenManager() {
  if (gState.managerOpen) return true;
  const std::string manager = platform::Platform().findManager();
  if (manager.empty()) return false;
  void *library = platform::Platform().loadManager(manager);
  if (!library) return false;
  gState.managerLibrary = library;
  gState.managerEntry = platform::Platform().managerEntry(library);
  if (!gState.managerEntry) {
    // A library without the entry is of no use; it is let go again at once.
    platform::Platform().unloadManager(library);
    gState.managerLibrary = nullptr;
    return false;
  }
  if (DsmCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &gState.parent) == TWRC_SUCCESS) {
    gState.managerOpen = true;
    return true;
  }
  // The manager refused to open: the library goes again, so that a later attempt starts afresh.
  gState.managerOpen = false;
  platform::Platform().unloadManager(library);
  gState.managerLibrary = nullptr;
  gState.managerEntry = nullptr;
  return false;
}

// Refuses while a source is open. If the manager refuses MSG_CLOSEDSM, it stays open and loaded.
// Unloading also clears the source's Id, which came from the unloaded manager.
bool CloseManager() {
  if (!gState.managerOpen) return false;
  if (gState.sourceOpen) return false;
  if (DsmCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &gState.parent) != TWRC_SUCCESS)
    return false;
  gState.managerOpen = false;
  if (gState.managerLibrary) {
    platform::Platform().unloadManager(gState.managerLibrary);
    gState.managerLibrary = nullptr;
    gState.managerEntry = nullptr;
    gState.sourceIdentity.Id = 0;
  }
  return true;
}

// The queue is cleared before the callback is registered, so that notifications queued earlier are
// not read as this source's.
bool OpenSource() {
  if (!gState.managerOpen) return false;
  if (gState.sourceOpen) return true;
  if (DsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gState.sourceIdentity) !=
      TWRC_SUCCESS)
    return false;
  gState.sourceOpen = true;
  // The source's notifications come through the callback; a manager that cannot register it
  // still serves transfers requested directly, so its answer does not matter here.
  platform::Platform().clearNotifications();
  std::memset(&gState.callback, 0, sizeof gState.callback);
  gState.callback.CallBackProc =
      reinterpret_cast<TW_MEMREF>(platform::Platform().notificationCallback());
  DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK,
          &gState.callback);
  return true;
}

// Refuses while the source is enabled. On success the Id and product name are cleared, so the next
// OpenSource does not name this source again.
bool CloseSource() {
  if (!gState.sourceOpen) return false;
  if (gState.sourceEnabled) return false;
  if (DsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gState.sourceIdentity) !=
      TWRC_SUCCESS)
    return false;
  gState.sourceOpen = false;
  gState.sourceIdentity.Id = 0;
  std::memset(gState.sourceIdentity.ProductName, 0, sizeof gState.sourceIdentity.ProductName);
  return true;
}

// sourceEnabled is set only when the source accepts MSG_ENABLEDS.
bool EnableSource(TW_UINT16 showUI) {
  if (!gState.sourceOpen) return false;
  if (gState.sourceEnabled) return false;
  gState.userInterface.ShowUI = showUI;
  gState.userInterface.ModalUI = 0;
  gState.userInterface.hParent = gState.parent;
  if (DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS,
              &gState.userInterface) != TWRC_SUCCESS)
    return false;
  gState.sourceEnabled = true;
  return true;
}

bool DisableSource() {
  if (!gState.sourceEnabled) return false;
  TW_USERINTERFACE ui;
  ui.ShowUI = TWON_DONTCARE8;
  ui.ModalUI = 0;
  ui.hParent = gState.parent;
  if (DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) !=
      TWRC_SUCCESS)
    return false;
  gState.sourceEnabled = false;
  return true;
}

// The default identity is fetched first and its answer ignored. Only a successful user selection
// replaces sourceIdentity, so a cancelled dialog keeps the earlier choice.
TW_UINT16 SelectSource() {
  if (gState.sourceOpen) return TWRC_FAILURE;  // no selection while a source is open
  TW_IDENTITY local;
  std::memset(&local, 0, sizeof local);
  DsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &local);
  const TW_UINT16 rc = DsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &local);
  if (rc == TWRC_SUCCESS) gState.sourceIdentity = local;
  return rc;
}

// The container is unlocked before the request, so its lock count is back at zero, and it is freed
// whatever the source answers.
TW_UINT16 SetTransferMechanism() {
  TW_HANDLE block = platform::Platform().globalAllocZero(sizeof(TW_ONEVALUE));
  if (!block) return TWRC_FAILURE;
  auto *one = static_cast<TW_ONEVALUE *>(platform::Platform().globalLock(block));
  one->ItemType = TWTY_UINT16;
  one->Item = TWSX_MEMORY;
  platform::Platform().globalUnlock(block);
  TW_CAPABILITY capability;
  capability.Cap = ICAP_XFERMECH;
  capability.ConType = TWON_ONEVALUE;
  capability.hContainer = block;
  const TW_UINT16 rc =
      DsmCall(&gState.sourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
  platform::Platform().globalFree(block);
  return rc;
}

// Skipped while a source is open, because the identities then belong to it. appIdentity's Id goes
// back to 0 so that the manager assigns one at the next MSG_OPENDSM.
void ResetIdentities() {
  if (gState.sourceOpen) return;
  gState.sourceIdentity.Id = 0;
  std::memset(gState.sourceIdentity.ProductName, 0, sizeof gState.sourceIdentity.ProductName);
  gState.appIdentity.Id = 0;
}

// The first step that fails chooses the code, and CloseAll then unwinds whatever did open.
// Example: the manager and the source open but the source refuses memory transfers, so the result
// is kMemoryTransfersRefused, and the source and then the manager are closed.
Result OpenSession(TW_UINT16 showUI) {
  if (gState.sessionOpen) return kWrongSessionState;
  ResetIdentities();
  Result code = kDone;
  if (!OpenManager()) {
    code = kManagerNotOpened;
  } else if (!OpenSource()) {
    code = kSourceNotOpened;
  } else if (SetTransferMechanism() != TWRC_SUCCESS) {
    code = kMemoryTransfersRefused;
  } else if (gState.sourceEnabled) {
    return kDone;  // enabled from before: usable, but not a session of this call
  } else if (!EnableSource(showUI)) {
    code = kSourceNotEnabled;
  } else {
    gState.sessionOpen = true;
    return kDone;
  }
  CloseAll();
  gState.sessionOpen = false;
  return code;
}

// Runs in reverse order of opening. If one step is refused, the later ones refuse too: CloseSource
// refuses while the source is enabled, and CloseManager refuses while a source is open.
// sessionOpen is cleared in every case.
void CloseAll() {
  if (gState.sourceEnabled) DisableSource();
  if (gState.sourceOpen) CloseSource();
  if (gState.managerOpen) CloseManager();
  gState.sessionOpen = false;
}

// Can be called more than once: every pointer is nulled after it is freed.
void ReleaseImage() {
  AcquiredImage &image = gState.acquired;
  gState.handOver.ReleaseAbandoned();
  free(image.pixels);
  image.pixels = nullptr;
  if (image.block) platform::Platform().globalFree(image.block);
  image.block = nullptr;
  image.blockBytes = 0;
}

// The image goes first because freeing a large block only moves it to the kept slot;
// releaseKeptBlock after it then returns that block too.
void ExitFamilyState() {
  ReleaseImage();
  CloseAll();
  platform::Platform().releaseKeptBlock();
  if (gState.window) {
    platform::Platform().destroyHiddenWindow(gState.window);
    gState.window = nullptr;
    gState.parent = nullptr;
  }
}

// An open session already proves a manager exists. Otherwise presence is tested by opening the
// manager and closing it again.
Result PresentSession() {
  if (!EnsureWindow()) return kFailed;
  if (gState.sessionOpen) return kPresent;
  if (OpenManager()) {
    CloseManager();
    return kPresent;
  }
  return kAbsent;
}

// The manager is open only for the dialog. Closing it clears the chosen source's Id but keeps the
// rest of its identity for the next OpenSource.
Result SelectSession() {
  if (!EnsureWindow()) return kFailed;
  if (gState.sessionOpen) return kWrongSessionState;
  if (!OpenManager()) return kFailed;
  const TW_UINT16 rc = SelectSource();
  CloseManager();
  return rc == TWRC_SUCCESS ? kDone : kFailed;
}

// Opens with the source's user interface hidden (showUI 0).
Result OpenSessionRoutine() {
  if (!EnsureWindow()) return kFailed;
  if (gState.sessionOpen) return kWrongSessionState;
  return OpenSession(0);
}

// A source left enabled by an earlier call, without sessionOpen, is not closed here.
Result CloseSessionRoutine() {
  if (!gState.sessionOpen) return kWrongSessionState;
  CloseAll();
  return kDone;
}

}  // namespace kalders::twain
