// CRC-32 by folding. The message is a polynomial over GF(2) whose first bit has the highest
// degree; a 16-byte block loaded little-endian holds the coefficients of x^127 (bit 0) down to x^0
// (bit 127). A block B standing D bytes before the end of what has been folded so far contributes
// B * x^(8D) modulo P; writing B = H * x^64 + L (H: its first 8 bytes), that is congruent to
// H * x^(64+8D) + L * x^(8D), a polynomial of degree < 96 that can be added into the block D bytes
// further on. A 64 x 64 carry-less product of H with the 64-bit form of a constant K (coefficient of
// x^d at bit 63 - d) holds x * H * K in the 128-bit block form, so each constant is x^(n-1) mod P.
// Four blocks are folded in parallel, then combined, and the last block plus the tail bytes are
// reduced by zlib's own CRC from a zero register.
#include "crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <cstring>

namespace kalders {

namespace {

constexpr size_t kFoldThreshold = 256;  // shorter inputs: zlib's table code is as fast

// x^n mod P (P = x^32 + 0x04C11DB7 terms), in the ordinary bit order (bit d = coefficient of x^d).
constexpr uint32_t XPowModP(unsigned n) {
  uint64_t v = 1;
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if (v & 0x100000000ull) v ^= 0x104C11DB7ull;
  }
  return static_cast<uint32_t>(v);
}

constexpr uint32_t Reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1u << i)) r |= 1u << (31 - i);
  return r;
}

// The 64-bit multiplier that folds a block's first (n = 64 + 8D) or second (n = 8D) half forward.
constexpr uint64_t FoldConstant(unsigned n) {
  return static_cast<uint64_t>(Reflect32(XPowModP(n - 1))) << 32;
}

struct FoldPair {
  uint64_t first, second;  // multipliers of the block's first and second 8 bytes
};
constexpr FoldPair Fold(unsigned bytes) {
  return {FoldConstant(64 + 8 * bytes), FoldConstant(8 * bytes)};
}
constexpr FoldPair kFold16 = Fold(16), kFold32 = Fold(32), kFold48 = Fold(48), kFold64 = Fold(64);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Constants(FoldPair f) {
  return _mm_set_epi64x(static_cast<long long>(f.second), static_cast<long long>(f.first));
}

// The block folded forward by the distance the constants stand for.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldBlock(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t FoldedCrc(uint32_t crc, const unsigned char *p,
                                                             size_t n) {
  const __m128i k64 = Constants(kFold64);
  const __m128i k16 = Constants(kFold16);
  auto load = [](const unsigned char *q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  };
  // The register's starting value is added into the first 32 bits of the message.
  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_xor_si128(FoldBlock(a0, k64), load(p));
    a1 = _mm_xor_si128(FoldBlock(a1, k64), load(p + 16));
    a2 = _mm_xor_si128(FoldBlock(a2, k64), load(p + 32));
    a3 = _mm_xor_si128(FoldBlock(a3, k64), load(p + 48));
  }
  __m128i acc = _mm_xor_si128(
      _mm_xor_si128(FoldBlock(a0, Constants(kFold48)), FoldBlock(a1, Constants(kFold32))),
      _mm_xor_si128(FoldBlock(a2, k16), a3));
  for (; n >= 16; p += 16, n -= 16) acc = _mm_xor_si128(FoldBlock(acc, k16), load(p));
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), acc);
  // From a zero register: zlib's value for a register of all ones is ~0 inverted, i.e. 0xFFFFFFFF.
  uint32_t result = static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, last, sizeof last));
  return static_cast<uint32_t>(crc32_z(result, p, n));
}

bool HasCarryless() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const unsigned char *data, size_t n) {
  if (n < kFoldThreshold || !HasCarryless())
    return static_cast<uint32_t>(crc32_z(crc, data, n));
  return FoldedCrc(crc, data, n);
}

}  // namespace kalders
