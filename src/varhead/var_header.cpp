// Variable header: encoding, decoding with the byte-order rule, validation of received headers and
// the payload unit reversal. No host calls, so tests can compile this file on its own.
#include "var_header.h"

#include <cstring>

namespace kalders {

namespace {

// Payload bytes per element by type code; 0 for types that are never carried.
constexpr size_t kElementSize[16] = {0, 1, 2, 4, 4, 8, 8, 1, 0, 16, 0, 0, 2, 4, 8, 8};

constexpr int64_t kFieldMax = INT32_MAX;

uint32_t Reverse32(uint32_t v) { return __builtin_bswap32(v); }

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

bool VarHeaderTypeRefused(int typeCode) {
  return typeCode < 0 || typeCode > 15 || kElementSize[typeCode] == 0;
}

size_t VarHeaderElementSize(int typeCode) {
  return VarHeaderTypeRefused(typeCode) ? 0 : kElementSize[typeCode];
}

void VarHeaderEncode(const VarHeader &header, unsigned char *out) {
  memcpy(out, &header, kVarHeaderSize);
}

VarHeaderStatus VarHeaderRead(const unsigned char *in, VarHeader *header, bool *foreign) {
  memcpy(header, in, kVarHeaderSize);
  *foreign = false;
  if (header->magic == kVarHeaderMagicSwapped) {
    uint32_t words[kVarHeaderSize / 4];
    memcpy(words, header, sizeof words);
    for (uint32_t &w : words) w = Reverse32(w);
    memcpy(header, words, sizeof words);
    *foreign = true;
  }
  if (header->magic != kVarHeaderMagic) return kVarHeaderNotHeader;
  return VarHeaderValidate(*header);
}

VarHeaderStatus VarHeaderValidate(const VarHeader &h) {
  if (VarHeaderTypeRefused(h.typeCode)) return kVarHeaderBadFields;
  const int64_t elementSize = static_cast<int64_t>(kElementSize[h.typeCode]);
  if (h.byteLength < 1 || h.elementCount < 1) return kVarHeaderBadFields;
  if (h.dimCount == 0) {
    if (h.typeCode == IDL_TYP_STRING) {
      // The NUL is part of the payload; the host's string length is a signed 32-bit count, which
      // byteLength - 1 always fits once byteLength itself is a positive 32-bit value.
      return h.elementCount == h.byteLength ? kVarHeaderOk : kVarHeaderBadFields;
    }
    return h.elementCount == 1 && h.byteLength == elementSize ? kVarHeaderOk : kVarHeaderBadFields;
  }
  if (h.dimCount < 1 || h.dimCount > kVarHeaderMaxDims) return kVarHeaderBadFields;
  if (h.typeCode == IDL_TYP_STRING) return kVarHeaderBadFields;  // string arrays are never written
  int64_t product = 1;
  for (int i = 0; i < h.dimCount; ++i) {
    if (h.dims[i] < 1) return kVarHeaderBadFields;
    product *= h.dims[i];  // stays below 2^62: both factors are at most 2^31 - 1
    if (product > kFieldMax) return kVarHeaderBadFields;
  }
  if (product != h.elementCount) return kVarHeaderBadFields;
  if (static_cast<int64_t>(h.elementCount) * elementSize != h.byteLength)
    return kVarHeaderBadFields;
  return kVarHeaderOk;
}

void VarPayloadSwap(int typeCode, unsigned char *payload, size_t bytes) {
  size_t unit = VarHeaderElementSize(typeCode);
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

void VarPayloadReset(const VarHeader &header, const VarPayload &storage, size_t from) {
  if (from >= storage.size) return;
  if (header.typeCode == IDL_TYP_STRING) {
    memset(storage.data + from, ' ', storage.size - from);
    storage.data[storage.size - 1] = '\0';
  } else {
    memset(storage.data + from, 0, storage.size - from);
  }
}

}  // namespace kalders
