// ARRAY_ANY_MATCH, PACKVAR, UNPACKVAR, GZIP and GUNZIP with arguments they cannot use.
#include <unistd.h>

#include "hostile.h"

namespace {

using namespace hostile;

// Adds helpers for packed input and a scratch folder. The folder is made on the first Temp call
// and removed only after the base TearDown has released the case constants.
class HostileFramePack : public HostileTest {
 protected:
  // A named byte vector holding what PACKVAR made of `value`.
  IDL_VPTR Packed(IDL_VPTR value) {
    // Runs PACKVAR outside any table, so a failed pack is reported here. The returned value is
    // released because only the output variable is kept.
    IDL_VPTR packed = Out();
    khost::CallResult r = khost::CallFunction("PACKVAR", {value, packed});
    EXPECT_TRUE(r.ok) << r.error;
    if (r.value) khost::Release(r.value);
    return packed;
  }
  // A byte vector temporary: the first `keep` bytes of a named byte vector, then `extra`.
  static IDL_VPTR BytesOf(IDL_VPTR named, IDL_MEMINT keep, const std::vector<UCHAR> &extra = {}) {
    const IDL_ARRAY *a = named->value.arr;
    // The std::min means a keep at or above the vector's length copies the whole vector, so 1000
    // serves as "all of it"; the extra bytes go after the cut.
    std::vector<UCHAR> bytes(a->data, a->data + std::min(keep, a->n_elts));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return Bytes(bytes);
  }
  std::string Temp(const std::string &leaf) {
    // mkdtemp fills the Xs in place, so the pattern must be a writable array. The folder is made
    // once per test and later calls only join a leaf to it, so Temp("") yields the folder path
    // ending in a slash.
    char pattern[] = "/tmp/kalders_hostile_XXXXXX";
    if (dir_.empty()) dir_ = mkdtemp(pattern);
    return dir_ + "/" + leaf;
  }
  void TearDown() override {
    HostileTest::TearDown();
    if (!dir_.empty()) {
      // Runs after the base TearDown, so constants and other host values are released before the
      // folder is deleted.
      EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
  }
  std::string dir_;
};

TEST_F(HostileFramePack, ArrayAnyMatch) {
  // Refusals are mostly matched by their start only, since the host appends the offending
  // expression; for undefined arguments that is the generated name UNDEFINED_ plus a serial.
  const std::string notArray = "ARRAY_ANY_MATCH: Expression must be an array in this context: ";
  std::vector<Case> cases = {
      {"a scalar first",
       [&] {
         return CallArgs{{L(1), Longs({1})}};
       },
       AbortsWith(notArray)},
      {"an undefined second",
       [&] {
         return CallArgs{{Longs({1}), Undefined()}};
       },
       AbortsWith(notArray + "UNDEFINED_")},
      {"a string scalar",
       [&] {
         return CallArgs{{Strings({"a"}), S("a")}};
       },
       AbortsWith(notArray)},
      {"types differ",
       [&] {
         // A type mismatch does not abort: the routine prints a message and returns 0, and the
         // table checks both.
         return CallArgs{{Longs({1, 2}), Bytes({1, 2})}};
       },
       ReturnsPrinting(0, "ARRAY_ANY_MATCH: Arrays must be of the same type")},
      {"lengths differ",
       [&] {
         return CallArgs{{Longs({1, 2}), Longs({1, 2, 3})}};
       },
       ReturnsPrinting(0, "ARRAY_ANY_MATCH: Arrays must be of the same length")},
      {"structures",
       [&] {
         return CallArgs{{Record(), Record()}};
       },
       Returns(0)},
      {"equal strings",
       [&] {
         return CallArgs{{Strings({"a", "b"}), Strings({"a", "b"})}};
       },
       Returns(1)},
      {"strings equal only in part",
       [&] {
         // No position matches exactly ("a" vs "ab", "bc" vs "b", "" vs " "), so prefixes and
         // partial matches must not count, and the result is 0.
         return CallArgs{{Strings({"a", "bc", ""}), Strings({"ab", "b", " "})}};
       },
       Returns(0)},
  };
  RunTable("ARRAY_ANY_MATCH", cases, [&] {
    // The arrays 1,2,3 and 3,2,1 agree only at the middle position, so the expected 1 shows that
    // one matching position is enough.
    EXPECT_EQ(CallLong("ARRAY_ANY_MATCH", {Longs({1, 2, 3}), Longs({3, 2, 1})}), 1);
  });
}

TEST_F(HostileFramePack, Packvar) {
  const std::string refused = "PACKVAR: Unsupproted data type: ";
  // A single named variable, made before RunTable, serves both the self-packing case and the
  // read-back after the table.
  IDL_VPTR same = NamedOf(Longs({1, 2, 3}));
  std::vector<Case> cases = {
      {"a pointer",
       [&] {
         return CallArgs{{Pointer(), Out()}};
       },
       Aborts(refused + "POINTER.")},
      {"an object",
       [&] {
         return CallArgs{{Object(), Out()}};
       },
       Aborts(refused + "OBJREF.")},
      {"an undefined variable",
       [&] {
         return CallArgs{{Undefined(), Out()}};
       },
       Aborts(refused + "UNDEFINED.")},
      {"a structure",
       [&] {
         return CallArgs{{Record(), Out()}};
       },
       AbortsWith("PACKVAR: Struct expression not allowed in this context: ")},
      {"a constant as output",
       [&] {
         // Neither a constant nor a plain temporary is a named variable, so both are refused as
         // outputs.
         return CallArgs{{Longs({1}), Constant(L(0))}};
       },
       AbortsWith("PACKVAR: Expression must be named variable in this context: ")},
      {"an expression as output",
       [&] {
         return CallArgs{{Longs({1}), L(0)}};
       },
       AbortsWith("PACKVAR: Expression must be named variable in this context: ")},
      {"a string array",
       [&] {
         // A string array is refused by the result -1, not by a message.
         return CallArgs{{Strings({"a", "b"}), Out()}};
       },
       Returns(-1)},
      {"the empty string",
       [&] {
         return CallArgs{{S(""), Out()}};
       },
       ReturnsSomething()},
      {"the variable packed into itself",
       [&] {
         // Input and output are the same variable, so PACKVAR must read the LONGs before it
         // overwrites them; the count matches the good call's 12.
         return CallArgs{{same, same}};
       },
       Returns(12)},
  };
  RunTable("PACKVAR", cases, [&] {
    EXPECT_EQ(CallLong("PACKVAR", {Longs({1, 2, 3}), Out()}), 12);
  });
  // Packed into itself, the variable reads back.
  IDL_VPTR back = Out();
  // same now holds the packed bytes, so unpacking it must give back the three original values.
  EXPECT_EQ(CallLong("UNPACKVAR", {same, back}), 12);
  EXPECT_EQ(khost::ValuesAsDouble(back), (std::vector<double>{1, 2, 3}));
}

TEST_F(HostileFramePack, Unpackvar) {
  IDL_VPTR packed = Packed(Longs({1, 2, 3}));
  // A megabyte of zeros packs into a few bytes: cut short, its header promises far more than
  // the rest could expand to.
  IDL_VPTR zeros = Out();
  // 1 << 20 is 1048576 byte elements, moved into a named variable before it is packed.
  IDL_VarCopy(khost::ArrayOf(IDL_TYP_BYTE, {1 << 20}, nullptr), zeros);
  IDL_VPTR large = Packed(zeros);
  // The cut points below count from this offset: header + 4 of the large vector and header + 3 of
  // the small one each keep only a few bytes past it.
  const IDL_MEMINT header = 52;
  // The output shared by the refused-header cases; after the table it must still be undefined.
  IDL_VPTR kept = Out();
  std::vector<Case> cases = {
      {"a scalar",
       [&] {
         return CallArgs{{L(1), Out()}};
       },
       AbortsWith("UNPACKVAR: Expression must be an array in this context: ")},
      {"an undefined variable",
       [&] {
         return CallArgs{{Undefined(), Out()}};
       },
       AbortsWith("UNPACKVAR: Expression must be an array in this context: UNDEFINED_")},
      {"an INT array",
       [&] {
         return CallArgs{{khost::Vector<short>(IDL_TYP_INT, {1, 2}), Out()}};
       },
       Aborts("UNPACKVAR: Unsupproted data type: INT.")},
      {"a structure",
       [&] {
         return CallArgs{{Record(), Out()}};
       },
       AbortsWith("UNPACKVAR: Struct expression not allowed in this context: ")},
      {"a constant as output",
       [&] {
         return CallArgs{{BytesOf(packed, 1000), Constant(L(0))}};
       },
       AbortsWith("UNPACKVAR: Expression must be named variable in this context: ")},
      {"the packed vector as its own output",
       [&] {
         // Made named so that it can be both input and output; unpacking over itself must still
         // return 12.
         IDL_VPTR v = NamedOf(BytesOf(packed, 1000));
         return CallArgs{{v, v}};
       },
       Returns(12)},
      {"too short for a header",
       [&] {
         return CallArgs{{Bytes({1, 2, 3}), kept}};
       },
       Returns(-1)},
      {"a header of garbage",
       [&] {
         // Sixty 0xff bytes are long enough to hold a header, but their content must be refused
         // with -1.
         return CallArgs{{Bytes(std::vector<UCHAR>(60, 0xff)), kept}};
       },
       Returns(-1)},
      {"a header promising more than the data holds",
       [&] {
         return CallArgs{{BytesOf(large, header + 4), kept}};
       },
       Returns(-1)},
      {"zlib data cut short",
       [&] {
         return CallArgs{{BytesOf(packed, header + 3), Out()}};
       },
       Returns(-1)},
      {"zlib data followed by garbage",
       [&] {
         // Bytes after a complete stream are tolerated: any result passes, as long as the call
         // returns and leaks nothing.
         return CallArgs{{BytesOf(packed, 1000, {1, 2, 3, 4}), Out()}};
       },
       ReturnsSomething()},
  };
  RunTable("UNPACKVAR", cases, [&] {
    // A fresh output for every good call, so no state from an earlier run is read back.
    IDL_VPTR v = Out();
    EXPECT_EQ(CallLong("UNPACKVAR", {BytesOf(packed, 1000), v}), 12);
    EXPECT_EQ(khost::ValuesAsDouble(v), (std::vector<double>{1, 2, 3}));
  });
  // Every case that writes into kept returns -1, so none of them may have given it a value.
  EXPECT_EQ(kept->type, IDL_TYP_UNDEF) << "a refused header changed the output";
}

TEST_F(HostileFramePack, Gzip) {
  // The folder's path, used as a source and as a destination that cannot be a file.
  const std::string folder = Temp("");
  std::vector<Case> cases = {
      {"an undefined source",
       [&] {
         return CallArgs{{Undefined(), Out()}};
       },
       AbortsWith("GZIP: Variable is undefined: UNDEFINED_")},
      {"a path array as source",
       [&] {
         return CallArgs{{Strings({"a", "b"}), Out()}};
       },
       AbortsWith("GZIP: Expression must be a scalar in this context: ")},
      {"a path array as destination",
       [&] {
         return CallArgs{{Bytes({1}), Strings({"a", "b"})}};
       },
       AbortsWith("GZIP: Expression must be a scalar in this context: ")},
      {"a structure",
       [&] {
         return CallArgs{{Record(), Out()}};
       },
       AbortsWith("GZIP: Struct expression not allowed in this context: ")},
      {"a pointer",
       [&] {
         return CallArgs{{Pointer(), Out()}};
       },
       AbortsWith("GZIP: Pointer expression not allowed in this context: ")},
      {"a constant as destination",
       [&] {
         return CallArgs{{Bytes({1}), Constant(L(0))}};
       },
       AbortsWith("GZIP: Expression must be named variable in this context: ")},
      {"the source as its own destination",
       [&] {
         // The same named byte vector as source and destination must not stop the call.
         IDL_VPTR v = NamedOf(Bytes({1, 2, 3}));
         return CallArgs{{v, v}};
       },
       ReturnsSomething()},
      {"an empty source path",
       [&] {
         // Byte arrays are compressed as data, while a string source is a path; an empty path or a
         // missing file gives -1.
         return CallArgs{{S(""), Out()}};
       },
       Returns(-1)},
      {"an empty destination path",
       [&] {
         return CallArgs{{Bytes({1, 2}), S("")}};
       },
       Returns(-1)},
      {"a folder as source",
       [&] {
         return CallArgs{{S(folder), Out()}};
       },
       Returns(-1)},
      {"a folder as source and destination",
       [&] {
         return CallArgs{{S(folder), S(folder)}};
       },
       Returns(-1)},
      {"a folder as destination",
       [&] {
         return CallArgs{{Bytes({1, 2}), S(folder)}};
       },
       Returns(-1)},
      {"a missing file",
       [&] {
         return CallArgs{{S(Temp("missing")), Out()}};
       },
       Returns(-1)},
  };
  // Three bytes of data must compress to a positive count.
  RunTable("GZIP", cases, [&] { EXPECT_GT(CallLong("GZIP", {Bytes({1, 2, 3}), Out()}), 0); });
}

TEST_F(HostileFramePack, Gunzip) {
  IDL_VPTR zipped = Out();
  // 100 bytes of 7 are compressed once into a named variable; copy() builds each case's source
  // from it.
  ASSERT_EQ(CallLong("GZIP", {Bytes(std::vector<UCHAR>(100, 7)), zipped}) > 0, true);
  auto copy = [&](std::vector<UCHAR> tail = {}, size_t cut = 0) {
    const IDL_ARRAY *a = zipped->value.arr;
    // cut drops that many bytes from the end before tail is appended, so copy(tail, n) replaces
    // the last n bytes.
    std::vector<UCHAR> bytes(a->data, a->data + a->n_elts - cut);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return Bytes(bytes);
  };
  auto kw = [](const char *name, IDL_LONG v) { return khost::Keyword{name, L(v)}; };
  const std::string folder = Temp("");
  // The output for cases that return -1; after the table it must still be undefined.
  IDL_VPTR kept = Out();
  std::vector<Case> cases = {
      {"an undefined source",
       [&] {
         return CallArgs{{Undefined(), Out()}, {kw("OFFSET", 1)}};
       },
       AbortsWith("GUNZIP: Variable is undefined: UNDEFINED_")},
      {"a pointer source",
       [&] {
         return CallArgs{{Pointer(), Out()}};
       },
       AbortsWith("GUNZIP: Pointer expression not allowed in this context: ")},
      {"an object source",
       [&] {
         return CallArgs{{Object(), Out()}};
       },
       AbortsWith("GUNZIP: Object reference not allowed in this context: ")},
      {"a constant destination",
       [&] {
         return CallArgs{{copy(), Constant(L(1))}, {kw("LENGTH", 2)}};
       },
       AbortsWith("GUNZIP: Expression must be named variable in this context: ")},
      {"a path array destination",
       [&] {
         return CallArgs{{copy(), Strings({"a", "b"})}};
       },
       AbortsWith("GUNZIP: Expression must be a scalar in this context: ")},
      {"a string keyword that holds no number",
       [&] {
         // An OFFSET given as text with no number in it still decompresses all 100 bytes.
         return CallArgs{{copy(), Out()}, {{"OFFSET", S("many")}}};
       },
       Returns(100)},
      {"the source as its own destination",
       [&] {
         IDL_VPTR v = NamedOf(copy());
         return CallArgs{{v, v}};
       },
       Returns(100)},
      {"three bytes that are not gzip",
       [&] {
         // Input without the gzip signature is not refused: the result is its length, 3.
         return CallArgs{{Bytes({1, 2, 3}), Out()}};
       },
       Returns(3)},
      {"the gzip magic and a byte",
       [&] {
         // 0x1f 0x8b is the gzip signature and 8 the deflate method; a stream that stops there
         // must give -1.
         return CallArgs{{Bytes({0x1f, 0x8b, 8}), kept}};
       },
       Returns(-1)},
      {"OFFSET past the end",
       [&] {
         return CallArgs{{copy(), kept}, {kw("OFFSET", 101)}};
       },
       Returns(-1)},
      {"the largest OFFSET",
       [&] {
         return CallArgs{{copy(), kept}, {kw("OFFSET", INT32_MAX)}};
       },
       Returns(-1)},
      {"a negative OFFSET and LENGTH",
       [&] {
         // Negative OFFSET and LENGTH still decompress all 100 bytes.
         return CallArgs{{copy(), Out()}, {kw("OFFSET", -5), kw("LENGTH", -5)}};
       },
       Returns(100)},
      {"a trailer claiming 4 GiB",
       [&] {
         // A gzip stream ends in four bytes giving the decompressed length; setting them to 0xff
         // claims 4294967295 bytes, and the call must give -1.
         return CallArgs{{copy({0xff, 0xff, 0xff, 0xff}, 4), kept}};
       },
       Returns(-1)},
      {"the stream cut in half",
       [&] {
         // Dropping the last 12 bytes leaves an incomplete stream, which must give -1.
         return CallArgs{{copy({}, 12), kept}};
       },
       Returns(-1)},
      {"into a folder",
       [&] {
         return CallArgs{{copy(), S(folder)}};
       },
       Returns(-1)},
      {"an empty path",
       [&] {
         return CallArgs{{S(""), Out()}};
       },
       Returns(-1)},
      {"a folder as source",
       [&] {
         return CallArgs{{S(folder), Out()}};
       },
       Returns(-1)},
  };
  // The intact stream decompresses back to 100 bytes.
  RunTable("GUNZIP", cases, [&] { EXPECT_EQ(CallLong("GUNZIP", {copy(), Out()}), 100); });
  EXPECT_EQ(kept->type, IDL_TYP_UNDEF);
}

}  // namespace
