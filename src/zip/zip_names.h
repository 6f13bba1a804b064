// Name handling of the ZIP family, free of the host and of the archive library: the archive's file
// name, the names files take inside an archive, the wildcard patterns of extraction and the check
// that an entry's name stays inside the folder it is extracted into. Tests and fuzzers call these
// directly.
#pragma once

#include <string>
#include <vector>

namespace kalders::zip {

// The archive's file name: the text as given, with ".zip" appended when its file-name part (after
// the last '/') has no extension. A dot that starts the file-name part (".hidden") or one in a
// folder name does not make an extension; a trailing dot ("name.") gives an empty extension.
std::string ArchiveName(const std::string &text);

// The name a file or folder takes in an archive: the path made relative. Empty components, "."
// and ".." are dropped, so are leading '/'; the remaining components are joined by '/'. A folder
// (isFolder) gets a trailing '/'. Returns "" when no component is left: such a path is skipped.
std::string EntryNameFor(const std::string &path, bool isFolder);

// A pattern as extraction hands it to the matcher: every backslash doubled, so that each one the
// caller wrote matches a backslash in a name.
std::string DoubleBackslashes(const std::string &pattern);
// Whether a prepared pattern (see DoubleBackslashes) matches the whole entry name: shell
// wildcards ('*' and '?' match '/' too, [...] classes), letters compared without case.
bool PatternMatches(const std::string &preparedPattern, const std::string &name);

// Where an entry goes below the destination, or why it may not be written.
struct EntryPath {
  bool safe = false;                    // false: absolute, climbs with "..", or names nothing
  bool isFolder = false;                // the name ends with '/'
  std::vector<std::string> components;  // non-empty, none "." or ".."; the last is the leaf
};
// Splits an entry's name into the components under the destination. Empty and "." components are
// dropped; a leading '/' or any ".." component makes the entry unsafe, as does a NUL-free name
// that leaves no component at all.
EntryPath SplitEntryName(const std::string &name);

}  // namespace kalders::zip
