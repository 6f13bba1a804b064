// The table and stream routines: SOCK_CREATEPORT, SOCK_CONNECT, SOCK_ACCEPT, SOCK_CLOSE, SOCK_SEND,
// SOCK_RECV and SOCK_QUERY. Soft failures are results (-1, or -2 for a full table) and print
// nothing. Every host call that can abort comes before a socket is taken.
#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "frame/keyword_table.h"
#include "sock.h"

namespace kalders::sock {

namespace {

// The system's largest queue of connections waiting to be accepted: a burst of clients is queued,
// not refused or reset.
constexpr int kListenBacklog = SOMAXCONN;
constexpr IDL_LONG kMinBufferSize = 10000;  // smaller BUFFER values leave the sizes alone

// Keyword slots, module-wide (one interpreter thread). Tables start with the fast-scan marker and
// list their keywords alphabetically.
// SOCK_CONNECT's and SOCK_ACCEPT's keywords.
struct OptionKeywords {
  int release;
  IDL_LONG buffer;
  IDL_LONG noDelay;
};
constexpr KeywordTable<OptionKeywords, 2> kOptionKeywords{{
    KeywordValue("BUFFER", IDL_TYP_LONG, offsetof(OptionKeywords, buffer)),
    KeywordValue("NODELAY", IDL_TYP_LONG, offsetof(OptionKeywords, noDelay)),
}};

struct RecvKeywords {
  int release;
  IDL_LONG maximum;
};
constexpr KeywordTable<RecvKeywords, 1> kRecvKeywords{{
    KeywordValue("MAXIMUM_BYTES", IDL_TYP_LONG, offsetof(RecvKeywords, maximum)),
}};

// SOCK_QUERY's keywords, all outputs.
struct QueryKeywords {
  int release;
  HostApi::Var available;
  HostApi::Var isListener;
  HostApi::Var remoteHost;
};
constexpr KeywordTable<QueryKeywords, 3> kQueryKeywords{{
    KeywordOutput("AVAILABLE_BYTES", offsetof(QueryKeywords, available)),
    KeywordOutput("IS_LISTENER", offsetof(QueryKeywords, isListener)),
    KeywordOutput("REMOTE_HOST", offsetof(QueryKeywords, remoteHost)),
}};

IDL_VPTR Result(IDL_LONG value) { return HostApi::MakeLong(value); }

void ApplyOptions(platform::Handle socket, IDL_LONG buffer, IDL_LONG noDelay) {
  if (buffer >= kMinBufferSize) platform::SetBufferSizes(socket, buffer);
  if (noDelay) platform::SetNoDelay(socket);
}

// Ports are ordinary integers of which only the low 16 bits count.
uint16_t PortOf(IDL_VPTR v) { return static_cast<uint16_t>(HostApi::ToLong(v)); }

}  // namespace

IDL_VPTR SOCK_CREATEPORT(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  int index = FindFreeSocket();
  if (index < 0) return Result(kTableFull);
  uint16_t port = PortOf(argv[0]);
  platform::Handle s = platform::Listen(port, kListenBacklog);
  if (s == platform::kNoHandle) return Result(kFailure);
  OccupySocket(index, kSocketListening, s);
  return Result(index);
}

IDL_VPTR SOCK_CONNECT(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  OptionKeywords kw;
  kOptionKeywords.Read(argc, argv, argk, plain, &kw);
  kOptionKeywords.Release(&kw);
  RequireScalarAfterKeywords(plain[0]);
  RequireScalarAfterKeywords(plain[1]);
  uint32_t address = HostApi::ToULong(plain[0]);
  uint16_t port = PortOf(plain[1]);

  int index = FindFreeSocket();
  if (index < 0) return Result(kTableFull);
  platform::Handle s = platform::OpenStream();
  if (s == platform::kNoHandle) return Result(kFailure);
  ApplyOptions(s, kw.buffer, kw.noDelay);
  if (!platform::Connect(s, address, port)) {
    platform::Close(s);
    return Result(kFailure);
  }
  OccupySocket(index, kSocketConnected, s);
  return Result(index);
}

IDL_VPTR SOCK_ACCEPT(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[1];
  OptionKeywords kw;
  kOptionKeywords.Read(argc, argv, argk, plain, &kw);
  kOptionKeywords.Release(&kw);
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG listenerIndex = HostApi::ToLong(plain[0]);

  SocketEntry *listener = SocketInState(listenerIndex, kSocketListening);
  if (!listener) return Result(kFailure);
  // A full table takes no connection from the listener: the client stays queued.
  int index = FindFreeSocket();
  if (index < 0) return Result(kTableFull);
  platform::Handle s = platform::Accept(listener->socket);
  if (s == platform::kNoHandle) return Result(kFailure);
  ApplyOptions(s, kw.buffer, kw.noDelay);
  OccupySocket(index, kSocketConnected, s);
  return Result(index);
}

IDL_VPTR SOCK_CLOSE(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  if (!SocketIndexValid(index) || gState.sockets[index].state == kSocketFree)
    return Result(kFailure);
  CloseSocket(index);
  return Result(kSuccess);
}

IDL_VPTR SOCK_SEND(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  if (!entry) return Result(kFailure);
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
      platform::SendOnce(entry->socket, bytes, static_cast<size_t>(count), &kUserInterrupt);
  if (converted != data) HostApi::FreeTemp(converted);
  return Result(static_cast<IDL_LONG>(sent));
}

IDL_VPTR SOCK_RECV(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  RecvKeywords kw;
  kRecvKeywords.Read(argc, argv, argk, plain, &kw);
  kRecvKeywords.Release(&kw);
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG index = HostApi::ToLong(plain[0]);
  const IDL_LONG maximum = kw.maximum;
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  IDL_VPTR target = plain[1];
  if (entry && !HostApi::IsNamed(target)) HostApi::RequireNamed(target, IDL_MSG_LONGJMP);
  if (!entry) return Result(kFailure);

  int64_t count = SocketAvailable(*entry);
  if (count < 0) return Result(kFailure);
  if (maximum != 0 && maximum < count) count = maximum;
  // Nothing to take (nothing waiting, the peer closed, or a negative maximum): the variable stays
  // as it was.
  if (count <= 0) return Result(kNothingWaiting);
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
  QueryKeywords kw;
  kQueryKeywords.Read(argc, argv, argk, plain, &kw);
  kQueryKeywords.Release(&kw);  // the outputs are stored after it
  RequireScalarAfterKeywords(plain[0]);
  IDL_LONG index = HostApi::ToLong(plain[0]);
  if (!SocketIndexValid(index)) return Result(kFailure);
  const SocketEntry &entry = gState.sockets[index];
  const bool inUse = entry.state != kSocketFree;

  // Each query runs when asked for, in this order, whatever the earlier ones gave. A free entry
  // answers no socket question: its handle may by now belong to something else.
  IDL_LONG result = kSuccess;
  if (kw.remoteHost) {
    uint32_t address;
    if (inUse && platform::PeerAddress(entry.socket, &address))
      HostApi::CopyVar(HostApi::MakeULong(address), kw.remoteHost);
    else
      result = kFailure;
  }
  if (kw.available) {
    int64_t count = inUse ? SocketAvailable(entry) : platform::kIoFailed;
    if (count >= 0)
      HostApi::CopyVar(HostApi::MakeULong(static_cast<IDL_ULONG>(count)), kw.available);
    else
      result = kFailure;
  }
  if (kw.isListener)
    HostApi::CopyVar(HostApi::MakeLong(entry.state == kSocketListening ? 1 : 0), kw.isListener);
  return Result(result);
}

}  // namespace kalders::sock
