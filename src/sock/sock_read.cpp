// Reading from a connected entry. A read of a few bytes asks the socket for up to kReadAheadBytes
// at once: a small variable's header and payload, which left in one write, then arrive in one
// receive call. Whatever came beyond the read waits in the entry and is handed out first by every
// later read, count of waiting bytes and readiness test, so the byte stream seen by IDL code is
// exactly what the peer sent.
#include <cstring>

#include "sock_core.h"

namespace kalders::sock {

namespace {

// Moves up to `bytes` early bytes to data; returns how many.
size_t TakeAhead(SocketEntry &entry, unsigned char *data, size_t bytes) {
  size_t n = ReadAheadCount(entry);
  if (n > bytes) n = bytes;
  memcpy(data, entry.ahead + entry.aheadStart, n);
  entry.aheadStart = static_cast<uint16_t>(entry.aheadStart + n);
  if (entry.aheadStart == entry.aheadEnd) entry.aheadStart = entry.aheadEnd = 0;
  return n;
}

}  // namespace

int64_t SocketReadAll(SocketEntry &entry, void *data, size_t bytes, size_t *arrived,
                      const InterruptCheck *stop) {
  auto *out = static_cast<unsigned char *>(data);
  size_t got = TakeAhead(entry, out, bytes);
  bool failed = false;
  while (got < bytes && !failed) {
    const size_t rest = bytes - got;
    if (rest < kReadAheadBytes) {
      // The early bytes are used up (else the request would be complete): refill them with one
      // receive of whatever has come, up to the buffer's size.
      int64_t n = platform::ReceiveOnce(entry.socket, entry.ahead, kReadAheadBytes, stop);
      if (n <= 0) {
        failed = true;  // an error, or the peer closed before everything came
        break;
      }
      entry.aheadStart = 0;
      entry.aheadEnd = static_cast<uint16_t>(n);
      got += TakeAhead(entry, out + got, rest);
    } else {
      // A large block goes straight to its destination, never beyond it.
      size_t part = 0;
      failed = platform::ReceiveAll(entry.socket, out + got, rest, &part, stop) < 0;
      got += part;
    }
  }
  if (arrived) *arrived = got;
  return failed ? platform::kIoFailed : static_cast<int64_t>(got);
}

int64_t SocketReadSome(SocketEntry &entry, void *data, size_t bytes, const InterruptCheck *stop) {
  auto *out = static_cast<unsigned char *>(data);
  const size_t early = TakeAhead(entry, out, bytes);
  if (early == bytes && bytes > 0) return static_cast<int64_t>(early);
  int64_t n = platform::ReceiveOnce(entry.socket, out + early, bytes - early, stop);
  if (early == 0) return n;
  // Early bytes were handed out: they count even when the receive after them failed.
  return static_cast<int64_t>(early) + (n > 0 ? n : 0);
}

int64_t SocketAvailable(const SocketEntry &entry) {
  int64_t waiting = platform::Available(entry.socket);
  if (waiting < 0) return platform::kIoFailed;
  return waiting + static_cast<int64_t>(ReadAheadCount(entry));
}

}  // namespace kalders::sock
