// CRC-32 of the gzip format (reflected polynomial 0xEDB88320, inverted before and after), in the
// same convention as zlib's crc32(): Crc32Update(0, data, n) is the CRC of the data, and
// Crc32Update(Crc32Update(0, a, n), b, m) the CRC of a followed by b.
//
// Long inputs are folded with 512-bit carry-less multiplication where the processor has it (the
// fold constants are powers of x modulo the polynomial, computed at compile time); other inputs
// and processors go through libdeflate's CRC, which is as fast as narrower foldings. Copying
// forms fold while they copy, in the widest form the processor runs (chosen once at run time),
// which beats a copy followed by a CRC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::pack {

uint32_t Crc32Update(uint32_t crc, const unsigned char *data, size_t n);

// Copies n bytes from data to out (which must not overlap) and returns
// Crc32Update(crc, data, n), in one pass over the bytes where the processor has carry-less
// multiplication: the folding runs while the copy waits on memory.
uint32_t Crc32Copy(uint32_t crc, unsigned char *out, const unsigned char *data, size_t n);

// The ways of computing it, fastest last. Each gives the same value; Crc32Update and Crc32Copy use
// the fastest the processor has. The ...With forms run a chosen one (a kernel the processor lacks,
// or an input too short for it, goes to the next slower one), so that tests can check each.
enum Crc32Kernel {
  kCrc32Library,    // libdeflate's CRC (copies: a copy, then the CRC)
  kCrc32Carryless,  // copies: 128-bit carry-less multiplication, 64 bytes per round (SSE4.1)
  kCrc32Eightfold,  // copies: the same, 128 bytes per round in eight chains, 32-byte copies (AVX2)
  kCrc32Wide,       // 512-bit carry-less multiplication, 256 bytes per round (AVX-512)
};
bool Crc32KernelAvailable(Crc32Kernel kernel);
// The plain CRC runs kCrc32Wide or libdeflate's (the two narrower foldings are no faster than it).
uint32_t Crc32UpdateWith(Crc32Kernel kernel, uint32_t crc, const unsigned char *data, size_t n);
// Crc32Copy with a chosen kernel (kCrc32Wide: 512-bit loads and stores, folded four blocks to a
// register, from 1 KiB on; shorter copies as kCrc32Eightfold does).
uint32_t Crc32CopyWith(Crc32Kernel kernel, uint32_t crc, unsigned char *out,
                       const unsigned char *data, size_t n);

// The CRC-32 of bytes copied piece by piece into one contiguous output, as Crc32Copy makes it,
// but with the folding carried from piece to piece and the value reduced once, at the end: the
// pieces (the stored blocks of deflate data, for instance) can be of any length. The output must
// not overlap the pieces, and Finish gives the CRC of everything copied so far.
class Crc32CopyStream {
 public:
  explicit Crc32CopyStream(unsigned char *out);
  Crc32CopyStream(unsigned char *out, Crc32Kernel kernel);
  void Copy(const unsigned char *data, size_t n);
  uint32_t Finish() const;

 private:
  // Folds whole rounds into the state: copied from data to the output's end when `copy`, else
  // the round already in the output after folded_.
  void Rounds(bool copy, const unsigned char *data, size_t rounds);

  unsigned char *out_;
  Crc32Kernel kernel_;
  bool wide_;             // the 512-bit folding, in rounds of 256 bytes (else of 128)
  bool eightfold_;        // the folding state is carried; otherwise crc_ is, piece by piece
  size_t round_;          // bytes per round of the carried folding
  size_t written_ = 0;    // bytes copied to out_
  size_t folded_ = 0;     // bytes of out_ in the state (whole rounds); the rest is pending
  bool started_ = false;  // the state holds the first round
  uint32_t crc_ = 0;
  alignas(64) unsigned char state_[256];
};

}  // namespace kalders::pack
