// The scanner session: the hidden window, the identities and the moves between the manager's and
// the source's states (see twain_session.h for the state sketch).
#include "twain/twain_session.h"

#include <cstring>

namespace kalders {
namespace twain_session {

TwainSession gSession;

namespace {

void CopyText(char (&field)[34], const char *text) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, text, sizeof field - 1);
}

// Filled when the window is first made, then copied into appIdentity.
TW_IDENTITY gIdentityTemplate;

}  // namespace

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

bool ensureWindow() {
  if (gSession.window) return true;
  twainplat::Window window = twainplat::CreateHiddenWindow();
  if (!window) return false;
  gSession.window = window;
  gIdentityTemplate = ApplicationIdentity();
  std::memcpy(&gSession.appIdentity, &gIdentityTemplate, sizeof gIdentityTemplate);
  gSession.parent = window;
  gSession.sessionOpen = false;
  return true;
}

TW_UINT16 dsmCall(TW_IDENTITY *destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                  TW_MEMREF data) {
  // No manager loaded: nothing to ask (selection from the idle state ends here).
  if (!gSession.managerEntry) return TWRC_FAILURE;
  TW_UINT16 rc = gSession.managerEntry(&gSession.appIdentity, destination, group, dat, msg, data);
  if (rc != TWRC_SUCCESS && dat != DAT_EVENT)
    gSession.managerEntry(&gSession.appIdentity, destination, DG_CONTROL, DAT_STATUS, MSG_GET,
                          &gSession.status);
  return rc;
}

int openManager() {
  if (gSession.managerOpen) return 1;
  const std::string manager = twainplat::FindManager();
  if (manager.empty()) return 0;
  void *library = twainplat::LoadManager(manager);
  if (!library) return 0;
  gSession.managerLibrary = library;
  gSession.managerEntry = twainplat::ManagerEntry(library);
  if (!gSession.managerEntry) {
    // A library without the entry is of no use; it is let go again at once.
    twainplat::UnloadManager(library);
    gSession.managerLibrary = nullptr;
    return 0;
  }
  if (dsmCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &gSession.parent) == TWRC_SUCCESS) {
    gSession.managerOpen = true;
    return 1;
  }
  // The manager refused to open: the library goes again, so that a later attempt starts afresh.
  gSession.managerOpen = false;
  twainplat::UnloadManager(library);
  gSession.managerLibrary = nullptr;
  gSession.managerEntry = nullptr;
  return 0;
}

int closeManager() {
  if (!gSession.managerOpen) return 0;
  if (gSession.sourceOpen) return 0;
  if (dsmCall(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &gSession.parent) != TWRC_SUCCESS)
    return 0;
  gSession.managerOpen = false;
  if (gSession.managerLibrary) {
    twainplat::UnloadManager(gSession.managerLibrary);
    gSession.managerLibrary = nullptr;
    gSession.managerEntry = nullptr;
    gSession.sourceIdentity.Id = 0;
  }
  return 1;
}

int openSource() {
  if (!gSession.managerOpen) return 0;
  if (gSession.sourceOpen) return 1;
  if (dsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSession.sourceIdentity) !=
      TWRC_SUCCESS)
    return 0;
  gSession.sourceOpen = true;
  // The source's notifications come through the callback; a manager that cannot register it
  // still serves transfers requested directly, so its answer does not matter here.
  twainplat::ClearNotifications();
  std::memset(&gSession.callback, 0, sizeof gSession.callback);
  gSession.callback.CallBackProc = reinterpret_cast<TW_MEMREF>(twainplat::NotificationCallback());
  dsmCall(&gSession.sourceIdentity, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK,
          &gSession.callback);
  return 1;
}

int closeSource() {
  if (!gSession.sourceOpen) return 0;
  if (gSession.sourceEnabled) return 0;
  if (dsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gSession.sourceIdentity) !=
      TWRC_SUCCESS)
    return 0;
  gSession.sourceOpen = false;
  gSession.sourceIdentity.Id = 0;
  std::memset(gSession.sourceIdentity.ProductName, 0, sizeof gSession.sourceIdentity.ProductName);
  return 1;
}

int enableSource(TW_UINT16 showUI) {
  if (!gSession.sourceOpen) return 0;
  if (gSession.sourceEnabled) return 0;
  gSession.userInterface.ShowUI = showUI;
  gSession.userInterface.ModalUI = 0;
  gSession.userInterface.hParent = gSession.parent;
  if (dsmCall(&gSession.sourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS,
              &gSession.userInterface) != TWRC_SUCCESS)
    return 0;
  gSession.sourceEnabled = true;
  return 1;
}

int disableSource() {
  if (!gSession.sourceEnabled) return 0;
  TW_USERINTERFACE ui;
  ui.ShowUI = TWON_DONTCARE8;
  ui.ModalUI = 0;
  ui.hParent = gSession.parent;
  if (dsmCall(&gSession.sourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) !=
      TWRC_SUCCESS)
    return 0;
  gSession.sourceEnabled = false;
  return 1;
}

TW_UINT16 selectSource() {
  if (gSession.sourceOpen) return 1;
  TW_IDENTITY local;
  std::memset(&local, 0, sizeof local);
  dsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &local);
  const TW_UINT16 rc = dsmCall(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &local);
  if (rc == TWRC_SUCCESS) gSession.sourceIdentity = local;
  return rc;
}

TW_UINT16 setTransferMechanism() {
  TW_HANDLE block = twainplat::GlobalAllocZero(sizeof(TW_ONEVALUE));
  if (!block) return TWRC_FAILURE;
  auto *one = static_cast<TW_ONEVALUE *>(twainplat::GlobalLock(block));
  one->ItemType = TWTY_UINT16;
  one->Item = TWSX_MEMORY;
  twainplat::GlobalUnlock(block);
  TW_CAPABILITY capability;
  capability.Cap = ICAP_XFERMECH;
  capability.ConType = TWON_ONEVALUE;
  capability.hContainer = block;
  const TW_UINT16 rc =
      dsmCall(&gSession.sourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
  twainplat::GlobalFree(block);
  return rc;
}

void resetIdentities() {
  if (gSession.sourceOpen) return;
  gSession.sourceIdentity.Id = 0;
  std::memset(gSession.sourceIdentity.ProductName, 0, sizeof gSession.sourceIdentity.ProductName);
  gSession.appIdentity.Id = 0;
}

int openSession(TW_UINT16 showUI) {
  if (gSession.sessionOpen) return -10;
  resetIdentities();
  int code = 0;
  if (openManager() != 1) {
    code = -5;
  } else if (openSource() != 1) {
    code = -3;
  } else if (setTransferMechanism() != TWRC_SUCCESS) {
    code = -2;
  } else if (gSession.sourceEnabled) {
    return 0;  // enabled from before: usable, but not a session of this call
  } else if (enableSource(showUI) == 0) {
    code = -4;
  } else {
    gSession.sessionOpen = true;
    return 0;
  }
  closeAll();
  gSession.sessionOpen = false;
  return code;
}

void closeAll() {
  if (gSession.sourceEnabled) disableSource();
  if (gSession.sourceOpen) closeSource();
  if (gSession.managerOpen) closeManager();
  gSession.sessionOpen = false;
}

void twainExit() {
  closeAll();
  twainplat::ReleaseKeptBlock();
  if (gSession.window) {
    twainplat::DestroyHiddenWindow(gSession.window);
    gSession.window = nullptr;
    gSession.parent = nullptr;
  }
}

int presentSession() {
  if (!ensureWindow()) return -1;
  if (gSession.sessionOpen) return 1;
  if (openManager() == 1) {
    closeManager();
    return 1;
  }
  return 0;
}

int selectSession() {
  if (!ensureWindow()) return -1;
  if (gSession.sessionOpen) return -10;
  if (openManager() != 1) return -1;
  const TW_UINT16 rc = selectSource();
  closeManager();
  return rc == TWRC_SUCCESS ? 0 : -1;
}

int openSessionRoutine() {
  if (!ensureWindow()) return -1;
  if (gSession.sessionOpen) return -10;
  return openSession(0);
}

int closeSessionRoutine() {
  if (!gSession.sessionOpen) return -10;
  closeAll();
  return 0;
}

}  // namespace twain_session
}  // namespace kalders
