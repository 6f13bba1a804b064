// Where the entries of a ZIP archive lie (see zip_layout.h). Every value read from the file is
// checked against the file's size before it is used; nothing is trusted to fit.
#include "zip_layout.h"

#include <algorithm>

namespace kalders::zip::layout {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kRecordSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint64_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56, kRecordSize = 46,
                   kLocalSize = 30;
constexpr uint64_t kLongestComment = 65535;

uint64_t Get(const unsigned char *p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

struct Reader {
  uint64_t fileSize;
  ReadFn read;
  void *context;
  // Reads `size` bytes at `offset`; false when they lie (partly) past the end of the file.
  bool At(uint64_t offset, uint64_t size, unsigned char *out) const {
    return offset <= fileSize && size <= fileSize - offset && read(context, offset, size, out);
  }
};

// Where a directory starts, its size and its record count, from the end record at `at` (and the
// ZIP64 end record it points to, when there is one).
struct Extent {
  uint64_t offset = 0, size = 0, count = 0;
};
bool ExtentAt(const Reader &file, uint64_t at, Extent *extent) {
  unsigned char end[kEndSize];
  if (!file.At(at, kEndSize, end) || Get(end, 4) != kEndSignature) return false;
  extent->count = Get(end + 10, 2);
  extent->size = Get(end + 12, 4);
  extent->offset = Get(end + 16, 4);
  unsigned char locator[kLocatorSize];
  if (at >= kLocatorSize && file.At(at - kLocatorSize, kLocatorSize, locator) &&
      Get(locator, 4) == kLocatorSignature) {
    unsigned char end64[kEnd64Size];
    if (!file.At(Get(locator + 8, 8), kEnd64Size, end64) || Get(end64, 4) != kEnd64Signature)
      return false;
    extent->count = Get(end64 + 32, 8);
    extent->size = Get(end64 + 40, 8);
    extent->offset = Get(end64 + 48, 8);
  }
  return true;
}

// Reads the directory's records into *records; false when one cannot be read.
bool ReadRecords(const Reader &file, const Extent &extent, Directory *records) {
  // Each record takes at least kRecordSize bytes of the file: a count that cannot fit is a lie.
  if (extent.count > file.fileSize / kRecordSize) return false;
  records->reserve(static_cast<size_t>(extent.count));
  uint64_t at = extent.offset;
  std::vector<unsigned char> rest;
  for (uint64_t i = 0; i < extent.count; ++i) {
    unsigned char head[kRecordSize];
    if (!file.At(at, kRecordSize, head) || Get(head, 4) != kRecordSignature) return false;
    const uint64_t nameLength = Get(head + 28, 2), extraLength = Get(head + 30, 2),
                   commentLength = Get(head + 32, 2);
    rest.resize(static_cast<size_t>(nameLength + extraLength));
    if (!file.At(at + kRecordSize, rest.size(), rest.data())) return false;
    Record record;
    record.name.assign(reinterpret_cast<const char *>(rest.data()),
                       static_cast<size_t>(nameLength));
    uint64_t uncompressed = Get(head + 24, 4);
    record.compressedSize = Get(head + 20, 4);
    record.start = Get(head + 42, 4);
    // The ZIP64 extra field holds, in this order, each of these three that the record marks as
    // too large for its 32-bit field.
    for (uint64_t e = nameLength; e + 4 <= nameLength + extraLength;) {
      const uint64_t id = Get(&rest[e], 2), length = Get(&rest[e + 2], 2);
      const uint64_t dataEnd = std::min<uint64_t>(e + 4 + length, nameLength + extraLength);
      if (id == 0x0001) {
        uint64_t p = e + 4;
        for (uint64_t *field : {&uncompressed, &record.compressedSize, &record.start}) {
          if (*field != 0xffffffffu) continue;
          if (p + 8 > dataEnd) break;
          *field = Get(&rest[p], 8);
          p += 8;
        }
        break;
      }
      e = dataEnd;
    }
    // The bytes the entry claims: its local header with the name and extra field that header
    // gives, then the compressed data. An unreadable local header counts its fixed part only
    // (extraction of that entry fails anyway).
    uint64_t headerSize = kLocalSize;
    unsigned char local[kLocalSize];
    if (file.At(record.start, kLocalSize, local) && Get(local, 4) == kLocalSignature)
      headerSize += Get(local + 26, 2) + Get(local + 28, 2);
    const uint64_t room = UINT64_MAX - record.start;
    record.end = headerSize > room || record.compressedSize > room - headerSize
                     ? UINT64_MAX
                     : record.start + headerSize + record.compressedSize;
    records->push_back(std::move(record));
    at += kRecordSize + nameLength + extraLength + commentLength;
  }
  return true;
}

}  // namespace

std::vector<Directory> DirectoriesOf(uint64_t fileSize, uint64_t expectedCount, ReadFn read,
                                     void *context) {
  const Reader file{fileSize, read, context};
  std::vector<Directory> found;
  if (fileSize < kEndSize) return found;
  // The end record sits in the file's last kEndSize + kLongestComment bytes.
  const uint64_t tailStart =
      fileSize > kEndSize + kLongestComment ? fileSize - kEndSize - kLongestComment : 0;
  std::vector<unsigned char> tail(static_cast<size_t>(fileSize - tailStart));
  if (!file.At(tailStart, tail.size(), tail.data())) return found;
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0 && found.size() < kMostDirectories;) {
    if (Get(&tail[i], 4) != kEndSignature) continue;
    Extent extent;
    Directory records;
    if (ExtentAt(file, tailStart + i, &extent) && extent.count == expectedCount &&
        ReadRecords(file, extent, &records))
      found.push_back(std::move(records));
  }
  return found;
}

std::vector<bool> Overlapping(const Directory &records) {
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return records[a].start < records[b].start ||
           (records[a].start == records[b].start && records[a].end < records[b].end);
  });
  // Going by start: a record overlaps the earlier ones when it starts before the furthest end
  // seen so far; that record (the one whose end is furthest) overlaps it too.
  std::vector<bool> overlaps(records.size(), false);
  size_t furthest = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    if (k > 0 && records[i].start < records[furthest].end) {
      overlaps[i] = true;
      overlaps[furthest] = true;
    }
    if (k == 0 || records[i].end > records[furthest].end) furthest = i;
  }
  return overlaps;
}

}  // namespace kalders::zip::layout
