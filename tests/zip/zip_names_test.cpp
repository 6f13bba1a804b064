// Name handling of the ZIP family on its own: the archive-name rule, the names paths take inside an
// archive, the extraction patterns and the split of entry names into safe destinations.
#include <gtest/gtest.h>

#include <random>

#include "zip/zip_core.h"

namespace {

using namespace kalders::zip;

TEST(ZipNames, ArchiveNameGetsZipOnlyWithoutExtension) {
  const struct {
    const char *given, *expected;
  } cases[] = {
      {"arch", "arch.zip"},
      {"data.bak", "data.bak"},
      {"arch.zip", "arch.zip"},
      {"dir.d/arch", "dir.d/arch.zip"},  // a dot in a folder name is no extension
      {"dir.d/arch.tar", "dir.d/arch.tar"},
      {".hidden", ".hidden.zip"},
      {"dir/.hidden", "dir/.hidden.zip"},
      {"name.", "name..zip"},
      {"", ".zip"},
      {"/tmp/x/", "/tmp/x/.zip"},
  };
  for (const auto &c : cases) EXPECT_EQ(ArchiveName(c.given), c.expected) << c.given;
}

TEST(ZipNames, EntryNamesAreRelativeAndNeverClimb) {
  const struct {
    const char *path;
    bool folder;
    const char *expected;
  } cases[] = {
      {"a.txt", false, "a.txt"},
      {"/abs/path/a.txt", false, "abs/path/a.txt"},
      {"./a.txt", false, "a.txt"},
      {"sub//./b.txt", false, "sub/b.txt"},
      {"../up/a.txt", false, "up/a.txt"},
      {"a/../../b", false, "a/b"},
      {"sub", true, "sub/"},
      {"sub/", true, "sub/"},
      {"/", true, ""},
      {".", true, ""},
      {"..", true, ""},
      {"./../", false, ""},
      {"", false, ""},
      {"back\\slash", false, "back\\slash"},
  };
  for (const auto &c : cases) EXPECT_EQ(EntryNameFor(c.path, c.folder), c.expected) << c.path;
}

TEST(ZipNames, PatternsMatchWholeNamesWithoutCase) {
  const struct {
    const char *pattern, *name;
    bool matches;
  } cases[] = {
      {"*.txt", "a.TXT", true},
      {"*.txt", "sub/deep/a.txt", true},  // '*' crosses folders
      {"A?C", "abc", true},
      {"a", "ab", false},  // the whole name
      {"[a-c]*", "Beta", true},
      {"sub\\*", "sub\\file", true},  // a backslash written once is a literal backslash
      {"sub\\*", "subXfile", false},
      {"sub\\*", "sub*", false},
      {"x\\\\y", "x\\\\y", true},
      {"nothing", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(PatternMatches(DoubleBackslashes(c.pattern), c.name), c.matches)
        << c.pattern << " vs " << c.name;
  EXPECT_EQ(DoubleBackslashes("a\\b"), "a\\\\b");
  EXPECT_EQ(DoubleBackslashes("plain*"), "plain*");
}

TEST(ZipNames, EntryNamesSplitIntoSafeComponents) {
  const struct {
    const char *name;
    bool safe, folder;
    std::vector<std::string> parts;
  } cases[] = {
      {"a.txt", true, false, {"a.txt"}},
      {"sub/./b//c.txt", true, false, {"sub", "b", "c.txt"}},
      {"sub/", true, true, {"sub"}},
      {"../evil", false, false, {"evil"}},
      {"a/../../evil", false, false, {"a", "evil"}},
      {"a/..", false, false, {"a"}},
      {"/abs/evil", false, false, {}},
      {"./", false, true, {}},
      {"", false, false, {}},
      {"..foo/bar..", true, false, {"..foo", "bar.."}},
  };
  for (const auto &c : cases) {
    const EntryPath p = SplitEntryName(c.name);
    EXPECT_EQ(p.safe, c.safe) << c.name;
    if (!c.safe) continue;
    EXPECT_EQ(p.isFolder, c.folder) << c.name;
    EXPECT_EQ(p.components, c.parts) << c.name;
  }
}

// Random names of path-like pieces: a safe split never holds "..", "." or an empty component, and
// an entry name made from any path is always safe or empty.
TEST(ZipNames, RandomPathsNeverYieldClimbingComponents) {
  const char *pieces[] = {"/", "..", ".", "a", "b\\", "", "//", "../", "x.y"};
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    const int n = static_cast<int>(random() % 7);
    for (int i = 0; i < n; ++i) path += pieces[random() % std::size(pieces)];
    const EntryPath p = SplitEntryName(path);
    if (p.safe) {
      for (const std::string &c : p.components) {
        ASSERT_FALSE(c.empty() || c == "." || c == "..") << path;
        ASSERT_EQ(c.find('/'), std::string::npos) << path;
      }
    }
    const std::string entry = EntryNameFor(path, random() % 2 == 0);
    if (!entry.empty()) {
      ASSERT_TRUE(SplitEntryName(entry).safe) << path << " -> " << entry;
    }
  }
}

}  // namespace
