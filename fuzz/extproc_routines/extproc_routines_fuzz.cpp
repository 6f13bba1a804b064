// The external-procedure routines from the input, through the real module in the embedded host:
// EXTPROC_DEFINE with a name, library, entry and signature from the input, EXTPROC_QUERY of the
// name, a call of the defined routine with arguments of any kind, and EXTPROC_DEREF of the
// result, of readable data or of any address. Every outcome is checked against what the routines
// promise: which names and libraries are refused, what a definition registers, that a query reads
// back as the definition, that the call's result has the signature's type, that DEREF reads the
// bytes that are there, and that no call leaves a temporary, host memory or keywords behind.
#include <cstring>
#include <string>
#include <vector>

#include "extproc/extproc_core.h"
#include "support/fuzz_host.h"

using namespace kalders::extproc;

namespace {

constexpr const char *kLib = KALDERS_FUZZ_EXTPROC_LIB;

// Names from a small pool, so that inputs redefine names, and names the host or the module
// already has (which must be refused with -3).
const char *const kPoolNames[] = {"F0",
                                  "f1",
                                  "F2",
                                  "fz",
                                  "print",
                                  "Help",
                                  "ABS",
                                  "n_elements",
                                  "slab",
                                  "EXTPROC_DEFINE",
                                  "extproc_query",
                                  "array_any_match",
                                  "zipextract",
                                  "F_$9",
                                  "_g",
                                  "F3"};
const char *const kHostProcedures[] = {"PRINT", "HELP"};
const char *const kHostFunctions[] = {"ABS", "N_ELEMENTS"};
// The test library's exports, one name that is found through the "A" fallback, and one that is
// not there.
const char *const kEntries[] = {"fz_answer", "fz_add3",   "fz_neg16", "fz_low8", "fz_swap16",
                                "fz_not32",  "fz_halve",  "fz_mix",   "fz_sum8", "fz_sum19",
                                "fz_pass",   "fz_offset", "fz_store", "fz_load", "fz_block",
                                "fz_text",   "fz_probe",  "fz_absent"};

// Readable bytes with a known content, for EXTPROC_DEREF.
unsigned char gData[256];
int gDefinitions = 0;  // made so far
constexpr int kMostDefinitions = 200;

std::string Text(kfuzz::InputReader &in, size_t most) {
  std::string s;
  const size_t n = in.Byte() % (most + 1);
  for (size_t i = 0; i < n && !in.AtEnd(); ++i) s += static_cast<char>(in.Byte());
  return s.c_str();  // as the host hands it over: up to the first NUL
}

bool IsHostName(const std::string &upper, bool function) {
  for (const char *n : function ? kHostFunctions : kHostProcedures)
    if (upper == n) return true;
  return false;
}

std::string Upper(const std::string &s) {
  std::string u(s.size() + 1, '\0');
  UpperCopy(s.c_str(), &u[0]);
  return u.c_str();
}

// The type code a result of that letter comes back as.
int ResultType(char letter) {
  switch (letter) {
    case 'c':
    case 'i':
      return IDL_TYP_INT;
    case 'I':
      return IDL_TYP_UINT;
    case 'l':
      return IDL_TYP_LONG;
    case 'L':
      return IDL_TYP_ULONG;
    case 'f':
      return IDL_TYP_FLOAT;
    case 'd':
      return IDL_TYP_DOUBLE;
    case 'p':
      return IDL_TYP_LONG64;
    default:
      return -1;
  }
}

// One argument of the kind the input picks. Named variables go to `named` (deleted by the caller).
IDL_VPTR Argument(kfuzz::InputReader &in, std::vector<kfuzz::NamedVariable *> *named) {
  const uint8_t kind = in.Byte() % 14;
  const uint32_t w = in.Word();
  switch (kind) {
    case 0:
      return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(w));
    case 1: {
      uint64_t bits = (static_cast<uint64_t>(in.Word()) << 32) | w;
      double d;
      memcpy(&d, &bits, sizeof d);
      return khost::Scalar<double>(IDL_TYP_DOUBLE, d);
    }
    case 2: {
      float f;
      memcpy(&f, &w, sizeof f);
      return khost::Scalar<float>(IDL_TYP_FLOAT, f);
    }
    case 3:
      return khost::Scalar<UCHAR>(IDL_TYP_BYTE, static_cast<UCHAR>(w));
    case 4:
      return khost::Scalar<IDL_INT>(IDL_TYP_INT, static_cast<IDL_INT>(w));
    case 5:
      return khost::StringOf(Text(in, 24));
    case 6: {  // a named array: its address is passed for 'p'
      auto *v = new kfuzz::NamedVariable("ARG" + std::to_string(named->size()));
      named->push_back(v);
      const uint8_t n = 1 + w % 16;
      IDL_VarCopy(kfuzz::ByteVector(gData, n), v->get());
      return v->get();
    }
    case 7:  // an array expression: refused for 'p' and for the scalar letters
      return kfuzz::ByteVector(gData, 1 + w % 8);
    case 8: {  // an undefined named variable: always refused
      auto *v = new kfuzz::NamedVariable("UNDEF" + std::to_string(named->size()));
      named->push_back(v);
      return v->get();
    }
    case 9:  // an address into readable data, or anywhere
      return khost::Scalar<IDL_LONG64>(
          IDL_TYP_LONG64,
          w & 1 ? static_cast<IDL_LONG64>(reinterpret_cast<uintptr_t>(gData) + w % 512)
                : static_cast<IDL_LONG64>((static_cast<uint64_t>(in.Word()) << 32) | w));
    case 10:
      return khost::StringArrayOf({2}, {"a", "b"});
    case 11:
      return khost::Scalar<IDL_UINT>(IDL_TYP_UINT, static_cast<IDL_UINT>(w));
    case 12:
      return khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, w);
    default: {
      IDL_COMPLEX c{static_cast<float>(static_cast<int32_t>(w)), 1.5f};
      return khost::Scalar<IDL_COMPLEX>(IDL_TYP_COMPLEX, c);
    }
  }
}

struct DefineOutcome {
  bool ok = false;
  int result = 0;
  std::string error;
};

DefineOutcome Define(const std::string &name, const std::string &library, const std::string &entry,
                     const std::string &signature, bool cdecl) {
  std::vector<khost::Keyword> kw;
  if (cdecl) kw.push_back({"CDECL", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  khost::CallResult r = khost::CallFunction("EXTPROC_DEFINE",
                                            {khost::StringOf(name), khost::StringOf(library),
                                             khost::StringOf(entry), khost::StringOf(signature)},
                                            kw);
  DefineOutcome out;
  out.ok = r.ok;
  out.error = r.error;
  if (r.ok) {
    kfuzz::Require(r.value && r.value->type == IDL_TYP_LONG, "EXTPROC_DEFINE gave no LONG");
    out.result = r.value->value.l;
    khost::Release(r.value);
  }
  return out;
}

std::string Query(const std::string &name) {
  khost::CallResult r = khost::CallFunction("EXTPROC_QUERY", {khost::StringOf(name)});
  kfuzz::Require(r.ok && r.value && r.value->type == IDL_TYP_STRING,
                 "EXTPROC_QUERY of a string failed");
  std::string text = khost::StringsOf(r.value).at(0);
  khost::Release(r.value);
  return text;
}

void Deref(kfuzz::InputReader &in, IDL_VPTR result) {
  static const char *const kKeywords[] = {"BYTE",  "INT",   "UINT",   "LONG",
                                          "ULONG", "FLOAT", "DOUBLE", "STRING"};
  static const int kSizes[] = {1, 2, 2, 4, 4, 4, 8, 0};
  kfuzz::Balance balance;  // before the keyword values, which the call consumes
  const uint8_t how = in.Byte();
  uintptr_t address;
  bool known = false;
  size_t offset = 0;
  if (how % 3 == 0 && result && result->type == IDL_TYP_LONG64) {
    address = static_cast<uintptr_t>(result->value.l64);
  } else if (how % 3 == 1) {
    offset = in.Byte();
    address = reinterpret_cast<uintptr_t>(gData) + offset;
    known = true;
  } else {
    address = (static_cast<uint64_t>(in.Word()) << 32) | in.Word();
  }
  const uint8_t pick = in.Byte();
  std::vector<khost::Keyword> kw;
  int k = -1;
  IDL_LONG count = 0;
  if (pick % 10 < 8) {
    k = pick % 10;
    count = static_cast<IDL_LONG>(in.Word() % 600) - (pick & 0x80 ? 3 : 0);
    kw.push_back({kKeywords[k], khost::Scalar<IDL_LONG>(IDL_TYP_LONG, count)});
  } else if (pick % 10 == 8) {  // two keywords: exclusive when both are nonzero
    kw.push_back({"BYTE", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 2)});
    kw.push_back({"LONG", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, in.Byte() % 2)});
  }
  khost::CallResult r = khost::CallFunction(
      "EXTPROC_DEREF",
      {khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, static_cast<IDL_LONG64>(address))}, kw);
  if (r.ok && known && k >= 0 && k < 7 && count > 0) {
    // What was read must be the bytes there, when they all lie in the known block.
    const size_t bytes = static_cast<size_t>(count) * kSizes[k];
    if (offset + bytes <= sizeof gData) {
      kfuzz::Require((r.value->flags & IDL_V_ARR) && r.value->value.arr->n_elts == count,
                     "EXTPROC_DEREF gave another element count");
      kfuzz::Require(memcmp(r.value->value.arr->data, gData + offset, bytes) == 0,
                     "EXTPROC_DEREF read other bytes than those at the address");
    }
  }
  if (r.ok && known && k == 7 && count != 0) {
    // The block ends in a NUL, so the text at any offset into it lies within it.
    const std::vector<std::string> text = khost::StringsOf(r.value);
    kfuzz::Require(text.size() == 1 && text[0] == reinterpret_cast<const char *>(gData + offset),
                   "EXTPROC_DEREF gave another text than the one at the address");
  }
  if (r.ok) {
    kfuzz::Require(r.value != nullptr, "EXTPROC_DEREF gave nothing");
    khost::Release(r.value);
  }
  balance.Check();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (size_t i = 0; i < sizeof gData; ++i) gData[i] = static_cast<unsigned char>(i * 7 + 1);
  gData[sizeof gData - 1] = 0;  // a text ends inside the block
  kfuzz::LoadModuleOnce();
  for (const char *n : kHostProcedures) khost::DeclareHostRoutine(n, false);
  for (const char *n : kHostFunctions) khost::DeclareHostRoutine(n, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kfuzz::InputReader in(data, size);
  const uint8_t flags = in.Byte();

  std::string name =
      flags & 1 ? std::string(kPoolNames[in.Byte() % (sizeof kPoolNames / sizeof *kPoolNames)])
                : Text(in, 40);
  // Definitions live as long as the module, and a fuzzer cannot unload it (its coverage counters
  // are in it): past a bound, a new valid name is folded onto the pool.
  if (gDefinitions >= kMostDefinitions && IsRoutineName(name.c_str()) &&
      name.size() <= kMaxNameLength && Query(name).empty())
    name = kPoolNames[name.size() % (sizeof kPoolNames / sizeof *kPoolNames)];
  std::string library;
  switch ((flags >> 1) % 4) {
    case 0:
    case 1:
      library = kLib;
      break;
    case 2:
      library = "";
      break;
    default:
      library = "/nonexistent/libfuzz-nothing.so";
  }
  // Entries of the library from the list only (the library holds nothing else); any text where
  // nothing can be found.
  const std::string entry =
      library == kLib || (flags & 8) == 0
          ? std::string(kEntries[in.Byte() % (sizeof kEntries / sizeof *kEntries)])
          : Text(in, 40);
  const std::string signature = Text(in, 64);
  const bool cdecl = (flags & 16) != 0;

  const std::string upper = Upper(name);
  const std::string before = Query(name);
  const size_t routinesBefore = khost::Routines().size();
  DefineOutcome def;
  {
    kfuzz::Balance balance;
    def = Define(name, library, entry, signature, cdecl);
    balance.Check();
  }
  Signature sig;
  const int slots = ParseSignature(signature.c_str(), &sig);
  const bool function = slots > 0 && sig.types[0] != kVoid;
  const size_t routinesAfter = khost::Routines().size();

  if (name.size() > kMaxNameLength || !IsRoutineName(name.c_str())) {
    kfuzz::Require(!def.ok, "a name that is no identifier was accepted");
    kfuzz::Require(routinesAfter == routinesBefore, "a refused name registered a routine");
    kfuzz::Require(Query(name) == "", "a refused name has a definition");
    return 0;
  }
  if (!before.empty()) {
    kfuzz::Require(def.ok && def.result == 1, "a second definition did not give 1");
    kfuzz::Require(Query(name) == before, "a second definition changed the first");
  } else if (!def.ok) {
    kfuzz::Require(def.error == "EXTPROC_DEFINE: Invalid function signature." && slots == 0,
                   "EXTPROC_DEFINE aborted for another reason than an invalid signature");
    kfuzz::Require(Query(name) == "", "a refused signature left a definition");
  } else {
    const int r = def.result;
    kfuzz::Require(r >= -3 && r <= 0, "EXTPROC_DEFINE gave a result outside 0 .. -3");
    if (library != kLib) kfuzz::Require(r == -1, "a library that is not there was loaded");
    if (r == 0) {
      kfuzz::Require(slots > 0, "an invalid signature was defined");
      kfuzz::Require(!IsHostName(upper, function), "a host routine was shadowed");
      kfuzz::Require(routinesAfter == routinesBefore + 1, "a definition added no routine");
      const khost::RoutineInfo *info = khost::FindRoutine(upper, function);
      kfuzz::Require(info && !info->addedAtLoad && info->minArgs == slots - 1 &&
                         info->maxArgs == slots - 1 && !info->keywords,
                     "the routine registered is not the one defined");
      ++gDefinitions;
    } else {
      kfuzz::Require(routinesAfter == routinesBefore, "a failed definition registered a routine");
      kfuzz::Require(Query(name) == "", "a failed definition left a definition");
    }
    if (r == -3) kfuzz::Require(slots > 0, "an invalid signature reached registration");
  }

  // The definition's text reads back as itself.
  const std::string text = Query(name);
  if (text.empty()) return 0;
  const std::string bare = text.rfind("cdecl ", 0) == 0 ? text.substr(6) : text;
  Signature stored;
  const int storedSlots = ParseSignature(bare.c_str(), &stored);
  kfuzz::Require(storedSlots > 0, "a query text does not read back");
  const bool storedFunction = stored.types[0] != kVoid;
  const khost::RoutineInfo *info = khost::FindRoutine(upper, storedFunction);
  kfuzz::Require(info != nullptr, "a definition without its routine");

  // The call, with as many arguments as the routine takes (now and then one too many).
  {
    kfuzz::Balance balance;
    std::vector<kfuzz::NamedVariable *> named;
    std::vector<IDL_VPTR> args;
    const int wanted = storedSlots - 1 + ((flags & 32) && (flags & 64) ? 1 : 0);
    for (int i = 0; i < wanted; ++i) args.push_back(Argument(in, &named));
    khost::CallResult r = storedFunction ? khost::CallFunction(upper, args, {})
                                         : khost::CallProcedure(upper, args, {});
    if (wanted != storedSlots - 1) kfuzz::Require(!r.ok, "a call with too many arguments ran");
    if (r.ok && storedFunction)
      kfuzz::Require(
          r.value && !(r.value->flags & IDL_V_ARR) && r.value->type == ResultType(bare[0]),
          "the result is not of the signature's type");
    if (r.value) khost::Release(r.value);
    for (auto *v : named) delete v;
    balance.Check();
  }

  if (!in.AtEnd()) {
    // DEREF of the address result, when there is one, or of other addresses.
    IDL_VPTR address = nullptr;
    khost::CallResult again = storedFunction && bare[0] == 'p' && storedSlots == 1
                                  ? khost::CallFunction(upper, {}, {})
                                  : khost::CallResult{};
    if (again.ok) address = again.value;
    Deref(in, address);
    if (address) khost::Release(address);
  }
  return 0;
}
