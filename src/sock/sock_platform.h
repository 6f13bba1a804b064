// The socket family's platform layer: blocking TCP over IPv4 and the resolver, as a handful of
// operations on plain handles. The routines never call the operating system themselves, so a test
// can link another implementation of this interface in place of sock_platform.cpp.
//
// Every operation that blocks does so until it completes or fails; a signal that interrupts a call
// does not end it early. The sends and receives of a connection wait in slices (see SetWaitSlices)
// and ask an InterruptCheck after each slice that ended with the work unfinished, so that a peer
// that stalls cannot hold the caller for ever. Addresses are IPv4 addresses as the routines
// exchange them with IDL code: the four octets in network order in memory. Ports are in host order.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "frame/interrupt.h"
#include "frame/scoped_ops.h"

namespace kalders::sock::platform {

// Every call the layer makes to the system, each with the system's own signature. They are the
// real ones unless a test puts scripted stand-ins in their place (ScopedPlatform): ones that cut
// writes short, interrupt calls with EINTR or hand received bytes out in small pieces, which a
// real connection on loopback does only by chance.
struct PlatformOps {
  // The data path.
  ssize_t (*send)(int socket, const void *data, size_t bytes, int flags);
  ssize_t (*sendmsg)(int socket, const msghdr *message, int flags);
  ssize_t (*recv)(int socket, void *data, size_t bytes, int flags);
  int (*accept4)(int socket, sockaddr *address, socklen_t *length, int flags);
  // Making, connecting and closing sockets; their options.
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int socket, const sockaddr *address, socklen_t length);
  int (*listen)(int socket, int backlog);
  int (*connect)(int socket, const sockaddr *address, socklen_t length);
  int (*shutdown)(int socket, int how);
  int (*close)(int socket);
  int (*setsockopt)(int socket, int level, int name, const void *value, socklen_t length);
  int (*getsockopt)(int socket, int level, int name, void *value, socklen_t *length);
  int (*getpeername)(int socket, sockaddr *address, socklen_t *length);
  int (*ioctl)(int socket, unsigned long request, ...);
  // Waiting.
  int (*poll)(pollfd *fds, nfds_t count, int milliseconds);
  int (*ppoll)(pollfd *fds, nfds_t count, const timespec *wait, const sigset_t *mask);
  int (*clock_gettime)(clockid_t clock, timespec *now);
  // The resolver.
  int (*getaddrinfo)(const char *node, const char *service, const addrinfo *hints,
                     addrinfo **found);
  void (*freeaddrinfo)(addrinfo *found);
  int (*getnameinfo)(const sockaddr *address, socklen_t length, char *host, socklen_t hostLength,
                     char *service, socklen_t serviceLength, int flags);
  int (*gethostname)(char *name, size_t length);
};

// The system's calls.
const PlatformOps &RealPlatform();
// The calls in use: the system's, unless a test has put others in place.
extern const PlatformOps *gPlatform;
inline const PlatformOps &Platform() { return *gPlatform; }

// Puts other calls in place for the scope's lifetime (tests); the ones before come back at its
// end.
using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;

using Handle = int;
constexpr Handle kNoHandle = -1;

// Longest time one send or receive call on a connection waits before the caller is asked whether
// to go on.
constexpr long kWaitSliceSeconds = 2;

// What the sends and receives below give when they fail.
constexpr int64_t kIoFailed = -1;

// The waits below ask their InterruptCheck (`stop`) after each slice that ended with the work
// unfinished (nothing or not everything came or went within the slice); true ends the work, which
// then fails with kIoFailed. A null check never stops.

// The socket library's start and stop. Both succeed here (nothing to start).
bool Startup();
void Cleanup();

// A listening socket bound to every local address at the port, with the given backlog.
// kNoHandle when the socket cannot be made, bound or put to listen (nothing is left open).
Handle Listen(uint16_t port, int backlog);
// A new TCP stream socket, not yet connected; kNoHandle on failure.
Handle OpenStream();
// Connects, waiting until the connection is made or refused. False on failure (the handle stays
// open: the caller closes it).
bool Connect(Handle socket, uint32_t address, uint16_t port);
// Waits for a connection on a listener; the new connected socket, or kNoHandle.
Handle Accept(Handle listener);
// Shuts the connection down in both directions and closes the handle.
void Close(Handle socket);

// Socket options; their failures are not reported.
void SetBufferSizes(Handle socket, int bytes);  // receive buffer, then send buffer
void SetNoDelay(Handle socket);                 // no coalescing of small writes
// Makes each send and receive call on a connected socket wait at most kWaitSliceSeconds, so that
// the loops below can ask their InterruptCheck. The socket stays blocking.
void SetWaitSlices(Handle socket);

// Sends the bytes, repeating the send until every byte has gone. Returns the bytes sent, kIoFailed
// when the first send fails or the check stops the wait; a send that fails after some bytes went
// gives the bytes that went.
int64_t SendOnce(Handle socket, const void *data, size_t bytes,
                 const InterruptCheck *stop = nullptr);
// Sends a head and a body as one gather write, repeating until every byte has gone: a small
// message leaves in one segment. head or body may be empty. Returns the bytes sent (head plus
// body), or kIoFailed as soon as a write fails (the peer has gone, the connection was reset) or the
// check stops the wait.
int64_t SendAll(Handle socket, const void *head, size_t headBytes, const void *body,
                size_t bodyBytes, const InterruptCheck *stop = nullptr);
// One receive of at most the given bytes, waiting (slice by slice) until some bytes come: the
// bytes received, 0 when the peer has closed, kIoFailed on error or when the check stops the wait.
int64_t ReceiveOnce(Handle socket, void *data, size_t bytes, const InterruptCheck *stop = nullptr);
// Receives exactly the given bytes, repeating the receive. Returns the count, or kIoFailed when a
// receive fails, the peer closes first (never waits for bytes that cannot come) or the check stops
// the wait. *arrived, when given, is set to the bytes that did arrive either way.
int64_t ReceiveAll(Handle socket, void *data, size_t bytes, size_t *arrived = nullptr,
                   const InterruptCheck *stop = nullptr);
// Bytes waiting to be read (0 on a connection the peer has closed), or kIoFailed (a listener, a
// broken socket).
int64_t Available(Handle socket);
// The peer's IPv4 address; false when the socket has no peer.
bool PeerAddress(Handle socket, uint32_t *address);

// Waits until one of the sockets is readable, for at most seconds + microseconds. Readable: data
// or a connection waiting, the peer closed, or an error pending. Sets ready[i] for each readable
// socket. Returns the count of readable sockets, 0 when the time ran out, kIoFailed on failure (an
// empty list fails at once). Works with handles of any value.
int WaitReadable(const Handle *sockets, bool *ready, int count, long seconds, long microseconds);

// The first IPv4 address of a name; false when it does not resolve.
bool LookupName(const char *name, uint32_t *address);
// The official name of an IPv4 address, NUL-terminated in text; false when the lookup fails.
bool LookupAddress(uint32_t address, char *text, size_t capacity);
// This machine's host name, NUL-terminated; false when the system cannot give it.
bool LocalHostName(char *text, size_t capacity);

}  // namespace kalders::sock::platform
