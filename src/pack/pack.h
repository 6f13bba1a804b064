// The compression family: packed variables (PACKVAR, UNPACKVAR) and gzip between variables and
// files (GZIP, GUNZIP). All four are functions returning a count, or kFailed on a soft failure.
#pragma once

#include <cstdint>

#include "frame/host_api.h"

namespace kalders::pack {

// What the routines return besides a count of bytes (which is never negative).
enum Result : int {
  kFailed = -1,  // a soft failure: bad data, a file that cannot be opened or written
};

// PACKVAR(variable, packed): packed receives the header followed by the zlib-compressed payload.
IDL_VPTR PACKVAR(int argc, IDL_VPTR *argv, char *argk);
// Releases a packed result whose hand-over to the host an abort cut short (PACKVAR's next call
// and the exit handler run it).
void ReleaseAbandonedPack();
// UNPACKVAR(packed, variable): rebuilds the variable; returns the payload bytes expanded.
IDL_VPTR UNPACKVAR(int argc, IDL_VPTR *argv, char *argk);
// GZIP(source, destination): file or variable in, file or named variable out.
IDL_VPTR GZIP(int argc, IDL_VPTR *argv, char *argk);
// GUNZIP(source, destination, OFFSET=, LENGTH=).
IDL_VPTR GUNZIP(int argc, IDL_VPTR *argv, char *argk);

// Most bytes that n bytes of deflate data (zlib or gzip framing included) can expand to: a
// length-258 match costs at least two bits.
constexpr int64_t kMaxInflateRatio = 1032;

}  // namespace kalders::pack
