// The signature reader of the external procedures on any text, and the routine-name helpers on
// the same text. An accepted signature must agree with its text (one slot more than the '(' and
// ',' before the first ')', every type one a letter stands for), and its read-back text must be
// accepted again with the same types.
#include <algorithm>
#include <cstring>
#include <string>

#include "extproc/extproc_core.h"
#include "support/fuzz_host.h"

using namespace kalders::extproc;

namespace {

bool KnownType(int type) { return type == kVoid || LetterOf(type) != '?'; }

void CheckSignature(const std::string &text) {
  Signature sig;
  const int slots = ParseSignature(text.c_str(), &sig);
  kfuzz::Require(slots == sig.slots || slots == 0, "the slot count differs from the one returned");
  const size_t close = text.find(')');
  if (slots == 0) {
    // Refused: no ')' at all, or more than the slots allow, or a second '(' before it.
    if (close == std::string::npos) return;
    const std::string head = text.substr(0, close);
    const size_t separators =
        std::count(head.begin(), head.end(), '(') + std::count(head.begin(), head.end(), ',');
    const size_t opens = std::count(head.begin(), head.end(), '(');
    const bool misplacedOpen = opens > 1 || (opens == 1 && head.find(',') < head.find('('));
    kfuzz::Require(separators >= static_cast<size_t>(kMaxSlots) || misplacedOpen,
                   "a signature with a ')' and few enough slots was refused");
    return;
  }
  kfuzz::Require(slots >= 1 && slots <= kMaxSlots, "slot count out of range");
  kfuzz::Require(close != std::string::npos, "accepted without a ')'");
  const std::string head = text.substr(0, close);
  const size_t separators =
      std::count(head.begin(), head.end(), '(') + std::count(head.begin(), head.end(), ',');
  kfuzz::Require(static_cast<size_t>(slots) == separators + 1,
                 "the slot count does not match the text's '(' and ','");
  for (int i = 0; i < slots; ++i) kfuzz::Require(KnownType(sig.types[i]), "a type no letter makes");
  for (int i = 1; i < slots; ++i) kfuzz::Require(sig.types[i] != kVoid, "a void argument");
  for (int i = slots; i < kMaxSlots; ++i)
    kfuzz::Require(sig.types[i] == 0, "a type past the slots");

  for (bool cdecl : {false, true}) {
    char out[kSignatureTextSize + 8];
    std::memset(out, 0x55, sizeof out);
    const size_t n = SignatureText(sig, cdecl, out);
    kfuzz::Require(n < kSignatureTextSize && out[n] == '\0' && std::strlen(out) == n,
                   "the read-back text does not fit its room");
    Signature again;
    kfuzz::Require(ParseSignature(out, &again) == slots, "the read-back text gives another count");
    kfuzz::Require(std::memcmp(again.types, sig.types, sizeof sig.types) == 0,
                   "the read-back text gives other types");
  }
}

void CheckNames(const std::string &text) {
  std::string upper(text.size() + 1, '\0');
  UpperCopy(text.c_str(), &upper[0]);
  kfuzz::Require(std::strlen(upper.c_str()) == std::strlen(text.c_str()),
                 "UpperCopy changed the length");
  kfuzz::Require(SameName(upper.c_str(), text.c_str()), "a name differs from its upper-case copy");
  std::string longer = text.c_str();
  longer += 'x';
  kfuzz::Require(!SameName(upper.c_str(), longer.c_str()), "a longer name matched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The text as a C string: up to the first NUL, as the host hands it over.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string cText = text.c_str();
  CheckSignature(cText);
  CheckNames(cText);
  return 0;
}
