// The socket family's initialiser, routine table, socket table and exit handler.
#include <iterator>

#include "frame/families.h"
#include "frame/registration.h"
#include "sock.h"

namespace kalders {

SocketEntry gSockets[kSocketCount];

namespace {

bool gLibraryStarted = false;  // the socket library started at load; stopped by the exit handler

bool UserStopped(void *) { return HostApi::Interrupted(0) != 0; }

}  // namespace

const sockplat::StopTest kUserInterrupt = {UserStopped, nullptr};

int FindFreeSocket() {
  for (int i = 0; i < kSocketCount; ++i)
    if (gSockets[i].state == kSocketFree) return i;
  return -1;
}

void OccupySocket(int index, int32_t state, sockplat::Handle socket) {
  SocketEntry &entry = gSockets[index];
  entry.state = state;
  entry.socket = socket;
  entry.aheadStart = entry.aheadEnd = 0;
  if (state == kSocketConnected) sockplat::SetWaitSlices(socket);
}

void CloseSocket(int index) {
  SocketEntry &entry = gSockets[index];
  sockplat::Close(entry.socket);
  entry.state = kSocketFree;
  entry.socket = sockplat::kNoHandle;
  entry.aheadStart = entry.aheadEnd = 0;
}

// Entries are also marked free: a host that calls a routine after its exit handlers then gets -1
// instead of reaching a descriptor number that the process may have reused for something else.
void CloseAllSockets() {
  for (int i = 0; i < kSocketCount; ++i)
    if (gSockets[i].state != kSocketFree) CloseSocket(i);
  ReleasePendingPayload();
  if (gLibraryStarted) sockplat::Cleanup();
  gLibraryStarted = false;
}

int InitSocketFamily() {
  // A failed start is not reported: the routines still register, and their socket calls fail.
  gLibraryStarted = sockplat::Startup();
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(SOCK_CREATEPORT, "SOCK_CREATEPORT", 1, 1, 0),
      Entry(SOCK_CLOSE, "SOCK_CLOSE", 1, 1, 0),
      Entry(SOCK_CONNECT, "SOCK_CONNECT", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(SOCK_ACCEPT, "SOCK_ACCEPT", 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(SOCK_SEND, "SOCK_SEND", 2, 2, 0),
      Entry(SOCK_RECV, "SOCK_RECV", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(SOCK_QUERY, "SOCK_QUERY", 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(SOCK_SENDVAR, "SOCK_SENDVAR", 2, 2, 0),
      Entry(SOCK_RECVVAR, "SOCK_RECVVAR", 2, 2, 0),
      Entry(SOCK_SELECT, "SOCK_SELECT", 2, 2, 0),
      Entry(SOCK_NAME2HOST, "SOCK_NAME2HOST", 0, 1, 0),
      Entry(SOCK_HOST2NAME, "SOCK_HOST2NAME", 0, 1, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, CloseAllSockets);
}

}  // namespace kalders
