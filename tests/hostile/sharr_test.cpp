// The shared-memory routines with arguments they cannot use. No case leaves a view, a descriptor
// or a grown file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "hostile.h"

namespace {

using namespace hostile;
using khost::Keyword;

// Each test gets its own temporary folder for mapped files. The process's memory maps are scanned
// for that folder's path to count live views.
class HostileSharr : public HostileTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kalders_hostile_sharr_XXXXXX";
    // The folder exists before the base SetUp, so Path is usable throughout the test.
    dir_ = mkdtemp(pattern);
    HostileTest::SetUp();
  }
  void TearDown() override {
    HostileTest::TearDown();
    // Removed after the base TearDown, so constants and view-holding values are gone first.
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  std::string Path(const std::string &leaf) { return dir_ + "/" + leaf; }
  // Views of this process onto files of the folder.
  int Views() {
    // Each line of /proc/self/maps describes one mapping; a line naming the folder is a view onto
    // one of its files.
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
      if (line.find(dir_) != std::string::npos) ++count;
    return count;
  }
  static long SizeOf(const std::string &path) {
    struct stat st;
    // Gives -1 when stat fails, so a missing file never matches a real size.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  std::string dir_;
};

TEST_F(HostileSharr, Map) {
  const std::string small = Path("small");
  // A 10-byte file; after the table it must still be 10 bytes.
  std::ofstream(small) << "0123456789";
  auto kw = [](const char *name, IDL_VPTR v) { return Keyword{name, v}; };
  auto map = [&](IDL_VPTR file, IDL_VPTR type, IDL_VPTR dims, std::vector<Keyword> kws = {}) {
    return CallArgs{{file, type, dims}, kws};
  };
  const std::string error = "SHARR_MAP: Error: ";
  // Zero, negative, nine, overflowing and text dimensions all end in this same exact message.
  const std::string dimsText = "SHARR_MAP: The dimension values are invalid.";
  std::vector<Case> cases = {
      {"a number as file", [&] { return map(L(1), L(1), Longs({4}), {kw("CREATE", L(1))}); },
       AbortsWith("SHARR_MAP: String expression required in this context: ")},
      {"an undefined file", [&] { return map(Undefined(), L(1), Longs({4})); },
       AbortsWith("SHARR_MAP: String expression required in this context: UNDEFINED_")},
      {"a file array",
       [&] {
         return map(Strings({small, small}), L(1), Longs({4}));
       },
       AbortsWith("SHARR_MAP: Expression must be a scalar in this context: ")},
      {"scalar dimensions", [&] { return map(S(small), L(1), L(4)); },
       AbortsWith("SHARR_MAP: Expression must be an array in this context: ")},
      {"structure dimensions", [&] { return map(S(small), L(1), Record()); },
       AbortsWith("SHARR_MAP: Struct expression not allowed in this context: ")},
      {"pointer dimensions",
       [&] { return map(S(small), L(1), khost::ArrayOf(IDL_TYP_PTR, {1}, nullptr)); },
       AbortsWith("SHARR_MAP: Pointer expression not allowed in this context: ")},
      {"an undefined type", [&] { return map(S(small), Undefined(), Longs({4})); },
       AbortsWith("SHARR_MAP: Variable is undefined: UNDEFINED_")},
      {"an array type", [&] { return map(S(small), Longs({1}), Longs({4})); },
       AbortsWith("SHARR_MAP: Expression must be a scalar in this context: ")},
      {"type 7 (STRING)", [&] { return map(S(small), L(7), Longs({4})); },
       Aborts("SHARR_MAP: Unsupproted data type: STRING.")},
      {"type 8 (STRUCT)", [&] { return map(S(small), L(8), Longs({4})); },
       Aborts("SHARR_MAP: Unsupproted data type: STRUCT.")},
      {"type -1", [&] { return map(S(small), L(-1), Longs({4})); },
       Aborts("SHARR_MAP: Unsupproted data type: UNDEFINED.")},
      {"type 1000", [&] { return map(S(small), L(1000), Longs({4})); },
       Aborts("SHARR_MAP: Unsupproted data type: UNDEFINED.")},
      {"a zero dimension",
       [&] {
         return map(S(small), L(1), Longs({4, 0}));
       },
       Aborts(dimsText)},
      {"a negative dimension", [&] { return map(S(small), L(1), Longs({-4})); }, Aborts(dimsText)},
      {"nine dimensions",
       [&] {
         return map(S(small), L(1), Longs({1, 1, 1, 1, 1, 1, 1, 1, 1}));
       },
       Aborts(dimsText)},
      {"dimensions whose product overflows",
       [&] {
         // (2^31 - 1)^3 is about 9.9e27, far beyond a 64-bit size, so the product itself must be
         // checked.
         return map(S(small), L(15), Longs({INT32_MAX, INT32_MAX, INT32_MAX}));
       },
       Aborts(dimsText)},
      {"text dimensions", [&] { return map(S(small), L(1), Strings({"many"})); }, Aborts(dimsText)},
      {"the empty file name", [&] { return map(S(""), L(1), Longs({4}), {kw("CREATE", L(1))}); },
       Aborts(error + "Invalid CreateFile().")},
      {"a missing file", [&] { return map(S(Path("missing")), L(1), Longs({4})); },
       Aborts(error + "Invalid CreateFile().")},
      {"a folder", [&] { return map(S(dir_), L(1), Longs({4}), {kw("READONLY", L(1))}); },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"a device", [&] { return map(S("/dev/null"), L(1), Longs({4}), {kw("READONLY", L(1))}); },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"a named pipe",
       [&] {
         mkfifo(Path("pipe").c_str(), 0600);
         return map(S(Path("pipe")), L(1), Longs({4}), {kw("READONLY", L(1))});
       },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"read-only beyond the end",
       [&] { return map(S(small), L(5), Longs({1000}), {kw("READ", L(1))}); },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"a huge read-only view",
       [&] {
         // (2^31 - 1)^2 is about 4.6e18, which fits in 64 bits and passes the dimension check, so
         // the refusal comes at the mapping step.
         return map(S(small), L(1), Longs({INT32_MAX, INT32_MAX}), {kw("READ", L(1))});
       },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"an offset off the page",
       [&] { return map(S(small), L(1), Longs({4}), {kw("OFFSET", L(100))}); },
       Aborts(error + "Invalid MapViewOfFile().")},
      {"a negative offset",
       [&] { return map(S(small), L(1), Longs({4}), {kw("OFFSET", L(-4096))}); },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"the largest offset",
       [&] {
         // INT64_MAX - 4095 equals 2^63 - 4096, a multiple of 4096, passed as LONG64; it is
         // refused at the mapping step.
         return map(S(small), L(1), Longs({4}),
                    {kw("OFFSET", khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, INT64_MAX - 4095))});
       },
       Aborts(error + "Invalid CreateFileMapping().")},
      {"a structure OFFSET",
       [&] { return map(S(small), L(1), Longs({4}), {kw("OFFSET", Record())}); },
       AbortsWith("SHARR_MAP: Expression must be a scalar in this context: <STRUCT")},
  };
  RunTable("SHARR_MAP", cases, [&] {
    // Creates "good" as a 4 by 2 view on every run; SHARR_TEST must then report the value as a
    // view.
    khost::CallResult r = khost::CallFunction("SHARR_MAP", {S(Path("good")), L(3), Longs({4, 2})},
                                              {kw("CREATE", L(1))});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(khost::DimsOf(r.value), (std::vector<IDL_MEMINT>{4, 2}));
    IDL_VPTR held = Out();
    // Copying into a named variable keeps the view alive after the call, so SHARR_TEST can see it.
    IDL_VarCopy(r.value, held);
    EXPECT_EQ(CallLong("SHARR_TEST", {held}), 1);
    IDL_VarCopy(L(0), held);  // releases the view
  });
  EXPECT_EQ(SizeOf(small), 10) << "a refused view changed the file";
  EXPECT_EQ(Views(), 0) << "a view outlived its array";
}

TEST_F(HostileSharr, TestFlushAndReserved) {
  // One view made before both loops serves as the good argument for each table.
  IDL_VPTR view = Out();
  {
    khost::CallResult r =
        khost::CallFunction("SHARR_MAP", {S(Path("f")), L(1), Longs({16})}, {{"CREATE", L(1)}});
    ASSERT_TRUE(r.ok) << r.error;
    IDL_VarCopy(r.value, view);
  }
  for (const char *routine : {"SHARR_TEST", "SHARR_FLUSH"}) {
    // SHARR_TEST answers 1 for a view and 0 for other arrays, while SHARR_FLUSH answers 0 for a
    // view and -1 otherwise, so one table serves both.
    const bool test = std::string(routine) == "SHARR_TEST";
    std::vector<Case> cases = {
        {"a scalar", [&] { return CallArgs{{L(1)}}; },
         AbortsWith(std::string(routine) + ": Expression must be an array in this context: ")},
        {"an undefined variable", [&] { return CallArgs{{Undefined()}}; },
         AbortsWith(std::string(routine) +
                    ": Expression must be an array in this context: UNDEFINED_")},
        {"a structure", [&] { return CallArgs{{Record()}}; }, Returns(test ? 0 : -1)},
        {"an ordinary array", [&] { return CallArgs{{Longs({1})}}; }, Returns(test ? 0 : -1)},
    };
    RunTable(routine, cases, [&] { EXPECT_EQ(CallLong(routine, {view}), test ? 1 : 0); });
  }
  for (const char *routine : {"SHARR_ALLOC_MEM", "SHARR_FREE_MEM"}) {
    // SHARR_FREE_MEM takes one argument and SHARR_ALLOC_MEM three.
    const int count = std::string(routine) == "SHARR_FREE_MEM" ? 1 : 3;
    std::vector<Case> cases = {
        {"undefined variables",
         [&] {
           return CallArgs{std::vector<IDL_VPTR>{Undefined(), Undefined(), Undefined()}};
         },
         Returns(-1)},
        {"structures",
         [&] {
           return CallArgs{{Record(), Record(), Record()}};
         },
         Returns(-1)},
    };
    for (Case &c : cases) {
      auto make = c.make;
      // Every case builds three arguments; the wrapper drops those past count and releases dropped
      // temporaries, so the leak check still nets to zero. Dropped named variables are not
      // temporaries and are left alone.
      c.make = [make, count] {
        CallArgs call = make();
        for (size_t i = static_cast<size_t>(count); i < call.args.size(); ++i)
          if (call.args[i]->flags & IDL_V_TEMP) khost::Release(call.args[i]);
        call.args.resize(static_cast<size_t>(count));
        return call;
      };
    }
    RunTable(routine, cases, [&] {
      std::vector<IDL_VPTR> args(static_cast<size_t>(count));
      for (IDL_VPTR &a : args) a = L(0);
      // Even plain zeros give -1.
      EXPECT_EQ(CallLong(routine, args), -1);
    });
  }
  // Overwriting the named variable drops the last view, so no mapping of the folder should remain.
  IDL_VarCopy(L(0), view);  // releases the view
  EXPECT_EQ(Views(), 0);
}

}  // namespace
