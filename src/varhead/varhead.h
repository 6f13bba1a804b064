// The variable header, host side: filling a header from a variable, making the variable a
// received header describes (in place or aside), and finishing its payload once the bytes are in.
// The record and its pure rules are in varhead_core.h, with the order of the steps a receiver
// takes.
#pragma once

#include "frame/host_api.h"
#include "varhead_core.h"

namespace kalders::varhead {

// Fills the header from a variable and points `payload` at its bytes. Does not abort: the caller
// has already run HostApi::EnsureSimple (structures and file variables). Returns kOk,
// kUnsupportedType, kStringArray or kTooLarge; nothing is taken.
Status Fill(HostApi::Var variable, Header *header, Payload *payload);

// Makes the variable a validated header describes and moves it into the named variable
// `destination` (it replaces the old value at once): a string of byteLength - 1 blanks, a
// zero-filled array of the type and dimensions, or a zero scalar of the type. Sets `storage` to
// where the payload goes and its capacity (byteLength). The host calls inside may abort (out of
// memory); nothing of the caller's may be held across this call.
// ArrayFill::kUnfilled leaves an array's storage as the host hands it out, for a receiver that
// writes every byte or calls ResetPayload for those it does not.
enum class ArrayFill { kZeroed, kUnfilled };
void MakeVariable(const Header &header, HostApi::Var destination, Payload *storage,
                  ArrayFill fill = ArrayFill::kZeroed);

// The same variable made aside, for a receiver that moves it into the destination only once its
// payload is complete (MoveIn) and drops it otherwise (DropAside), leaving the destination as it
// was. A string or an array is a temporary of the host's; a scalar's value waits in the record
// itself. The host calls inside may abort (out of memory), which frees the temporary; nothing of
// the caller's may be held across this call.
struct Aside {
  HostApi::Var temp;                           // the string or array; nullptr for a scalar
  unsigned char scalar[sizeof(IDL_ALLTYPES)];  // a scalar's value
};
void MakeAside(const Header &header, Aside *aside, Payload *storage,
               ArrayFill fill = ArrayFill::kZeroed);
// Finishes the payload as FinishPayload does and moves the variable into `destination`.
void MoveIn(const Header &header, bool foreign, Aside *aside, HostApi::Var destination,
            const Payload &storage, size_t received);
// Releases a variable made aside that is not moved in.
void DropAside(Aside *aside);

// After `received` payload bytes (at most storage.size) are in the storage given by MakeVariable:
// reverses the units when the header came in the foreign order, and for a string terminates the
// text and sets its length to the characters before the first NUL (a host string holds no NUL); a
// string left empty becomes the host's empty string.
void FinishPayload(const Header &header, bool foreign, HostApi::Var destination,
                   const Payload &storage, size_t received);

}  // namespace kalders::varhead
