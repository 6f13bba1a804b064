// The variable header: the 52-byte record that describes one host variable (scalar, string or array
// of a plain type) ahead of its raw bytes. Packed variables (PACKVAR/UNPACKVAR, followed by zlib
// data) and the socket variable transfer (followed by the bytes as they are) both use it; this file
// holds the one description of the record and of the rules for rebuilding a variable from it.
// Nothing here needs zlib.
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
// dimension exceeds 2^31 - 1 cannot be described; writers refuse it (kVarHeaderTooLarge).
//
// Receiving a variable, in this order (the host calls in steps 3 and 5 may abort, so take no
// resource of your own before step 3 that an abort would leak):
//   1. read 52 bytes;
//   2. VarHeaderRead: recognise the byte order and refuse any header whose fields disagree (type,
//      dimension count, dimensions against elementCount, byteLength against elementCount x element
//      size, a string length the host cannot hold). Nothing is allocated for a refused header.
//      byteLength is then at most 2^31 - 1; a carrier that can bound it further (UNPACKVAR: what
//      the zlib bytes present can expand to) refuses larger ones before step 3;
//   3. VarHeaderMakeVariable: makes the described variable, moves it into the caller's named
//      variable, and gives the payload address and its capacity (exactly byteLength);
//   4. put at most `capacity` payload bytes at that address;
//   5. VarHeaderFinishPayload with the number of bytes that arrived: reverses the units of a
//      foreign-order payload and makes a string's text consistent (terminated, length up to its
//      first NUL). Call it after a failed transfer too, so that a string is still well formed
//      (UNPACKVAR then passes foreign = false and keeps the bytes exactly as they arrived).
// Sending: VarHeaderTypeRefused (raise the data-type message; check it before HostApi::EnsureSimple
// so that pointers and object references get that message), HostApi::EnsureSimple, VarHeaderFill,
// then VarHeaderEncode and the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host_api.h"

namespace kalders {

constexpr uint32_t kVarHeaderMagic = 0x49444C56;         // as the writer stores it
constexpr uint32_t kVarHeaderMagicSwapped = 0x564C4449;  // as a reader of the other order sees it
constexpr size_t kVarHeaderSize = 52;
constexpr int kVarHeaderMaxDims = 8;

struct VarHeader {
  uint32_t magic;                   // kVarHeaderMagic
  int32_t typeCode;                 // host type code
  int32_t dimCount;                 // 0: scalar or string; 1..8: array
  int32_t byteLength;               // payload bytes
  int32_t elementCount;             // payload elements
  int32_t dims[kVarHeaderMaxDims];  // dimension sizes, first varies fastest
};
static_assert(sizeof(VarHeader) == kVarHeaderSize, "the record is thirteen packed 32-bit words");

enum VarHeaderStatus {
  kVarHeaderOk = 0,
  kVarHeaderUnsupportedType,  // fill: type 0, 8, 10, 11 or unknown (raise M_KALDERS_BADTYPE)
  kVarHeaderStringArray,      // fill: string arrays are not packable (soft failure)
  kVarHeaderTooLarge,         // fill: a size or dimension beyond the record's 32-bit fields
  kVarHeaderNotHeader,        // read: the magic is not recognised in either byte order
  kVarHeaderBadFields,        // read: the fields disagree or describe no valid variable
};

// The payload of a variable being sent, or the storage of a variable being received.
struct VarPayload {
  unsigned char *data;  // sending: the variable's bytes (read only); receiving: where bytes go
  size_t size;          // sending: byteLength; receiving: capacity, bytes the variable can take
};

/* ---- Pure rules (no host calls) -----------------------------------------------------------------
 */

// Whether the type code can never be carried (0, 8, 10, 11, or outside 0..15).
bool VarHeaderTypeRefused(int typeCode);

// Bytes per payload element of a packable type (a string's element is one character); 0 for a
// refused type.
size_t VarHeaderElementSize(int typeCode);

// Writes the record in this machine's byte order. out must hold kVarHeaderSize bytes.
void VarHeaderEncode(const VarHeader &header, unsigned char *out);

// Decodes kVarHeaderSize bytes from `in` (any alignment): recognises the writer's byte order,
// reverses the words when it differs (*foreign = true), then validates with VarHeaderValidate.
// Returns kVarHeaderOk, kVarHeaderNotHeader or kVarHeaderBadFields; on failure *header and
// *foreign hold what was decoded but must not be used to make a variable.
VarHeaderStatus VarHeaderRead(const unsigned char *in, VarHeader *header, bool *foreign);

// Checks a decoded header: a packable type; dimCount 0..8 (0 for strings); for a numeric scalar
// elementCount 1 and byteLength the element size; for a string byteLength = elementCount >= 1; for
// an array dims[0..dimCount) >= 1 whose product is elementCount, and byteLength = elementCount x
// element size, all without overflow. Returns kVarHeaderOk or kVarHeaderBadFields.
VarHeaderStatus VarHeaderValidate(const VarHeader &header);

// Puts back bytes [from, storage.size) of a received variable's storage as VarHeaderMakeVariable
// leaves them: blanks ending in the NUL for a string, zeros for anything else. A receiver that
// wrote into the storage and must start again, or that filled less than all of it, calls this.
void VarPayloadReset(const VarHeader &header, const VarPayload &storage, size_t from);

// Reverses each unit of a foreign-order payload of the type in place, over the whole units within
// `bytes` (a partial trailing unit is left alone). Units of 1 byte need nothing.
void VarPayloadSwap(int typeCode, unsigned char *payload, size_t bytes);

/* ---- Host side (HostApi) ------------------------------------------------------------------------
 */

// Fills the header from a variable and points `payload` at its bytes. Does not abort: the caller
// has already run HostApi::EnsureSimple (structures and file variables). Returns kVarHeaderOk,
// kVarHeaderUnsupportedType, kVarHeaderStringArray or kVarHeaderTooLarge; nothing is taken.
VarHeaderStatus VarHeaderFill(HostApi::Var variable, VarHeader *header, VarPayload *payload);

// Makes the variable a validated header describes and moves it into the named variable
// `destination` (it replaces the old value at once): a string of byteLength - 1 blanks, a
// zero-filled array of the type and dimensions, or a zero scalar of the type. Sets `storage` to
// where the payload goes and its capacity (byteLength). The host calls inside may abort (out of
// memory); nothing of the caller's may be held across this call.
// kVarArrayUnfilled leaves an array's storage as the host hands it out, for a receiver that writes
// every byte or calls VarPayloadReset for those it does not.
enum VarArrayFill { kVarArrayZeroed, kVarArrayUnfilled };
void VarHeaderMakeVariable(const VarHeader &header, HostApi::Var destination, VarPayload *storage,
                           VarArrayFill fill = kVarArrayZeroed);

// The same variable made aside, for a receiver that moves it into the destination only once its
// payload is complete (VarHeaderMoveIn) and drops it otherwise (VarHeaderDropAside), leaving the
// destination as it was. A string or an array is a temporary of the host's; a scalar's value waits
// in the record itself. The host calls inside may abort (out of memory), which frees the
// temporary; nothing of the caller's may be held across this call.
struct VarAside {
  HostApi::Var temp;                           // the string or array; nullptr for a scalar
  unsigned char scalar[sizeof(IDL_ALLTYPES)];  // a scalar's value
};
void VarHeaderMakeAside(const VarHeader &header, VarAside *aside, VarPayload *storage,
                        VarArrayFill fill = kVarArrayZeroed);
// Finishes the payload as VarHeaderFinishPayload does and moves the variable into `destination`.
void VarHeaderMoveIn(const VarHeader &header, bool foreign, VarAside *aside,
                     HostApi::Var destination, const VarPayload &storage, size_t received);
// Releases a variable made aside that is not moved in.
void VarHeaderDropAside(VarAside *aside);

// After `received` payload bytes (at most storage.size) are in the storage given by
// VarHeaderMakeVariable: reverses the units when the header came in the foreign order, and for a
// string terminates the text and sets its length to the characters before the first NUL (a host
// string holds no NUL); a string left empty becomes the host's empty string.
void VarHeaderFinishPayload(const VarHeader &header, bool foreign, HostApi::Var destination,
                            const VarPayload &storage, size_t received);

}  // namespace kalders
