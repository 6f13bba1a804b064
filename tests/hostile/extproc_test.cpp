// The external-procedure routines, and a routine they defined, with arguments they cannot use.
#include "hostile.h"

namespace {

using namespace hostile;
using khost::Keyword;

// Three nonzero bytes and a terminating zero. EXTPROC_DEREF reads the first three back as 1, 2, 3,
// and reading 1 << 30 bytes from here must abort rather than read past the end.
const unsigned char kData[] = {1, 2, 3, 0};

// Declares PRINT and N_ELEMENTS as the host's own routines, so definitions by those names return
// -3, whatever their case.
class HostileExtproc : public HostileTest {
 protected:
  // Two of a real host's own routines, which a definition must not shadow.
  void SetUp() override {
    HostileTest::SetUp();
    khost::DeclareHostRoutine("PRINT", false);
    khost::DeclareHostRoutine("N_ELEMENTS", true);
  }
  // Passes a pointer as a LONG64 scalar, the form of address that EXTPROC_DEREF is given.
  static IDL_VPTR Address(const void *p) {
    return khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, reinterpret_cast<intptr_t>(p));
  }
  // Positional order for EXTPROC_DEFINE: name, library, entry point and signature, with no
  // keywords.
  CallArgs Define(IDL_VPTR name, IDL_VPTR library, IDL_VPTR entry, IDL_VPTR signature) {
    return CallArgs{{name, library, entry, signature}};
  }
  // Binds hostile_cos to cos in libm; any result other than 0 or 1 fails the test.
  void DefineCos() {
    const int r =
        CallLong("EXTPROC_DEFINE", {S("hostile_cos"), S("libm.so.6"), S("cos"), S("d(d)")});
    EXPECT_TRUE(r == 0 || r == 1) << r;
  }
};

// Type and shape errors abort with the host's standard messages. A missing or unloadable library
// (including a folder or the empty name) returns -1, and a missing entry point returns -2. A name
// taken by a host routine, a module routine or EXTPROC_DEFINE itself returns -3, without regard to
// case. Malformed signatures abort.
TEST_F(HostileExtproc, Define) {
  const std::string badSignature = "EXTPROC_DEFINE: Invalid function signature.";
  std::vector<Case> cases = {
      {"a number as name", [&] { return Define(L(1), S("libm.so.6"), S("cos"), S("d(d)")); },
       AbortsWith("EXTPROC_DEFINE: String expression required in this context: ")},
      {"an undefined library", [&] { return Define(S("x"), Undefined(), S("cos"), S("d(d)")); },
       AbortsWith("EXTPROC_DEFINE: String expression required in this context: UNDEFINED_")},
      {"an entry array",
       [&] { return Define(S("x"), S("libm.so.6"), Strings({"cos"}), S("d(d)")); },
       AbortsWith("EXTPROC_DEFINE: Expression must be a scalar in this context: ")},
      {"a structure signature", [&] { return Define(S("x"), S("libm.so.6"), S("cos"), Record()); },
       AbortsWith("EXTPROC_DEFINE: Expression must be a scalar in this context: <STRUCT")},
      {"a structure CDECL",
       [&] {
         // The four positional arguments are valid; only the CDECL keyword carries the structure.
         CallArgs c = Define(S("x"), S("libm.so.6"), S("cos"), S("d(d)"));
         c.keywords = {{"CDECL", Record()}};
         return c;
       },
       AbortsWith("EXTPROC_DEFINE: Expression must be a scalar in this context: <STRUCT")},
      {"a name of 256 characters",
       [&] { return Define(S(std::string(256, 'a')), S("libm.so.6"), S("cos"), S("d(d)")); },
       Aborts("EXTPROC_DEFINE: Error: routine names are limited to 255 characters.")},
      {"a missing library",
       [&] { return Define(S("x1"), S("/nonexistent.so"), S("cos"), S("d(d)")); }, Returns(-1)},
      {"a folder as library", [&] { return Define(S("x2"), S("/tmp"), S("cos"), S("d(d)")); },
       Returns(-1)},
      {"a missing entry",
       [&] { return Define(S("x3"), S("libm.so.6"), S("no_such_entry"), S("d(d)")); }, Returns(-2)},
      {"the empty library and entry", [&] { return Define(S("x4"), S(""), S(""), S("d(d)")); },
       Returns(-1)},
      {"the empty library and a libc entry",
       [&] { return Define(S("x4"), S(""), S("strlen"), S("l(p)")); }, Returns(-1)},
      {"the name of one of the host's procedures",
       [&] { return Define(S("print"), S("libc.so.6"), S("abs"), S("v(l)")); }, Returns(-3)},
      {"the name of one of the host's functions",
       [&] { return Define(S("N_Elements"), S("libc.so.6"), S("abs"), S("l(l)")); }, Returns(-3)},
      {"the name of one of the module's functions",
       [&] { return Define(S("array_any_match"), S("libc.so.6"), S("abs"), S("l(i)")); },
       Returns(-3)},
      {"its own name",
       [&] { return Define(S("Extproc_Define"), S("libc.so.6"), S("abs"), S("l(i)")); },
       Returns(-3)},
      {"the name of one of the module's procedures",
       [&] { return Define(S("slab"), S("libc.so.6"), S("abs"), S("v(i)")); }, Returns(-3)},
      {"the empty signature", [&] { return Define(S("x5"), S("libm.so.6"), S("cos"), S("")); },
       Aborts(badSignature)},
      {"no closing parenthesis",
       [&] { return Define(S("x6"), S("libm.so.6"), S("cos"), S("d(d")); }, Aborts(badSignature)},
      {"a second parenthesis",
       [&] { return Define(S("x7"), S("libm.so.6"), S("cos"), S("d((d)")); }, Aborts(badSignature)},
      {"twenty arguments",
       [&] {
         // Twenty argument letters are refused, while the same form with one argument is accepted.
         return Define(S("x8"), S("libm.so.6"), S("cos"),
                       S("d(d,d,d,d,d,d,d,d,d,d,d,d,d,d,d,d,d,d,d,d)"));
       },
       Aborts(badSignature)},
      {"a signature of 100000 characters",
       [&] {
         // A signature of 100000 characters is expected to return 0, not to abort.
         return Define(S("x9"), S("libm.so.6"), S("cos"), S("d(" + std::string(100000, 'x') + ")"));
       },
       Returns(0)},
  };
  // The closing check shows that the module's own function and procedure still work after the
  // refused definitions, and that a fresh definition of cos evaluates cos(0) to exactly 1.
  RunTable("EXTPROC_DEFINE", cases, [&] {
    EXPECT_EQ(CallLong("ARRAY_ANY_MATCH", {Longs({1}), Longs({1})}), 1);
    khost::CallResult slab = CallPro("SLAB", {Longs({1, 2}), Out()});
    EXPECT_TRUE(slab.ok) << slab.error;
    DefineCos();
    khost::CallResult r = Call("HOSTILE_COS", {D(0)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value->value.d, 1.0);
  });
}

// Routine names no IDL code can write: each refused before anything is loaded.
TEST_F(HostileExtproc, Names) {
  // The rule that every name in this table breaks.
  const std::string refused =
      "EXTPROC_DEFINE: Error: a routine name begins with a letter or _ and holds only letters, "
      "digits, _ and $.";
  // The names break the rule in several ways: empty or blank text, a leading digit, $ or
  // punctuation, operators, quotes and parentheses, a newline, and bytes outside ASCII. The 255
  // dashes are within the length limit, so that case reaches the character rule rather than the
  // length check.
  const std::vector<std::string> names = {"",
                                          " ",
                                          "\t",
                                          "9lives",
                                          "a b",
                                          "a+b",
                                          "a(b)",
                                          "x'",
                                          "x', 1, 2 & spawn, 'rm",
                                          "name\n",
                                          "\x7f",
                                          "\xff\xfe",
                                          "$x",
                                          "!x",
                                          "@x",
                                          "x;y",
                                          "x.y",
                                          "x->y",
                                          std::string(255, '-')};
  std::vector<std::string> whats;
  // Without the reservation, a push_back could reallocate and move the strings, leaving the c_str
  // pointers already stored in cases dangling.
  whats.reserve(names.size());  // the cases keep pointers to these texts
  std::vector<Case> cases;
  for (const std::string &name : names) {
    whats.push_back("the name '" + name + "'");
    // The lambda takes its own copy of the name, so each case keeps its name after the loop moves
    // on.
    cases.push_back({whats.back().c_str(),
                     [name, this] { return Define(S(name), S("libm.so.6"), S("cos"), S("d(d)")); },
                     Aborts(refused)});
  }
  RunTable("EXTPROC_DEFINE", cases, [&] {
    DefineCos();
    khost::CallResult r = Call("HOSTILE_COS", {D(0)});
    ASSERT_TRUE(r.ok) << r.error;
  });
}

TEST_F(HostileExtproc, DefinedRoutine) {
  // Both definitions must succeed, because every case below calls one of these two routines.
  ASSERT_EQ(
      CallLong("EXTPROC_DEFINE", {S("hostile_strlen"), S("libc.so.6"), S("strlen"), S("l(p)")}), 0);
  ASSERT_EQ(CallLong("EXTPROC_DEFINE", {S("hostile_abs"), S("libc.so.6"), S("abs"), S("l(i)")}), 0);
  const std::string strlenName = "HOSTILE_STRLEN: ";
  std::vector<Case> cases = {
      {"an undefined argument", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith(strlenName + "Variable is undefined: UNDEFINED_")},
      {"a structure", [&] { return CallArgs{{Record()}}; }, AbortsWith(strlenName)},
      {"a constant array",
       [&] {
         // A constant array is refused even though the bytes form a valid string "a".
         return CallArgs{{Constant(Bytes({97, 0}))}};
       },
       AbortsWith(strlenName + "Constant not allowed in this context: ")},
      {"an array expression",
       [&] {
         // The same bytes as a temporary expression are refused, because this argument must be a
         // named variable.
         return CallArgs{{Bytes({97, 0})}};
       },
       AbortsWith(strlenName + "Expression must be named variable in this context: ")},
      {"a string array",
       [&] {
         return CallArgs{{Strings({"a", "b"})}};
       },
       AbortsWith(strlenName + "Expression must be a scalar in this context: ")},
  };
  // After the refused calls, strlen of "abc" still gives 3.
  RunTable("HOSTILE_STRLEN", cases, [&] { EXPECT_EQ(CallLong("HOSTILE_STRLEN", {S("abc")}), 3); });
  std::vector<Case> short_cases = {
      {"an array for a short", [&] { return CallArgs{{Longs({1})}}; },
       AbortsWith("HOSTILE_ABS: Expression must be a scalar in this context: ")},
      {"a pointer", [&] { return CallArgs{{Pointer()}}; }, AbortsWith("HOSTILE_ABS: ")},
  };
  // After the refused calls, abs of -4 still gives 4.
  RunTable("HOSTILE_ABS", short_cases, [&] { EXPECT_EQ(CallLong("HOSTILE_ABS", {L(-4)}), 4); });
}

TEST_F(HostileExtproc, QueryAndDeref) {
  DefineCos();
  // Type and shape errors abort; the empty name and a 10000-character name both get an answer
  // rather than an abort.
  std::vector<Case> query = {
      {"a number", [&] { return CallArgs{{L(1)}}; },
       AbortsWith("EXTPROC_QUERY: String expression required in this context: ")},
      {"an undefined name", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith("EXTPROC_QUERY: String expression required in this context: UNDEFINED_")},
      {"a name array", [&] { return CallArgs{{Strings({"HOSTILE_COS"})}}; },
       AbortsWith("EXTPROC_QUERY: Expression must be a scalar in this context: ")},
      {"the empty name", [&] { return CallArgs{{S("")}}; }, ReturnsSomething()},
      {"a name of 10000 characters", [&] { return CallArgs{{S(std::string(10000, 'A'))}}; },
       ReturnsSomething()},
  };
  // The query finds the routine from its lowercase name and returns the signature it was defined
  // with.
  RunTable("EXTPROC_QUERY", query, [&] {
    khost::CallResult r = Call("EXTPROC_QUERY", {S("hostile_cos")});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(khost::StringsOf(r.value), std::vector<std::string>{"d(d)"});
  });

  // Builds a keyword carrying a LONG scalar.
  auto kw = [](const char *name, IDL_LONG v) { return Keyword{name, L(v)}; };
  const std::string unreadable = "EXTPROC_DEREF: Error: the memory at this address cannot be read.";
  // EXTPROC_DEREF takes one element-type keyword, or STRING, plus a count that must not be
  // negative. Unreadable memory aborts with the same message whether the address itself is bad or
  // the count runs past the readable bytes.
  std::vector<Case> deref = {
      {"an undefined address",
       [&] {
         return CallArgs{{Undefined()}, {kw("BYTE", 2)}};
       },
       AbortsWith("EXTPROC_DEREF: Variable is undefined: UNDEFINED_")},
      {"an address array",
       [&] {
         return CallArgs{{Longs({1, 2})}};
       },
       AbortsWith("EXTPROC_DEREF: Expression must be a scalar in this context: ")},
      {"a structure address",
       [&] {
         return CallArgs{{Record()}, {kw("LONG", 1)}};
       },
       AbortsWith("EXTPROC_DEREF: Expression must be a scalar in this context: <STRUCT")},
      {"a structure count",
       [&] {
         return CallArgs{{Address(kData)}, {{"LONG", Record()}}};
       },
       AbortsWith("EXTPROC_DEREF: Expression must be a scalar in this context: <STRUCT")},
      {"two counts",
       [&] {
         // Two element types at once are refused as exclusive, as is a count paired with STRING.
         return CallArgs{{Address(kData)}, {kw("BYTE", 1), kw("INT", 1)}};
       },
       Aborts("EXTPROC_DEREF: The specified keywords are exclusive.")},
      {"a count and STRING",
       [&] {
         return CallArgs{{Address(kData)}, {kw("BYTE", 1), kw("STRING", 1)}};
       },
       Aborts("EXTPROC_DEREF: The specified keywords are exclusive.")},
      {"a negative count",
       [&] {
         return CallArgs{{Address(kData)}, {kw("ULONG", -1)}};
       },
       Aborts("EXTPROC_DEREF: Error: the element count must not be negative.")},
      {"address 0", [&] { return CallArgs{{L(0)}}; }, Aborts(unreadable)},
      {"address 0 as text",
       [&] {
         return CallArgs{{L(0)}, {kw("STRING", 1)}};
       },
       Aborts(unreadable)},
      {"address -1",
       [&] {
         // An address of -1 converts to a pointer with all bits set.
         return CallArgs{{Address(reinterpret_cast<void *>(-1))}, {kw("LONG", 1)}};
       },
       Aborts(unreadable)},
      {"the largest count at address 0",
       [&] {
         // INT32_MAX doubles would span 2147483647 × 8 = 17179869176 bytes from address 0; the
         // call must still end in the unreadable-memory abort.
         return CallArgs{{L(0)}, {kw("DOUBLE", INT32_MAX)}};
       },
       Aborts(unreadable)},
      {"a count running off the data",
       [&] {
         // 1 << 30 is 1073741824 bytes, starting from a four-byte array.
         return CallArgs{{Address(kData)}, {kw("BYTE", 1 << 30)}};
       },
       Aborts(unreadable)},
  };
  RunTable("EXTPROC_DEREF", deref, [&] {
    // Three BYTE elements read from kData give 1, 2, 3 after all the refused calls.
    khost::CallResult r = Call("EXTPROC_DEREF", {Address(kData)}, {kw("BYTE", 3)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(khost::ValuesAsDouble(r.value), (std::vector<double>{1, 2, 3}));
  });
}

}  // namespace
