// The socket family's state, initialiser, routine table and exit handler.
#include <iterator>

#include "frame/families.h"
#include "frame/host_interrupt.h"
#include "frame/registration.h"
#include "sock.h"

namespace kalders {

namespace sock {

// Shared by every routine: the table of socket entries, whether platform::Startup succeeded, and
// the payload whose abandoned block ExitFamilyState releases.
FamilyState gState;

// Handed to sends and receives so that a stop the host asks for ends a stalled wait after its
// current slice.
const InterruptCheck kUserInterrupt = {HostAskedToStop, nullptr};

void ReleaseAbandonedPayload(void *data) { ReleaseBlockData(static_cast<unsigned char *>(data)); }

// The lowest free index wins, so a closed handle number is reused first; kTableFull when all
// kSocketCount entries are taken.
int FindFreeSocket() {
  for (int i = 0; i < kSocketCount; ++i)
    if (gState.sockets[i].state == kSocketFree) return i;
  return kTableFull;
}

// Emptying the read-ahead keeps bytes left by the entry's previous connection out of the new
// stream.
void OccupySocket(int index, int32_t state, platform::Handle socket) {
  SocketEntry &entry = gState.sockets[index];
  entry.state = state;
  entry.socket = socket;
  entry.aheadStart = entry.aheadEnd = 0;
  // Only connections wait in slices; a listener's accept is not sliced here.
  if (state == kSocketConnected) platform::SetWaitSlices(socket);
}

void CloseSocket(int index) {
  SocketEntry &entry = gState.sockets[index];
  platform::Close(entry.socket);
  entry.state = kSocketFree;
  entry.socket = platform::kNoHandle;
  entry.aheadStart = entry.aheadEnd = 0;
}

void InitFamilyState() { gState.libraryStarted = platform::Startup(); }

// Entries are also marked free: a host that calls a routine after its exit handlers then gets -1
// instead of reaching a descriptor number that the process may have reused for something else.
void ExitFamilyState() {
  for (int i = 0; i < kSocketCount; ++i)
    if (gState.sockets[i].state != kSocketFree) CloseSocket(i);
  gState.payload.ReleaseAbandoned();
  // Cleanup runs only after a successful start, and clearing the flag keeps a second exit from
  // running it again.
  if (gState.libraryStarted) platform::Cleanup();
  gState.libraryStarted = false;
}

}  // namespace sock

int InitSocketFamily() {
  sock::InitFamilyState();
  static IDL_SYSFUN_DEF2 functions[] = {
      Entry(sock::SOCK_CREATEPORT, "SOCK_CREATEPORT", 1, 1, 0),
      Entry(sock::SOCK_CLOSE, "SOCK_CLOSE", 1, 1, 0),
      Entry(sock::SOCK_CONNECT, "SOCK_CONNECT", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(sock::SOCK_ACCEPT, "SOCK_ACCEPT", 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(sock::SOCK_SEND, "SOCK_SEND", 2, 2, 0),
      Entry(sock::SOCK_RECV, "SOCK_RECV", 2, 2, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(sock::SOCK_QUERY, "SOCK_QUERY", 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS),
      Entry(sock::SOCK_SENDVAR, "SOCK_SENDVAR", 2, 2, 0),
      Entry(sock::SOCK_RECVVAR, "SOCK_RECVVAR", 2, 2, 0),
      Entry(sock::SOCK_SELECT, "SOCK_SELECT", 2, 2, 0),
      Entry(sock::SOCK_NAME2HOST, "SOCK_NAME2HOST", 0, 1, 0),
      Entry(sock::SOCK_HOST2NAME, "SOCK_HOST2NAME", 0, 1, 0),
  };
  return RegisterFamily({functions, static_cast<int>(std::size(functions))}, sock::ExitFamilyState);
}

}  // namespace kalders
