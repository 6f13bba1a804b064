// MemGzipStream on its own: writer and reader over fixed blocks, checked against zlib's own gzip
// wrapper, with guard bytes around every block the writer fills.
#include "pack/mem_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kalders::pack {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes out(n);
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(i % 61 < 40 ? 'a' + i % 13 : x >> 24);
  }
  return out;
}

// zlib's own gzip expansion (the check for what the writer produced).
Bytes ZlibGunzip(const Bytes &gz, int *status) {
  Bytes out;
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = const_cast<Bytef *>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  unsigned char buf[4096];
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    *status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (*status == Z_OK);
  inflateEnd(&z);
  return out;
}

// Compresses with a MemGzipStream writer into a block with guard bytes on both sides; returns the
// gzip bytes (empty when the writer failed).
Bytes Compress(const Bytes &data, const char *mode, size_t capacity, int64_t *closed = nullptr) {
  const size_t kGuard = 64;
  Bytes block(capacity + 2 * kGuard, 0xA5);
  MemGzipStream *s = MemGzipOpen(block.data() + kGuard, capacity, mode);
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  MemGzipWrite(s, data.data(), data.size());
  const int64_t length = MemGzipClose(s);
  if (closed) *closed = length;
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(block[i], 0xA5) << "guard before the block, byte " << i;
    EXPECT_EQ(block[kGuard + capacity + i], 0xA5) << "guard after the block, byte " << i;
  }
  if (length < 0) return {};
  return Bytes(block.begin() + kGuard, block.begin() + kGuard + length);
}

// Reads a whole stream in pieces of `piece` bytes.
Bytes Expand(const Bytes &gz, size_t piece, int *lastError = nullptr) {
  MemGzipStream *s = MemGzipOpen(const_cast<unsigned char *>(gz.data()), gz.size(), "rb");
  EXPECT_NE(s, nullptr);
  Bytes out;
  Bytes buf(piece);
  for (;;) {
    const int64_t got = MemGzipRead(s, buf.data(), piece);
    if (got <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  if (lastError) *lastError = MemGzipErrorOf(s);
  MemGzipClose(s);
  return out;
}

TEST(MemGzipTest, RoundTripsAcrossPieceSizesAndModes) {
  for (const char *mode : {"wb", "wb9", "wb1", "w0", "wbf", "wbh", "ab"}) {
    // Around the CRC's folding threshold and the 128 KiB pieces that pass through deflate and
    // inflate.
    for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(131071), size_t(131072),
                     size_t(131073), size_t(300000)}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(n));
      const Bytes data = Pattern(n, static_cast<unsigned>(n));
      const Bytes gz = Compress(data, mode, 30 + n + n / 10);
      ASSERT_GE(gz.size(), 18u);
      int status = 0;
      EXPECT_EQ(ZlibGunzip(gz, &status), data);
      EXPECT_EQ(status, Z_STREAM_END);
      for (size_t piece : {size_t(1000), size_t(65536)}) EXPECT_EQ(Expand(gz, piece), data);
    }
  }
}

TEST(MemGzipTest, FullBlockFailsWithoutWritingOutside) {
  const Bytes data = Pattern(50000, 3);
  for (size_t capacity :
       {size_t(0), size_t(5), size_t(10), size_t(17), size_t(1000), size_t(10000)}) {
    SCOPED_TRACE(capacity);
    int64_t closed = 0;
    EXPECT_TRUE(Compress(data, "wb", capacity, &closed).empty());
    EXPECT_EQ(closed, kMemGzipBlockFull);
  }
}

TEST(MemGzipTest, ModesAndWrongUse) {
  unsigned char block[64] = {};
  EXPECT_EQ(MemGzipOpen(block, sizeof block, "b9"), nullptr);
  EXPECT_EQ(MemGzipOpen(block, sizeof block, ""), nullptr);
  // Only the first 80 characters are looked at.
  EXPECT_EQ(MemGzipOpen(block, sizeof block, (std::string(80, 'x') + "w").c_str()), nullptr);
  MemGzipStream *w = MemGzipOpen(block, sizeof block, "wb");
  unsigned char buf[4];
  EXPECT_EQ(MemGzipRead(w, buf, sizeof buf), -1);
  EXPECT_EQ(MemGzipErrorOf(w), kMemGzipWrongMode);
  MemGzipClose(w);
  MemGzipStream *r = MemGzipOpen(block, sizeof block, "rb");
  EXPECT_EQ(MemGzipWrite(r, buf, sizeof buf), 0u);
  MemGzipClose(r);
}

// A member with every optional header field, built by hand around zlib's raw deflate data.
Bytes MemberWithAllFields(const Bytes &data) {
  Bytes gz = {0x1F, 0x8B, 8, 0x02 | 0x04 | 0x08 | 0x10, 1, 2, 3, 4, 0, 3};
  gz.insert(gz.end(), {5, 0, 'x', 'x', 'x', 'x', 'x'});         // extra field of 5 bytes
  gz.insert(gz.end(), {'n', 'a', 'm', 'e', 0});                 // file name
  gz.insert(gz.end(), {'c', 'o', 'm', 'm', 'e', 'n', 't', 0});  // comment
  const uLong headerCrc = crc32(0, gz.data(), static_cast<uInt>(gz.size()));
  gz.insert(gz.end(),
            {static_cast<unsigned char>(headerCrc), static_cast<unsigned char>(headerCrc >> 8)});
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes raw(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  deflate(&z, Z_FINISH);
  raw.resize(z.total_out);
  deflateEnd(&z);
  gz.insert(gz.end(), raw.begin(), raw.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<unsigned char>(n >> (8 * i)));
  return gz;
}

TEST(MemGzipTest, ReaderSkipsOptionalHeaderFields) {
  const Bytes data = Pattern(3000, 4);
  const Bytes gz = MemberWithAllFields(data);
  int status = 0;
  ASSERT_EQ(ZlibGunzip(gz, &status), data);  // the hand-made member is valid gzip
  int error = 0;
  EXPECT_EQ(Expand(gz, 512, &error), data);
  EXPECT_EQ(error, kMemGzipEnd);
}

TEST(MemGzipTest, BadHeadersAreDataErrors) {
  const Bytes good = MemberWithAllFields(Pattern(100, 5));
  struct Row {
    const char *name;
    size_t index;
    unsigned char value;
  } rows[] = {{"method", 2, 7}, {"reserved flag", 3, 0x20 | 0x08}, {"reserved flag 0x80", 3, 0x80}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes gz = good;
    gz[row.index] = row.value;
    int error = 0;
    EXPECT_TRUE(Expand(gz, 512, &error).empty());
    EXPECT_EQ(error, kMemGzipDataError);
  }
  // A header cut inside its name field.
  int error = 0;
  EXPECT_TRUE(Expand(Bytes(good.begin(), good.begin() + 20), 512, &error).empty());
  EXPECT_EQ(error, kMemGzipDataError);
}

TEST(MemGzipTest, EveryTruncationStaysInsideTheBlock) {
  const Bytes data = Pattern(20000, 6);
  const Bytes gz = Compress(data, "wb", 30 + 22000);
  for (size_t cut = 0; cut <= gz.size(); ++cut) {
    // Every cut through the header and the trailer, a sample of those through the deflate data.
    if (cut > 64 && cut + 16 < gz.size() && cut % 13 != 0) continue;
    // A block of exactly `cut` bytes on the heap, so that a read past it is caught by the
    // sanitiser.
    Bytes part(gz.begin(), gz.begin() + cut);
    int error = 0;
    const Bytes got = Expand(part, 4096, &error);
    if (cut < 2) {
      // Too short for the magic: the byte passes through as it is.
      EXPECT_EQ(got, part);
      continue;
    }
    ASSERT_LE(got.size(), data.size()) << cut;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << cut;
    // A member cut anywhere, its trailer included, is a data error, never a quiet end.
    EXPECT_EQ(error, cut == gz.size() ? kMemGzipEnd : kMemGzipDataError) << cut;
  }
}

TEST(MemGzipTest, EachMembersLengthFieldIsChecked) {
  const Bytes first = Pattern(3000, 8);
  const Bytes second = Pattern(500, 9);
  Bytes gz = Compress(first, "wb", 4000);
  const Bytes more = Compress(second, "wb", 1000);
  gz.insert(gz.end(), more.begin(), more.end());
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  int error = 0;
  EXPECT_EQ(Expand(gz, 777, &error), both);
  EXPECT_EQ(error, kMemGzipEnd);
  // The first member's length field one off: its CRC still matches, its length does not.
  const size_t firstLength = gz.size() - more.size();
  for (size_t at : {firstLength - 4, gz.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = gz;
    bad[at] ^= 1;
    const Bytes got = Expand(bad, 777, &error);
    EXPECT_EQ(error, kMemGzipDataError);
    EXPECT_LE(got.size(), both.size());
  }
}

TEST(MemGzipTest, CorruptDeflateDataNeverOverrunsTheCallersBuffer) {
  const Bytes data = Pattern(20000, 7);
  const Bytes gz = Compress(data, "wb", 30 + 22000);
  for (size_t i = 10; i + 8 < gz.size(); i += 37) {
    Bytes bad = gz;
    bad[i] ^= 0x5A;
    MemGzipStream *s = MemGzipOpen(bad.data(), bad.size(), "rb");
    Bytes out(1000 + 16, 0xEE);
    int64_t total = 0;
    for (int k = 0; k < 100; ++k) {
      const int64_t got = MemGzipRead(s, out.data(), 1000);
      if (got <= 0) break;
      ASSERT_LE(got, 1000);
      total += got;
    }
    for (size_t g = 1000; g < out.size(); ++g) ASSERT_EQ(out[g], 0xEE) << i;
    MemGzipClose(s);
    EXPECT_LE(total, 100000);
  }
}

}  // namespace
}  // namespace kalders::pack
