// Where the entries of a ZIP archive lie in its file, read from the central directory by this
// module itself (libzip does not tell). Extraction uses it to refuse entries whose data overlap:
// an archive whose directory records share one data record multiplies what it expands to without
// growing. Free of the host and of libzip; tests and fuzzers call it directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalders::zip::layout {

// One central-directory record: its raw name, compressed size, and the bytes of the file it claims,
// from its local header to the end of its compressed data ([start, end)).
struct Record {
  std::string name;
  uint64_t compressedSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// A candidate central directory: the records of one end-of-directory record, in directory order.
using Directory = std::vector<Record>;

// The central directories of `expectedCount` records that the file's end records describe, the
// last end record in the file first, each complete (one whose records cannot all be read is left
// out); at most kMostDirectories. `read(offset, size, out)` reads `size` bytes at `offset` and
// returns false when they are not all there. An archive usually has one; more come back only when
// a comment holds end records too, and the caller picks the one its archive library reads.
constexpr size_t kMostDirectories = 4;
template <typename Read>
std::vector<Directory> Directories(uint64_t fileSize, uint64_t expectedCount, Read read);

// Marks, for each record, whether the bytes it claims overlap those of another record.
std::vector<bool> Overlapping(const Directory &records);

// Implementation detail of Directories: the byte reader behind a function pointer.
using ReadFn = bool (*)(void *context, uint64_t offset, uint64_t size, unsigned char *out);
std::vector<Directory> DirectoriesOf(uint64_t fileSize, uint64_t expectedCount, ReadFn read,
                                     void *context);

template <typename Read>
std::vector<Directory> Directories(uint64_t fileSize, uint64_t expectedCount, Read read) {
  return DirectoriesOf(
      fileSize, expectedCount,
      [](void *context, uint64_t offset, uint64_t size, unsigned char *out) {
        return (*static_cast<Read *>(context))(offset, size, out);
      },
      &read);
}

}  // namespace kalders::zip::layout
