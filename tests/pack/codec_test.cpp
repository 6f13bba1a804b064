// The codec's two decoders side by side: whatever the fast decoder settles must be exactly what
// zlib gives, over whole streams of every block kind and over cut, damaged and mismatched ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pack/crc32.h"
#include "pack/mem_gzip.h"
#include "pack/pack_codec.h"

namespace kalders::pack {
namespace {

using Bytes = std::vector<unsigned char>;

// Text-like bytes with random stretches, so that deflate makes compressed blocks.
Bytes Mixed(size_t n, unsigned seed) {
  Bytes out(n);
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(i % 97 < 70 ? 'a' + i % 11 : x >> 24);
  }
  return out;
}
Bytes Random(size_t n, unsigned seed) {
  Bytes out(n);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<unsigned char>(x >> 32);
  }
  return out;
}

// Raw deflate data of the bytes: the first half at level `first`, the rest at level `second`
// (a change of level ends a block, so 0 then 6 gives stored blocks followed by compressed ones).
Bytes RawDeflate(const Bytes &data, int first, int second) {
  z_stream z{};
  deflateInit2(&z, first, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()) + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const size_t half = data.size() / 2;
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(half);
  deflate(&z, Z_NO_FLUSH);
  deflateParams(&z, second, Z_DEFAULT_STRATEGY);
  z.avail_in += static_cast<uInt>(data.size() - half);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void PutLittle32(Bytes *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A gzip member around raw deflate data.
Bytes Member(const Bytes &data, int first, int second) {
  Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  const Bytes raw = RawDeflate(data, first, second);
  gz.insert(gz.end(), raw.begin(), raw.end());
  PutLittle32(&gz, Crc32Update(0, data.data(), data.size()));
  PutLittle32(&gz, static_cast<uint32_t>(data.size()));
  return gz;
}

// A zlib stream: header, raw deflate data, Adler-32 (most significant byte first).
Bytes ZlibStream(const Bytes &data, int first, int second) {
  Bytes z = {0x78, 0x9C};
  const Bytes raw = RawDeflate(data, first, second);
  z.insert(z.end(), raw.begin(), raw.end());
  const uint32_t adler =
      static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
  for (int i = 3; i >= 0; --i) z.push_back(static_cast<unsigned char>(adler >> (8 * i)));
  return z;
}

struct Source {
  const char *name;
  Bytes data;
  int first, second;
};

std::vector<Source> Sources() {
  return {
      {"compressed", Mixed(70000, 1), 6, 6},
      {"stored", Random(200000, 2), 0, 0},
      {"random at the default level", Random(100000, 3), 6, 6},
      {"stored then compressed", Mixed(90000, 4), 0, 6},
      {"compressed then stored", Mixed(90000, 5), 6, 0},
      {"one byte", Bytes{42}, 6, 6},
      {"one stored byte", Bytes{42}, 0, 0},
  };
}

// Every kind of damage, applied to a valid stream: cuts, flipped bytes, bytes added after it.
std::vector<std::pair<std::string, Bytes>> Damaged(const Bytes &good) {
  std::vector<std::pair<std::string, Bytes>> out;
  const size_t n = good.size();
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(5), size_t(11), n / 3, n / 2, n - 9,
                     n - 5, n - 4, n - 1}) {
    if (cut < n)
      out.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
  }
  for (size_t at : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(9), size_t(10), size_t(11),
                    size_t(12), size_t(14), n / 2, n - 8, n - 5, n - 4, n - 1}) {
    if (at >= n) continue;
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[at] ^= flip;
      out.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(flip), bad});
    }
  }
  Bytes longer = good;
  longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  out.push_back({"bytes after", longer});
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  out.push_back({"twice", twice});
  return out;
}

// Runs both zlib decoders on one input and room: the fast one must either stay undecided or agree
// with zlib in outcome, count and every byte. Returns whether the fast decoder decided.
bool ExpectZlibAgreement(const Bytes &in, size_t room) {
  Bytes reference(room + 1, 0x5A), fast(room + 1, 0xA5);
  size_t referenceCount = 0, fastCount = 0;
  const bool referenceOk =
      ZlibExpand(in.data(), in.size(), reference.data(), room, &referenceCount);
  const bool decided = ZlibExpandFast(in.data(), in.size(), fast.data(), room, &fastCount);
  EXPECT_EQ(fast[room], 0xA5) << "wrote past the room";
  if (!decided) return false;
  EXPECT_TRUE(referenceOk) << "the fast decoder accepted what zlib refuses";
  EXPECT_EQ(fastCount, referenceCount);
  EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + fastCount, reference.begin()));
  return true;
}

TEST(CodecTest, ZlibStreamsDecideTheSameWay) {
  for (const Source &source : Sources()) {
    SCOPED_TRACE(source.name);
    const Bytes good = ZlibStream(source.data, source.first, source.second);
    const size_t n = source.data.size();
    // A whole stream with exact room, more room, and too little.
    EXPECT_TRUE(ExpectZlibAgreement(good, n))
        << "a whole stream must be settled by the fast decoder";
    EXPECT_TRUE(ExpectZlibAgreement(good, n + 100));
    EXPECT_FALSE(ExpectZlibAgreement(good, n - 1));
    for (const auto &[what, bad] : Damaged(good)) {
      SCOPED_TRACE(what);
      ExpectZlibAgreement(bad, n);
    }
  }
}

TEST(CodecTest, ZlibHeadersThatZlibRefusesStayUndecided) {
  const Bytes data = Mixed(1000, 6);
  struct Row {
    const char *name;
    unsigned char cmf, flg;
  } rows[] = {
      {"preset dictionary", 0x78, 0xBB},  // check bits valid, dictionary flag set
      {"window of 64 KiB", 0x88, 0x1C},   // window field 8
      {"method 7", 0x77, 0x00},
      {"bad check bits", 0x78, 0x9D},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes z = ZlibStream(data, 6, 6);
    z[0] = row.cmf;
    z[1] = row.flg;
    Bytes out(data.size());
    size_t count = 0;
    EXPECT_FALSE(ZlibExpandFast(z.data(), z.size(), out.data(), out.size(), &count));
    EXPECT_FALSE(ZlibExpand(z.data(), z.size(), out.data(), out.size(), &count));
  }
}

// The first n bytes a reader delivers from a gzip block (the rest zero), as GUNZIP reads it.
Bytes ReaderBytes(const Bytes &gz, size_t n) {
  Bytes out(n, 0);
  MemGzipStream *s = MemGzipOpen(const_cast<unsigned char *>(gz.data()), gz.size(), "rb");
  MemGzipRead(s, out.data(), n);
  MemGzipClose(s);
  return out;
}

// Whole-block gzip expansion: when the fast way settles, its bytes are the reader's.
bool ExpectGzipAgreement(const Bytes &gz, size_t n) {
  Bytes fast(n + 1, 0xA5);
  const bool decided = MemGzipExpandWhole(gz.data(), gz.size(), fast.data(), n);
  EXPECT_EQ(fast[n], 0xA5) << "wrote past the room";
  if (decided) {
    EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + n, ReaderBytes(gz, n).begin()));
  }
  return decided;
}

TEST(CodecTest, GzipMembersDecideTheSameWay) {
  for (const Source &source : Sources()) {
    SCOPED_TRACE(source.name);
    const Bytes good = Member(source.data, source.first, source.second);
    const size_t n = source.data.size();
    EXPECT_TRUE(ExpectGzipAgreement(good, n)) << "a whole member must be settled by the fast way";
    // A size other than the member's own (a lying trailer) is left to the reader.
    EXPECT_FALSE(ExpectGzipAgreement(good, n + 1));
    if (n > 1) {
      EXPECT_FALSE(ExpectGzipAgreement(good, n - 1));
    }
    for (const auto &[what, bad] : Damaged(good)) {
      SCOPED_TRACE(what);
      ExpectGzipAgreement(bad, n);
    }
  }
}

TEST(CodecTest, GzipBlocksTheFastWayLeavesToTheReader) {
  const Bytes data = Mixed(5000, 7);
  const Bytes good = Member(data, 6, 6);
  Bytes badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  Bytes noLength(good.begin(), good.end() - 4);
  Bytes plain = data;  // no gzip magic: delivered as it is
  Bytes flagged = good;
  flagged[3] = 0x20;  // a reserved flag
  for (const auto &[what, block] :
       std::vector<std::pair<const char *, Bytes>>{{"crc mismatch", badCrc},
                                                   {"length field cut", noLength},
                                                   {"not gzip", plain},
                                                   {"reserved flag", flagged}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ExpectGzipAgreement(block, data.size()));
  }
  // Anything after the member (another member, other bytes) is the reader's to deliver.
  Bytes two = good;
  const Bytes second = Member(Mixed(300, 8), 6, 6);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_FALSE(ExpectGzipAgreement(two, data.size()));
  EXPECT_FALSE(ExpectGzipAgreement(two, data.size() + 300));
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(ExpectGzipAgreement(trailing, data.size()));
  // A length field that disagrees with a matching CRC.
  Bytes badLength = good;
  badLength[badLength.size() - 1] ^= 1;
  EXPECT_FALSE(ExpectGzipAgreement(badLength, data.size()));
}

TEST(CodecTest, StoredBlocksWithBadLengthsStayUndecided) {
  const Bytes data = Random(3000, 9);
  Bytes good = Member(data, 0, 0);
  ASSERT_EQ(good[10] & 6, 0) << "the member should start with a stored block";
  Bytes badComplement = good;
  badComplement[13] ^= 1;  // the first block's length complement
  EXPECT_FALSE(ExpectGzipAgreement(badComplement, data.size()));
  Bytes longer = good;
  longer[11] ^= 1;  // the first block's length and its complement, both changed consistently
  longer[13] ^= 1;
  EXPECT_FALSE(ExpectGzipAgreement(longer, data.size()));
}

TEST(CodecTest, DecoderChoiceFollowsTheEnvironment) {
  unsetenv("KALDERS_DECODER");
  EXPECT_EQ(ChosenDecoder(), Decoder::kFast);
  setenv("KALDERS_DECODER", "zlib", 1);
  EXPECT_EQ(ChosenDecoder(), Decoder::kZlib);
  setenv("KALDERS_DECODER", "other", 1);
  EXPECT_EQ(ChosenDecoder(), Decoder::kFast);
  unsetenv("KALDERS_DECODER");
}

}  // namespace
}  // namespace kalders::pack
