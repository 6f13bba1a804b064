// Name handling of the ZIP family (see zip_names.h).
#include "zip_names.h"

#include <fnmatch.h>

namespace kalders::zip {

namespace {

// Calls visit(component) for each '/'-separated piece of text, empty ones included.
template <typename Visit>
void ForEachComponent(const std::string &text, Visit visit) {
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // When no slash is left, npos takes the rest, so "a//b/" visits "a", "", "b" and a final "".
    visit(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

}  // namespace

std::string ArchiveName(const std::string &text) {
  const size_t slash = text.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  // Example: "dir.v1/data" has its last dot at 3, before base 7, so it becomes "dir.v1/data.zip".
  const size_t dot = text.rfind('.');
  // A dot at the start of the file-name part names a hidden file, not an extension.
  const bool hasExtension = dot != std::string::npos && dot > base && dot + 1 < text.size();
  return hasExtension ? text : text + ".zip";
}

std::string EntryNameFor(const std::string &path, bool isFolder) {
  std::string name;
  ForEachComponent(path, [&](const std::string &part) {
    if (part.empty() || part == "." || part == "..") return;
    if (!name.empty()) name += '/';
    name += part;
  });
  // Example: "/../a/./b" keeps only "a" and "b", giving "a/b", or "a/b/" for a folder.
  if (!name.empty() && isFolder) name += '/';
  return name;
}

std::string DoubleBackslashes(const std::string &pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    out += c;
    // Doubled, each backslash reaches fnmatch as an escaped, literal backslash.
    if (c == '\\') out += '\\';
  }
  return out;
}

bool PatternMatches(const std::string &preparedPattern, const std::string &name) {
  // fnmatch returns 0 only on a match; any other result counts as no match.
  return fnmatch(preparedPattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

EntryPath SplitEntryName(const std::string &name) {
  EntryPath out;
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return out;
  bool climbs = false;
  ForEachComponent(name, [&](const std::string &part) {
    // ".." is noted before it is dropped, so "a/../b" is refused though it stays below.
    if (part == "..") climbs = true;
    if (part.empty() || part == "." || part == "..") return;
    out.components.push_back(part);
  });
  // The early return on an empty name keeps back() within the string.
  out.isFolder = name.back() == '/';
  out.safe = !climbs && !out.components.empty();
  return out;
}

}  // namespace kalders::zip
