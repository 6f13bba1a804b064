// CRC-32 by folding. The message is a polynomial over GF(2) whose first bit has the highest
// degree; a 16-byte block loaded little-endian holds the coefficients of x^127 (bit 0) down to x^0
// (bit 127). A block B standing D bytes before the end of what has been folded so far contributes
// B * x^(8D) modulo P; writing B = H * x^64 + L (H: its first 8 bytes), that is congruent to
// H * x^(64+8D) + L * x^(8D), a polynomial of degree < 96 that can be added into the block D bytes
// further on. A 64 x 64 carry-less product of H with the 64-bit form of a constant K (coefficient
// of x^d at bit 63 - d) holds x * H * K in the 128-bit block form, so each constant is x^(n-1) mod
// P. Four or eight blocks are folded in parallel, then combined, and the last block plus the tail
// bytes are reduced by libdeflate's CRC from a zero register.
//
// Measured on the development machine (the pack benchmark prints it): libdeflate's CRC is as fast
// as the 128-bit folding in four or eight chains, so the plain CRC uses it, apart from the 512-bit
// folding, which is about twice as fast; folding while copying beats a copy followed by
// libdeflate's CRC by half again, and the 512-bit folding while copying (64-byte loads and stores,
// the products hidden behind the memory) halves the eight chains' time again, close to a plain
// copy: the copying forms keep all three.
#include "crc32.h"

#include <immintrin.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace kalders::pack {

namespace {

constexpr size_t kFoldThreshold = 256;  // shorter copies: copied, then libdeflate's CRC
// The folding loops ask for the data this far ahead. The hardware's own prefetching stops at each
// 4 KiB page; asking a page ahead keeps the memory busy across the page boundaries, which on a
// long input read from memory makes the loop about a third faster. (A hint: an address past the
// end is never read and cannot fault.)
constexpr size_t kPrefetchAhead = 4096;
constexpr size_t kWideThreshold = 1024;  // the 512-bit folding pays off from here

// Asks for the 128 bytes kPrefetchAhead past p.
inline void Prefetch(const unsigned char *p) {
  _mm_prefetch(reinterpret_cast<const char *>(p + kPrefetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char *>(p + kPrefetchAhead + 64), _MM_HINT_T0);
}

inline uint32_t Library(uint32_t crc, const unsigned char *p, size_t n) {
  return static_cast<uint32_t>(libdeflate_crc32(crc, p, n));
}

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
constexpr FoldPair kFold80 = Fold(80), kFold96 = Fold(96), kFold112 = Fold(112);
constexpr FoldPair kFold128 = Fold(128), kFold192 = Fold(192), kFold256 = Fold(256);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Constants(FoldPair f) {
  return _mm_set_epi64x(static_cast<long long>(f.second), static_cast<long long>(f.first));
}

// The block folded forward by the distance the constants stand for.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldBlock(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

// Folds four blocks in parallel, 64 bytes per round, and stores every block it loads at the same
// offset in `out`: one pass over the data both copies it and folds it, the carry-less products
// running while the copy waits on memory. Returns the CRC; the bytes after the last whole 16-byte
// block are neither copied nor folded (*done tells how many were).
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldedCrcCopy(uint32_t crc, unsigned char *out,
                                                                const unsigned char *p, size_t n,
                                                                size_t *done) {
  const __m128i k64 = Constants(kFold64);
  const __m128i k16 = Constants(kFold16);
  const unsigned char *const start = p;
  auto load = [](const unsigned char *q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  };
  auto store = [](unsigned char *q, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
  };
  __m128i b0 = load(p), b1 = load(p + 16), b2 = load(p + 32), b3 = load(p + 48);
  store(out, b0);
  store(out + 16, b1);
  store(out + 32, b2);
  store(out + 48, b3);
  __m128i a0 = _mm_xor_si128(b0, _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i a1 = b1, a2 = b2, a3 = b3;
  p += 64;
  out += 64;
  n -= 64;
  for (; n >= 64; p += 64, out += 64, n -= 64) {
    _mm_prefetch(reinterpret_cast<const char *>(p + kPrefetchAhead), _MM_HINT_T0);
    b0 = load(p);
    b1 = load(p + 16);
    b2 = load(p + 32);
    b3 = load(p + 48);
    store(out, b0);
    store(out + 16, b1);
    store(out + 32, b2);
    store(out + 48, b3);
    a0 = _mm_xor_si128(FoldBlock(a0, k64), b0);
    a1 = _mm_xor_si128(FoldBlock(a1, k64), b1);
    a2 = _mm_xor_si128(FoldBlock(a2, k64), b2);
    a3 = _mm_xor_si128(FoldBlock(a3, k64), b3);
  }
  __m128i acc = _mm_xor_si128(
      _mm_xor_si128(FoldBlock(a0, Constants(kFold48)), FoldBlock(a1, Constants(kFold32))),
      _mm_xor_si128(FoldBlock(a2, k16), a3));
  for (; n >= 16; p += 16, out += 16, n -= 16) {
    const __m128i b = load(p);
    store(out, b);
    acc = _mm_xor_si128(FoldBlock(acc, k16), b);
  }
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), acc);
  *done = static_cast<size_t>(p - start);
  // From a zero register: the value for a register of all ones is ~0 inverted, i.e. 0xFFFFFFFF.
  return Library(0xFFFFFFFFu, last, sizeof last);
}

// Eight blocks folded in parallel, 128 bytes per round, in three-operand (VEX) form: with eight
// independent chains the carry-less multiplier is never waiting on the result of a previous round,
// and the data is xor-ed in straight from memory. The copying form moves the bytes in 32-byte
// loads and stores, apart from the 16-byte loads that feed the folding (which hit the cache line
// just loaded). The eight registers live in a 128-byte state between calls, so that a message can
// be folded in pieces of whole rounds and reduced once at its end.
#define KALDERS_EIGHT_TARGET __attribute__((target("avx2,pclmul")))

constexpr size_t kRound = 128;

KALDERS_EIGHT_TARGET inline __m128i EightConstants(FoldPair f) {
  return _mm_set_epi64x(static_cast<long long>(f.second), static_cast<long long>(f.first));
}

KALDERS_EIGHT_TARGET inline __m128i FoldInto(__m128i block, __m128i k, __m128i data) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11)),
      data);
}

KALDERS_EIGHT_TARGET inline __m128i Load16(const unsigned char *q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

KALDERS_EIGHT_TARGET inline void CopyRound(unsigned char *to, const unsigned char *from) {
  for (size_t i = 0; i < kRound; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i)));
}

// Folds `rounds` rounds of 128 bytes at p into the state (copying them to out as well when out is
// not null). A state not yet started takes the first round as it is, with the register's starting
// value `crc` added into the message's first 32 bits.
template <bool kCopy>
KALDERS_EIGHT_TARGET void EightRounds(unsigned char state[kRound], bool *started, uint32_t crc,
                                      unsigned char *out, const unsigned char *p, size_t rounds) {
  if (rounds == 0) return;
  __m128i a[8];
  if (*started) {
    for (int i = 0; i < 8; ++i) a[i] = Load16(state + 16 * i);
  } else {
    if (kCopy) CopyRound(out, p);
    for (int i = 0; i < 8; ++i) a[i] = Load16(p + 16 * i);
    a[0] = _mm_xor_si128(a[0], _mm_cvtsi32_si128(static_cast<int>(~crc)));
    p += kRound;
    out += kCopy ? kRound : 0;
    --rounds;
    *started = true;
  }
  const __m128i k128 = EightConstants(kFold128);
  for (; rounds; --rounds, p += kRound) {
    Prefetch(p);
    if (kCopy) {
      CopyRound(out, p);
      out += kRound;
    }
    for (int i = 0; i < 8; ++i) a[i] = FoldInto(a[i], k128, Load16(p + 16 * i));
  }
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 16 * i), a[i]);
}

// The CRC of a started state followed by the n < 128 bytes at p.
KALDERS_EIGHT_TARGET uint32_t EightFinish(const unsigned char state[kRound], const unsigned char *p,
                                          size_t n) {
  // Each register folded forward onto the last one, by the distance that separates them.
  const FoldPair toLast[7] = {kFold112, kFold96, kFold80, kFold64, kFold48, kFold32, kFold16};
  __m128i acc = Load16(state + 16 * 7);
  for (int i = 0; i < 7; ++i)
    acc = FoldInto(Load16(state + 16 * i), EightConstants(toLast[i]), acc);
  const __m128i k16 = EightConstants(kFold16);
  for (; n >= 16; p += 16, n -= 16) acc = FoldInto(acc, k16, Load16(p));
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), acc);
  // From a zero register, as above.
  return Library(Library(0xFFFFFFFFu, last, sizeof last), p, n);
}

// The whole of n >= 128 bytes at p copied to out and folded in one call.
uint32_t EightFoldCopy(uint32_t crc, unsigned char *out, const unsigned char *p, size_t n) {
  alignas(16) unsigned char state[kRound];
  bool started = false;
  const size_t whole = n / kRound * kRound;
  EightRounds<true>(state, &started, crc, out, p, whole / kRound);
  memcpy(out + whole, p + whole, n - whole);
  return EightFinish(state, p + whole, n - whole);
}

// The same folding four blocks to a register, 256 bytes per round, where the processor has
// 512-bit carry-less multiplication: lane j of accumulator i holds bytes 64 i + 16 j of a round.
#define KALDERS_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

KALDERS_WIDE_TARGET inline __m512i WideConstants(FoldPair f) {
  const auto first = static_cast<long long>(f.first), second = static_cast<long long>(f.second);
  return _mm512_set_epi64(second, first, second, first, second, first, second, first);
}

KALDERS_WIDE_TARGET inline __m512i FoldWide(__m512i blocks, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(blocks, k, 0x00),
                          _mm512_clmulepi64_epi128(blocks, k, 0x11));
}

KALDERS_WIDE_TARGET inline __m512i LoadWide(const unsigned char *q) {
  return _mm512_loadu_si512(q);
}

constexpr size_t kWideRound = 256;

// Folds `rounds` rounds of 256 bytes at p into the state (copying them to out as well when out is
// not null), as EightRounds does with its rounds: the four registers live in a 256-byte state
// between calls, and a state not yet started takes the first round with `crc` added in. The
// copying form loads each 64 bytes once, stores them and folds them from the same register.
template <bool kCopy>
KALDERS_WIDE_TARGET void WideRounds(unsigned char state[kWideRound], bool *started, uint32_t crc,
                                    unsigned char *out, const unsigned char *p, size_t rounds) {
  if (rounds == 0) return;
  __m512i a[4];
  if (*started) {
    for (int i = 0; i < 4; ++i) a[i] = LoadWide(state + 64 * i);
  } else {
    for (int i = 0; i < 4; ++i) {
      a[i] = LoadWide(p + 64 * i);
      if (kCopy) _mm512_storeu_si512(out + 64 * i, a[i]);
    }
    a[0] =
        _mm512_xor_si512(a[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
    p += kWideRound;
    out += kCopy ? kWideRound : 0;
    --rounds;
    *started = true;
  }
  const __m512i k256 = WideConstants(kFold256);
  for (; rounds; --rounds, p += kWideRound) {
    Prefetch(p);
    Prefetch(p + 128);
    for (int i = 0; i < 4; ++i) {
      const __m512i b = LoadWide(p + 64 * i);
      if (kCopy) _mm512_storeu_si512(out + 64 * i, b);
      a[i] = _mm512_xor_si512(FoldWide(a[i], k256), b);
    }
    out += kCopy ? kWideRound : 0;
  }
  for (int i = 0; i < 4; ++i) _mm512_storeu_si512(state + 64 * i, a[i]);
}

// The CRC of a started state followed by the n < 256 bytes at p.
KALDERS_WIDE_TARGET uint32_t WideFinish(const unsigned char state[kWideRound],
                                        const unsigned char *p, size_t n) {
  const __m512i k64 = WideConstants(kFold64);
  __m512i acc = _mm512_xor_si512(
      _mm512_xor_si512(FoldWide(LoadWide(state), WideConstants(kFold192)),
                       FoldWide(LoadWide(state + 64), WideConstants(kFold128))),
      _mm512_xor_si512(FoldWide(LoadWide(state + 128), k64), LoadWide(state + 192)));
  for (; n >= 64; p += 64, n -= 64) acc = _mm512_xor_si512(FoldWide(acc, k64), LoadWide(p));
  // The four lanes onto the last one.
  unsigned char lanes[64];
  _mm512_storeu_si512(lanes, acc);
  auto lane = [&lanes](int j) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(lanes + 16 * j));
  };
  const __m128i k16 = Constants(kFold16);
  __m128i one = _mm_xor_si128(
      _mm_xor_si128(FoldBlock(lane(0), Constants(kFold48)), FoldBlock(lane(1), Constants(kFold32))),
      _mm_xor_si128(FoldBlock(lane(2), k16), lane(3)));
  for (; n >= 16; p += 16, n -= 16)
    one = _mm_xor_si128(FoldBlock(one, k16), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), one);
  return Library(Library(0xFFFFFFFFu, last, sizeof last), p, n);
}

// The whole of n >= 256 bytes at p folded (and copied to out, when not null) in one call.
template <bool kCopy>
uint32_t WideFold(uint32_t crc, unsigned char *out, const unsigned char *p, size_t n) {
  alignas(64) unsigned char state[kWideRound];
  bool started = false;
  const size_t whole = n / kWideRound * kWideRound;
  WideRounds<kCopy>(state, &started, crc, out, p, whole / kWideRound);
  if (kCopy) memcpy(out + whole, p + whole, n - whole);
  return WideFinish(state, p + whole, n - whole);
}

}  // namespace

bool Crc32KernelAvailable(Crc32Kernel kernel) {
  static const bool carryless =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  static const bool eightfold = carryless && __builtin_cpu_supports("avx2");
  static const bool wide =
      carryless && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  switch (kernel) {
    case kCrc32Library:
      return true;
    case kCrc32Carryless:
      return carryless;
    case kCrc32Eightfold:
      return eightfold;
    case kCrc32Wide:
      return wide;
  }
  return false;
}

uint32_t Crc32UpdateWith(Crc32Kernel kernel, uint32_t crc, const unsigned char *data, size_t n) {
  if (kernel == kCrc32Wide && n >= kWideThreshold && Crc32KernelAvailable(kCrc32Wide))
    return WideFold<false>(crc, nullptr, data, n);
  return Library(crc, data, n);
}

uint32_t Crc32CopyWith(Crc32Kernel kernel, uint32_t crc, unsigned char *out,
                       const unsigned char *data, size_t n) {
  if (kernel == kCrc32Wide && n >= kWideThreshold && Crc32KernelAvailable(kCrc32Wide))
    return WideFold<true>(crc, out, data, n);
  if (kernel >= kCrc32Eightfold && n >= kFoldThreshold && Crc32KernelAvailable(kCrc32Eightfold))
    return EightFoldCopy(crc, out, data, n);
  if (kernel != kCrc32Library && n >= kFoldThreshold && Crc32KernelAvailable(kCrc32Carryless)) {
    size_t done = 0;
    crc = FoldedCrcCopy(crc, out, data, n, &done);
    out += done;
    data += done;
    n -= done;
  }
  memcpy(out, data, n);
  return Library(crc, data, n);
}

namespace {

Crc32Kernel BestKernel() {
  static const Crc32Kernel best = Crc32KernelAvailable(kCrc32Wide)        ? kCrc32Wide
                                  : Crc32KernelAvailable(kCrc32Eightfold) ? kCrc32Eightfold
                                  : Crc32KernelAvailable(kCrc32Carryless) ? kCrc32Carryless
                                                                          : kCrc32Library;
  return best;
}

}  // namespace

uint32_t Crc32Copy(uint32_t crc, unsigned char *out, const unsigned char *data, size_t n) {
  return Crc32CopyWith(BestKernel(), crc, out, data, n);
}

Crc32CopyStream::Crc32CopyStream(unsigned char *out, Crc32Kernel kernel)
    : out_(out),
      kernel_(kernel),
      wide_(kernel == kCrc32Wide && Crc32KernelAvailable(kCrc32Wide)),
      eightfold_(wide_ || (kernel >= kCrc32Eightfold && Crc32KernelAvailable(kCrc32Eightfold))),
      round_(wide_ ? kWideRound : kRound) {}

Crc32CopyStream::Crc32CopyStream(unsigned char *out) : Crc32CopyStream(out, BestKernel()) {}

void Crc32CopyStream::Rounds(bool copy, const unsigned char *data, size_t rounds) {
  if (wide_) {
    if (copy)
      WideRounds<true>(state_, &started_, 0, out_ + written_, data, rounds);
    else
      WideRounds<false>(state_, &started_, 0, nullptr, out_ + folded_, rounds);
  } else {
    if (copy)
      EightRounds<true>(state_, &started_, 0, out_ + written_, data, rounds);
    else
      EightRounds<false>(state_, &started_, 0, nullptr, out_ + folded_, rounds);
  }
}

void Crc32CopyStream::Copy(const unsigned char *data, size_t n) {
  if (!eightfold_) {
    crc_ = Crc32CopyWith(kernel_, crc_, out_ + written_, data, n);
    written_ += n;
    return;
  }
  // First the round begun by earlier pieces, completed in the output and folded from there.
  const size_t pending = written_ - folded_;
  if (pending) {
    const size_t take = std::min(n, round_ - pending);
    memcpy(out_ + written_, data, take);
    written_ += take;
    data += take;
    n -= take;
    if (written_ - folded_ < round_) return;
    Rounds(false, nullptr, 1);
    folded_ += round_;
  }
  // Then whole rounds copied and folded in one pass, and the rest left pending.
  const size_t rounds = n / round_;
  Rounds(true, data, rounds);
  written_ += rounds * round_;
  folded_ = written_;
  memcpy(out_ + written_, data + rounds * round_, n - rounds * round_);
  written_ += n - rounds * round_;
}

uint32_t Crc32CopyStream::Finish() const {
  if (!eightfold_) return crc_;
  if (!started_) return Library(0, out_, written_);
  if (wide_) return WideFinish(state_, out_ + folded_, written_ - folded_);
  return EightFinish(state_, out_ + folded_, written_ - folded_);
}

uint32_t Crc32Update(uint32_t crc, const unsigned char *data, size_t n) {
  return Crc32UpdateWith(BestKernel(), crc, data, n);
}

}  // namespace kalders::pack
