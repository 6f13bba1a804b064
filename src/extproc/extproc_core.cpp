// Signature parsing and read-back text of external procedures; routine-name matching.
#include "extproc/extproc_core.h"

namespace kalders::extproc {

namespace {

// A character that is not a type letter.
constexpr int kNoType = -1;

// Type code of a signature letter, or kNoType.
int CodeOf(char c) {
  switch (c) {
    case 'c':
      return kByte;
    case 'i':
      return kInt;
    case 'l':
      return kLong;
    case 'f':
      return kFloat;
    case 'd':
      return kDouble;
    case 'p':
      return kAddress;
    case 'I':
      return kUInt;
    case 'L':
      return kULong;
    default:
      return kNoType;
  }
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int ParseSignature(const char *text, Signature *out) {
  *out = Signature{};
  if (!text) return kInvalidSignature;
  int slot = 0;
  // Walks the text with the current slot; ')' is the only way to a valid end.
  for (const char *p = text; *p; ++p) {
    const char c = *p;
    if (c == 'v') {
      if (slot == 0) out->types[0] = kVoid;  // inside the argument list 'v' means nothing
    } else if (c == '(' || c == ',') {
      if (c == '(' && slot != 0) return kInvalidSignature;
      if (++slot >= kMaxSlots) return kInvalidSignature;
      out->types[slot] = kInt;  // an argument without a letter is a signed 16-bit integer
    } else if (c == ')') {
      out->slots = slot + 1;
      return out->slots;
    } else {
      const int code = CodeOf(c);
      if (code != kNoType) out->types[slot] = code;  // a later letter of the same slot wins
      // Blanks and any other character are ignored.
    }
  }
  return kInvalidSignature;
}

char LetterOf(int type) {
  switch (type) {
    case kVoid:
      return 'v';
    case kByte:
      return 'c';
    case kInt:
      return 'i';
    case kLong:
      return 'l';
    case kFloat:
      return 'f';
    case kDouble:
      return 'd';
    case kAddress:
      return 'p';
    case kUInt:
      return 'I';
    case kULong:
      return 'L';
    default:
      return '?';
  }
}

size_t SignatureText(const Signature &sig, bool cdecl, char *out) {
  size_t n = 0;
  if (cdecl)
    for (const char *p = "cdecl "; *p; ++p) out[n++] = *p;
  const int slots = sig.slots < 1 ? 1 : (sig.slots > kMaxSlots ? kMaxSlots : sig.slots);
  if (slots == 1) {
    out[n++] = LetterOf(sig.types[0]);
    out[n++] = ')';
  } else {
    for (int i = 0; i < slots; ++i) {
      out[n++] = LetterOf(sig.types[i]);
      out[n++] = i == 0 ? '(' : (i == slots - 1 ? ')' : ',');
    }
  }
  out[n] = '\0';
  return n;
}

void UpperCopy(const char *name, char *out) {
  for (; *name; ++name) *out++ = UpperAscii(*name);
  *out = '\0';
}

bool IsRoutineName(const char *name) {
  if (!name) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (const char *p = name + 1; *p; ++p)
    if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '$') return false;
  return true;
}

bool SameName(const char *stored, const char *name) {
  if (!stored || !name) return false;
  for (; *stored && *name; ++stored, ++name)
    if (*stored != UpperAscii(*name)) return false;
  return *stored == *name;
}

}  // namespace kalders::extproc
