// Variable header: encoding, decoding with the byte-order rule, validation of received headers and
// the payload unit reversal. No host calls.
#include "varhead_core.h"

#include <cstring>

#include "frame/byte_reader.h"

namespace kalders::varhead {

namespace {

// Payload bytes per element by type code; 0 for types that are never carried.
constexpr size_t kElementSize[16] = {0, 1, 2, 4, 4, 8, 8, 1, 0, 16, 0, 0, 2, 4, 8, 8};

constexpr int64_t kFieldMax = INT32_MAX;

// A header word as this machine stores it (the writer's order, when the writer is alike).
uint32_t NativeWord(ByteReader &in) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return in.U32LE();
#else
  return in.U32BE();
#endif
}

template <typename T>
void ReverseUnits(unsigned char *p, size_t units) {
  for (size_t i = 0; i < units; ++i, p += sizeof(T)) {
    T v;
    memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
  }
}

}  // namespace

bool TypeRefused(int typeCode) {
  return typeCode < 0 || typeCode > 15 || kElementSize[typeCode] == 0;
}

size_t ElementSize(int typeCode) { return TypeRefused(typeCode) ? 0 : kElementSize[typeCode]; }

void Encode(const Header &header, unsigned char *out) { memcpy(out, &header, kHeaderSize); }

Status Read(const unsigned char *in, size_t size, Header *header, bool *foreign) {
  ByteReader reader(in, size);
  uint32_t words[kHeaderSize / 4];
  for (uint32_t &w : words) w = NativeWord(reader);
  *foreign = words[0] == kMagicSwapped;
  if (*foreign)
    for (uint32_t &w : words) w = __builtin_bswap32(w);
  memcpy(header, words, sizeof words);
  if (!reader.ok() || header->magic != kMagic) return Status::kNotHeader;
  return Validate(*header);
}

Status Validate(const Header &h) {
  if (TypeRefused(h.typeCode)) return Status::kBadFields;
  const int64_t elementSize = static_cast<int64_t>(kElementSize[h.typeCode]);
  if (h.byteLength < 1 || h.elementCount < 1) return Status::kBadFields;
  if (h.dimCount == 0) {
    if (h.typeCode == IDL_TYP_STRING) {
      // The NUL is part of the payload; the host's string length is a signed 32-bit count, which
      // byteLength - 1 always fits once byteLength itself is a positive 32-bit value.
      return h.elementCount == h.byteLength ? Status::kOk : Status::kBadFields;
    }
    return h.elementCount == 1 && h.byteLength == elementSize ? Status::kOk : Status::kBadFields;
  }
  if (h.dimCount < 1 || h.dimCount > kMaxDims) return Status::kBadFields;
  if (h.typeCode == IDL_TYP_STRING) return Status::kBadFields;  // string arrays are never written
  int64_t product = 1;
  for (int i = 0; i < h.dimCount; ++i) {
    if (h.dims[i] < 1) return Status::kBadFields;
    product *= h.dims[i];  // stays below 2^62: both factors are at most 2^31 - 1
    if (product > kFieldMax) return Status::kBadFields;
  }
  if (product != h.elementCount) return Status::kBadFields;
  if (static_cast<int64_t>(h.elementCount) * elementSize != h.byteLength) return Status::kBadFields;
  return Status::kOk;
}

void SwapPayload(int typeCode, unsigned char *payload, size_t bytes) {
  size_t unit = ElementSize(typeCode);
  if (typeCode == IDL_TYP_COMPLEX || typeCode == IDL_TYP_DCOMPLEX) unit /= 2;
  switch (unit) {
    case 2:
      ReverseUnits<uint16_t>(payload, bytes / 2);
      break;
    case 4:
      ReverseUnits<uint32_t>(payload, bytes / 4);
      break;
    case 8:
      ReverseUnits<uint64_t>(payload, bytes / 8);
      break;
    default:
      break;  // bytes and strings
  }
}

void ResetPayload(const Header &header, const Payload &storage, size_t from) {
  if (from >= storage.size) return;
  if (header.typeCode == IDL_TYP_STRING) {
    memset(storage.data + from, ' ', storage.size - from);
    storage.data[storage.size - 1] = '\0';
  } else {
    memset(storage.data + from, 0, storage.size - from);
  }
}

}  // namespace kalders::varhead
