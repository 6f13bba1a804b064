// GZIP: a file or a variable's bytes into a gzip file or a byte vector. Files go through the
// family's platform layer; a variable destination through MemGzipStream; large inputs into files
// in blocks on the module's helper threads.
#include <cstdlib>

#include "frame/worker_pool.h"
#include "gzip_blocks.h"
#include "gzip_common.h"
#include "pack.h"
#include "pack_core.h"
#include "pack_platform.h"

namespace kalders::pack {

using platform::Platform;

namespace {

// Capacity of the gzip block for n input bytes: 30 + 1.1 n.
size_t GzipCapacity(size_t n) { return 30 + n + n / 10; }

/* ---- Large inputs in blocks on the module's threads ---------------------------------------- */

// How a large input is compressed: blocks of kGzipBlockSize from kGzipBlocksFrom bytes on, on as
// many threads as KALDERS_THREADS allows. KALDERS_GZIP_BLOCK (a byte count the block settings
// accept) sets another block size and puts every input, however small, in blocks: the tests use
// it to reach the edges of blocks with small inputs.
struct BlockPlan {
  GzipBlockSettings settings;
  int64_t from = kGzipBlocksFrom;
};
BlockPlan PlanBlocks() {
  BlockPlan plan;
  plan.settings.threads = workers::ThreadsFromEnvironment();
  if (const char *text = getenv("KALDERS_GZIP_BLOCK")) {
    char *end = nullptr;
    const unsigned long long n = strtoull(text, &end, 10);
    if (end != text && *end == '\0' && n >= kGzipSmallestBlock && n <= kGzipLargestBlock) {
      plan.settings.blockSize = static_cast<size_t>(n);
      plan.from = 0;
    }
  }
  return plan;
}

bool WriteToFile(void *context, const unsigned char *data, size_t n) {
  return Platform().write(static_cast<platform::OutFile *>(context), data, n) == n;
}

bool ReadFromFile(void *context, unsigned char *buffer, size_t n, size_t *got) {
  auto *in = static_cast<platform::PlainFile *>(context);
  *got = Platform().read(in, buffer, n);
  return !Platform().readFailed(in);
}

int64_t GzipFileToFileInBlocks(const char *inPath, const char *outPath, const BlockPlan &plan) {
  platform::PlainFile *in = Platform().openForReading(inPath);
  platform::OutFile *out = in ? Platform().openForWriting(outPath) : nullptr;
  if (!out) {
    if (in) Platform().close(in);
    return kFailed;
  }
  uint64_t total = 0;
  bool ok = GzipBlocksFromStream({ReadFromFile, in}, plan.settings, {WriteToFile, out}, &total);
  Platform().close(in);
  ok = Platform().finish(out, ok);
  return ok ? static_cast<int64_t>(total) : int64_t{kFailed};
}

/* ---- One stream
 * ---------------------------------------------------------------------------------- */

// The written file replaces the destination only when everything went well.
int64_t GzipFileToFile(const char *inPath, const char *outPath) {
  // Refused as before the files were written aside, when writing would have emptied the source.
  if (Platform().sameFile(inPath, outPath)) return kFailed;
  const BlockPlan plan = PlanBlocks();
  int64_t size = 0;
  if (Platform().sizeOf(inPath, &size) && size >= plan.from)
    return GzipFileToFileInBlocks(inPath, outPath, plan);
  IDL_VPTR scratch = nullptr;
  char *buffer = HostApi::Scratch(&scratch, kPiece, 1);
  platform::PlainFile *in = Platform().openForReading(inPath);
  platform::GzipOut *out = in ? Platform().gzipOpenForWriting(outPath) : nullptr;
  if (!in || !out) {
    if (in) Platform().close(in);
    HostApi::FreeTemp(scratch);
    return kFailed;
  }
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    const size_t got = Platform().read(in, buffer, kPiece);
    if (got && !Platform().gzipWrite(out, buffer, got)) ok = false;
    total += static_cast<int64_t>(got);
    if (got < kPiece || !ok) break;
  }
  if (Platform().readFailed(in)) ok = false;
  Platform().close(in);
  ok = Platform().gzipFinish(out, ok);
  HostApi::FreeTemp(scratch);
  return ok ? total : int64_t{kFailed};
}

int64_t GzipFileToVar(const char *inPath, IDL_VPTR destination) {
  // The size comes first so that the one scratch block is taken before the file is open.
  int64_t size = 0;
  if (!Platform().sizeOf(inPath, &size)) return kFailed;
  const size_t capacity = GzipCapacity(static_cast<size_t>(size));
  IDL_VPTR scratch = nullptr;
  auto *buffer = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(kPiece + capacity), 1));
  unsigned char *block = buffer + kPiece;
  platform::PlainFile *in = Platform().openForReading(inPath);
  MemGzipStream *z = in ? MemGzipOpen(block, capacity, "wb") : nullptr;
  if (!z) {
    if (in) Platform().close(in);
    HostApi::FreeTemp(scratch);
    return kFailed;
  }
  bool ok = true;
  for (;;) {
    const size_t got = Platform().read(in, buffer, kPiece);
    if (got && MemGzipWrite(z, buffer, got) != got) ok = false;
    if (got < kPiece || !ok) break;
  }
  if (Platform().readFailed(in)) ok = false;
  Platform().close(in);
  const int64_t length = MemGzipClose(z);
  ok = ok && length > 0;
  if (ok) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok ? length : int64_t{kFailed};
}

int64_t GzipVarToFile(Bytes source, const char *outPath) {
  const BlockPlan plan = PlanBlocks();
  if (static_cast<int64_t>(source.size) >= plan.from) {
    platform::OutFile *file = Platform().openForWriting(outPath);
    if (!file) return kFailed;
    bool ok = GzipBlocksFromMemory(source.data, source.size, plan.settings, {WriteToFile, file});
    ok = Platform().finish(file, ok);
    return ok ? static_cast<int64_t>(source.size) : int64_t{kFailed};
  }
  platform::GzipOut *out = Platform().gzipOpenForWriting(outPath);
  if (!out) return kFailed;
  const bool ok = Platform().gzipWrite(out, source.data, source.size);
  return Platform().gzipFinish(out, ok) ? static_cast<int64_t>(source.size) : int64_t{kFailed};
}

int64_t GzipVarToVar(Bytes source, IDL_VPTR destination) {
  const size_t capacity = GzipCapacity(source.size);
  IDL_VPTR scratch = nullptr;
  auto *block = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(capacity), 1));
  MemGzipStream *z = MemGzipOpen(block, capacity, "wb");
  if (!z) {
    HostApi::FreeTemp(scratch);
    return kFailed;
  }
  bool ok = MemGzipWrite(z, source.data, source.size) == source.size;
  const int64_t length = MemGzipClose(z);
  ok = ok && length > 0;
  // The source is no longer read: the destination may be the same variable.
  if (ok) StoreBytes(block, length, destination);
  HostApi::FreeTemp(scratch);
  return ok ? length : int64_t{kFailed};
}

// GZIP's four ways.
struct GzipWays {
  int64_t FileToFile(const char *in, const char *out) const { return GzipFileToFile(in, out); }
  int64_t FileToVar(const char *in, IDL_VPTR out) const { return GzipFileToVar(in, out); }
  int64_t VarToFile(Bytes in, const char *out) const { return GzipVarToFile(in, out); }
  int64_t VarToVar(Bytes in, IDL_VPTR out) const { return GzipVarToVar(in, out); }
};

}  // namespace

IDL_VPTR GZIP(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  return CountResult(RunWay(argv[0], argv[1], GzipWays{}));
}

}  // namespace kalders::pack
