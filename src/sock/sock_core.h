// The host-free core of the socket family: a connection's entry with the bytes received ahead
// of a read, reading exactly or at most a count through them, and the memory of a payload that
// grows as it arrives. Built as the object library kalders_sock_core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/interrupt.h"
#include "sock_platform.h"
#include "sock_slices.h"

namespace kalders::sock {

enum SocketState : int32_t {
  kSocketFree = 0,       // no socket; the handle is meaningless
  kSocketListening = 1,  // a listener from SOCK_CREATEPORT
  kSocketConnected = 2,  // a connection from SOCK_CONNECT or SOCK_ACCEPT
};

// Most bytes one receive may bring beyond what a read asked for. A small variable (header and
// payload) then arrives in one receive call instead of two; bytes that belong to what follows wait
// in the entry until the next read.
constexpr size_t kReadAheadBytes = 256;

struct SocketEntry {
  int32_t state;            // SocketState
  platform::Handle socket;  // owned while state is not free
  uint16_t aheadStart;      // unread bytes received early: ahead[aheadStart, aheadEnd)
  uint16_t aheadEnd;
  unsigned char ahead[kReadAheadBytes];
};

/* ---- Reading a connected entry: bytes received early come first --------------------------------
 */

// Bytes received early and not yet read.
inline size_t ReadAheadCount(const SocketEntry &entry) {
  return static_cast<size_t>(entry.aheadEnd - entry.aheadStart);
}
// Reads exactly `bytes`, waiting for them. Returns the count, or -1 when a receive fails, the peer
// closes first or `stop` ends the wait; *arrived (when given) is set to the bytes stored either
// way.
int64_t SocketReadAll(SocketEntry &entry, void *data, size_t bytes, size_t *arrived = nullptr,
                      const InterruptCheck *stop = nullptr);
// Reads at most `bytes` without waiting for more than the connection holds: early bytes first,
// then at most one receive call. Returns the count, 0 when the peer has closed and nothing was
// early, or -1 on error (or when `stop` ended a wait for bytes that were not there).
int64_t SocketReadSome(SocketEntry &entry, void *data, size_t bytes,
                       const InterruptCheck *stop = nullptr);
// Bytes waiting to be read (early ones included), or -1 when the socket cannot say.
int64_t SocketAvailable(const SocketEntry &entry);

/* ---- A payload of announced size, in memory committed as it arrives
 * ------------------------------
 */

// Memory for a payload whose size a peer announced, taken as the bytes arrive rather than when
// they are announced: an anonymous mapping that starts at kFirstBlockBytes (or the payload's size,
// when smaller) and doubles each time the bytes fill it, never past the payload's size. A header
// that announces more than ever comes then costs about what came. The mapping's length sits in a
// page ahead of `data`, so the block is released by its data address alone.
struct ReceiveBlock {
  unsigned char *data;  // NULL until the first bytes are awaited
  size_t capacity;      // bytes `data` can take
};
constexpr size_t kFirstBlockBytes = size_t{1} << 20;

// Reads exactly `bytes` into an empty block ({NULL, 0}), growing it as they arrive. Returns the
// count, or -1 when the read fails (as SocketReadAll) or memory runs out; the block holds what
// arrived either way and the caller releases it.
int64_t SocketReadGrowing(SocketEntry &entry, size_t bytes, ReceiveBlock *block,
                          const InterruptCheck *stop = nullptr);
// Releases a block by its data address (NULL: nothing). Fits an imported array's free callback.
void ReleaseBlockData(unsigned char *data);

}  // namespace kalders::sock
