// Every call of the external procedures into the operating system or a platform library: loading
// libraries and finding their exports, the foreign call itself, and reading memory that may not
// be readable. Small free functions, so that tests can put their own in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/scoped_ops.h"
namespace kalders::extproc::platform {

// Opens a library by its file name, passed to the loader unchanged; NULL when it cannot be loaded
// or the name is empty.
void *OpenLibrary(const char *file);
// The address the library exports under `name`, else under `name` followed by "A"; NULL when it
// exports neither. Names of any length are served.
void *FindExport(void *library, const char *name);
// Gives back one load reference of the library.
void CloseLibrary(void *library);

// A foreign call prepared once for one signature (result and argument types as the core's type
// codes), then made as often as wanted.
struct CallPlan;
// NULL when the types cannot be prepared (or memory is short).
CallPlan *PrepareCall(const int *types, int slots);
void ReleaseCall(CallPlan *plan);
// Calls `entry` with the argument values (args[k] points at the value of argument k+1, in the
// argument's own C type). The result lands in *result: for integer results as a 64-bit word
// (narrower values widened by their type), for float and double results in their own type.
void CallForeign(const CallPlan *plan, void *entry, void **args, void *result);

// A host routine entry of its own for one routine: a function made at run time that, called by the
// host as a function (isFunction) or procedure routine, runs handler(data, argc, argv) and, for a
// function, returns its result. `data` travels with the entry, so no lookup is needed per call.
using EntryHandler = void *(*)(void *data, int argc, void **argv);
struct RoutineEntry;
// NULL when no entry can be made (memory is short); *address is the entry's code address.
RoutineEntry *MakeRoutineEntry(bool isFunction, EntryHandler handler, void *data, void **address);
void ReleaseRoutineEntry(RoutineEntry *entry);

// Copies `size` bytes from `address` into `out` when the whole range is readable; false (and
// `out` unspecified) when any byte of it is not.
bool CopyReadable(uintptr_t address, size_t size, void *out);
// Measures the NUL-terminated text at `address`, reading page by page; false when a byte before
// the terminator cannot be read. *length is the count of bytes before the terminator.
bool MeasureReadableText(uintptr_t address, size_t *length);

// Every call the family makes through this layer, as one replaceable table.
struct PlatformOps {
  void *(*openLibrary)(const char *file);
  void *(*findExport)(void *library, const char *name);
  void (*closeLibrary)(void *library);
  CallPlan *(*prepareCall)(const int *types, int slots);
  void (*releaseCall)(CallPlan *plan);
  void (*callForeign)(const CallPlan *plan, void *entry, void **args, void *result);
  RoutineEntry *(*makeRoutineEntry)(bool isFunction, EntryHandler handler, void *data,
                                    void **address);
  void (*releaseRoutineEntry)(RoutineEntry *entry);
  bool (*copyReadable)(uintptr_t address, size_t size, void *out);
  bool (*measureReadableText)(uintptr_t address, size_t *length);
};

// The functions above.
const PlatformOps &RealPlatform();
// The table in force: the system's, unless a ScopedPlatform put another in place.
extern const PlatformOps *gPlatform;
inline const PlatformOps &Platform() { return *gPlatform; }

// Puts a table in place for its lifetime (tests); the previous one comes back after.
using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;

}  // namespace kalders::extproc::platform
