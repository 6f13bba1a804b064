// SLAB through the real module: the documented blocks, every message and the order in which they
// are raised, all element types, eight dimensions, pastes into the array being read, and random
// blocks compared with the plain reference.
#include <cstring>

#include "slab_random.h"
#include "support/module_test.h"

namespace {

using khost::Keyword;
using ktest::Flag;
using ktest::Kw;

// The module's messages as exact strings: tests compare errors with equality, so any change in
// wording fails them. kRange is what the reference reports as code -7.
const char kRange[] = "SLAB: The block bounds fall outside the src or dst.";
const char kNeedPaste[] = "SLAB: PASTE_ARRAY is required for the PASTE_ keywords.";
const char kBadPaste[] = "SLAB: Arrays must have the same type and dimensionality for /PASTE.";
// The code -6 message. The word comes from the reference: an upper-case keyword name when that
// vector is too short, or lower-case "stride" or "size" for a zero step or a bad size.
std::string BadValues(const std::string &word) {
  return "SLAB: The " + word + " values are invalid.";
}

// Every vector keyword in these tests passes through here, so the module only ever sees 32-bit
// integer vectors.
Keyword Longs(const char *name, const std::vector<IDL_LONG> &values) {
  return Kw(name, khost::Vector<IDL_LONG>(IDL_TYP_LONG, values));
}

// Copies arr_len raw bytes from value.arr, so it applies only to variables holding an array.
// Comparing bytes instead of values keeps floats bit for bit, NaNs included, and works the same
// for every element type.
std::vector<unsigned char> BytesOf(IDL_VPTR v) {
  const IDL_ARRAY *a = v->value.arr;
  return {a->data, a->data + a->arr_len};
}

// The helpers make named variables because SLAB requires a named destination;
// ArgumentChecksOfTheHost shows the message for an expression.
class Slab : public ktest::ModuleTest {
 protected:
  // A named variable holding an array of the type; data may be null (zeros).
  IDL_VPTR NamedArray(const char *name, int type, const std::vector<IDL_MEMINT> &dims,
                      const void *data = nullptr) {
    // IDL_VarCopy hands the temporary array to the named variable, and the variable is returned
    // for use as an argument.
    IDL_VPTR v = Named(name);
    IDL_VarCopy(khost::ArrayOf(type, dims, data), v);
    return v;
  }
  // A named 32-bit integer array whose elements hold their own index.
  IDL_VPTR Indices(const char *name, const std::vector<IDL_MEMINT> &dims) {
    // Element i holds i, so the values read back show which source elements arrived. For dims {10,
    // 10}, element (x, y) holds x + 10 * y, with dimension 0 fastest.
    IDL_MEMINT n = 1;
    for (IDL_MEMINT d : dims) n *= d;
    std::vector<IDL_LONG> values(static_cast<size_t>(n));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<IDL_LONG>(i);
    return NamedArray(name, IDL_TYP_LONG, dims, values.data());
  }
  // The source and destination are positional; the keywords default to none, so every other
  // keyword takes its default.
  khost::CallResult Run(IDL_VPTR src, IDL_VPTR dst, const std::vector<Keyword> &keywords = {}) {
    return CallPro("SLAB", {src, dst}, keywords);
  }
  // Reads the values as doubles, so expectations for any numeric type can be written as one
  // std::vector<double>.
  std::vector<double> Values(IDL_VPTR v) { return khost::ValuesAsDouble(v); }
};

// No SIZE is given, so each dimension defaults to (10 - 0) / 2 = 5, giving a 5 x 5 result.
TEST_F(Slab, EvenIndicesOfATenByTenArray) {
  IDL_VPTR a = Indices("A", {10, 10});
  IDL_VPTR b = Named("B");
  ASSERT_TRUE(Run(a, b, {Longs("POSITION", {0, 0}), Longs("STRIDE", {2, 2})}).ok);
  ASSERT_EQ(khost::DimsOf(b), (std::vector<IDL_MEMINT>{5, 5}));
  EXPECT_EQ(b->type, IDL_TYP_LONG);
  // x is the inner loop because dimension 0 varies fastest, which matches the order Values
  // returns.
  std::vector<double> want;
  for (int y = 0; y < 10; y += 2)
    for (int x = 0; x < 10; x += 2) want.push_back(x + 10 * y);
  EXPECT_EQ(Values(b), want);
  // A successful call must print nothing.
  EXPECT_EQ(Output(), "");
}

// SLAB clears its vector keywords itself (hosts differ in how they zero them): a call without one
// never sees the values or counts an earlier call gave, whichever way that call ended.
TEST_F(Slab, VectorKeywordsOfAnEarlierCallAreForgotten) {
  IDL_VPTR a = Indices("A", {4, 3});
  IDL_VPTR b = Named("B");
  // The first call succeeds with a 2 x 2 block. The second fails: PASTE_POSITION {3, 2} with SIZE
  // {4, 3} runs past the 4 x 3 target, and CLIP is not set.
  khost::CallResult first = Run(a, b, {Longs("POSITION", {1, 1}), Longs("SIZE", {2, 2})});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(khost::DimsOf(b), (std::vector<IDL_MEMINT>{2, 2}));
  IDL_VPTR target = NamedArray("T", IDL_TYP_LONG, {4, 3});
  EXPECT_FALSE(
      Run(a, target, {Flag("PASTE_ARRAY"), Longs("PASTE_POSITION", {3, 2}), Longs("SIZE", {4, 3})})
          .ok);

  // With no keywords, POSITION defaults to 0 and SIZE to the whole 4 x 3 array. A leftover
  // POSITION {1, 1} or SIZE {2, 2} would change the shape or the values.
  ASSERT_TRUE(Run(a, b).ok);
  EXPECT_EQ(khost::DimsOf(b), (std::vector<IDL_MEMINT>{4, 3}));
  EXPECT_EQ(Values(b), Values(a));
  // PASTE_POSITION given before does not count as given now.
  EXPECT_TRUE(Run(a, b, {Longs("SIZE", {1, 1})}).ok);
  EXPECT_EQ(Values(b), std::vector<double>{0});
}

// Trace: POSITION 9, STRIDE -1, SIZE 10 gives a far end of -10 + 9 = -1. The step is negative, so
// the size shrinks to 9 and the far end becomes 0. Because a value was adjusted, the call is
// refused unless CLIP is set; clipped, it yields 9 down to 1.
TEST_F(Slab, ReversalRunsDownToElementOne) {
  struct Case {
    const char *name;
    IDL_LONG size;
    bool clip;
    bool ok;
  } cases[] = {{"nine elements", 9, false, true},
               {"ten run the far end to -1", 10, false, false},
               {"ten clipped to nine", 10, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IDL_VPTR a = Indices("A", {10});
    IDL_VPTR b = Named("B");
    std::vector<Keyword> kws = {Longs("POSITION", {9}), Longs("STRIDE", {-1}),
                                Longs("SIZE", {c.size})};
    if (c.clip) kws.push_back(Flag("CLIP"));
    khost::CallResult r = Run(a, b, kws);
    ASSERT_EQ(r.ok, c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(Values(b), (std::vector<double>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    } else {
      EXPECT_EQ(r.error, kRange);
      // A refused call must leave the new destination undefined.
      EXPECT_EQ(b->type, IDL_TYP_UNDEF) << "the destination changed although the call failed";
    }
  }
}

// Each refusal names the right values, and neither a new nor a paste destination changes.
TEST_F(Slab, RefusedBlocksNameTheirValuesAndLeaveTheDestination) {
  struct Case {
    const char *name;
    std::vector<IDL_MEMINT> dims;  // source; a paste target has the same dimensions
    bool paste;
    // Captureless lambdas convert to this function pointer, so each loop pass builds a fresh
    // keyword vector.
    std::vector<Keyword> (*keywords)();
    std::string error;
  } cases[] = {
      {"one POSITION for two dimensions",
       {10, 10},
       false,
       [] { return std::vector<Keyword>{Longs("POSITION", {1})}; },
       BadValues("POSITION")},
      {"one STRIDE for two dimensions",
       {10, 10},
       false,
       [] { return std::vector<Keyword>{Longs("STRIDE", {1})}; },
       BadValues("STRIDE")},
      {"one SIZE for two dimensions",
       {10, 10},
       false,
       [] { return std::vector<Keyword>{Longs("SIZE", {1})}; },
       BadValues("SIZE")},
      {"one PASTE_POSITION for two dimensions",
       {10, 10},
       true,
       [] { return std::vector<Keyword>{Longs("PASTE_POSITION", {1})}; },
       BadValues("PASTE_POSITION")},
      {"one PASTE_STRIDE for two dimensions",
       {10, 10},
       true,
       [] { return std::vector<Keyword>{Longs("PASTE_STRIDE", {1})}; },
       BadValues("PASTE_STRIDE")},
      {"PASTE_POSITION counted before POSITION",
       {10, 10},
       true,
       [] {
         // Vector lengths are checked in the order PASTE_POSITION, PASTE_STRIDE, POSITION, STRIDE,
         // SIZE. Both vectors here are short, and the first one in that order is the one named.
         return std::vector<Keyword>{Longs("POSITION", {1}), Longs("PASTE_POSITION", {1})};
       },
       BadValues("PASTE_POSITION")},
      {"zero STRIDE",
       {10},
       false,
       [] { return std::vector<Keyword>{Longs("STRIDE", {0})}; },
       BadValues("stride")},
      {"zero PASTE_STRIDE",
       {10, 4},
       true,
       [] {
         // The counts pass, then the zero step in dimension 1 is reported with the lower-case
         // word.
         return std::vector<Keyword>{Longs("PASTE_STRIDE", {1, 0})};
       },
       BadValues("stride")},
      {"negative SIZE with a positive step",
       {10},
       false,
       [] { return std::vector<Keyword>{Longs("SIZE", {-1})}; },
       BadValues("size")},
      {"negative SIZE with a negative step",
       {10},
       false,
       [] {
         // The far end is -1 * -6 + 5 = 11, past the end of 10, while the step is negative.
         // Shrinking cannot help, so this is "size" and not a range message.
         return std::vector<Keyword>{Longs("POSITION", {5}), Longs("STRIDE", {-1}),
                                     Longs("SIZE", {-6})};
       },
       BadValues("size")},
      {"default SIZE with a negative step",
       {10},
       false,
       [] {
         // The default SIZE is (10 - 9) / -1 = -1. The far end 1 + 9 = 10 is in range, but a size
         // below 1 is refused.
         return std::vector<Keyword>{Longs("POSITION", {9}), Longs("STRIDE", {-1})};
       },
       BadValues("size")},
      {"clipped to nothing",
       {10},
       false,
       [] {
         // The far end 20 exceeds 10, so the size shrinks to 0. CLIP cannot save an empty block,
         // so the call is refused with "size".
         return std::vector<Keyword>{Longs("STRIDE", {20}), Longs("SIZE", {1}), Flag("CLIP")};
       },
       BadValues("size")},
      {"POSITION beyond the end",
       {10},
       false,
       [] {
         // POSITION 12 is brought to 9 and the far end 1 + 9 = 10 fits. Only the adjustment
         // remains, and without CLIP that is a range refusal.
         return std::vector<Keyword>{Longs("POSITION", {12}), Longs("SIZE", {1})};
       },
       kRange},
      {"paste beyond the target",
       {10},
       true,
       [] { return std::vector<Keyword>{Longs("PASTE_POSITION", {5})}; },
       kRange},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IDL_VPTR a = Indices("A", c.dims);
    // The paste target starts as zeros (no data is passed), which is what the check below expects
    // after a refusal.
    IDL_VPTR b = c.paste ? NamedArray("B", IDL_TYP_LONG, c.dims) : Named("B");
    std::vector<Keyword> kws = c.keywords();
    if (c.paste) kws.push_back(Flag("PASTE_ARRAY"));
    khost::CallResult r = Run(a, b, kws);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    if (c.paste) {
      // After a refusal the paste target must still be all zeros, with the same element count as
      // the source.
      EXPECT_EQ(Values(b), std::vector<double>(Values(a).size(), 0.0));
    } else {
      EXPECT_EQ(b->type, IDL_TYP_UNDEF);
    }
  }
}

// Both arguments fail their own checks, so getting kNeedPaste proves that the keyword check runs
// first.
TEST_F(Slab, PasteKeywordsWithoutPasteArrayAreRefusedBeforeTheArguments) {
  // Neither argument would pass its own check: the keyword fault must come first.
  IDL_VPTR notArray = khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 3);
  IDL_VPTR notNamed = khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 4);
  khost::CallResult r = CallPro("SLAB", {notArray, notNamed}, {Longs("PASTE_POSITION", {0})});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kNeedPaste);

  // PASTE_ARRAY given the value 0 counts as not set, so PASTE_STRIDE is still refused.
  r = CallPro(
      "SLAB", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 3), Named("B")},
      {Longs("PASTE_STRIDE", {1}), Kw("PASTE_ARRAY", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0))});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kNeedPaste);
}

TEST_F(Slab, PasteNeedsTheSameTypeAndDimensionCount) {
  IDL_VPTR a = Indices("A", {4, 4});
  struct Case {
    const char *name;
    int type;
    std::vector<IDL_MEMINT> dims;
  } cases[] = {{"float target for an integer source", IDL_TYP_FLOAT, {4, 4}},
               {"three dimensions for two", IDL_TYP_LONG, {4, 2, 2}},
               {"one dimension of the same length", IDL_TYP_LONG, {16}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The third case has the same 16 elements as the source, which shows that the dimension count
    // is compared, not just the size.
    khost::CallResult r = Run(a, NamedArray("B", c.type, c.dims), {Flag("PASTE_ARRAY")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kBadPaste);
  }
}

TEST_F(Slab, ArgumentChecksOfTheHost) {
  IDL_VPTR a = Indices("A", {4});
  IDL_VPTR scalar = Named("S");
  IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1), scalar);
  IDL_VPTR strings = Named("T");
  IDL_VarCopy(khost::StringArrayOf({2}, {"a", "b"}), strings);
  // A type code goes in the pointer field, and the all-null entry ends the tag list. The result is
  // a three-element array of a structure with one long tag X.
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("X"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_MEMINT dims[] = {3};
  IDL_VPTR record;
  IDL_MakeTempStruct(IDL_MakeStruct(nullptr, tags), 1, dims, &record, 1);
  IDL_VPTR structs = Named("R");
  IDL_VarCopy(record, structs);

  struct Case {
    const char *name;
    IDL_VPTR src;
    IDL_VPTR dst;
    bool paste;
    std::string error;  // the message, or its beginning
  } cases[] = {
      {"scalar source", scalar, Named("B"), false,
       "SLAB: Expression must be an array in this context: S."},
      {"string source", strings, Named("B"), false,
       "SLAB: String expression not allowed in this context: T."},
      {"structure source", structs, Named("B"), false,
       "SLAB: Struct expression not allowed in this context: R."},
      {"expression destination", a, khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0), false,
       "SLAB: Expression must be named variable in this context: "},
      {"scalar paste target", a, scalar, true,
       "SLAB: Expression must be an array in this context: S."},
      {"expression paste target", a, khost::Vector<IDL_LONG>(IDL_TYP_LONG, {0, 0, 0, 0}), true,
       "SLAB: Expression must be named variable in this context: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Keyword> kws;
    if (c.paste) kws.push_back(Flag("PASTE_ARRAY"));
    khost::CallResult r = Run(c.src, c.dst, kws);
    EXPECT_FALSE(r.ok);
    // Only the prefix is compared, since an unnamed expression's name in the message is not fixed.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
  }
}

// The 4 x 4 block at (8, 8) has a far end of 12 in a 10-wide target, so each dimension shrinks to
// 2. Unclipped, this is refused and B stays all -1.
TEST_F(Slab, ClippedPasteOfAFourByFourBlockAtTheCorner) {
  IDL_VPTR a = Indices("A", {4, 4});
  const std::vector<IDL_LONG> minusOnes(100, -1);
  IDL_VPTR b = NamedArray("B", IDL_TYP_LONG, {10, 10}, minusOnes.data());
  khost::CallResult r = Run(a, b, {Flag("PASTE_ARRAY"), Longs("PASTE_POSITION", {8, 8})});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kRange);
  EXPECT_EQ(Values(b), std::vector<double>(100, -1.0));

  ASSERT_TRUE(Run(a, b, {Flag("PASTE_ARRAY"), Longs("PASTE_POSITION", {8, 8}), Flag("CLIP")}).ok);
  std::vector<double> want(100, -1.0);
  // Source elements (0,0), (1,0), (0,1) and (1,1) hold 0, 1, 4 and 5. They land at 8 + 10 * 8 =
  // 88, 89, 98 and 99.
  want[88] = 0, want[89] = 1, want[98] = 4, want[99] = 5;  // the block's 2 x 2 corner, nothing else
  EXPECT_EQ(Values(b), want);
}

TEST_F(Slab, PastedBlockShrinksToTheTighterArray) {
  // The destination is tighter: 6 source elements, room for 3 from index 2 of 5.
  IDL_VPTR a = Indices("A", {6});
  IDL_VPTR b = NamedArray("B", IDL_TYP_LONG, {5});
  // The default size is 6. The paste far end is 6 + 2 = 8, past 5, so the size shrinks to 3 and
  // copies 0, 1, 2 into B[2..4].
  ASSERT_TRUE(Run(a, b, {Flag("PASTE_ARRAY"), Longs("PASTE_POSITION", {2}), Flag("CLIP")}).ok);
  EXPECT_EQ(Values(b), (std::vector<double>{0, 0, 0, 1, 2}));
  // The source is tighter: from index 4 of 6, two elements into a roomy target, unclipped.
  IDL_VPTR c = NamedArray("C", IDL_TYP_LONG, {9});
  // The default size is (6 - 4) / 1 = 2. The paste far end is 2 + 1 = 3, within 9, so nothing is
  // adjusted and no CLIP is needed.
  ASSERT_TRUE(
      Run(a, c, {Flag("PASTE_ARRAY"), Longs("POSITION", {4}), Longs("PASTE_POSITION", {1})}).ok);
  EXPECT_EQ(Values(c), (std::vector<double>{0, 4, 5, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Slab, DefaultSizeCountsFromThePositionAsGiven) {
  IDL_VPTR a = Indices("A", {10});
  IDL_VPTR b = Named("B");
  // SIZE defaults to 12 from the position as given, before -2 is moved to 0. The far end 12 then
  // shrinks to 10.
  khost::CallResult r = Run(a, b, {Longs("POSITION", {-2})});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kRange);  // SIZE 12 from -2, POSITION brought to 0: both adjusted
  ASSERT_TRUE(Run(a, b, {Longs("POSITION", {-2}), Flag("CLIP")}).ok);
  EXPECT_EQ(Values(b), Values(a));
}

TEST_F(Slab, PasteIntoTheArrayItReadsSeesEarlierWrites) {
  // Shifting right by one: each element reads the one written just before it.
  IDL_VPTR a = Indices("A", {10});
  // Elements are copied in index order: B[1] takes A[0] = 0, then B[2] reads the 0 just written,
  // and so on. The whole array ends as zeros.
  ASSERT_TRUE(Run(a, a,
                  {Flag("PASTE_ARRAY"), Longs("POSITION", {0}), Longs("PASTE_POSITION", {1}),
                   Longs("SIZE", {9})})
                  .ok);
  EXPECT_EQ(Values(a), std::vector<double>(10, 0.0));
  // Shifting left reads only elements not yet written.
  IDL_VPTR b = Indices("B", {10});
  // Each write lands below the next read, so the values shift intact and the last element keeps
  // its 9.
  ASSERT_TRUE(Run(b, b,
                  {Flag("PASTE_ARRAY"), Longs("POSITION", {1}), Longs("PASTE_POSITION", {0}),
                   Longs("SIZE", {9})})
                  .ok);
  EXPECT_EQ(Values(b), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}));
}

// The keyword vectors of a reference case, as IDL code would pass them.
std::vector<Keyword> KeywordsOf(const slabref::Args &a) {
  // An absent vector is left out entirely so the module applies its own default. Short vectors are
  // passed short, so the module meets the same count faults as the reference.
  std::vector<Keyword> kws;
  auto add = [&](const char *name, const slabref::Values &v) {
    if (v) kws.push_back(Longs(name, std::vector<IDL_LONG>(v->begin(), v->end())));
  };
  add("POSITION", a.position);
  add("STRIDE", a.stride);
  add("SIZE", a.size);
  add("PASTE_POSITION", a.pastePosition);
  add("PASTE_STRIDE", a.pasteStride);
  if (a.clip) kws.push_back(Flag("CLIP"));
  // PASTE_ARRAY is set exactly when the case has destination dimensions, as the reference decides
  // a paste.
  if (!a.dstDims.empty()) kws.push_back(Flag("PASTE_ARRAY"));
  return kws;
}

// Runs one case through the module and the reference: the same message, or the same bytes and
// dimensions in the destination.
void CompareWithReference(const slabref::Args &a, int type, slabref::RandomBlocks &rnd) {
  SCOPED_TRACE(slabref::Describe(a) + " type=" + std::to_string(type));
  // Bytes per element of the IDL type; the reference copies raw elements of this width.
  const size_t e = static_cast<size_t>(IDL_TypeSizeFunc(type));
  const std::vector<IDL_MEMINT> srcDims(a.srcDims.begin(), a.srcDims.end());
  const auto srcData = rnd.Data(static_cast<size_t>(slabref::Elements(a.srcDims)) * e);
  IDL_VPTR src = khost::NewNamed("A");
  IDL_VarCopy(khost::ArrayOf(type, srcDims, srcData.data()), src);
  IDL_VPTR dst = khost::NewNamed("B");
  std::vector<unsigned char> before;
  // Without a paste, B stays undefined and the module must create it.
  if (!a.dstDims.empty()) {
    before = rnd.Data(static_cast<size_t>(slabref::Elements(a.dstDims)) * e);
    IDL_VarCopy(khost::ArrayOf(type, {a.dstDims.begin(), a.dstDims.end()}, before.data()), dst);
  }

  const slabref::Outcome want = slabref::Plan(a);
  khost::CallResult r = khost::CallProcedure("SLAB", {src, dst}, KeywordsOf(a));
  if (want.code != 0) {
    ASSERT_FALSE(r.ok);
    // A refused paste must leave the target's bytes exactly as they were.
    EXPECT_EQ(r.error, want.code == -7 ? std::string(kRange) : BadValues(want.word));
    if (!a.dstDims.empty()) {
      EXPECT_TRUE(BytesOf(dst) == before);
    }
    return;
  }
  ASSERT_TRUE(r.ok) << r.error;
  const std::vector<int64_t> &dstDims = a.dstDims.empty() ? want.size : a.dstDims;
  // Without a paste, the reference copies into a zeroed dense array with the plan's sizes. With a
  // paste, it writes over a copy of the target's earlier bytes.
  std::vector<unsigned char> expected =
      a.dstDims.empty()
          ? std::vector<unsigned char>(static_cast<size_t>(slabref::Elements(dstDims)) * e)
          : before;
  slabref::Copy(want, a.srcDims, dstDims, e, srcData.data(), expected.data());
  EXPECT_EQ(dst->type, type);
  EXPECT_EQ(khost::DimsOf(dst), std::vector<IDL_MEMINT>(dstDims.begin(), dstDims.end()));
  EXPECT_TRUE(BytesOf(dst) == expected) << "destination differs from the reference";
  // The source is checked as well, since in this function the module must only read it.
  EXPECT_TRUE(BytesOf(src) == srcData) << "the source changed";
}

// Every type SLAB accepts, copied as raw elements whatever they mean: pointers and object
// references move as heap identifiers, floats bit for bit (the random bytes include NaNs).
TEST_F(Slab, EveryAcceptedTypeCopiesRawElements) {
  slabref::RandomBlocks rnd(5);
  // Each type passes through CompareWithReference, which expects either the reference's message or
  // its exact destination bytes.
  const int types[] = {IDL_TYP_BYTE,   IDL_TYP_INT,     IDL_TYP_LONG,     IDL_TYP_FLOAT,
                       IDL_TYP_DOUBLE, IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX, IDL_TYP_PTR,
                       IDL_TYP_OBJREF, IDL_TYP_UINT,    IDL_TYP_ULONG,    IDL_TYP_LONG64,
                       IDL_TYP_ULONG64};
  for (int type : types) {
    slabref::Args strided;
    strided.srcDims = {6, 5};
    strided.position = std::vector<int32_t>{5, 1};
    strided.stride = std::vector<int32_t>{-2, 2};
    CompareWithReference(strided, type, rnd);
    slabref::Args pasted = strided;
    pasted.dstDims = {7, 3};
    pasted.pastePosition = std::vector<int32_t>{1, 2};
    pasted.pasteStride = std::vector<int32_t>{3, -1};
    CompareWithReference(pasted, type, rnd);
  }
}

TEST_F(Slab, EightDimensions) {
  slabref::RandomBlocks rnd(8);
  slabref::Args a;
  a.srcDims = {3, 2, 4, 2, 3, 2, 2, 3};
  a.position = std::vector<int32_t>{2, 0, 1, 1, 0, 1, 0, 2};
  a.stride = std::vector<int32_t>{-1, 1, 2, -1, 1, -1, 1, -1};
  CompareWithReference(a, IDL_TYP_INT, rnd);
  // The second call reuses the same source with explicit sizes and pastes into an
  // eight-dimensional target, with steps of both signs.
  a.size = std::vector<int32_t>{2, 2, 1, 1, 3, 1, 2, 2};
  a.dstDims = {2, 3, 2, 2, 4, 1, 3, 2};
  a.pastePosition = std::vector<int32_t>{0, 2, 1, 0, 3, 0, 0, 1};
  a.pasteStride = std::vector<int32_t>{1, -1, 1, 1, -1, 1, 2, -1};
  CompareWithReference(a, IDL_TYP_DOUBLE, rnd);
}

TEST_F(Slab, RandomBlocksAgreeWithTheReference) {
  slabref::RandomBlocks rnd(42);
  const int types[] = {IDL_TYP_BYTE, IDL_TYP_INT, IDL_TYP_FLOAT, IDL_TYP_DOUBLE, IDL_TYP_DCOMPLEX};
  // Stopping at the first failure keeps one bad case from flooding the output. The index 0 to 4
  // covers the five entries of types.
  for (int k = 0; k < 1500 && !HasFailure(); ++k)
    CompareWithReference(rnd.Next(rnd.Chance(50)), types[rnd.Between(0, 4)], rnd);
}

}  // namespace
