// ZIPEXTRACT: an archive's entries, all or those matching patterns, extracted into a folder.
//
// Every check that can abort comes first; the archive work then runs inside a catch-all, so that
// no exception reaches the host. The progress and error lines go through the host's generic
// message, which prints and returns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/keyword_table.h"
#include "zip.h"
#include "zip_common.h"
#include "zip_core.h"
#include "zip_platform.h"

namespace kalders::zip {

namespace {

// The keyword record: the first field is the host's release flag.
struct ExtractKeywords {
  int release;
  IDL_LONG64 maximumBytes;  // bound on the bytes written; 0 (absent) or less: the default
  IDL_STRING path;          // destination folder
  int pathGiven;
};
constexpr KeywordTable<ExtractKeywords, 2> kExtractKeywords{{
    KeywordValue("MAXIMUM_BYTES", IDL_TYP_LONG64, offsetof(ExtractKeywords, maximumBytes)),
    KeywordValue("PATH", IDL_TYP_STRING, offsetof(ExtractKeywords, path),
                 offsetof(ExtractKeywords, pathGiven)),
}};

// The default bound on the bytes one ZIPEXTRACT writes: far beyond what an honest archive expands
// to (deflate reaches about 1000 to 1), so that only an archive built to fill the disk meets it.
uint64_t DefaultBound(uint64_t archiveSize) {
  constexpr uint64_t kRatio = 1000, kAllowance = uint64_t{1} << 30;
  if (archiveSize > (UINT64_MAX - kAllowance) / kRatio) return UINT64_MAX;
  return archiveSize * kRatio + kAllowance;
}

// The entries to extract: all, or each one matching a pattern once, in the order of its first
// match (pattern by pattern, and within one pattern in the archive's order).
std::vector<uint64_t> Selection(platform::Reader &reader,
                                const std::vector<std::string> *patterns) {
  const uint64_t n = reader.Count();
  std::vector<uint64_t> selection;
  if (!patterns) {
    selection.reserve(n);
    for (uint64_t i = 0; i < n; ++i) selection.push_back(i);
    return selection;
  }
  std::vector<bool> chosen(n, false);
  for (const std::string &pattern : *patterns) {
    const std::string prepared = DoubleBackslashes(pattern);
    for (uint64_t i = 0; i < n; ++i) {
      const char *name = reader.Name(i);
      if (!chosen[i] && name && PatternMatches(prepared, name)) {
        chosen[i] = true;
        selection.push_back(i);
      }
    }
  }
  return selection;
}

void Extract(const std::string &archiveName, const std::vector<std::string> *patterns,
             const std::string &destination, int64_t maximumBytes) {
  std::string why;
  std::unique_ptr<platform::Reader> reader;
  try {
    reader = platform::OpenReader(archiveName, &why);
  } catch (...) {
    // Out of memory: reported as an archive that cannot be opened.
  }
  if (!reader) {
    Print("Error opening %s\n", archiveName.c_str());
    return;
  }
  const std::vector<uint64_t> selection = Selection(*reader, patterns);
  if (selection.empty()) return;

  // A destination that cannot be made fails the first entry, as its extraction would.
  std::unique_ptr<platform::Destination> into;
  try {
    into = platform::OpenDestination(destination, &why);
    if (into)
      into->SetBound(maximumBytes > 0 ? static_cast<uint64_t>(maximumBytes)
                                      : DefaultBound(reader->FileSize()));
  } catch (const std::exception &e) {
    why = e.what();
  }
  // The first entry that fails ends the extraction: its line is the last one printed.
  for (uint64_t index : selection) {
    bool ok = false;
    try {
      ok = into && into->Extract(*reader, index, &why);
    } catch (...) {
      ok = false;
      why = "out of memory";
    }
    const char *name = reader->Name(index);
    if (ok) {
      if (name) Print("%s extracted\n", name);
      continue;
    }
    if (name)
      Print("Error while extracting file %s: %s\n", name, why.c_str());
    else
      Print(
          "Error while extracting a file. There are troubles with getting info from file "
          "number %llu\n",
          static_cast<unsigned long long>(index));
    return;
  }
}

}  // namespace

void ZIPEXTRACT(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2] = {nullptr, nullptr};
  ExtractKeywords kw;
  const int given = kExtractKeywords.Read(argc, argv, argk, plain, &kw);
  // PATH's text may belong to the keyword processing, which stays open until it is copied: the
  // checks release it before they abort. The patterns are checked before the archive is opened,
  // so that nothing is open at the abort.
  RequireArchiveName(plain[0]);
  if (given > 1) RequireStringArray(plain[1]);
  try {
    const std::string destination = kw.pathGiven ? HostApi::StringText(&kw.path) : "";
    if (given > 1) {
      const std::vector<std::string> patterns = TextsOf(plain[1]);
      Extract(ArchiveName(HostApi::Text(plain[0])), &patterns, destination, kw.maximumBytes);
    } else {
      Extract(ArchiveName(HostApi::Text(plain[0])), nullptr, destination, kw.maximumBytes);
    }
  } catch (...) {
    // Out of memory while selecting: nothing more is extracted.
  }
  kExtractKeywords.Release(&kw);
}

}  // namespace kalders::zip
