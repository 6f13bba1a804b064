// The variable header: the 52-byte record that describes one host variable (scalar, string or array
// of a plain type) ahead of its raw bytes. Packed variables (PACKVAR/UNPACKVAR, followed by zlib
// data) and the socket variable transfer (followed by the bytes as they are) both use it; this file
// holds the one description of the record and of its pure rules (no host calls), varhead.h the
// host side that fills a record from a variable and rebuilds a variable from one. Nothing here
// needs zlib.
//
// Record: thirteen 32-bit words in the WRITER's byte order.
//   word 0  magic         0x49444C56 ("IDLV" read most significant byte first)
//   word 1  typeCode      host type code
//   word 2  dimCount      0 for a scalar or a string, else the array's dimension count (1..8)
//   word 3  byteLength    payload bytes
//   word 4  elementCount  payload elements (a string counts its characters plus the NUL)
//   words 5..12 dims      the eight dimension slots (slots past dimCount carry no meaning)
//
// Payload of each kind of variable:
//   numeric scalar         dimCount 0, byteLength = element size, elementCount 1, the value bytes
//   string of length L     dimCount 0, byteLength = elementCount = L + 1, the L characters and a
//   NUL array                  its dimensions, byteLength = total bytes, its data in storage order
// Packable types: 1-7, 9, 12-15 (complex and 64-bit included, carried as raw bytes). Refused:
// 0 undefined, 8 structure, 10 pointer, 11 object reference, and string arrays.
//
// Byte order: a reader takes word 0 in its own order. 0x564C4449 means the writer had the other
// order: every header word is reversed, and once the payload is in place every payload unit is
// reversed too (unit = the element size, halved for complex types so that the real and imaginary
// parts are reversed separately; units of 1 byte, as in byte arrays and strings, stay as they are).
//
// Sizes: the record has signed 32-bit fields, so a variable whose byte count, element count or any
// dimension exceeds 2^31 - 1 cannot be described; writers refuse it (Status::kTooLarge).
//
// Receiving a variable, in this order (the host calls in steps 3 and 5 may abort, so take no
// resource of your own before step 3 that an abort would leak):
//   1. read 52 bytes;
//   2. Read: recognise the byte order and refuse any header whose fields disagree (type,
//      dimension count, dimensions against elementCount, byteLength against elementCount x element
//      size, a string length the host cannot hold). Nothing is allocated for a refused header.
//      byteLength is then at most 2^31 - 1; a carrier that can bound it further (UNPACKVAR: what
//      the zlib bytes present can expand to) refuses larger ones before step 3;
//   3. MakeVariable: makes the described variable, moves it into the caller's named
//      variable, and gives the payload address and its capacity (exactly byteLength);
//   4. put at most `capacity` payload bytes at that address;
//   5. FinishPayload with the number of bytes that arrived: reverses the units of a
//      foreign-order payload and makes a string's text consistent (terminated, length up to its
//      first NUL). Call it after a failed transfer too, so that a string is still well formed
//      (UNPACKVAR then passes foreign = false and keeps the bytes exactly as they arrived).
// Sending: TypeRefused (raise the data-type message; check it before HostApi::EnsureSimple so that
// pointers and object references get that message), HostApi::EnsureSimple, Fill, then Encode and
// the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "idl_abi.h"

namespace kalders::varhead {

constexpr uint32_t kMagic = 0x49444C56;         // as the writer stores it
constexpr uint32_t kMagicSwapped = 0x564C4449;  // as a reader of the other order sees it
constexpr size_t kHeaderSize = 52;
constexpr int kMaxDims = 8;

struct Header {
  uint32_t magic;          // kMagic
  int32_t typeCode;        // host type code
  int32_t dimCount;        // 0: scalar or string; 1..8: array
  int32_t byteLength;      // payload bytes
  int32_t elementCount;    // payload elements
  int32_t dims[kMaxDims];  // dimension sizes, first varies fastest
};
static_assert(sizeof(Header) == kHeaderSize, "the record is thirteen packed 32-bit words");

enum class Status {
  kOk = 0,
  kUnsupportedType,  // fill: type 0, 8, 10, 11 or unknown (raise M_KALDERS_BADTYPE)
  kStringArray,      // fill: string arrays are not packable (soft failure)
  kTooLarge,         // fill: a size or dimension beyond the record's 32-bit fields
  kNotHeader,        // read: fewer than kHeaderSize bytes, or the magic is not recognised
  kBadFields,        // read: the fields disagree or describe no valid variable
};

// The payload of a variable being sent, or the storage of a variable being received.
struct Payload {
  unsigned char *data;  // sending: the variable's bytes (read only); receiving: where bytes go
  size_t size;          // sending: byteLength; receiving: capacity, bytes the variable can take
};

// Whether the type code can never be carried (0, 8, 10, 11, or outside 0..15).
bool TypeRefused(int typeCode);

// Bytes per payload element of a packable type (a string's element is one character); 0 for a
// refused type.
size_t ElementSize(int typeCode);

// Writes the record in this machine's byte order. out must hold kHeaderSize bytes.
void Encode(const Header &header, unsigned char *out);

// Decodes the record at the start of in[0, size) (any alignment): recognises the writer's byte
// order, reverses the words when it differs (*foreign = true), then validates with Validate.
// Returns kOk, kNotHeader (also when size is below kHeaderSize) or kBadFields; on failure *header
// and *foreign hold what was decoded but must not be used to make a variable.
Status Read(const unsigned char *in, size_t size, Header *header, bool *foreign);

// Checks a decoded header: a packable type; dimCount 0..8 (0 for strings); for a numeric scalar
// elementCount 1 and byteLength the element size; for a string byteLength = elementCount >= 1; for
// an array dims[0..dimCount) >= 1 whose product is elementCount, and byteLength = elementCount x
// element size, all without overflow. Returns kOk or kBadFields.
Status Validate(const Header &header);

// Puts back bytes [from, storage.size) of a received variable's storage as MakeVariable leaves
// them: blanks ending in the NUL for a string, zeros for anything else. A receiver that wrote into
// the storage and must start again, or that filled less than all of it, calls this.
void ResetPayload(const Header &header, const Payload &storage, size_t from);

// Reverses each unit of a foreign-order payload of the type in place, over the whole units within
// `bytes` (a partial trailing unit is left alone). Units of 1 byte need nothing.
void SwapPayload(int typeCode, unsigned char *payload, size_t bytes);

}  // namespace kalders::varhead
