// ZIPLIST: the names of an archive's entries.
//
// The archive is read twice: once for the entry count and the room the names need, then, with
// the result and a scratch block made (host calls that can abort, made while no archive is open
// and no container is alive), for the names themselves. The archive work runs inside a
// catch-all, so that no exception reaches the host.
#include <cstring>
#include <string>

#include "zip.h"
#include "zip_common.h"
#include "zip_core.h"
#include "zip_platform.h"

namespace kalders::zip {

namespace {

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
  const std::unique_ptr<platform::Reader> reader = platform::OpenReader(name, error);
  if (!reader) return false;
  NameSizes found;
  found.count = reader->Count();
  for (uint64_t i = 0; i < found.count; ++i) {
    const char *entry = reader->Name(i);
    if (!entry) {
      *error = reader->LastError();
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
}

// One pass of ReadNames with nothing thrown; prints the failure. True when it succeeded.
bool ReadNamesOrPrint(const char *text, NameSizes *sizes, char *out, uint64_t capacity) {
  std::string error;
  bool ok = false;
  try {
    const std::string archive = ArchiveName(text);
    try {
      ok = ReadNames(archive, sizes, out, capacity, &error);
    } catch (const std::exception &e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  } catch (...) {
    error = "out of memory";
  }
  if (!ok) Print("Error while processing archive %s\n", error.c_str());
  return ok;
}

}  // namespace

IDL_VPTR ZIPLIST(int, IDL_VPTR *argv, char *) {
  RequireArchiveName(argv[0]);
  const char *text = HostApi::Text(argv[0]);

  // First pass: the entry count and the room the names need. Nothing is held afterwards.
  NameSizes sizes;
  if (!ReadNamesOrPrint(text, &sizes, nullptr, 0) || sizes.count == 0)
    return HostApi::MakeLong(kListNothing);

  IDL_VPTR result = nullptr, scratch = nullptr;
  IDL_MEMINT dims[] = {static_cast<IDL_MEMINT>(sizes.count)};
  auto *strings = reinterpret_cast<IDL_STRING *>(
      HostApi::MakeArray(IDL_TYP_STRING, 1, dims, IDL_ARR_INI_ZERO, &result));
  char *names = HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(sizes.bytes), 1);

  // Second pass: the names into the scratch block.
  if (!ReadNamesOrPrint(text, &sizes, names, sizes.bytes)) {
    HostApi::FreeTemp(scratch);
    HostApi::FreeTemp(result);
    return HostApi::MakeLong(kListNothing);
  }
  const char *name = names;
  for (uint64_t i = 0; i < sizes.count; ++i) {
    HostApi::StringStore(&strings[i], name);
    name += strlen(name) + 1;
  }
  HostApi::FreeTemp(scratch);
  return result;
}

}  // namespace kalders::zip
