// The socket family's platform layer on POSIX: blocking IPv4 TCP sockets, poll for readiness and
// the system resolver. See sock_platform.h for the contract of each operation.
#include "sock_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kalders::sock::platform {

namespace {

constexpr PlatformOps kReal = {
    ::send,         ::sendmsg,     ::recv,        ::accept4, ::socket,        ::bind,
    ::listen,       ::connect,     ::shutdown,    ::close,   ::setsockopt,    ::getsockopt,
    ::getpeername,  ::ioctl,       ::poll,        ::ppoll,   ::clock_gettime, ::getaddrinfo,
    ::freeaddrinfo, ::getnameinfo, ::gethostname,
};

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;  // already in network order
  return a;
}

int64_t NowNanoseconds() {
  timespec t;
  Platform().clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A connect that a signal interrupted goes on in the background: wait for it to finish and read
// its outcome.
bool FinishConnect(Handle socket) {
  pollfd p = {socket, POLLOUT, 0};
  int n;
  do {
    n = Platform().poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (Platform().getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

// A call that came back without finishing its work: was it a slice that ran out or a signal (the
// wait goes on unless the caller stops it), rather than a failure?
bool WaitCutShort(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool Stopped(const InterruptCheck *stop) { return stop && (*stop)(); }

}  // namespace

const PlatformOps &RealPlatform() { return kReal; }
const PlatformOps *gPlatform = &kReal;

bool Startup() { return true; }
void Cleanup() {}

Handle Listen(uint16_t port, int backlog) {
  Handle s = Platform().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoHandle;
  // A port whose earlier connections linger in TIME_WAIT can be listened on again at once; a port
  // with a live listener still refuses the bind.
  int on = 1;
  Platform().setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any = Ipv4(htonl(INADDR_ANY), port);
  if (Platform().bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
      Platform().listen(s, backlog) != 0) {
    Platform().close(s);
    return kNoHandle;
  }
  return s;
}

Handle OpenStream() {
  Handle s = Platform().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoHandle : s;
}

bool Connect(Handle socket, uint32_t address, uint16_t port) {
  sockaddr_in to = Ipv4(address, port);
  if (Platform().connect(socket, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return true;
  if (errno == EINTR) return FinishConnect(socket);
  return false;
}

Handle Accept(Handle listener) {
  for (;;) {
    Handle s = Platform().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
    // A client that gave up while queued is not a failure of the listener: wait for the next.
    if (errno != EINTR && errno != ECONNABORTED) return kNoHandle;
  }
}

void Close(Handle socket) {
  Platform().shutdown(socket, SHUT_RDWR);
  Platform().close(socket);
}

void SetBufferSizes(Handle socket, int bytes) {
  Platform().setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  Platform().setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SetNoDelay(Handle socket) {
  int on = 1;
  Platform().setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetWaitSlices(Handle socket) {
  timeval slice = {kWaitSliceSeconds, 0};
  Platform().setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  Platform().setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

int64_t SendOnce(Handle socket, const void *data, size_t bytes, const InterruptCheck *stop) {
  const char *at = static_cast<const char *>(data);
  size_t sent = 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone gives -1, not a signal that ends the process.
    ssize_t n = Platform().send(socket, at + sent, bytes - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (!WaitCutShort(errno)) {
      return sent > 0 ? static_cast<int64_t>(sent) : kIoFailed;
    }
    if (sent == bytes) return static_cast<int64_t>(sent);
    if (Stopped(stop)) return kIoFailed;
  }
}

int64_t SendAll(Handle socket, const void *head, size_t headBytes, const void *body,
                size_t bodyBytes, const InterruptCheck *stop) {
  iovec parts[2] = {{const_cast<void *>(head), headBytes}, {const_cast<void *>(body), bodyBytes}};
  iovec *next = parts;
  int left = 2;
  int64_t total = 0;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(left);
    ssize_t n = Platform().sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (!WaitCutShort(errno) || Stopped(stop)) return kIoFailed;
      continue;
    }
    total += n;
    // Step over what went: whole parts, then into the part that went in part.
    size_t sent = static_cast<size_t>(n);
    while (left > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char *>(next->iov_base) + sent;
      next->iov_len -= sent;
      // A write cut short: the slice ran out (the peer reads slowly, or not at all) or a signal
      // came.
      if (Stopped(stop)) return kIoFailed;
    }
  }
  return total;
}

int64_t ReceiveOnce(Handle socket, void *data, size_t bytes, const InterruptCheck *stop) {
  for (;;) {
    ssize_t n = Platform().recv(socket, data, bytes, 0);
    if (n >= 0) return n;
    if (!WaitCutShort(errno) || Stopped(stop)) return kIoFailed;
  }
}

int64_t ReceiveAll(Handle socket, void *data, size_t bytes, size_t *arrived,
                   const InterruptCheck *stop) {
  auto *at = static_cast<char *>(data);
  size_t got = 0;
  bool failed = false;
  while (got < bytes && !failed) {
    // MSG_WAITALL lets one call take a large block as it arrives instead of one call per segment;
    // it comes back early only when the slice runs out, a signal comes or the stream ends.
    ssize_t n = Platform().recv(socket, at + got, bytes - got, MSG_WAITALL);
    if (n == 0 || (n < 0 && !WaitCutShort(errno))) {
      failed = true;  // an error, or the peer closed before everything came
      break;
    }
    if (n > 0) got += static_cast<size_t>(n);
    if (got < bytes && Stopped(stop)) failed = true;
  }
  if (arrived) *arrived = got;
  return failed ? kIoFailed : static_cast<int64_t>(got);
}

int64_t Available(Handle socket) {
  int count = 0;
  if (Platform().ioctl(socket, FIONREAD, &count) != 0) return kIoFailed;
  return count;
}

bool PeerAddress(Handle socket, uint32_t *address) {
  sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (Platform().getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
    return false;
  if (peer.sin_family != AF_INET) return false;
  *address = peer.sin_addr.s_addr;
  return true;
}

int WaitReadable(const Handle *sockets, bool *ready, int count, long seconds, long microseconds) {
  if (count <= 0) return static_cast<int>(kIoFailed);
  // poll has no limit on descriptor values, unlike select's fixed-size sets.
  pollfd *fds = static_cast<pollfd *>(calloc(static_cast<size_t>(count), sizeof(pollfd)));
  if (!fds) return static_cast<int>(kIoFailed);
  for (int i = 0; i < count; ++i) {
    fds[i].fd = sockets[i];
    fds[i].events = POLLIN;
  }
  const int64_t deadline =
      NowNanoseconds() + static_cast<int64_t>(seconds) * 1000000000 + microseconds * 1000;
  int n;
  for (;;) {
    int64_t left = deadline - NowNanoseconds();
    if (left < 0) left = 0;
    timespec wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    n = Platform().ppoll(fds, static_cast<nfds_t>(count), &wait, nullptr);
    if (n >= 0 || errno != EINTR) break;  // a signal: wait out the rest of the time
  }
  for (int i = 0; i < count; ++i) ready[i] = n > 0 && fds[i].revents != 0;
  free(fds);
  return n < 0 ? static_cast<int>(kIoFailed) : n;
}

bool LookupName(const char *name, uint32_t *address) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (Platform().getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = false;
  for (addrinfo *a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    *address = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    ok = true;
    break;
  }
  Platform().freeaddrinfo(found);
  return ok;
}

bool LookupAddress(uint32_t address, char *text, size_t capacity) {
  sockaddr_in a = Ipv4(address, 0);
  // NI_NAMEREQD: an address without a name fails rather than coming back as dotted digits.
  return Platform().getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof a, text,
                                static_cast<socklen_t>(capacity), nullptr, 0, NI_NAMEREQD) == 0;
}

bool LocalHostName(char *text, size_t capacity) {
  if (capacity == 0 || Platform().gethostname(text, capacity) != 0) return false;
  text[capacity - 1] = '\0';  // a name that filled the buffer may lack its terminator
  return true;
}

}  // namespace kalders::sock::platform
