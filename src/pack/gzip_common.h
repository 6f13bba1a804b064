// What GZIP and GUNZIP share: their argument checks, the bytes of a variable, and how a result
// and a byte vector go back to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host_api.h"

namespace kalders::pack {

constexpr size_t kPiece = 65536;  // file reads and writes, expanded bytes discarded per read

// The data bytes of a variable, read in place.
struct Bytes {
  unsigned char *data;
  size_t size;
};

// A string argument is a path; anything else is data.
inline bool IsPath(IDL_VPTR v) { return HostApi::IsString(v); }

// A path argument: a scalar string (aborts otherwise).
const char *PathOf(IDL_VPTR v);
// A destination that is not a path must be a named variable (aborts otherwise).
void RequireNamedOutput(IDL_VPTR v);
// The data bytes of any simple variable (aborts for structures, files, pointers, objects).
Bytes DataOf(IDL_VPTR v);

// Moves `length` bytes into a new byte vector stored in the destination.
void StoreBytes(const unsigned char *data, int64_t length, IDL_VPTR destination);

// Runs the way between a file or a variable and a file or a variable the arguments ask for, after
// the checks GZIP and GUNZIP share: a defined source, a path as a scalar string, a named variable
// as a variable destination. `ways` has FileToFile(inPath, outPath), FileToVar(inPath, variable),
// VarToFile(Bytes, outPath) and VarToVar(Bytes, variable), each giving a count or kFailed.
template <typename Ways>
int64_t RunWay(IDL_VPTR source, IDL_VPTR destination, const Ways &ways) {
  if (HostApi::IsUndefined(source)) HostApi::RejectUndefined(source, IDL_MSG_LONGJMP);
  if (IsPath(source)) {
    const char *inPath = PathOf(source);
    if (IsPath(destination)) return ways.FileToFile(inPath, PathOf(destination));
    RequireNamedOutput(destination);
    return ways.FileToVar(inPath, destination);
  }
  if (IsPath(destination)) {
    const char *outPath = PathOf(destination);
    return ways.VarToFile(DataOf(source), outPath);
  }
  RequireNamedOutput(destination);
  return ways.VarToVar(DataOf(source), destination);
}

// A count, or kFailed; results beyond the 32-bit range come back as 64-bit integers.
IDL_VPTR CountResult(int64_t n);

}  // namespace kalders::pack
