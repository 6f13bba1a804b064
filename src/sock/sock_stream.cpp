// The table and stream routines: SOCK_CREATEPORT, SOCK_CONNECT, SOCK_ACCEPT, SOCK_CLOSE, SOCK_SEND,
// SOCK_RECV and SOCK_QUERY. Soft failures are results (-1, or -2 for a full table) and print
// nothing. Every host call that can abort comes before a socket is taken.
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include "frame/keyword_exit.h"
#include "sock.h"

namespace kalders {

namespace {

// The system's largest queue of connections waiting to be accepted: a burst of clients is queued,
// not refused or reset.
constexpr int kListenBacklog = SOMAXCONN;
constexpr IDL_LONG kMinBufferSize = 10000;  // smaller BUFFER values leave the sizes alone

// Keyword slots, module-wide (one interpreter thread). Tables start with the fast-scan marker and
// list their keywords alphabetically.
IDL_LONG gConnectBuffer, gConnectNoDelay;
IDL_KW_PAR gConnectKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("BUFFER"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gConnectBuffer)},
    {const_cast<char *>("NODELAY"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gConnectNoDelay)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

IDL_LONG gAcceptBuffer, gAcceptNoDelay;
IDL_KW_PAR gAcceptKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("BUFFER"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gAcceptBuffer)},
    {const_cast<char *>("NODELAY"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gAcceptNoDelay)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

IDL_LONG gRecvMaximum;
IDL_KW_PAR gRecvKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("MAXIMUM_BYTES"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gRecvMaximum)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Output keywords: the slot receives the caller's variable, or stays NULL when not given.
IDL_VPTR gQueryAvailable, gQueryIsListener, gQueryRemoteHost;
IDL_KW_PAR gQueryKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("AVAILABLE_BYTES"), 0, 1, IDL_KW_OUT | IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gQueryAvailable)},
    {const_cast<char *>("IS_LISTENER"), 0, 1, IDL_KW_OUT | IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gQueryIsListener)},
    {const_cast<char *>("REMOTE_HOST"), 0, 1, IDL_KW_OUT | IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gQueryRemoteHost)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

IDL_VPTR Result(IDL_LONG value) { return HostApi::MakeLong(value); }

void ApplyOptions(sockplat::Handle socket, IDL_LONG buffer, IDL_LONG noDelay) {
  if (buffer >= kMinBufferSize) sockplat::SetBufferSizes(socket, buffer);
  if (noDelay) sockplat::SetNoDelay(socket);
}

// Ports are ordinary integers of which only the low 16 bits count.
uint16_t PortOf(IDL_VPTR v) { return static_cast<uint16_t>(HostApi::ToLong(v)); }

}  // namespace

IDL_VPTR SOCK_CREATEPORT(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  int index = FindFreeSocket();
  if (index < 0) return Result(-2);
  uint16_t port = PortOf(argv[0]);
  sockplat::Handle s = sockplat::Listen(port, kListenBacklog);
  if (s == sockplat::kNoHandle) return Result(-1);
  OccupySocket(index, kSocketListening, s);
  return Result(index);
}

IDL_VPTR SOCK_CONNECT(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gConnectKeywords, plain, 1);
  RequireScalarAfterKeywords(plain[0]);
  RequireScalarAfterKeywords(plain[1]);
  uint32_t address = HostApi::ToULong(plain[0]);
  uint16_t port = PortOf(plain[1]);
  IDL_LONG buffer = gConnectBuffer, noDelay = gConnectNoDelay;
  ReleaseKeywords();

  int index = FindFreeSocket();
  if (index < 0) return Result(-2);
  sockplat::Handle s = sockplat::OpenStream();
  if (s == sockplat::kNoHandle) return Result(-1);
  ApplyOptions(s, buffer, noDelay);
  if (!sockplat::Connect(s, address, port)) {
    sockplat::Close(s);
    return Result(-1);
  }
  OccupySocket(index, kSocketConnected, s);
  return Result(index);
}

IDL_VPTR SOCK_ACCEPT(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[1];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gAcceptKeywords, plain, 1);
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG listenerIndex = HostApi::ToLong(plain[0]);
  IDL_LONG buffer = gAcceptBuffer, noDelay = gAcceptNoDelay;
  ReleaseKeywords();

  SocketEntry *listener = SocketInState(listenerIndex, kSocketListening);
  if (!listener) return Result(-1);
  // A full table takes no connection from the listener: the client stays queued.
  int index = FindFreeSocket();
  if (index < 0) return Result(-2);
  sockplat::Handle s = sockplat::Accept(listener->socket);
  if (s == sockplat::kNoHandle) return Result(-1);
  ApplyOptions(s, buffer, noDelay);
  OccupySocket(index, kSocketConnected, s);
  return Result(index);
}

IDL_VPTR SOCK_CLOSE(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  if (!SocketIndexValid(index) || gSockets[index].state == kSocketFree) return Result(-1);
  CloseSocket(index);
  return Result(0);
}

IDL_VPTR SOCK_SEND(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  if (!entry) return Result(-1);
  IDL_VPTR data = argv[1];
  // An undefined variable holds no bytes to send: refused like any other value without data,
  // rather than "sending" none of them and reporting success.
  if (HostApi::IsUndefined(data)) HostApi::RejectUndefined(data, IDL_MSG_LONGJMP);
  HostApi::EnsureSimple(data);

  // A scalar string sends its characters straight from its text (none for the empty string); a
  // string array goes through the host's byte conversion.
  IDL_VPTR converted = data;
  const char *bytes;
  int64_t count;
  if (HostApi::IsString(data) && !HostApi::IsArray(data)) {
    const IDL_STRING *text = HostApi::StringOf(data);
    bytes = HostApi::StringText(text);
    count = text->slen;
  } else {
    if (HostApi::IsString(data)) converted = HostApi::ConvertByte(1, &data);
    IDL_MEMINT elements;
    char *start;
    HostApi::VarData(converted, &elements, &start, 1);
    bytes = start;
    count = elements * HostApi::TypeSize(HostApi::TypeOf(converted));
  }
  // Waits until every byte has gone (or the user interrupts); more than the 32-bit result can
  // count is left for a further call.
  if (count > INT32_MAX) count = INT32_MAX;
  int64_t sent =
      sockplat::SendOnce(entry->socket, bytes, static_cast<size_t>(count), &kUserInterrupt);
  if (converted != data) HostApi::FreeTemp(converted);
  return Result(static_cast<IDL_LONG>(sent));
}

IDL_VPTR SOCK_RECV(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gRecvKeywords, plain, 1);
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG index = HostApi::ToLong(plain[0]);
  const IDL_LONG maximum = gRecvMaximum;
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  IDL_VPTR target = plain[1];
  if (entry && !HostApi::IsNamed(target)) ReleaseAndCheck(HostApi::RequireNamed, target);
  // Nothing more is read from the keywords: their processing ends before the vector is made,
  // which the host may refuse (an empty vector, or no memory).
  ReleaseKeywords();
  if (!entry) return Result(-1);

  int64_t count = SocketAvailable(*entry);
  if (count < 0) return Result(-1);
  if (maximum != 0 && maximum < count) count = maximum;
  // Nothing to take (nothing waiting, the peer closed, or a negative maximum): the variable stays
  // as it was.
  if (count <= 0) return Result(0);
  // The bytes go into a new vector, not cleared first (the receive fills it), which replaces the
  // variable only when they are in. They are waiting already, so the receive does not wait.
  IDL_VPTR bytes;
  char *data = HostApi::MakeVector(IDL_TYP_BYTE, count, IDL_ARR_INI_NOP, &bytes);
  int64_t received = SocketReadSome(*entry, data, static_cast<size_t>(count), &kUserInterrupt);
  if (received <= 0) {
    HostApi::FreeTemp(bytes);
    return Result(static_cast<IDL_LONG>(received));
  }
  if (received < count) {
    // Fewer came than the socket said were waiting: a vector of exactly those.
    IDL_VPTR exact;
    memcpy(HostApi::MakeVector(IDL_TYP_BYTE, received, IDL_ARR_INI_NOP, &exact), data,
           static_cast<size_t>(received));
    HostApi::FreeTemp(bytes);
    bytes = exact;
  }
  HostApi::CopyVar(bytes, target);
  return Result(static_cast<IDL_LONG>(received));
}

IDL_VPTR SOCK_QUERY(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[1];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gQueryKeywords, plain, 1);
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG index = HostApi::ToLong(plain[0]);
  if (!SocketIndexValid(index)) {
    ReleaseKeywords();
    return Result(-1);
  }
  const SocketEntry &entry = gSockets[index];
  const bool inUse = entry.state != kSocketFree;

  // Each query runs when asked for, in this order, whatever the earlier ones gave. A free entry
  // answers no socket question: its handle may by now belong to something else.
  IDL_LONG result = 0;
  if (gQueryRemoteHost) {
    uint32_t address;
    if (inUse && sockplat::PeerAddress(entry.socket, &address))
      HostApi::CopyVar(HostApi::MakeULong(address), gQueryRemoteHost);
    else
      result = -1;
  }
  if (gQueryAvailable) {
    int64_t count = inUse ? SocketAvailable(entry) : -1;
    if (count >= 0)
      HostApi::CopyVar(HostApi::MakeULong(static_cast<IDL_ULONG>(count)), gQueryAvailable);
    else
      result = -1;
  }
  if (gQueryIsListener)
    HostApi::CopyVar(HostApi::MakeLong(entry.state == kSocketListening ? 1 : 0), gQueryIsListener);
  ReleaseKeywords();
  return Result(result);
}

}  // namespace kalders
