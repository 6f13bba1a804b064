// Internal state of the embedded host, shared by its source files.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kalders_host/host.h"

#define KHOST_EXPORT extern "C" __attribute__((visibility("default")))

// Structure definition (opaque to the module).
struct _idl_structure {
  struct Tag {
    std::string name;
    int type = 0;
    IDL_MEMINT offset = 0;
    int nDim = 0;  // 0: scalar tag
    IDL_MEMINT dims[IDL_MAX_ARRAY_DIM] = {};
    IDL_MEMINT nElts = 1;
    _idl_structure *sdef = nullptr;  // nested structure
  };
  std::string name;  // empty: anonymous
  std::vector<Tag> tags;
  IDL_MEMINT length = 0;  // bytes per record, padded to alignment
  IDL_MEMINT align = 1;
};

namespace khost {

struct Routine {
  RoutineInfo info;
  IDL_SYSRTN_GENERIC address = nullptr;
};

// The keyword description handed to routines as argk: names of argv[positional..argc-1].
struct KeywordBlock {
  int positional = 0;
  std::vector<std::string> names;
};

// One routine call in progress.
struct Frame {
  std::string routine;
  jmp_buf abortJump;
  size_t keywordMarkDepth = 0;  // keyword temporaries above this belong to the call
  size_t keywordMarkCount = 0;  // keyword marks above this were made by the call
  std::string abortMessage;
};

struct HostState {
  // Module
  void *moduleHandle = nullptr;
  Faults faults;
  std::string loadError;
  bool loading = false;
  int registrations = 0;
  std::vector<IDL_EXIT_HANDLER_FUNC> exitHandlers;
  std::vector<Routine> functions;  // in the order of registration
  std::vector<Routine> procedures;
  // Each routine's place in its list by name: a call finds its routine in the same time wherever
  // the routine stands (a routine defined at run time comes after all the module's).
  std::unordered_map<std::string, size_t> functionPlaces;
  std::unordered_map<std::string, size_t> procedurePlaces;
  std::set<std::string> hostFunctions;  // the host's own routines (upper case), by kind
  std::set<std::string> hostProcedures;

  // Message blocks
  struct Block {
    std::string name;
    std::vector<std::pair<std::string, std::string>> messages;
  };
  std::vector<Block *> blocks;

  // Calls
  std::vector<Frame *> frames;
  bool interrupt = false;

  // Variables
  // Live temporaries, each with the call depth it was made at (0: outside any call), so that an
  // aborted call can free what it made.
  std::unordered_map<IDL_VPTR, size_t> temporaries;
  std::unordered_map<IDL_VPTR, std::string> named;
  std::unordered_map<void *, int64_t> memAllocs;
  int64_t memAllocBytes = 0;

  // Keyword processing: temporaries made by conversions, with marks.
  std::vector<IDL_VPTR> keywordTemps;
  std::vector<size_t> keywordMarks;
  std::vector<IDL_VPTR> offsetKeywordTemps;

  // Structure definitions live as long as the process.
  std::vector<_idl_structure *> structs;

  // Strict keyword mode and what it found.
  bool strictKeywords = false;
  bool processingKeywords = false;  // inside IDL_KWGetParams / IDL_KWProcessByOffset
  std::vector<std::string> openKeywordAborts;
  int failingImports = 0;
  int64_t arrayByteLimit = 0;  // SetArrayByteLimit; 0: none

  // Output
  std::string output;
  bool echo = true;
};

HostState &State();

// Prints one line of host output ("% " is part of text when wanted).
void Print(const std::string &text);
// Prints "% text" and, for the abort actions, unwinds to the current call. Does not return for
// IDL_MSG_LONGJMP / IDL_MSG_IO_LONGJMP (or IDL_MSG_EXIT).
void Emit(int action, const char *text);
[[noreturn]] void AbortCall(const char *text);
// Aborts with "<routine>: <what><variable's description>.", as the host's variable checks do.
[[noreturn]] void AbortAbout(const char *what, IDL_VPTR v);
// How a variable is named in messages: its name, or "<Expression>".
std::string Describe(IDL_VPTR v);

// Variable storage
IDL_VPTR NewTemp();
void FreeValue(IDL_VPTR v);    // releases what the variable's value owns; leaves it undefined
void DestroyTemp(IDL_VPTR v);  // FreeValue + forget the temporary
void DestroyTempsFromDepth(size_t depth);  // every temporary made at that call depth or deeper
UCHAR *AllocData(IDL_MEMINT bytes, bool zero, UCHAR *flags);
void FreeData(UCHAR *data, IDL_MEMINT bytes, UCHAR flags);
IDL_ARRAY *NewArrayDesc(int type, IDL_MEMINT eltLen, int nDim, const IDL_MEMINT *dims, int init);
void CopyValueDeep(IDL_VPTR src, IDL_VPTR dst);  // dst must hold no value
void StoreText(IDL_STRING *s, const char *text, size_t n);
IDL_MEMINT ElementSize(int type, IDL_StructDefPtr sdef);
void FreeStructData(_idl_structure *sdef, UCHAR *data, IDL_MEMINT count);
void CopyStructData(_idl_structure *sdef, const UCHAR *src, UCHAR *dst, IDL_MEMINT count);

// Conversions
// Converts count elements from (srcType, src) to (dstType, dst); strings are IDL_STRING.
// Returns false (after writing zeros) when a string does not parse as a number.
bool ConvertElements(int srcType, const void *src, int dstType, void *dst, IDL_MEMINT count);
// v converted to type: v itself when already of that type, else a new temporary. Aborts for
// undefined, structures, pointers and objects (unless they already have the type).
IDL_VPTR ConvertVar(IDL_VPTR v, int type);

// Keywords
// Releases the keyword state an aborted call left: temporaries and marks above these counts.
void ReleaseKeywordState(size_t tempCount, size_t markCount);

// Calls
CallResult Invoke(const std::string &name, bool isFunction, const std::vector<IDL_VPTR> &args,
                  const std::vector<Keyword> &keywords);

}  // namespace khost
