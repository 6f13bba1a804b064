// Host-free core of the external procedures: signature letters and their type codes, the
// signature parser, the text a definition reads back as, and routine-name matching. Plain data
// and algorithms only, so that anything (a fuzzer included) can drive them without a host.
#pragma once

#include <cstddef>

namespace kalders::extproc {

// Slot 0 is the result, slots 1.. the arguments: at most 19 arguments.
constexpr int kMaxSlots = 20;
// Longest routine name a definition accepts.
constexpr size_t kMaxNameLength = 255;

// Type codes under which the signature letters are kept (the host's type codes; 10 only marks an
// address here).
enum TypeCode {
  kVoid = 0,      // v: no result
  kByte = 1,      // c: unsigned 8-bit
  kInt = 2,       // i: signed 16-bit (also an argument slot without a letter)
  kLong = 3,      // l: signed 32-bit
  kFloat = 4,     // f: 32-bit float
  kDouble = 5,    // d: 64-bit float
  kAddress = 10,  // p: pointer-sized address
  kUInt = 12,     // I: unsigned 16-bit
  kULong = 13,    // L: unsigned 32-bit
};

struct Signature {
  int types[kMaxSlots] = {};  // types[0] the result, then the arguments in call order
  int slots = 0;              // 1 + the number of arguments
};

// What ParseSignature returns for a text that is not a valid signature.
constexpr int kInvalidSignature = 0;

// Reads a signature such as "l(l,p)", "(d)" or "d)". Returns the slot count (1 to 20), or
// kInvalidSignature when the text is not a valid signature; `out` is filled either way.
int ParseSignature(const char *text, Signature *out);

// The letter of a type code ('v' for 0; '?' for a code no signature makes).
char LetterOf(int type);

// Room for the longest read-back text and its terminator.
constexpr size_t kSignatureTextSize = 6 + 2 * kMaxSlots + 1;

// Writes the text a definition reads back as into `out` (kSignatureTextSize bytes) and returns
// its length: "cdecl " when the C convention was asked for, then the result letter and the
// argument letters, e.g. "cdecl l(l,d)"; a definition without arguments gives the result letter
// and ")" ("l)"). Parsing the text gives the same types again.
size_t SignatureText(const Signature &sig, bool cdecl, char *out);

// Copies a routine name upper-cased by the ASCII rule (a-z only; other bytes unchanged) into
// `out`, which holds at least strlen(name) + 1 bytes.
void UpperCopy(const char *name, char *out);

// Whether `name` can name a routine in IDL code: a letter or '_' first, then letters, digits, '_'
// and '$' (ASCII only). The empty name is not one.
bool IsRoutineName(const char *name);

// Whether `name` equals the stored upper-case name `stored`, ignoring the case of ASCII letters.
bool SameName(const char *stored, const char *name);

}  // namespace kalders::extproc
