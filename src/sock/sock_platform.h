// The socket family's platform layer: blocking TCP over IPv4 and the resolver, as a handful of
// operations on plain handles. The routines never call the operating system themselves, so a test
// can link another implementation of this interface in place of sock_platform.cpp.
//
// Every operation that blocks does so until it completes or fails; a signal that interrupts a call
// does not end it early. The sends and receives of a connection wait in slices (see SetWaitSlices)
// and ask a StopTest after each slice that ended with the work unfinished, so that a peer that
// stalls cannot hold the caller for ever. Addresses are IPv4 addresses as the routines exchange
// them with IDL code: the four octets in network order in memory. Ports are in host order.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kalders {
namespace sockplat {

// The system calls behind the data path, through which every send, receive and accept goes. They
// are the real ones unless a test puts a scripted stand-in in their place: one that cuts writes
// short, interrupts calls with EINTR or hands received bytes out in small pieces, which a real
// connection on loopback does only by chance.
struct SystemCalls {
  ssize_t (*send)(int socket, const void *data, size_t bytes, int flags);
  ssize_t (*sendmsg)(int socket, const msghdr *message, int flags);
  ssize_t (*recv)(int socket, void *data, size_t bytes, int flags);
  int (*accept4)(int socket, sockaddr *address, socklen_t *length, int flags);
};
// The calls in use, and a way to replace them (the real ones again with RealSystemCalls()).
const SystemCalls &CurrentSystemCalls();
void UseSystemCalls(const SystemCalls &calls);
SystemCalls RealSystemCalls();

using Handle = int;
constexpr Handle kNoHandle = -1;

// Longest time one send or receive call on a connection waits before the caller is asked whether
// to go on.
constexpr long kWaitSliceSeconds = 2;

// Asked after each slice of a wait that ended with the work unfinished (nothing or not everything
// came or went within the slice); true ends the work, which then fails with -1. A null StopTest
// never stops.
struct StopTest {
  bool (*stop)(void *context);
  void *context;
};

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
// the loops below can ask their StopTest. The socket stays blocking.
void SetWaitSlices(Handle socket);

// Sends the bytes, repeating the send until every byte has gone. Returns the bytes sent, -1 when
// the first send fails or the StopTest stops the wait; a send that fails after some bytes went
// gives the bytes that went.
int64_t SendOnce(Handle socket, const void *data, size_t bytes, const StopTest *stop = nullptr);
// Sends a head and a body as one gather write, repeating until every byte has gone: a small
// message leaves in one segment. head or body may be empty. Returns the bytes sent (head plus
// body), or -1 as soon as a write fails (the peer has gone, the connection was reset) or the
// StopTest stops the wait.
int64_t SendAll(Handle socket, const void *head, size_t headBytes, const void *body,
                size_t bodyBytes, const StopTest *stop = nullptr);
// One receive of at most the given bytes, waiting (slice by slice) until some bytes come: the
// bytes received, 0 when the peer has closed, -1 on error or when the StopTest stops the wait.
int64_t ReceiveOnce(Handle socket, void *data, size_t bytes, const StopTest *stop = nullptr);
// Receives exactly the given bytes, repeating the receive. Returns the count, or -1 when a receive
// fails, the peer closes first (never waits for bytes that cannot come) or the StopTest stops the
// wait. *arrived, when given, is set to the bytes that did arrive either way.
int64_t ReceiveAll(Handle socket, void *data, size_t bytes, size_t *arrived = nullptr,
                   const StopTest *stop = nullptr);
// Bytes waiting to be read (0 on a connection the peer has closed), or -1 (a listener, a broken
// socket).
int64_t Available(Handle socket);
// The peer's IPv4 address; false when the socket has no peer.
bool PeerAddress(Handle socket, uint32_t *address);

// Waits until one of the sockets is readable, for at most seconds + microseconds. Readable: data
// or a connection waiting, the peer closed, or an error pending. Sets ready[i] for each readable
// socket. Returns the count of readable sockets, 0 when the time ran out, -1 on failure (an empty
// list fails at once). Works with handles of any value.
int WaitReadable(const Handle *sockets, bool *ready, int count, long seconds, long microseconds);

// The first IPv4 address of a name; false when it does not resolve.
bool LookupName(const char *name, uint32_t *address);
// The official name of an IPv4 address, NUL-terminated in text; false when the lookup fails.
bool LookupAddress(uint32_t address, char *text, size_t capacity);
// This machine's host name, NUL-terminated; false when the system cannot give it.
bool LocalHostName(char *text, size_t capacity);

}  // namespace sockplat
}  // namespace kalders
