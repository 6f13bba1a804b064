// SOCK_SENDVAR and SOCK_RECVVAR: a whole variable on a connection, as its 52-byte header in the
// sender's byte order followed by the uncompressed payload. Nothing else travels.
#include "frame/messages.h"
#include "sock.h"
#include "varhead/var_header.h"

namespace kalders {

namespace {

IDL_VPTR Result(IDL_LONG value) { return HostApi::MakeLong(value); }

// Reads and drops bytes that a variable could not hold, keeping the connection in step.
bool Discard(SocketEntry &entry, size_t bytes) {
  unsigned char sink[4096];
  while (bytes > 0) {
    size_t part = bytes < sizeof sink ? bytes : sizeof sink;
    if (SocketReadAll(entry, sink, part) < 0) return false;
    bytes -= part;
  }
  return true;
}

}  // namespace

IDL_VPTR SOCK_SENDVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  if (!entry) return Result(-1);
  IDL_VPTR variable = argv[1];
  // Pointers and object references get the data-type message; structures and file variables the
  // host's own check.
  const int type = HostApi::TypeOf(variable);
  if (!HostApi::IsStruct(variable) && VarHeaderTypeRefused(type))
    Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type));
  HostApi::EnsureSimple(variable);

  VarHeader header;
  VarPayload payload;
  VarHeaderStatus status = VarHeaderFill(variable, &header, &payload);
  if (status == kVarHeaderUnsupportedType)
    Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type));
  if (status != kVarHeaderOk) return Result(-1);  // a string array, or too large for the header

  // Header and payload leave in one gather write, so a small variable goes out in one segment
  // instead of waiting on the peer's acknowledgement of a separate header.
  unsigned char head[kVarHeaderSize];
  VarHeaderEncode(header, head);
  int64_t sent = sockplat::SendAll(entry->socket, head, sizeof head, payload.data, payload.size);
  // Success only when the whole variable went: a peer that vanished mid-payload is a failure.
  return Result(sent == static_cast<int64_t>(sizeof head + payload.size) ? 1 : -1);
}

IDL_VPTR SOCK_RECVVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_LONG index = HostApi::ToLong(argv[0]);
  SocketEntry *entry = SocketInState(index, kSocketConnected);
  if (!entry) return Result(-1);
  IDL_VPTR variable = argv[1];
  if (!HostApi::IsNamed(variable)) HostApi::RequireNamed(variable, IDL_MSG_LONGJMP);

  // The header is outside data: it is checked in full before anything is made from it.
  unsigned char head[kVarHeaderSize];
  if (SocketReadAll(*entry, head, sizeof head) < 0) return Result(-1);
  VarHeader header;
  bool foreign;
  if (VarHeaderRead(head, &header, &foreign) != kVarHeaderOk) return Result(-1);

  VarPayload storage;
  VarHeaderMakeVariable(header, variable, &storage);
  const size_t length = static_cast<size_t>(header.byteLength);
  const size_t fits = length < storage.size ? length : storage.size;
  size_t arrived = 0;
  bool whole = SocketReadAll(*entry, storage.data, fits, &arrived) >= 0;
  // A variable that holds less than the header announced (a checked header never does) keeps what
  // fits; the rest is read and dropped so the connection stays in step, and the result is -1.
  if (fits < length) {
    if (whole) Discard(*entry, length - fits);
    whole = false;
  }
  // Also after a short read, so that whatever arrived forms a consistent value.
  VarHeaderFinishPayload(header, foreign, variable, storage, arrived);
  return Result(whole ? 1 : -1);
}

}  // namespace kalders
