// Block-parallel gzip (see gzip_blocks.h). The blocks pass through a ring of slots: each thread,
// the calling one included, takes whatever step is next: writing the oldest compressed block (so
// that slots come free), reading the next block into a free slot, or compressing a block read.
// Reading and writing are each done by one thread at a time, in block order.
#include "gzip_blocks.h"

// next_in as a pointer to const bytes: the input is never written through it.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "crc32.h"
#include "frame/worker_pool.h"

namespace kalders::pack {

namespace {

constexpr size_t kWindow = 32768;  // deflate's window: the dictionary carried into each block

// The header of the members zlib's file functions write: no name, no time, default flags, Unix.
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};

enum class SlotState { kFree, kRead, kCompressed };

struct Slot {
  unsigned char *room = nullptr;  // stream input: kWindow bytes of dictionary, then the block
  const unsigned char *dictionary = nullptr;
  size_t dictionaryLength = 0;  // directly before data, in the input or in room
  const unsigned char *data = nullptr;
  size_t size = 0;
  bool last = false;
  unsigned char *out = nullptr;
  size_t outCapacity = 0, outSize = 0;
  uint32_t crc = 0;
  SlotState state = SlotState::kFree;
};

struct Job {
  GzipBlockSettings settings;
  GzipBlockSink sink;
  // The input: a stream when source.read is set, memory otherwise.
  const unsigned char *memory = nullptr;
  size_t memorySize = 0;
  GzipBlockSource source{nullptr, nullptr};
  Slot *slots = nullptr;
  uint64_t ring = 0;

  std::mutex lock;
  std::condition_variable changed;
  uint64_t nextRead = 0, nextCompress = 0, nextWrite = 0;  // block numbers
  bool reading = false, writing = false;
  bool ended = false;   // the last block is read
  uint64_t blocks = 0;  // when ended: how many there are
  bool failed = false;
  uint32_t crc = 0;    // of the blocks written
  uint64_t total = 0;  // bytes read
};

bool FromStream(const Job &j) { return j.source.read != nullptr; }

// Puts block i into its slot: from memory by pointing at it, from a stream by reading it behind
// the last kWindow bytes before it (copied from the previous block's slot, still intact: a slot is
// taken again only after the blocks read after it).
bool Fill(Job &j, uint64_t i) {
  Slot &s = j.slots[i % j.ring];
  const size_t block = j.settings.blockSize;
  if (!FromStream(j)) {
    const size_t at = static_cast<size_t>(i) * block;
    s.data = j.memory + at;
    s.size = std::min(block, j.memorySize - at);
    s.last = s.size < block;
    s.dictionaryLength = std::min(at, kWindow);
    s.dictionary = s.data - s.dictionaryLength;
    return true;
  }
  s.dictionaryLength = 0;
  if (i > 0) {
    const Slot &before = j.slots[(i - 1) % j.ring];
    const size_t carried = std::min(kWindow, before.dictionaryLength + before.size);
    memcpy(s.room + kWindow - carried, before.data + before.size - carried, carried);
    s.dictionaryLength = carried;
  }
  s.data = s.room + kWindow;
  s.dictionary = s.data - s.dictionaryLength;
  size_t got = 0;
  const bool ok = j.source.read(j.source.context, s.room + kWindow, block, &got);
  s.size = got;
  s.last = got < block;
  return ok;
}

// One deflate state per thread, made at its first block and kept for the rest.
struct Deflater {
  z_stream z{};
  bool made = false;
  ~Deflater() {
    if (made) deflateEnd(&z);
  }
  bool Make(int level) {
    if (!made)
      made = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return made;
  }
};

bool Compress(Deflater &d, int level, Slot &s) {
  if (!d.Make(level) || deflateReset(&d.z) != Z_OK) return false;
  if (s.dictionaryLength > 0 &&
      deflateSetDictionary(&d.z, s.dictionary, static_cast<uInt>(s.dictionaryLength)) != Z_OK)
    return false;
  d.z.next_in = s.data;
  d.z.avail_in = static_cast<uInt>(s.size);
  d.z.next_out = s.out;
  d.z.avail_out = static_cast<uInt>(s.outCapacity);
  const int status = deflate(&d.z, s.last ? Z_FINISH : Z_SYNC_FLUSH);
  // A flush that filled the output may not be complete: the capacity leaves room to spare.
  const bool done =
      s.last ? status == Z_STREAM_END : status == Z_OK && d.z.avail_in == 0 && d.z.avail_out > 0;
  s.outSize = s.outCapacity - d.z.avail_out;
  s.crc = Crc32Update(0, s.data, s.size);
  return done;
}

// What every thread runs until the last block is written or something failed.
void Work(void *context, int /*part*/) {
  Job &j = *static_cast<Job *>(context);
  Deflater deflater;
  std::unique_lock<std::mutex> hold(j.lock);
  for (;;) {
    if (j.failed || (j.ended && j.nextWrite == j.blocks)) break;
    Slot &oldest = j.slots[j.nextWrite % j.ring];
    if (!j.writing && j.nextWrite < j.nextRead && oldest.state == SlotState::kCompressed) {
      j.writing = true;
      hold.unlock();
      const bool ok = j.sink.write(j.sink.context, oldest.out, oldest.outSize);
      hold.lock();
      j.crc = static_cast<uint32_t>(
          crc32_combine(j.crc, oldest.crc, static_cast<z_off_t>(oldest.size)));
      oldest.state = SlotState::kFree;
      ++j.nextWrite;
      j.writing = false;
      if (!ok) j.failed = true;
      j.changed.notify_all();
      continue;
    }
    if (!j.reading && !j.ended && j.nextRead - j.nextWrite < j.ring) {
      j.reading = true;
      const uint64_t i = j.nextRead;
      hold.unlock();
      const bool ok = Fill(j, i);
      hold.lock();
      Slot &s = j.slots[i % j.ring];
      j.total += s.size;
      s.state = SlotState::kRead;
      ++j.nextRead;
      j.reading = false;
      if (s.last) {
        j.ended = true;
        j.blocks = j.nextRead;
      }
      if (!ok) j.failed = true;
      j.changed.notify_all();
      continue;
    }
    if (j.nextCompress < j.nextRead) {
      Slot &s = j.slots[j.nextCompress++ % j.ring];
      hold.unlock();
      const bool ok = Compress(deflater, j.settings.level, s);
      hold.lock();
      s.state = SlotState::kCompressed;
      if (!ok) j.failed = true;
      j.changed.notify_all();
      continue;
    }
    j.changed.wait(hold);
  }
}

// Runs the job on the module's threads between the header and the trailer.
bool Run(Job &j) {
  const GzipBlockSettings &set = j.settings;
  if (set.blockSize < kGzipSmallestBlock || set.blockSize > kGzipLargestBlock) return false;
  const int threads = std::max(1, std::min(set.threads, workers::kMaxThreads));
  // Blocks in flight: several per thread, so that a thread the system holds back over its block
  // does not stop the others at the end of the ring.
  j.ring = static_cast<uint64_t>(threads) * 4 + 2;
  // Room for a block that does not compress (stored blocks) and the flush's empty block.
  const size_t outCapacity = compressBound(static_cast<uLong>(set.blockSize)) + 64;
  const size_t room = FromStream(j) ? kWindow + set.blockSize : 0;
  const size_t perSlot = room + outCapacity;
  auto *memory = static_cast<unsigned char *>(malloc(perSlot * j.ring));
  j.slots = new (std::nothrow) Slot[j.ring];
  bool ok = memory && j.slots;
  if (ok) {
    for (uint64_t i = 0; i < j.ring; ++i) {
      Slot &s = j.slots[i];
      s.room = room ? memory + i * perSlot : nullptr;
      s.out = memory + i * perSlot + room;
      s.outCapacity = outCapacity;
    }
    ok = j.sink.write(j.sink.context, kHeader, sizeof kHeader);
  }
  if (ok) {
    workers::RunParts(threads, Work, &j);
    ok = !j.failed;
  }
  if (ok) {
    unsigned char trailer[8];
    for (int k = 0; k < 4; ++k) {
      trailer[k] = static_cast<unsigned char>(j.crc >> (8 * k));
      trailer[4 + k] = static_cast<unsigned char>(j.total >> (8 * k));
    }
    ok = j.sink.write(j.sink.context, trailer, sizeof trailer);
  }
  delete[] j.slots;
  free(memory);
  return ok;
}

}  // namespace

bool GzipBlocksFromMemory(const unsigned char *data, size_t n, const GzipBlockSettings &settings,
                          GzipBlockSink sink) {
  Job j;
  j.settings = settings;
  j.sink = sink;
  j.memory = data;
  j.memorySize = n;
  return Run(j);
}

bool GzipBlocksFromStream(GzipBlockSource source, const GzipBlockSettings &settings,
                          GzipBlockSink sink, uint64_t *total) {
  Job j;
  j.settings = settings;
  j.sink = sink;
  j.source = source;
  const bool ok = Run(j);
  *total = j.total;
  return ok;
}

}  // namespace kalders::pack
