// SOCK_SENDVAR and SOCK_RECVVAR: a whole variable on a connection, as its 52-byte header in the
// sender's byte order followed by the uncompressed payload. Nothing else travels.
#include <cstring>

#include "frame/core_assert.h"
#include "frame/messages.h"
#include "sock.h"
#include "varhead/varhead.h"

namespace kalders::sock {

namespace {

IDL_VPTR Result(IDL_LONG value) { return HostApi::MakeLong(value); }

// Arrays up to this size are received straight into a host array made for them: memory taken
// ahead of the bytes is then bounded by this, and a small array costs no mapping of its own.
constexpr size_t kSmallArrayBytes = size_t{64} << 10;

// The dimensions of the array a checked header describes.
void DimensionsOf(const varhead::Header &header, IDL_MEMINT *dims) {
  for (int i = 0; i < header.dimCount; ++i) dims[i] = header.dims[i];
}

// A received payload held across the host calls that make the variable from it: when one of them
// aborts, the next SOCK_RECVVAR (or the exit handler) releases it.
// The array a header describes over the received payload, which the host takes over (a host that
// copies it leaves the block to be released here).
HostApi::Var ArrayOver(const varhead::Header &header, unsigned char *payload) {
  IDL_MEMINT dims[varhead::kMaxDims];
  DimensionsOf(header, dims);
  gState.payload.Begin(payload);
  HostApi::Var array = HostApi::ImportArray(header.dimCount, dims, header.typeCode, payload,
                                            ReleaseBlockData, nullptr);
  gState.payload.End();
  if (reinterpret_cast<unsigned char *>(HostApi::ArrayOf(array)->data) != payload)
    ReleaseBlockData(payload);
  return array;
}

}  // namespace

IDL_VPTR SOCK_SENDVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  SocketEntry *entry = SocketInState(HostApi::ToLong(argv[0]), kSocketConnected);
  if (!entry) return Result(kFailure);
  IDL_VPTR variable = argv[1];
  // Pointers and object references get the data-type message; structures and file variables the
  // host's own check.
  const int type = HostApi::TypeOf(variable);
  if (!HostApi::IsStruct(variable) && varhead::TypeRefused(type))
    Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type));
  HostApi::EnsureSimple(variable);

  varhead::Header header;
  varhead::Payload payload;
  varhead::Status status = varhead::Fill(variable, &header, &payload);
  if (status == varhead::Status::kUnsupportedType)
    Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type));
  if (status != varhead::Status::kOk)
    return Result(kFailure);  // a string array, or too large for the header

  // Header and payload leave in one gather write, so a small variable goes out in one segment
  // instead of waiting on the peer's acknowledgement of a separate header.
  unsigned char head[varhead::kHeaderSize];
  varhead::Encode(header, head);
  int64_t sent = platform::SendAll(entry->socket, head, sizeof head, payload.data, payload.size,
                                   &kUserInterrupt);
  // Success only when the whole variable went: a peer that vanished mid-payload is a failure.
  return Result(sent == static_cast<int64_t>(sizeof head + payload.size) ? kTransferred : kFailure);
}

// The variable is received aside and moved into the caller's only when all of it has arrived: a
// failure of any kind leaves the caller's variable as it was.
IDL_VPTR SOCK_RECVVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  SocketEntry *entry = SocketInState(HostApi::ToLong(argv[0]), kSocketConnected);
  if (!entry) return Result(kFailure);
  IDL_VPTR variable = argv[1];
  if (!HostApi::IsNamed(variable)) HostApi::RequireNamed(variable, IDL_MSG_LONGJMP);

  gState.payload.ReleaseAbandoned();

  // The header is outside data: it is checked in full before anything is made from it.
  unsigned char head[varhead::kHeaderSize];
  if (SocketReadAll(*entry, head, sizeof head, nullptr, &kUserInterrupt) < 0)
    return Result(kFailure);
  varhead::Header header;
  bool foreign;
  if (varhead::Read(head, sizeof head, &header, &foreign) != varhead::Status::kOk)
    return Result(kFailure);
  const size_t length = static_cast<size_t>(header.byteLength);

  if (header.typeCode != IDL_TYP_STRING && header.dimCount == 0) {
    // A numeric scalar: its few bytes, then the value stored in place of the old one.
    unsigned char value[sizeof(IDL_ALLTYPES)];
    KALDERS_ASSERT(length <= sizeof value);
    if (SocketReadAll(*entry, value, length, nullptr, &kUserInterrupt) < 0) return Result(kFailure);
    if (foreign) varhead::SwapPayload(header.typeCode, value, length);
    HostApi::StoreZero(variable, header.typeCode);
    memcpy(HostApi::ValueOf(variable), value, length);
    return Result(kTransferred);
  }

  if (header.typeCode != IDL_TYP_STRING && length <= kSmallArrayBytes) {
    IDL_MEMINT dims[varhead::kMaxDims];
    DimensionsOf(header, dims);
    HostApi::Var array;
    auto *data = reinterpret_cast<unsigned char *>(
        HostApi::MakeArray(header.typeCode, header.dimCount, dims, IDL_ARR_INI_NOP, &array));
    KALDERS_ASSERT(static_cast<size_t>(HostApi::ArrayOf(array)->arr_len) == length);
    if (SocketReadAll(*entry, data, length, nullptr, &kUserInterrupt) < 0) {
      HostApi::FreeTemp(array);
      return Result(kFailure);
    }
    if (foreign) varhead::SwapPayload(header.typeCode, data, length);
    HostApi::CopyVar(array, variable);
    return Result(kTransferred);
  }

  // A larger payload's memory is committed as its bytes arrive, so a header that announces more
  // than comes costs only what came.
  ReceiveBlock block = {nullptr, 0};
  if (SocketReadGrowing(*entry, length, &block, &kUserInterrupt) < 0) {
    ReleaseBlockData(block.data);
    return Result(kFailure);
  }
  HostApi::Var received;
  if (header.typeCode == IDL_TYP_STRING) {
    // The text up to its first NUL (a host string holds none); the payload ends in one.
    block.data[length - 1] = '\0';
    gState.payload.Begin(block.data);
    received = HostApi::MakeString(reinterpret_cast<const char *>(block.data));
    gState.payload.ReleaseAbandoned();  // the string is a copy: the block goes now
  } else {
    if (foreign) varhead::SwapPayload(header.typeCode, block.data, length);
    received = ArrayOver(header, block.data);
  }
  HostApi::CopyVar(received, variable);
  return Result(kTransferred);
}

}  // namespace kalders::sock
