// ZIPCOMPRESS: files and folders added to a new or existing archive.
//
// Every check that can abort comes first, while the routine holds nothing; the archive work then
// runs inside a catch-all, so that no exception reaches the host.
#include <cstddef>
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
struct CompressKeywords {
  int release;
  IDL_LONG compress;  // deflate level; 0 when absent
  IDL_LONG update;    // nonzero: add to an existing archive
};
constexpr KeywordTable<CompressKeywords, 2> kCompressKeywords{{
    KeywordValue("COMPRESS", IDL_TYP_LONG, offsetof(CompressKeywords, compress)),
    KeywordValue("UPDATE", IDL_TYP_LONG, offsetof(CompressKeywords, update)),
}};

constexpr int kDefaultLevel = 5;

// Deflate level from COMPRESS: 0 means the default, others are held to 1-9.
int LevelOf(IDL_LONG compress) {
  if (compress == 0) return kDefaultLevel;
  return compress < 1 ? 1 : compress > 9 ? 9 : static_cast<int>(compress);
}

void Compress(const std::string &archiveName, const std::vector<std::string> &paths, int level,
              bool update) {
  std::string why;
  std::unique_ptr<platform::Writer> writer;
  try {
    writer = platform::OpenWriter(archiveName, update && platform::Exists(archiveName), &why);
  } catch (...) {
    // Out of memory: reported as an archive that cannot be opened.
  }
  if (!writer) {
    Print("Error opening %s\n", archiveName.c_str());
    return;
  }
  // Every entry name is worked out before anything is added.
  struct Queued {
    const std::string *path;
    std::string entry;
    bool folder;
  };
  std::vector<Queued> queue;
  for (const std::string &path : paths) {
    const bool folder = platform::KindOf(path) == platform::PathKind::kFolder;
    std::string entry = EntryNameFor(path, folder);
    if (!entry.empty()) queue.push_back({&path, std::move(entry), folder});
  }
  bool anyAdded = false;
  for (const Queued &q : queue) {
    const bool added =
        q.folder ? writer->AddFolder(*q.path, q.entry) : writer->AddFile(*q.path, q.entry, level);
    if (added)
      Print("%s added\n", q.entry.c_str());
    else
      Print("%s not added\n", q.path->c_str());
    anyAdded = anyAdded || added;
  }
  // Nothing added: the file of that name, archive or not, stays as it was (the writer is dropped
  // unwritten), rather than giving way to an archive without entries.
  if (!anyAdded) return;
  bool written = false;
  try {
    written = writer->Commit(&why);
  } catch (const std::exception &e) {
    why = e.what();
  }
  if (!written) Print("Error writing %s: %s\n", archiveName.c_str(), why.c_str());
}

}  // namespace

void ZIPCOMPRESS(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2] = {nullptr, nullptr};
  CompressKeywords kw;
  kCompressKeywords.Read(argc, argv, argk, plain, &kw);
  kCompressKeywords.Release(&kw);
  RequireArchiveName(plain[0]);
  RequireStringArray(plain[1]);
  const int level = LevelOf(kw.compress);
  const bool update = kw.update != 0;
  try {
    Compress(ArchiveName(HostApi::Text(plain[0])), TextsOf(plain[1]), level, update);
  } catch (...) {
    // Out of memory while queueing: the archive was left as it was.
  }
}

}  // namespace kalders::zip
