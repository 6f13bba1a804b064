// ZIPLIST, ZIPCOMPRESS and ZIPEXTRACT.
//
// Each routine makes every check that can abort first, while it holds nothing. The archive work
// (libzip, C++ containers) then runs inside a catch-all, so that no exception reaches the host;
// host calls that can abort (making the result of ZIPLIST) happen only while no archive is open
// and no container is alive. The progress and error lines go through the host's generic message,
// which prints and returns.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/keyword_table.h"
#include "zip.h"
#include "zip_names.h"
#include "zip_platform.h"

namespace kalders {

namespace {

// Formats a line of any length and prints it through the host. Lines that fit (nearly all) are
// formatted once, on the stack.
void Print(const char *format, ...) {
  char line[512];
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
    HostApi::GenericMessage(IDL_M_NAMED_GENERIC, IDL_MSG_RET, line);
  } else if (length >= 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    HostApi::GenericMessage(IDL_M_NAMED_GENERIC, IDL_MSG_RET, text.c_str());
  }
  va_end(again);
}

// The text of a scalar string argument (checked by the caller).
// Texts of a string array, in order.
std::vector<std::string> TextsOf(IDL_VPTR array) {
  const IDL_ARRAY *arr = HostApi::ArrayOf(array);
  const auto *strings = reinterpret_cast<const IDL_STRING *>(arr->data);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(arr->n_elts));
  for (IDL_MEMINT i = 0; i < arr->n_elts; ++i) texts.emplace_back(HostApi::StringText(&strings[i]));
  return texts;
}

// The archive argument: a scalar string. Aborts otherwise (keyword processing released first).
void RequireArchiveName(IDL_VPTR v) {
  if (!HostApi::IsString(v)) ReleaseAndCheck(HostApi::RequireString, v);
  if (HostApi::IsArray(v)) ReleaseAndCheck(HostApi::RequireScalar, v);
}
// A list argument: a string array.
void RequireStringArray(IDL_VPTR v) {
  if (!HostApi::IsArray(v)) ReleaseAndCheck(HostApi::RequireArray, v);
  if (!HostApi::IsString(v)) ReleaseAndCheck(HostApi::RequireString, v);
}

// Keyword records: the first field is the host's release flag.
struct CompressKeywords {
  int release;
  IDL_LONG compress;  // deflate level; 0 when absent
  IDL_LONG update;    // nonzero: add to an existing archive
};
struct ExtractKeywords {
  int release;
  IDL_LONG64 maximumBytes;  // bound on the bytes written; 0 (absent) or less: the default
  IDL_STRING path;          // destination folder
  int pathGiven;
};

constexpr KeywordTable<CompressKeywords, 2> kCompressKeywords{{
    KeywordValue("COMPRESS", IDL_TYP_LONG, offsetof(CompressKeywords, compress)),
    KeywordValue("UPDATE", IDL_TYP_LONG, offsetof(CompressKeywords, update)),
}};
constexpr KeywordTable<ExtractKeywords, 2> kExtractKeywords{{
    KeywordValue("MAXIMUM_BYTES", IDL_TYP_LONG64, offsetof(ExtractKeywords, maximumBytes)),
    KeywordValue("PATH", IDL_TYP_STRING, offsetof(ExtractKeywords, path),
                 offsetof(ExtractKeywords, pathGiven)),
}};

// Deflate level from COMPRESS: 0 means the default 5, others are held to 1-9.
int LevelOf(IDL_LONG compress) {
  if (compress == 0) return 5;
  return compress < 1 ? 1 : compress > 9 ? 9 : static_cast<int>(compress);
}

/* ---- ZIPLIST ------------------------------------------------------------------------------- */

// Sizes of an archive's name list: entry count and the bytes of all names with their NULs.
struct NameSizes {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// With out == nullptr: reads the archive's entry count and name bytes into *sizes. Otherwise:
// copies the names (NUL-terminated, one after another) into `out` of `capacity` bytes and checks
// that the archive still has the *sizes read before. False with a description when the archive or
// a name cannot be read, or when the archive changed in between.
bool ReadNames(const std::string &name, NameSizes *sizes, char *out, uint64_t capacity,
               std::string *error) {
  try {
    zipplat::Reader reader(name);
    NameSizes found;
    found.count = reader.Count();
    for (uint64_t i = 0; i < found.count; ++i) {
      const char *entry = reader.Name(i);
      if (!entry) {
        *error = reader.LastError();
        return false;
      }
      const size_t length = strlen(entry) + 1;
      if (out) {
        if (found.bytes + length > capacity) break;
        memcpy(out + found.bytes, entry, length);
      }
      found.bytes += length;
    }
    if (out && (found.count != sizes->count || found.bytes != sizes->bytes)) {
      *error = "the archive changed while it was read";
      return false;
    }
    *sizes = found;
    return true;
  } catch (const std::exception &e) {
    *error = e.what();
  } catch (...) {
    *error = "unknown error";
  }
  return false;
}

// Prints the listing failure.
void ListFailure(const std::string &description) {
  Print("Error while processing archive %s\n", description.c_str());
}

/* ---- ZIPCOMPRESS --------------------------------------------------------------------------- */

void Compress(const std::string &archiveName, const std::vector<std::string> &paths, int level,
              bool update) {
  std::unique_ptr<zipplat::Writer> writer;
  try {
    writer.reset(new zipplat::Writer(archiveName, update && zipplat::Exists(archiveName)));
  } catch (...) {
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
    const bool folder = zipplat::KindOf(path) == zipplat::PathKind::kFolder;
    std::string entry = zipnames::EntryNameFor(path, folder);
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
  try {
    writer->Commit();
  } catch (const std::exception &e) {
    Print("Error writing %s: %s\n", archiveName.c_str(), e.what());
  }
}

/* ---- ZIPEXTRACT ---------------------------------------------------------------------------- */

// The default bound on the bytes one ZIPEXTRACT writes: far beyond what an honest archive expands
// to (deflate reaches about 1000 to 1), so that only an archive built to fill the disk meets it.
uint64_t DefaultBound(uint64_t archiveSize) {
  constexpr uint64_t kRatio = 1000, kAllowance = uint64_t{1} << 30;
  if (archiveSize > (UINT64_MAX - kAllowance) / kRatio) return UINT64_MAX;
  return archiveSize * kRatio + kAllowance;
}

void Extract(const std::string &archiveName, const std::vector<std::string> *patterns,
             const std::string &destination, int64_t maximumBytes) {
  std::unique_ptr<zipplat::Reader> reader;
  try {
    reader.reset(new zipplat::Reader(archiveName));
  } catch (...) {
    Print("Error opening %s\n", archiveName.c_str());
    return;
  }
  const uint64_t n = reader->Count();
  std::vector<uint64_t> selection;
  if (!patterns) {
    selection.reserve(n);
    for (uint64_t i = 0; i < n; ++i) selection.push_back(i);
  } else {
    // Each matching entry once, in the order of its first match: pattern by pattern, and within
    // one pattern in the archive's order.
    std::vector<bool> chosen(n, false);
    for (const std::string &pattern : *patterns) {
      const std::string prepared = zipnames::DoubleBackslashes(pattern);
      for (uint64_t i = 0; i < n; ++i) {
        const char *name = reader->Name(i);
        if (!chosen[i] && name && zipnames::PatternMatches(prepared, name)) {
          chosen[i] = true;
          selection.push_back(i);
        }
      }
    }
  }
  if (selection.empty()) return;

  // A destination that cannot be made fails the first entry, as its extraction would.
  std::unique_ptr<zipplat::Destination> into;
  std::string why;
  try {
    into.reset(new zipplat::Destination(destination));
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

IDL_VPTR ZIPLIST(int, IDL_VPTR *argv, char *) {
  RequireArchiveName(argv[0]);
  const char *text = HostApi::Text(argv[0]);

  // First pass: the entry count and the room the names need. Nothing is held afterwards, so the
  // result and the scratch block below may be made with calls that can abort.
  NameSizes sizes;
  bool failed = false;
  {
    std::string error;
    bool ok = false;
    try {
      ok = ReadNames(zipnames::ArchiveName(text), &sizes, nullptr, 0, &error);
    } catch (...) {
      error = "out of memory";
    }
    if (!ok) ListFailure(error);
    failed = !ok;
  }
  if (failed || sizes.count == 0) return HostApi::MakeLong(0);

  IDL_VPTR result = nullptr, scratch = nullptr;
  IDL_MEMINT dims[] = {static_cast<IDL_MEMINT>(sizes.count)};
  auto *strings = reinterpret_cast<IDL_STRING *>(
      HostApi::MakeArray(IDL_TYP_STRING, 1, dims, IDL_ARR_INI_ZERO, &result));
  char *names = HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(sizes.bytes), 1);

  // Second pass: the names into the scratch block.
  {
    std::string error;
    bool ok = false;
    try {
      ok = ReadNames(zipnames::ArchiveName(text), &sizes, names, sizes.bytes, &error);
    } catch (...) {
      error = "out of memory";
    }
    if (!ok) ListFailure(error);
    failed = !ok;
  }
  if (failed) {
    HostApi::FreeTemp(scratch);
    HostApi::FreeTemp(result);
    return HostApi::MakeLong(0);
  }
  const char *name = names;
  for (uint64_t i = 0; i < sizes.count; ++i) {
    HostApi::StringStore(&strings[i], name);
    name += strlen(name) + 1;
  }
  HostApi::FreeTemp(scratch);
  return result;
}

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
    Compress(zipnames::ArchiveName(HostApi::Text(plain[0])), TextsOf(plain[1]), level, update);
  } catch (...) {
    // Out of memory while queueing: the archive was left as it was.
  }
}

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
      Extract(zipnames::ArchiveName(HostApi::Text(plain[0])), &patterns, destination,
              kw.maximumBytes);
    } else {
      Extract(zipnames::ArchiveName(HostApi::Text(plain[0])), nullptr, destination,
              kw.maximumBytes);
    }
  } catch (...) {
    // Out of memory while selecting: nothing more is extracted.
  }
  kExtractKeywords.Release(&kw);
}

}  // namespace kalders
