// Variable header, host side: filling a header from a variable, making the variable a received
// header describes, and finishing its payload once the bytes are in.
#include "varhead.h"

#include <algorithm>
#include <cstring>

namespace kalders::varhead {

namespace {

constexpr IDL_MEMINT kFieldMax = INT32_MAX;

// The payload of the empty string: its terminating NUL alone (never written: a payload being sent
// is only read).
unsigned char gEmptyStringPayload[1] = {0};

}  // namespace

Status Fill(HostApi::Var variable, Header *header, Payload *payload) {
  const int type = HostApi::TypeOf(variable);
  if (TypeRefused(type)) return Status::kUnsupportedType;
  *header = Header{};
  header->magic = kMagic;
  header->typeCode = type;
  if (HostApi::IsArray(variable)) {
    if (type == IDL_TYP_STRING) return Status::kStringArray;
    const IDL_ARRAY *arr = HostApi::ArrayOf(variable);
    if (arr->n_dim < 1 || arr->n_dim > kMaxDims) return Status::kTooLarge;
    if (arr->arr_len > kFieldMax || arr->n_elts > kFieldMax) return Status::kTooLarge;
    for (int i = 0; i < kMaxDims; ++i) {
      const IDL_MEMINT d = arr->dim[i];
      const bool fits = d >= INT32_MIN && d <= kFieldMax;
      if (i < arr->n_dim && !fits) return Status::kTooLarge;
      // Slots past the dimension count go out as the descriptor holds them, when they fit.
      header->dims[i] = fits ? static_cast<int32_t>(d) : 0;
    }
    header->dimCount = arr->n_dim;
    header->byteLength = static_cast<int32_t>(arr->arr_len);
    header->elementCount = static_cast<int32_t>(arr->n_elts);
    payload->data = arr->data;
    payload->size = static_cast<size_t>(arr->arr_len);
    return Status::kOk;
  }
  if (type == IDL_TYP_STRING) {
    const IDL_STRING *s = HostApi::StringOf(variable);
    const IDL_MEMINT length = s->s ? std::max<IDL_MEMINT>(s->slen, 0) : 0;
    if (length + 1 > kFieldMax) return Status::kTooLarge;
    header->byteLength = header->elementCount = static_cast<int32_t>(length + 1);
    // The host keeps the text NUL-terminated, so the NUL after the characters is there to send.
    payload->data = length ? reinterpret_cast<unsigned char *>(s->s) : gEmptyStringPayload;
    payload->size = static_cast<size_t>(length + 1);
    return Status::kOk;
  }
  header->byteLength = static_cast<int32_t>(ElementSize(type));
  header->elementCount = 1;
  payload->data = reinterpret_cast<unsigned char *>(HostApi::ValueOf(variable));
  payload->size = ElementSize(type);
  return Status::kOk;
}

namespace {

// A string of byteLength - 1 blanks with room for the payload's NUL and one more terminator after
// it, as a new temporary.
HostApi::Var MakeBlankString(const Header &header, Payload *storage) {
  const size_t bytes = static_cast<size_t>(header.byteLength);
  HostApi::Var temp = HostApi::MakeString("");
  IDL_STRING *s = HostApi::StringOf(temp);
  HostApi::StringReserve(s, header.byteLength);
  memset(s->s, ' ', bytes - 1);
  s->s[bytes - 1] = '\0';
  s->s[bytes] = '\0';
  s->slen = header.byteLength - 1;
  storage->data = reinterpret_cast<unsigned char *>(s->s);
  storage->size = bytes;
  return temp;
}

// The array of the header's type and dimensions, as a new temporary.
HostApi::Var MakeHeaderArray(const Header &header, Payload *storage, ArrayFill fill) {
  IDL_MEMINT dims[kMaxDims];
  for (int i = 0; i < header.dimCount; ++i) dims[i] = header.dims[i];
  HostApi::Var temp = nullptr;
  char *data =
      HostApi::MakeArray(header.typeCode, header.dimCount, dims,
                         fill == ArrayFill::kZeroed ? IDL_ARR_INI_ZERO : IDL_ARR_INI_NOP, &temp);
  const size_t held = static_cast<size_t>(HostApi::ArrayOf(temp)->arr_len);
  storage->data = reinterpret_cast<unsigned char *>(data);
  storage->size = std::min(static_cast<size_t>(header.byteLength), held);
  return temp;
}

// Makes the destination a zero scalar of the header's type; its value's address.
IDL_ALLTYPES *StoreZeroScalar(const Header &header, HostApi::Var destination) {
  // StoreZero alone replaces the old value: a temporary copied in first would leave the
  // destination marked temporary in some hosts, which then refuse the store.
  HostApi::StoreZero(destination, header.typeCode);
  IDL_ALLTYPES *value = HostApi::ValueOf(destination);
  memset(value, 0, sizeof *value);
  return value;
}

size_t ScalarCapacity(const Header &header) {
  return std::min(static_cast<size_t>(header.byteLength),
                  static_cast<size_t>(HostApi::TypeSize(header.typeCode)));
}

}  // namespace

void MakeVariable(const Header &header, HostApi::Var destination, Payload *storage,
                  ArrayFill fill) {
  if (header.typeCode == IDL_TYP_STRING || header.dimCount != 0) {
    Payload made;
    HostApi::Var temp = header.typeCode == IDL_TYP_STRING ? MakeBlankString(header, &made)
                                                          : MakeHeaderArray(header, &made, fill);
    HostApi::CopyVar(temp, destination);
    // A string's text is the destination's own after the copy.
    if (header.typeCode == IDL_TYP_STRING)
      made.data = reinterpret_cast<unsigned char *>(HostApi::StringOf(destination)->s);
    *storage = made;
  } else {
    storage->data = reinterpret_cast<unsigned char *>(StoreZeroScalar(header, destination));
    storage->size = ScalarCapacity(header);
  }
}

void MakeAside(const Header &header, Aside *aside, Payload *storage, ArrayFill fill) {
  aside->temp = nullptr;
  if (header.typeCode == IDL_TYP_STRING) {
    aside->temp = MakeBlankString(header, storage);
  } else if (header.dimCount != 0) {
    aside->temp = MakeHeaderArray(header, storage, fill);
  } else {
    memset(aside->scalar, 0, sizeof aside->scalar);
    storage->data = aside->scalar;
    storage->size = std::min(ScalarCapacity(header), sizeof aside->scalar);
  }
}

void MoveIn(const Header &header, bool foreign, Aside *aside, HostApi::Var destination,
            const Payload &storage, size_t received) {
  if (aside->temp) {
    FinishPayload(header, foreign, aside->temp, storage, received);
    HostApi::CopyVar(aside->temp, destination);
    aside->temp = nullptr;
    return;
  }
  IDL_ALLTYPES *value = StoreZeroScalar(header, destination);
  received = std::min(received, storage.size);
  memcpy(value, aside->scalar, received);
  const Payload there{reinterpret_cast<unsigned char *>(value), storage.size};
  FinishPayload(header, foreign, destination, there, received);
}

void DropAside(Aside *aside) {
  if (aside->temp) HostApi::FreeTemp(aside->temp);
  aside->temp = nullptr;
}

void FinishPayload(const Header &header, bool foreign, HostApi::Var destination,
                   const Payload &storage, size_t received) {
  received = std::min(received, storage.size);
  if (foreign) SwapPayload(header.typeCode, storage.data, received);
  if (header.typeCode != IDL_TYP_STRING) return;
  IDL_STRING *s = HostApi::StringOf(destination);
  char *text = reinterpret_cast<char *>(storage.data);
  text[storage.size - 1] = '\0';
  const size_t length = strnlen(text, storage.size - 1);
  if (length == 0) {
    HostApi::StringStore(s, "");
  } else {
    s->slen = static_cast<IDL_STRING_SLEN_T>(length);
  }
}

}  // namespace kalders::varhead
