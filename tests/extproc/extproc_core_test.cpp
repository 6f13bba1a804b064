// The signature core on its own: slot counts and types of valid texts, refused texts, read-back
// text, and name matching.
#include "extproc/extproc_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kalders::extproc;

// Slot 0 holds the result type and the arguments follow, so "l(l,p)" gives 3 slots. A missing
// result letter gives kVoid, and an empty or "v" argument list gives one kInt slot, as does each
// empty slot in "l(,,)".
TEST(ExtProcCore, ParsedTypes) {
  struct Case {
    const char *text;
    int slots;
    std::vector<int> types;
  } cases[] = {
      {"l(l,p)", 3, {kLong, kLong, kAddress}},
      {"(d)", 2, {kVoid, kDouble}},
      {"l()", 2, {kLong, kInt}},
      {"l)", 1, {kLong}},
      {"l(v)", 2, {kLong, kInt}},
      {"c(i,I,L,f)", 5, {kByte, kInt, kUInt, kULong, kFloat}},
      {"l(,,)", 4, {kLong, kInt, kInt, kInt}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Signature sig;
    // A successful parse returns the slot count; the tests below check that a refusal returns 0.
    ASSERT_EQ(ParseSignature(c.text, &sig), c.slots);
    EXPECT_EQ(sig.slots, c.slots);
    EXPECT_EQ(std::vector<int>(sig.types, sig.types + sig.slots), c.types);
  }
}

TEST(ExtProcCore, RefusedTexts) {
  Signature sig;
  for (const char *text :
       std::vector<const char *>{"", "l", "l(i", "l((i", "(i,(l", "ll,", nullptr}) {
    SCOPED_TRACE(text ? text : "NULL");
    EXPECT_EQ(ParseSignature(text, &sig), 0);
  }
  // Nineteen arguments fit, twenty do not.
  std::string args = "l(l";
  // The loop adds 18 more ",l" to "l(l", so the closed text has 19 arguments, which with the
  // result makes 20 slots.
  for (int k = 1; k < 19; ++k) args += ",l";
  EXPECT_EQ(ParseSignature((args + ")").c_str(), &sig), 20);
  EXPECT_EQ(ParseSignature((args + ",l)").c_str(), &sig), 0);
}

TEST(ExtProcCore, ReadBackTextParsesToTheSameTypes) {
  for (const char *text : {"l(l,p)", "(d)", "l)", "v)", "p(c,i,I,l,L,f,d,p)", "d()"}) {
    SCOPED_TRACE(text);
    Signature sig, again;
    ASSERT_GT(ParseSignature(text, &sig), 0);
    // The "cdecl " prefix appears only when requested, and the parser skips it, so both forms must
    // parse back to the same types.
    for (bool cdecl : {false, true}) {
      char out[kSignatureTextSize];
      const size_t n = SignatureText(sig, cdecl, out);
      EXPECT_EQ(n, strlen(out));
      EXPECT_EQ(std::string(out).rfind("cdecl ", 0) == 0, cdecl);
      ASSERT_EQ(ParseSignature(out, &again), sig.slots) << out;
      EXPECT_EQ(std::vector<int>(again.types, again.types + again.slots),
                std::vector<int>(sig.types, sig.types + sig.slots));
    }
  }
}

TEST(ExtProcCore, NamesMatchWholeIgnoringCase) {
  EXPECT_TRUE(SameName("MYFUNC", "myFunc"));
  EXPECT_FALSE(SameName("MYFUNC", "myfun"));
  EXPECT_FALSE(SameName("MYFUN", "myfunc"));
  EXPECT_FALSE(SameName("MYFUNC", nullptr));
  EXPECT_TRUE(SameName("", ""));
  // Bytes above 0x7f are compared as they are.
  EXPECT_FALSE(SameName("\xe4X", "\xc4x"));  // only ASCII letters change case
  char out[8];
  // UpperCopy also writes the terminator, so the 5 characters need 6 of the 8 bytes.
  UpperCopy("ab_9\xe4", out);
  EXPECT_STREQ(out, "AB_9\xe4");
}

}  // namespace
