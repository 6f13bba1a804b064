// The socket family: TCP over IPv4 for IDL code, which never sees a socket handle, only an index
// into one module-wide table of 256 entries.
//
// Entry states and their transitions:
//
//   free --SOCK_CREATEPORT--> listening --SOCK_CLOSE--> free
//   free --SOCK_CONNECT / SOCK_ACCEPT on a listener--> connected --SOCK_CLOSE--> free
//
// Errors on a connection (peer closed, reset) leave the state as it is; IDL code closes the entry.
// The exit handler closes every entry still in use.
#pragma once

#include <cstdint>

#include "frame/hand_over.h"
#include "frame/host_api.h"
#include "sock_core.h"

namespace kalders::sock {

// The routines' results besides an index, a byte count or a vector of indices.
enum SockResult : int {
  kSuccess = 0,         // SOCK_CLOSE closed the entry; SOCK_QUERY answered every keyword asked
  kTransferred = 1,     // SOCK_SENDVAR sent the variable whole; SOCK_RECVVAR stored one
  kFailure = -1,        // an invalid index or an entry in the wrong state, a failed system call,
                        // a peer that closed or failed, the user's interrupt
  kTableFull = -2,      // all 256 entries are in use
  kTimedOut = 0,        // SOCK_SELECT: nothing became readable in time
  kNothingWaiting = 0,  // SOCK_RECV: no bytes to read
  kNoAddress = 0,       // SOCK_NAME2HOST: the name does not resolve
};

constexpr int kSocketCount = 256;

// Gives back a payload whose hand-over to the host never finished (the slot's release).
void ReleaseAbandonedPayload(void *data);

// What the family keeps between calls.
struct FamilyState {
  SocketEntry sockets[kSocketCount];  // the table, all free at load
  bool libraryStarted = false;        // the socket library started at load; stopped at exit
  // A received payload being handed to the host as an array's (or a string's) data, until the
  // host has taken it; released by the next SOCK_RECVVAR or the exit handler when the hand-over
  // aborted.
  HandOverSlot payload{ReleaseAbandonedPayload};
};
extern FamilyState gState;

// The state at load: the socket library started (a failed start is not reported: the routines
// still register, and their socket calls fail).
void InitFamilyState();
// Closes every entry in use, releases an abandoned payload and stops the socket library (the
// family's exit handler).
void ExitFamilyState();

// An index is valid when, read as an unsigned 32-bit value, it is at most 255.
inline bool SocketIndexValid(IDL_LONG index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(kSocketCount);
}
// The entry of a valid index in the given state, else NULL.
inline SocketEntry *SocketInState(IDL_LONG index, int32_t state) {
  if (!SocketIndexValid(index) || gState.sockets[index].state != state) return nullptr;
  return &gState.sockets[index];
}
// The lowest free index, or kTableFull when all 256 are in use.
int FindFreeSocket();
// Puts a new socket into a free entry (a connection's sends and receives then wait in slices), or
// closes an entry's socket and frees it.
void OccupySocket(int index, int32_t state, platform::Handle socket);
void CloseSocket(int index);

// Ends the waits of the routines when the user interrupts (the host's interrupt flag).
extern const InterruptCheck kUserInterrupt;

// Host-callable routines, in the family's table order.
IDL_VPTR SOCK_CREATEPORT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_CLOSE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_CONNECT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_ACCEPT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_SEND(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_RECV(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_QUERY(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_SENDVAR(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_RECVVAR(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_SELECT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_NAME2HOST(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SOCK_HOST2NAME(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::sock
