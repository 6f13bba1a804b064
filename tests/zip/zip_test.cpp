// The ZIP routines through the real module, on real files in a private temporary folder: archive
// names, the printed lines and their order, UPDATE and COMPRESS, duplicate and unreadable paths,
// pattern selection, archives written by other programs (the zip program, Python's zipfile, a
// ZIP64 archive of 70,000 entries) and hostile archives that try to write outside the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/module_test.h"

namespace {

namespace fs = std::filesystem;
using khost::Keyword;
using ktest::Flag;
using ktest::Kw;

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Standard output of a shell command, and its exit status.
std::string Shell(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, got);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// What the host prints for the routine's lines: each text (which ends in a newline) after the
// routine's name, and the host's own newline.
std::string Printed(const std::string &routine, const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += "% " + routine + ": " + line + "\n";
  return out;
}

class Zip : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kalders_zip_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    old_ = fs::current_path();
    fs::current_path(root_);
    ModuleTest::SetUp();
  }
  void TearDown() override {
    ModuleTest::TearDown();
    fs::current_path(old_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Compress(const std::string &archive, const std::vector<std::string> &paths,
                const std::vector<Keyword> &keywords = {}) {
    khost::CallResult r =
        CallPro("ZIPCOMPRESS",
                {khost::StringOf(archive),
                 khost::StringArrayOf({static_cast<IDL_MEMINT>(paths.size())}, paths)},
                keywords);
    ASSERT_TRUE(r.ok) << r.error;
  }
  // Extracts into `into`; a positive `maximumBytes` is given as MAXIMUM_BYTES.
  void Extract(const std::string &archive, const std::vector<std::string> *patterns,
               const std::string &into, IDL_LONG64 maximumBytes = 0) {
    std::vector<IDL_VPTR> args = {khost::StringOf(archive)};
    if (patterns)
      args.push_back(khost::StringArrayOf({static_cast<IDL_MEMINT>(patterns->size())}, *patterns));
    std::vector<Keyword> keywords = {Kw("PATH", khost::StringOf(into))};
    if (maximumBytes > 0)
      keywords.push_back(
          Kw("MAXIMUM_BYTES", khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64, maximumBytes)));
    khost::CallResult r = CallPro("ZIPEXTRACT", args, keywords);
    ASSERT_TRUE(r.ok) << r.error;
  }
  // ZIPLIST's names; `scalarZero` tells whether it gave the scalar 0 instead.
  std::vector<std::string> List(const std::string &archive, bool *scalarZero = nullptr) {
    khost::CallResult r = Call("ZIPLIST", {khost::StringOf(archive)});
    EXPECT_TRUE(r.ok) << r.error;
    const bool zero = r.ok && r.value && !(r.value->flags & IDL_V_ARR) &&
                      r.value->type == IDL_TYP_LONG && r.value->value.l == 0;
    if (scalarZero) *scalarZero = zero;
    if (!r.ok || zero) return {};
    EXPECT_EQ(r.value->type, IDL_TYP_STRING);
    return khost::StringsOf(r.value);
  }
  // Runs a Python program (given the temporary folder as its first argument); fails the test when
  // it does not succeed. Returns its standard output.
  std::string Python(const std::string &program) {
    WriteText(root_ + "/helper.py", program);
    int status = 0;
    std::string out = Shell("python3 " + root_ + "/helper.py " + root_ + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    fs::remove(root_ + "/helper.py");
    return out;
  }

  std::string root_;
  fs::path old_;
};

/* ---- Names and printed lines --------------------------------------------------------------- */

TEST_F(Zip, ArchiveNameGetsZipUnlessItHasAnExtension) {
  WriteText("a.txt", "alpha");
  fs::create_directory("dir.d");
  const struct {
    const char *given, *file;
  } cases[] = {{"plain", "plain.zip"}, {"data.bak", "data.bak"}, {"dir.d/arch", "dir.d/arch.zip"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    Compress(c.given, {"a.txt"});
    EXPECT_TRUE(fs::exists(c.file));
    EXPECT_EQ(List(c.given), std::vector<std::string>{"a.txt"});
    Extract(c.given, nullptr, std::string("out_") + c.file);
    EXPECT_EQ(ReadText(std::string("out_") + c.file + "/a.txt"), "alpha");
    EXPECT_EQ(Output(), Printed("ZIPCOMPRESS", {"a.txt added\n"}) +
                            Printed("ZIPEXTRACT", {"a.txt extracted\n"}));
  }
  EXPECT_FALSE(fs::exists("data.bak.zip"));
}

// Lines come one per queued path, in the order given; paths whose names come out empty print
// nothing; a folder adds a folder entry; missing paths and special files are "not added" while
// the others still go in. The archive passes unzip's test and Python reads the same bytes.
TEST_F(Zip, CompressPrintsOneLinePerQueuedPathInOrder) {
  WriteText("b.txt", std::string(100000, 'b'));
  WriteText("sub/c.txt", "charlie");
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  Compress("arch", {"b.txt", "/", ".", "sub", "missing.txt", "./sub/c.txt", "pipe",
                    root_ + "/b.txt", "", "../"});
  const std::string abs = root_.substr(1) + "/b.txt";
  EXPECT_EQ(Output(),
            Printed("ZIPCOMPRESS", {"b.txt added\n", "sub/ added\n", "missing.txt not added\n",
                                    "sub/c.txt added\n", "pipe not added\n", abs + " added\n"}));
  EXPECT_EQ(List("arch"), (std::vector<std::string>{"b.txt", "sub/", "sub/c.txt", abs}));
  int status = 0;
  const std::string test = Shell("unzip -t arch.zip 2>&1", &status);
  EXPECT_EQ(status, 0) << test;
  EXPECT_EQ(Python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1] + '/arch.zip')\n"
                   "for i in z.infolist(): print(i.filename, len(z.read(i)), z.read(i)[:7])\n"),
            "b.txt 100000 b'bbbbbbb'\nsub/ 0 b''\nsub/c.txt 7 b'charlie'\n" + abs +
                " 100000 b'bbbbbbb'\n");
}

TEST_F(Zip, DuplicatePathsGiveOneEntryWithTheLastContent) {
  WriteText("a.txt", "first");
  Compress("arch", {"a.txt", "./a.txt", "a.txt"});
  EXPECT_EQ(Output(), Printed("ZIPCOMPRESS", {"a.txt added\n", "a.txt added\n", "a.txt added\n"}));
  EXPECT_EQ(List("arch"), std::vector<std::string>{"a.txt"});
}

TEST_F(Zip, UpdateAddsToAnExistingArchiveOtherwiseReplacesIt) {
  WriteText("a.txt", "alpha");
  WriteText("b.txt", "bravo");
  Compress("new", {"b.txt"}, {Flag("UPDATE")});  // UPDATE without an archive creates one
  EXPECT_EQ(List("new"), std::vector<std::string>{"b.txt"});
  Compress("new", {"a.txt"}, {Flag("UPDATE")});
  EXPECT_EQ(List("new"), (std::vector<std::string>{"b.txt", "a.txt"}));
  WriteText("b.txt", "bravo, changed");
  Compress("new", {"b.txt"}, {Flag("UPDATE")});  // the entry of that name is replaced
  EXPECT_EQ(List("new"), (std::vector<std::string>{"b.txt", "a.txt"}));
  Extract("new", nullptr, "out");
  EXPECT_EQ(ReadText("out/b.txt"), "bravo, changed");
  Compress("new", {"a.txt"});  // no UPDATE: a new archive in place of the old
  EXPECT_EQ(List("new"), std::vector<std::string>{"a.txt"});
  Compress("new", {"missing"}, {Flag("UPDATE")});  // nothing added: the archive stays as it was
  EXPECT_EQ(List("new"), std::vector<std::string>{"a.txt"});
  // Without UPDATE, nothing added: the archive stays as it was (it is not replaced by an empty
  // one), and so does a file of that name that is not an archive.
  const std::string before = ReadText("new.zip");
  Compress("new", {"missing", ""});
  EXPECT_EQ(ReadText("new.zip"), before);
  EXPECT_EQ(List("new"), std::vector<std::string>{"a.txt"});
  WriteText("other.zip", "not an archive");
  Compress("other", {"missing"});
  EXPECT_EQ(ReadText("other.zip"), "not an archive");
  Compress("fresh", {"missing"});  // no archive without entries is made
  EXPECT_FALSE(fs::exists("fresh.zip"));
  Output();

  // UPDATE on a file that is not an archive: it cannot be opened and is left alone.
  WriteText("junk.zip", "not an archive");
  Compress("junk", {"a.txt"}, {Flag("UPDATE")});
  EXPECT_EQ(Output(), Printed("ZIPCOMPRESS", {"Error opening junk.zip\n"}));
  EXPECT_EQ(ReadText("junk.zip"), "not an archive");
}

// COMPRESS 0 and no COMPRESS both mean level 5; levels outside 1-9 are held to the range.
TEST_F(Zip, CompressLevelsDefaultToFiveAndAreClamped) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
  WriteText("t.txt", text);
  // One archive per setting; Python then reads each one's compressed size.
  auto level = [](IDL_LONG n) { return Kw("COMPRESS", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, n)); };
  const struct {
    const char *archive;
    std::vector<Keyword> (*keywords)(Keyword (*)(IDL_LONG));
  } settings[] = {
      {"absent", [](auto) { return std::vector<Keyword>{}; }},
      {"l0", [](auto l) { return std::vector<Keyword>{l(0)}; }},
      {"l5", [](auto l) { return std::vector<Keyword>{l(5)}; }},
      {"l1", [](auto l) { return std::vector<Keyword>{l(1)}; }},
      {"lminus3", [](auto l) { return std::vector<Keyword>{l(-3)}; }},
      {"l9", [](auto l) { return std::vector<Keyword>{l(9)}; }},
      {"l42", [](auto l) { return std::vector<Keyword>{l(42)}; }},
  };
  for (const auto &s : settings) Compress(s.archive, {"t.txt"}, s.keywords(level));
  std::istringstream sizes(Python(
      "import sys, zipfile\n"
      "for a in ['absent', 'l0', 'l5', 'l1', 'lminus3', 'l9', 'l42']:\n"
      "  print(a, zipfile.ZipFile(sys.argv[1] + '/' + a + '.zip').infolist()[0].compress_size)\n"));
  std::map<std::string, long> size;
  for (std::string name; sizes >> name;) sizes >> size[name];
  EXPECT_EQ(size["absent"], size["l5"]);
  EXPECT_EQ(size["l0"], size["l5"]);
  EXPECT_EQ(size["lminus3"], size["l1"]);
  EXPECT_EQ(size["l42"], size["l9"]);
  EXPECT_GT(size["l1"], size["l9"]);
}

/* ---- Listing ------------------------------------------------------------------------------- */

TEST_F(Zip, ListOfEmptyOrBrokenArchivesGivesZero) {
  Python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1] + '/empty.zip', 'w').close()\n");
  bool zero = false;
  EXPECT_TRUE(List("empty", &zero).empty());
  EXPECT_TRUE(zero);
  EXPECT_EQ(Output(), "");

  WriteText("junk.zip", "PK not really");
  List("junk", &zero);
  EXPECT_TRUE(zero);
  List("nowhere", &zero);
  EXPECT_TRUE(zero);
  const std::string out = Output();
  EXPECT_EQ(out.rfind("% ZIPLIST: Error while processing archive ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '%'), 2) << out;
}

TEST_F(Zip, ArgumentsOfTheWrongKindAbortWithoutLeaks) {
  const struct {
    const char *routine;
    bool function;
    std::vector<IDL_VPTR> (*args)();
  } cases[] = {
      {"ZIPLIST", true,
       [] { return std::vector<IDL_VPTR>{khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 3)}; }},
      {"ZIPLIST", true,
       [] {
         return std::vector<IDL_VPTR>{khost::StringArrayOf({2}, {"a", "b"})};
       }},
      {"ZIPCOMPRESS", false,
       [] {
         return std::vector<IDL_VPTR>{khost::StringOf("a"), khost::StringOf("b.txt")};
       }},
      {"ZIPCOMPRESS", false,
       [] {
         return std::vector<IDL_VPTR>{khost::StringOf("a"),
                                      khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2})};
       }},
      {"ZIPEXTRACT", false,
       [] {
         return std::vector<IDL_VPTR>{khost::StringOf("a"), khost::StringOf("*.txt")};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.routine);
    // A keyword is given too, so that its release before the abort is checked.
    std::vector<Keyword> keywords;
    if (std::string(c.routine) == "ZIPCOMPRESS") keywords.push_back(Flag("UPDATE"));
    if (std::string(c.routine) == "ZIPEXTRACT")
      keywords.push_back(Kw("PATH", khost::StringOf("o")));
    khost::CallResult r =
        c.function ? Call(c.routine, c.args()) : CallPro(c.routine, c.args(), keywords);
    EXPECT_FALSE(r.ok);
  }
  EXPECT_FALSE(fs::exists("a.zip"));
  EXPECT_FALSE(fs::exists("o"));
}

/* ---- Extraction ---------------------------------------------------------------------------- */

TEST_F(Zip, PatternsSelectEachMatchingEntryOnceInOrderOfFirstMatch) {
  Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/p.zip', 'w')\n"
      "for n in ['a.txt', 'B.TXT', 'c.dat', 'dir\\\\file.txt', 'sub/d.txt']: z.writestr(n, n)\n");
  const struct {
    std::vector<std::string> patterns;
    std::vector<std::string> extracted;
  } cases[] = {
      {{"*.dat", "*.txt"}, {"c.dat", "a.txt", "B.TXT", "dir\\file.txt", "sub/d.txt"}},
      {{"a*", "*.TXT"}, {"a.txt", "B.TXT", "dir\\file.txt", "sub/d.txt"}},
      {{"dir\\*"}, {"dir\\file.txt"}},
      {{"sub/*", "*d.txt"}, {"sub/d.txt"}},
      {{"nothing*"}, {}},
  };
  int round = 0;
  for (const auto &c : cases) {
    const std::string into = "out" + std::to_string(round++);
    SCOPED_TRACE(into);
    Extract("p", &c.patterns, into);
    std::vector<std::string> lines;
    for (const std::string &name : c.extracted) {
      lines.push_back(name + " extracted\n");
      EXPECT_EQ(ReadText(into + "/" + name), name);
    }
    EXPECT_EQ(Output(), Printed("ZIPEXTRACT", lines));
  }
}

// Without PATH the current folder is used; folders are made, files overwritten, dates kept.
TEST_F(Zip, ExtractMakesFoldersOverwritesAndKeepsDates) {
  WriteText("src/deep/er/a.txt", "new content");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "src/deep/er/a.txt", old, 0), 0);
  fs::current_path("src");
  Compress("../arch", {"deep/er/a.txt"});
  fs::current_path(root_);
  WriteText("deep/er/a.txt", "old content that is longer");
  Output();
  khost::CallResult r = CallPro("ZIPEXTRACT", {khost::StringOf("arch")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"deep/er/a.txt extracted\n"}));
  EXPECT_EQ(ReadText("deep/er/a.txt"), "new content");
  struct stat st;
  ASSERT_EQ(stat("deep/er/a.txt", &st), 0);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), 1000000000.0, 2.0);
}

// Two entries of one name, the second with corrupt data: the first's file stays as it was
// extracted (the failed entry never touches it), and nothing else is left in the folder.
TEST_F(Zip, AFailedEntryLeavesTheFileAnEarlierEntryOfItsNameExtracted) {
  Python(R"(
import base64, sys
data = base64.b64decode(
    "UEsDBBQAAAAAAABgkF0iNin3CwAAAAsAAAAFAAAAYS50eHRwbGFpbiB0ZXh0ClBLAwQUAAAACAAAYJBdB9ZvkA4AAAC0"
    "AAAABQAAAGIudHh0S0lNy0ksSU1RSBk6DABQSwECFAMUAAAAAAAAYJBdIjYp9wsAAAALAAAABQAAAAAAAAAAAAAApIEA"
    "AAAAYi50eHRQSwECFAMUAAAACAAAYJBdB9ZvkA4AAAC0AAAABQAAAAAAAAAAAAAApIEuABcAYi50eHRQSwUGAAAAAAIA"
    "AgBmAAAAXwAAAAAA")
open(sys.argv[1] + "/twice.zip", "wb").write(data)
)");
  fs::create_directory("out");
  Output();
  Extract("twice.zip", nullptr, "out");
  EXPECT_EQ(ReadText("out/b.txt"), "plain text\n");
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator("out")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"b.txt"});
}

/* ---- Archives from other programs ---------------------------------------------------------- */

TEST_F(Zip, ArchivesOfTheZipProgramListAndExtract) {
  if (Shell("command -v zip").empty()) GTEST_SKIP() << "the zip program is not installed";
  WriteText("in/one.txt", "one");
  WriteText("in/two/three.bin", std::string(70000, '\x07'));
  int status = 0;
  Shell("cd in && zip -q -r ../prog.zip one.txt two", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(List("prog"), (std::vector<std::string>{"one.txt", "two/", "two/three.bin"}));
  Extract("prog", nullptr, "out");
  EXPECT_EQ(ReadText("out/one.txt"), "one");
  EXPECT_EQ(ReadText("out/two/three.bin"), std::string(70000, '\x07'));
}

TEST_F(Zip, Zip64ArchiveOfMoreThan65535EntriesListsAndExtractsAll) {
  constexpr int kEntries = 70000;
  Python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1] + '/big.zip', 'w', allowZip64=True) as z:\n"
      "  for i in range(70000): z.writestr('d%d/e%d' % (i // 1000, i), str(i))\n");
  const std::vector<std::string> names = List("big");
  ASSERT_EQ(names.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(names[65536], "d65/e65536");
  EXPECT_EQ(names.back(), "d69/e69999");
  Output();
  // Entries on both sides of index 65535, chosen by patterns that scan the whole archive.
  const std::vector<std::string> patterns = {"d69/e69999", "d65/e6553[4-7]"};
  Extract("big", &patterns, "out");
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"d69/e69999 extracted\n", "d65/e65534 extracted\n",
                                             "d65/e65535 extracted\n", "d65/e65536 extracted\n",
                                             "d65/e65537 extracted\n"}));
  EXPECT_EQ(ReadText("out/d69/e69999"), "69999");
  EXPECT_EQ(ReadText("out/d65/e65536"), "65536");
}

/* ---- Hostile archives ---------------------------------------------------------------------- */

// Each archive holds a harmless entry, the hostile one and another harmless one. Extraction into
// "dest" writes the first, prints the error line for the hostile one and stops; nothing appears
// outside "dest", and the session goes on.
TEST_F(Zip, HostileEntriesNeverWriteOutsideTheDestination) {
  fs::create_directories("dest");
  fs::create_directories("elsewhere");
  fs::create_symlink(root_ + "/elsewhere", "dest/jump");  // a link already in the destination
  fs::create_symlink("../elsewhere/victim", "dest/leaf");
  WriteText("elsewhere/victim", "untouched");
  const std::string abs = root_ + "/abs_evil";
  const struct {
    const char *label;
    std::string entries;  // Python list of (name, unix mode or 0, content)
    std::string failing;  // the entry whose error line is printed
  } cases[] = {
      {"parent", "[('../evil', 0, 'x')]", "../evil"},
      {"absolute", "[('" + abs + "', 0, 'x')]", abs},
      {"climbing", "[('a/../../evil', 0, 'x')]", "a/../../evil"},
      {"through an existing link", "[('jump/evil', 0, 'x')]", "jump/evil"},
      {"link entry, then through it",
       "[('lnk', 0o120777, '" + root_ + "/elsewhere'), ('lnk/evil', 0, 'x')]", "lnk/evil"},
  };
  const std::string outsideName = "its name leads outside the destination";
  const std::string outsideLink =
      "its folder cannot be made there, or a link on its path leads outside the destination";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Python(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1] + '/h.zip', 'w')\n"
        "z.writestr('first.txt', 'fine')\n"
        "for name, mode, data in " +
        c.entries +
        ":\n"
        "  i = zipfile.ZipInfo(name)\n"
        "  if mode: i.external_attr = mode << 16; i.create_system = 3\n"
        "  z.writestr(i, data)\n"
        "z.writestr('last.txt', 'never')\n");
    Extract("h", nullptr, "dest");
    std::vector<std::string> lines = {"first.txt extracted\n"};
    if (std::string(c.label) == "link entry, then through it") lines.push_back("lnk extracted\n");
    const bool byName = c.failing.find("..") != std::string::npos || c.failing[0] == '/';
    lines.push_back("Error while extracting file " + c.failing + ": " +
                    (byName ? outsideName : outsideLink) + "\n");
    EXPECT_EQ(Output(), Printed("ZIPEXTRACT", lines));
    EXPECT_FALSE(fs::exists("evil"));
    EXPECT_FALSE(fs::exists(abs));
    EXPECT_FALSE(fs::exists("elsewhere/evil"));
    EXPECT_FALSE(fs::exists("dest/last.txt"));
    fs::remove("h.zip");
  }
  // The link entry became a plain file, never a link.
  EXPECT_FALSE(fs::is_symlink("dest/lnk"));
  EXPECT_TRUE(fs::is_regular_file("dest/lnk"));

  // A link standing where a file is extracted is replaced, not written through.
  Python(
      "import sys, zipfile\n"
      "zipfile.ZipFile(sys.argv[1] + '/l.zip', 'w').writestr('leaf', 'replaced')\n");
  Extract("l", nullptr, "dest");
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"leaf extracted\n"}));
  EXPECT_EQ(ReadText("elsewhere/victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink("dest/leaf"));
  EXPECT_EQ(ReadText("dest/leaf"), "replaced");

  // A link that stays inside the destination may be passed through.
  fs::create_directories("dest/real");
  fs::create_symlink("real", "dest/inner");
  Python(
      "import sys, zipfile\n"
      "zipfile.ZipFile(sys.argv[1] + '/i.zip', 'w').writestr('inner/ok.txt', 'inside')\n");
  Extract("i", nullptr, "dest");
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"inner/ok.txt extracted\n"}));
  EXPECT_EQ(ReadText("dest/real/ok.txt"), "inside");
}

// Entries going back and forth between folders, into deeper ones and over files of an earlier
// extraction all land where their names say, and the replaced files leave nothing beside them. An
// entry that replaces a link on the path of earlier entries by a file closes that path to the
// entries after it: they are not written through the link it replaced.
TEST_F(Zip, EntriesOfManyFoldersLandInPlaceAndAReplacedLinkClosesItsPath) {
  Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/f.zip', 'w')\n"
      "for name in ['x/1', 'y/2', 'x/3', 'x/sub/4', 'x/5', '6', 'y/sub/7']:\n"
      "  z.writestr(name, 'content of ' + name)\n");
  for (int round = 0; round < 2; ++round) {  // the second round replaces every file
    SCOPED_TRACE(round);
    Extract("f", nullptr, "dest");
    Output();
    for (const char *name : {"x/1", "y/2", "x/3", "x/sub/4", "x/5", "6", "y/sub/7"})
      EXPECT_EQ(ReadText(std::string("dest/") + name), std::string("content of ") + name);
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator("dest")) files += e.is_regular_file();
    EXPECT_EQ(files, 7u);
  }

  fs::create_directories("dest/real");
  fs::create_symlink("real", "dest/inner");
  Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/r.zip', 'w')\n"
      "for name in ['inner/a.txt', 'inner', 'inner/b.txt']:\n"
      "  z.writestr(name, 'text')\n");
  Extract("r", nullptr, "dest");
  EXPECT_EQ(Output(),
            Printed("ZIPEXTRACT", {"inner/a.txt extracted\n", "inner extracted\n",
                                   "Error while extracting file inner/b.txt: its folder cannot be "
                                   "made there, or a link on its path leads outside the "
                                   "destination\n"}));
  EXPECT_EQ(ReadText("dest/real/a.txt"), "text");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("dest/inner")));
  EXPECT_FALSE(fs::exists("dest/real/b.txt"));
}

// Set-id bits and device modes in an entry's attributes never reach the disk.
TEST_F(Zip, EntryModesNeverGiveSetIdBitsOrSpecialFiles) {
  Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/m.zip', 'w')\n"
      "for name, mode in [('suid', 0o106755), ('dev', 0o020666), ('fifo', 0o010644)]:\n"
      "  i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
      "  z.writestr(i, 'data')\n");
  Extract("m", nullptr, "dest");
  for (const char *name : {"suid", "dev", "fifo"}) {
    struct stat st;
    ASSERT_EQ(lstat((std::string("dest/") + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07000, 0u) << name;
  }
}

// Damaged archives: cut short, or a central directory that lies about an entry's sizes. The
// routines print their line and return; a partly written file does not stay.
TEST_F(Zip, DamagedArchivesReportAndReturn) {
  Python(
      "import sys, zipfile, random\n"
      "random.seed(1)\n"
      "data = bytes(random.getrandbits(8) for _ in range(50000))\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/good.zip', 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('a.txt', 'alpha' * 1000); z.writestr('b.bin', data); z.close()\n"
      "raw = open(sys.argv[1] + '/good.zip', 'rb').read()\n"
      "open(sys.argv[1] + '/cut.zip', 'wb').write(raw[:len(raw) // 2])\n"
      "at = raw.rfind(b'PK\\x01\\x02')\n"
      "lie = bytearray(raw)\n"
      "lie[at + 24:at + 28] = (10 ** 6).to_bytes(4, 'little')  # uncompressed size\n"
      "open(sys.argv[1] + '/lie_size.zip', 'wb').write(bytes(lie))\n"
      "lie = bytearray(raw)\n"
      "lie[at + 20:at + 24] = (200).to_bytes(4, 'little')  # compressed size\n"
      "open(sys.argv[1] + '/lie_packed.zip', 'wb').write(bytes(lie))\n");
  bool zero = false;
  List("cut", &zero);
  EXPECT_TRUE(zero);
  Output();
  Extract("cut", nullptr, "dest");
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"Error opening cut.zip\n"}));

  const struct {
    const char *archive, *why;
  } lies[] = {{"lie_size", "it holds fewer than the 1000000 bytes it declares"},
              {"lie_packed", "CRC error"}};
  for (const auto &lie : lies) {
    SCOPED_TRACE(lie.archive);
    const std::string into = std::string("out_") + lie.archive;
    Extract(lie.archive, nullptr, into);
    EXPECT_EQ(Output(),
              Printed("ZIPEXTRACT", {"a.txt extracted\n", "Error while extracting file b.bin: " +
                                                              std::string(lie.why) + "\n"}));
    EXPECT_FALSE(fs::exists(into + "/b.bin"));
  }
  EXPECT_EQ(List("good"), (std::vector<std::string>{"a.txt", "b.bin"}));
}

// Permission bits stored without a file type (as Python's zipfile and many other writers store
// them) are a plain file's bits, as are those stored with one; the umask applies, set-id and
// sticky bits never do.
TEST_F(Zip, PermissionBitsWithOrWithoutAFileTypeAreKept) {
  const mode_t mask = umask(022);
  umask(mask);
  const struct {
    const char *name;
    unsigned stored;  // the entry's Unix mode
    mode_t expected;  // before the umask
  } cases[] = {
      {"private", 0600, 0600}, {"script", 0755, 0755},  {"typed", 0100640, 0640},
      {"setid", 06755, 0755},  {"sticky", 01700, 0700}, {"typed_setid", 0104711, 0711},
  };
  std::string entries;
  for (const auto &c : cases)
    entries += "('" + std::string(c.name) + "', " + std::to_string(c.stored) + "), ";
  Python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1] + '/m.zip', 'w')\n"
      "for name, mode in [" +
      entries +
      "]:\n"
      "  i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
      "  z.writestr(i, '#!/bin/sh\\necho ran\\n')\n");
  Extract("m", nullptr, "dest");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(lstat((std::string("dest/") + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expected & ~mask);
  }
  // The script keeps its execute bit: it runs.
  EXPECT_EQ(Shell("./dest/script"), "ran\n");
}

// A Python helper that writes an archive byte by byte, so that its records can say what no honest
// writer would: raw_zip(path, entries, shared) with entries (name, method, data, crc, size) whose
// data are already compressed, and `shared` more directory records that point at the last entry's
// data under new names.
const char *kRawZip = R"(
import struct, sys, zlib
def raw_zip(path, entries, shared=()):
    out, directory = b'', b''
    for name, method, data, crc, size in entries:
        n = name.encode()
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x5b90, crc, len(data),
                           size, len(n), 0) + n + data
        record = (0x02014b50, 0x314, 20, 0, method, 0, 0x5b90, crc, len(data), size)
        directory += struct.pack('<IHHHHHHIII', *record) + struct.pack(
            '<HHHHHII', len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
    for extra in shared:
        n = extra.encode()
        directory += struct.pack('<IHHHHHHIII', *record) + struct.pack(
            '<HHHHHII', len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
    count = len(entries) + len(shared)
    out += directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(directory),
                                   len(out), 0)
    open(sys.argv[1] + '/' + path, 'wb').write(out)
def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
def stored(name, text):
    return (name, 0, text, zlib.crc32(text), len(text))
)";

// Archives that would fill the disk: each is refused at the entry concerned with a line that names
// it and says why, before that entry writes more than the bound or its own declared size, and
// nothing of that entry stays. Entries before it are extracted; extraction stops there.
TEST_F(Zip, ExtractionBoundsRefuseTheEntryAndLeaveNothingOfIt) {
  const struct {
    const char *label;
    const char *python;       // writes a.zip (with kRawZip's helpers)
    IDL_LONG64 maximumBytes;  // 0: the default bound
    std::vector<std::string> lines;
  } cases[] = {
      // About 1 MiB of deflated zeros expanding to 1 GiB, refused by a bound of 16 MiB before a
      // byte of it is written.
      {"1 MiB expanding to 1 GiB",
       "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
       "mib = bytes(1 << 20)\n"
       "piece = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)\n"
       "crc = 0\n"
       "for _ in range(1024): crc = zlib.crc32(mib, crc)\n"
       "bomb = ('zeros.bin', 8, piece * 1024 + b'\\x03\\x00', crc, 1 << 30)\n"
       "raw_zip('a.zip', [stored('first.txt', b'fine'), bomb, stored('last.txt', b'never')])\n",
       16 << 20,
       {"first.txt extracted\n",
        "Error while extracting file zeros.bin: its 1073741824 bytes would pass the bound on the "
        "bytes one call writes (16777212 bytes left)\n"}},
      // Entries within the bound one by one, not together.
      {"several entries past the bound together",
       "mib = bytes(1 << 20)\n"
       "raw_zip('a.zip', [(n, 8, deflated(mib), zlib.crc32(mib), len(mib)) for n in 'xyz'])\n",
       (5 << 20) / 2,
       {"x extracted\n", "y extracted\n",
        "Error while extracting file z: its 1048576 bytes would pass the bound on the bytes one "
        "call writes (524288 bytes left)\n"}},
      // Five directory records for one data record: each would write the same 8 MiB again.
      {"five records sharing one data record",
       "mib8 = bytes(8 << 20)\n"
       "raw_zip('a.zip', [stored('first.txt', b'fine'),\n"
       "                  ('s1', 8, deflated(mib8), zlib.crc32(mib8), len(mib8))],\n"
       "        ['s2', 's3', 's4', 's5'])\n",
       0,
       {"first.txt extracted\n",
        "Error while extracting file s1: its data overlap another entry's\n"}},
      // An entry that declares 10 bytes and holds 64 MiB: stopped at its 11th byte.
      {"more data than declared",
       "big = bytes(64 << 20)\n"
       "raw_zip('a.zip', [stored('first.txt', b'fine'),\n"
       "                  ('liar', 8, deflated(big), zlib.crc32(big), 10)])\n",
       0,
       {"first.txt extracted\n",
        "Error while extracting file liar: it holds more than the 10 bytes it declares\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Python(std::string(kRawZip) + c.python);
    fs::remove_all("dest");
    Extract("a.zip", nullptr, "dest", c.maximumBytes);
    EXPECT_EQ(Output(), Printed("ZIPEXTRACT", c.lines));
    // Only the entries reported as extracted are there: nothing partial, no temporary file.
    std::vector<std::string> present, expected;
    for (const auto &e : fs::directory_iterator("dest")) present.push_back(e.path().filename());
    for (const std::string &line : c.lines)
      if (line.find(" extracted\n") != std::string::npos)
        expected.push_back(line.substr(0, line.find(' ')));
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected);
    fs::remove("a.zip");
  }
}

// The bound is lifted by MAXIMUM_BYTES: what the lowered bound refused is extracted whole.
TEST_F(Zip, MaximumBytesLiftsTheBound) {
  Python(std::string(kRawZip) +
         "mib = bytes(1 << 20)\n"
         "raw_zip('a.zip', [('x', 8, deflated(mib), zlib.crc32(mib), len(mib))])\n");
  Extract("a.zip", nullptr, "low", 1000);
  EXPECT_NE(Output().find("Error while extracting file x: its 1048576 bytes would pass"),
            std::string::npos);
  Extract("a.zip", nullptr, "high", 1 << 20);
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"x extracted\n"}));
  EXPECT_EQ(fs::file_size("high/x"), 1u << 20);
}

// An archive that begins with an entry that may not be written: that entry's line says why and
// extraction stops there, as at any failed entry; nothing is written anywhere.
TEST_F(Zip, AnArchiveBeginningWithAClimbingEntryStopsThere) {
  Python(std::string(kRawZip) +
         "raw_zip('a.zip', [stored('../x', b'evil'), stored('good1', b'1'), stored('good2', "
         "b'2')])\n");
  fs::create_directory("dest");
  Extract("a.zip", nullptr, "dest");
  EXPECT_EQ(Output(), Printed("ZIPEXTRACT", {"Error while extracting file ../x: its name leads "
                                             "outside the destination\n"}));
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_TRUE(fs::is_empty("dest"));
}

}  // namespace
