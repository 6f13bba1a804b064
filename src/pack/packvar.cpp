// PACKVAR and UNPACKVAR: a variable as one byte vector, its header followed by the zlib stream of
// its payload, and back. The payload is compressed straight from the variable's storage and
// expanded straight into the storage of the variable made for it.
#include <algorithm>
#include <cstring>

#include "frame/messages.h"
#include "pack.h"
#include "pack_core.h"
#include "varhead/varhead.h"

namespace kalders::pack {

namespace {

IDL_VPTR Failed() { return HostApi::MakeLong(kFailed); }

void RefuseType(int type) { Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type)); }

}  // namespace

IDL_VPTR PACKVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR variable = argv[0];
  IDL_VPTR packed = argv[1];
  const int type = HostApi::TypeOf(variable);
  // Pointers and object references get the data-type message rather than the host's own check.
  if (type == IDL_TYP_PTR || type == IDL_TYP_OBJREF) RefuseType(type);
  HostApi::EnsureSimple(variable);
  if (!HostApi::IsNamed(packed)) HostApi::RequireNamed(packed, IDL_MSG_LONGJMP);
  if (varhead::TypeRefused(type)) RefuseType(type);

  varhead::Header header;
  varhead::Payload payload;
  if (varhead::Fill(variable, &header, &payload) != varhead::Status::kOk) return Failed();

  // Room for the zlib stream: 12 + 1.01 x the payload, and never less than zlib's own bound.
  const size_t bytes = payload.size;
  const size_t capacity = std::max<size_t>(12 + bytes + bytes / 100, ZlibPackBound(bytes));
  IDL_VPTR scratch = nullptr;
  auto *zdata = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(capacity), 1));
  size_t compressed = 0;
  if (!ZlibPack(payload.data, bytes, zdata, capacity, &compressed)) {
    HostApi::FreeTemp(scratch);
    return Failed();
  }
  // From here on the variable's own storage is no longer read: packed may be the same variable.
  IDL_VPTR vector = nullptr;
  char *out =
      HostApi::MakeVector(IDL_TYP_BYTE, static_cast<IDL_MEMINT>(varhead::kHeaderSize + compressed),
                          IDL_ARR_INI_NOP, &vector);
  varhead::Encode(header, reinterpret_cast<unsigned char *>(out));
  memcpy(out + varhead::kHeaderSize, zdata, compressed);
  HostApi::CopyVar(vector, packed);
  HostApi::FreeTemp(scratch);
  return HostApi::MakeLong(header.byteLength);
}

IDL_VPTR UNPACKVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR packed = argv[0];
  IDL_VPTR variable = argv[1];
  HostApi::EnsureSimple(packed);
  if (!HostApi::IsArray(packed)) HostApi::RequireArray(packed, IDL_MSG_LONGJMP);
  if (!HostApi::IsNamed(variable)) HostApi::RequireNamed(variable, IDL_MSG_LONGJMP);
  if (HostApi::TypeOf(packed) != IDL_TYP_BYTE) RefuseType(HostApi::TypeOf(packed));

  const IDL_ARRAY *arr = HostApi::ArrayOf(packed);
  const unsigned char *bytes = arr->data;
  const size_t size = static_cast<size_t>(arr->n_elts);
  varhead::Header header;
  bool foreign = false;
  if (varhead::Read(bytes, size, &header, &foreign) != varhead::Status::kOk) return Failed();
  const size_t zlength = size - varhead::kHeaderSize;
  // A payload the zlib data could never expand to is refused before anything is made for it.
  if (header.byteLength > kMaxInflateRatio * static_cast<int64_t>(zlength)) return Failed();

  // The variable is made aside and moves into `variable` only once its payload is complete, so a
  // failure leaves `variable` as it was; `packed` may be `variable` itself, whose bytes then stay
  // in place until the move.
  varhead::Payload storage;
  varhead::Aside aside;
  varhead::MakeAside(header, &aside, &storage, varhead::ArrayFill::kUnfilled);
  const unsigned char *zdata = bytes + varhead::kHeaderSize;
  size_t produced = 0;
  // The fast decoder settles the common case; zlib decides whatever it leaves undecided.
  bool ok = ChosenDecoder() == Decoder::kFast &&
            ZlibExpandFast(zdata, zlength, storage.data, storage.size, &produced);
  if (!ok) ok = ZlibExpand(zdata, zlength, storage.data, storage.size, &produced);
  // A stream shorter than its header says is as unsound as a corrupt one.
  ok = ok && produced == static_cast<size_t>(header.byteLength);
  if (!ok) {
    varhead::DropAside(&aside);
    return Failed();
  }
  varhead::MoveIn(header, foreign, &aside, variable, storage, produced);
  return HostApi::MakeLong(static_cast<IDL_LONG>(produced));
}

}  // namespace kalders::pack
