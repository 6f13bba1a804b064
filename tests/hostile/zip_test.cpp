// The archive routines with arguments they cannot use. Refused and failed calls leave no
// descriptor and no temporary archive beside the one named.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "hostile.h"

namespace {

using namespace hostile;
using khost::Keyword;

// Each test gets a fresh folder under /tmp holding a text file, a file that is not an archive, a
// named pipe and a good archive. SetUp builds the archive through the host.
class HostileZip : public HostileTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kalders_hostile_zip_XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable array in place, and dir_ keeps the resulting
    // name.
    dir_ = mkdtemp(pattern);
    // The temporary stream is flushed and closed at the end of the statement, before any routine
    // reads the file.
    std::ofstream(Path("a.txt")) << "some text";
    std::ofstream(Path("not_a_zip.zip")) << "this is not an archive";
    // A named pipe without a writer: opening it for reading would wait for ever.
    ASSERT_EQ(mkfifo(Path("pipe.zip").c_str(), 0600), 0);
    HostileTest::SetUp();
    // This needs the host, so it follows the base SetUp. It is given the name "good", and the
    // checks below count on good.zip being in the folder.
    CallPro("ZIPCOMPRESS", {S(Path("good")), Strings({Path("a.txt")})});
    // Output() is called here, so the compress call's printed text is taken before any case runs.
    Output();
  }
  void TearDown() override {
    HostileTest::TearDown();
    // rm -rf removes the folder with everything the cases left in it, the pipe included.
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  std::string Path(const std::string &leaf) { return dir_ + "/" + leaf; }
  // The names in the folder.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static Keyword Kw(const char *name, IDL_VPTR v) { return {name, v}; }
  std::string dir_;
};

// Archives that cannot be read print an error and return 0 rather than aborting.
TEST_F(HostileZip, List) {
  std::vector<Case> cases = {
      {"a number", [&] { return CallArgs{{L(1)}}; },
       AbortsWith("ZIPLIST: String expression required in this context: ")},
      {"an undefined name", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith("ZIPLIST: String expression required in this context: UNDEFINED_")},
      {"a name array", [&] { return CallArgs{{Strings({Path("good.zip")})}}; },
       AbortsWith("ZIPLIST: Expression must be a scalar in this context: ")},
      {"the empty name", [&] { return CallArgs{{S("")}}; },
       ReturnsPrinting(0, "Error while processing archive")},
      {"a missing archive", [&] { return CallArgs{{S(Path("missing"))}}; },
       ReturnsPrinting(0, "Error while processing archive")},
      {"a folder", [&] { return CallArgs{{S(dir_ + "/")}}; },
       ReturnsPrinting(0, "Error while processing archive")},
      {"not an archive", [&] { return CallArgs{{S(Path("not_a_zip.zip"))}}; },
       ReturnsPrinting(0, "Error while processing archive")},
      {"a named pipe", [&] { return CallArgs{{S(Path("pipe.zip"))}}; },
       ReturnsPrinting(0, "Error while processing archive")},
      {"a device", [&] { return CallArgs{{S("/dev/null")}}; },
       ReturnsPrinting(0, "Error while processing archive")},
  };
  RunTable("ZIPLIST", cases, [&] {
    // The archive made in SetUp lists exactly one entry, a.txt.
    khost::CallResult r = Call("ZIPLIST", {S(Path("good"))});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(khost::StringsOf(r.value).size(), 1u);
  });
}

TEST_F(HostileZip, Compress) {
  const std::vector<std::string> before = Listing();
  std::vector<Case> cases = {
      {"a number as archive",
       [&] {
         return CallArgs{{L(1), Strings({Path("a.txt")})}, {Kw("COMPRESS", L(9))}};
       },
       AbortsWith("ZIPCOMPRESS: String expression required in this context: ")},
      {"an archive array",
       [&] {
         return CallArgs{{Strings({Path("x")}), Strings({Path("a.txt")})}};
       },
       AbortsWith("ZIPCOMPRESS: Expression must be a scalar in this context: ")},
      {"a scalar path",
       [&] {
         // A scalar as the path list aborts even with UPDATE set.
         return CallArgs{{S(Path("x")), S(Path("a.txt"))}, {Kw("UPDATE", L(1))}};
       },
       AbortsWith("ZIPCOMPRESS: Expression must be an array in this context: ")},
      {"numbers as paths",
       [&] {
         return CallArgs{{S(Path("x")), Longs({1, 2})}};
       },
       AbortsWith("ZIPCOMPRESS: String expression required in this context: ")},
      {"undefined paths",
       [&] {
         return CallArgs{{S(Path("x")), Undefined()}};
       },
       AbortsWith("ZIPCOMPRESS: Expression must be an array in this context: UNDEFINED_")},
      {"a structure COMPRESS",
       [&] {
         return CallArgs{{S(Path("x")), Strings({Path("a.txt")})}, {Kw("COMPRESS", Record())}};
       },
       AbortsWith("ZIPCOMPRESS: Expression must be a scalar in this context: <STRUCT")},
      {"only paths that name nothing",
       [&] {
         // Paths that name no file still let the procedure return.
         return CallArgs{{S(Path("x")), Strings({"", "/", ".", ".."})}};
       },
       ReturnsSomething()},
      {"a missing path",
       [&] {
         return CallArgs{{S(Path("x")), Strings({Path("missing")})}};
       },
       ReturnsPrinting(0, "not added")},
      {"a device",
       [&] {
         return CallArgs{{S(Path("x")), Strings({"/dev/zero"})}};
       },
       ReturnsPrinting(0, "/dev/zero not added")},
      {"an archive in a missing folder",
       [&] {
         // A COMPRESS of -100 together with a missing folder must not abort.
         return CallArgs{{S(Path("no/such/x")), Strings({Path("a.txt")})},
                         {Kw("COMPRESS", L(-100))}};
       },
       ReturnsSomething()},
      {"a folder as archive",
       [&] {
         return CallArgs{{S(dir_ + "/"), Strings({Path("a.txt")})}};
       },
       ReturnsSomething()},
      {"updating a named pipe",
       [&] {
         // With UPDATE, the pipe and the non-archive both fail to open as archives and print an
         // error.
         return CallArgs{{S(Path("pipe.zip")), Strings({Path("a.txt")})}, {Kw("UPDATE", L(1))}};
       },
       ReturnsPrinting(0, "Error opening")},
      {"updating what is not an archive",
       [&] {
         return CallArgs{{S(Path("not_a_zip.zip")), Strings({Path("a.txt")})},
                         {Kw("UPDATE", L(1))}};
       },
       ReturnsPrinting(0, "Error opening")},
  };
  // ReturnsPrinting checks a procedure's result too: a procedure gives none, so those cases look
  // only at the printed text.
  for (Case &c : cases)
    if (c.expect.kind == Expect::kResult) c.expect.kind = Expect::kAnyResult;
  // The check compresses with COMPRESS 1000 and expects success and "added" in the printed text.
  RunTable("ZIPCOMPRESS", cases, [&] {
    khost::CallResult r = CallPro("ZIPCOMPRESS", {S(Path("good")), Strings({Path("a.txt")})},
                                  {Kw("COMPRESS", L(1000))});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_NE(Output().find("added"), std::string::npos);
    // No temporary archive stays beside the ones named.
    for (const std::string &name : Listing())
      EXPECT_TRUE(name == "a.txt" || name == "good.zip" || name == "not_a_zip.zip" ||
                  name == "pipe.zip" || name == "x.zip")
          << name;
  });
  // The failed update left the non-archive's text as it was.
  std::ifstream kept(Path("not_a_zip.zip"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "this is not an archive");
  (void)before;
}

TEST_F(HostileZip, Extract) {
  // Extraction goes into this folder, which no SetUp step creates.
  const std::string out = Path("out");
  std::vector<Case> cases = {
      {"a number as archive",
       [&] {
         return CallArgs{{L(1)}, {Kw("PATH", S(out))}};
       },
       AbortsWith("ZIPEXTRACT: String expression required in this context: ")},
      {"a scalar pattern",
       [&] {
         return CallArgs{{S(Path("good")), S("*")}, {Kw("PATH", S(out))}};
       },
       AbortsWith("ZIPEXTRACT: Expression must be an array in this context: ")},
      {"numbers as patterns",
       [&] {
         return CallArgs{{S(Path("good")), Longs({1})}, {Kw("PATH", S(out))}};
       },
       AbortsWith("ZIPEXTRACT: String expression required in this context: ")},
      {"a structure PATH",
       [&] {
         return CallArgs{{S(Path("good"))}, {Kw("PATH", Record())}};
       },
       AbortsWith("ZIPEXTRACT: Expression must be a scalar in this context: <STRUCT")},
      {"a structure MAXIMUM_BYTES",
       [&] {
         return CallArgs{{S(Path("good"))}, {Kw("MAXIMUM_BYTES", Record()), Kw("PATH", S(out))}};
       },
       AbortsWith("ZIPEXTRACT: Expression must be a scalar in this context: <STRUCT")},
      {"a bound of one byte",
       [&] {
         // a.txt holds 9 bytes ("some text"), which passes a bound of 1 byte, so nothing is
         // extracted and the message is printed.
         return CallArgs{{S(Path("good"))}, {Kw("MAXIMUM_BYTES", L(1)), Kw("PATH", S(out))}};
       },
       ReturnsPrinting(0, "would pass the bound")},
      {"a PATH array",
       [&] {
         return CallArgs{{S(Path("good"))}, {Kw("PATH", Strings({out, out}))}};
       },
       AbortsWith("ZIPEXTRACT: Expression must be a scalar in this context: ")},
      {"an undefined PATH",
       [&] {
         return CallArgs{{S(Path("good"))}, {Kw("PATH", Undefined())}};
       },
       AbortsWith("ZIPEXTRACT: Variable is undefined: UNDEFINED_")},
      {"a missing archive",
       [&] {
         return CallArgs{{S(Path("missing"))}, {Kw("PATH", S(out))}};
       },
       ReturnsPrinting(0, "Error opening")},
      {"not an archive",
       [&] {
         return CallArgs{{S(Path("not_a_zip.zip"))}, {Kw("PATH", S(out))}};
       },
       ReturnsPrinting(0, "Error opening")},
      {"a named pipe",
       [&] {
         return CallArgs{{S(Path("pipe.zip"))}, {Kw("PATH", S(out))}};
       },
       ReturnsPrinting(0, "Error opening")},
      {"a file as PATH",
       [&] {
         // A plain file given as PATH makes extraction fail with an error, not an abort.
         return CallArgs{{S(Path("good"))}, {Kw("PATH", S(Path("a.txt")))}};
       },
       ReturnsPrinting(0, "Error while extracting file")},
      {"patterns of every shape",
       [&] {
         // Empty, unclosed, escaped, long-star and reversed-range patterns must all let the
         // procedure return.
         return CallArgs{
             {S(Path("good")), Strings({"", "[", "[!", "\\", "**********************a", "[z-a]"})},
             {Kw("PATH", S(out))}};
       },
       ReturnsSomething()},
  };
  // As in Compress, a procedure has no result to compare, so only the printed text is checked.
  for (Case &c : cases)
    if (c.expect.kind == Expect::kResult) c.expect.kind = Expect::kAnyResult;
  RunTable("ZIPEXTRACT", cases, [&] {
    // A plain extraction into out must succeed and print "extracted".
    khost::CallResult r = CallPro("ZIPEXTRACT", {S(Path("good"))}, {Kw("PATH", S(out))});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_NE(Output().find("extracted"), std::string::npos);
  });
}

}  // namespace
