// CRC-32 of the gzip format (reflected polynomial 0xEDB88320, inverted before and after), in the
// same convention as zlib's crc32(): Crc32Update(0, data, n) is the CRC of the data, and
// Crc32Update(Crc32Update(0, a, n), b, m) the CRC of a followed by b.
//
// Long inputs are folded 64 bytes at a time with carry-less multiplication when the processor has
// it (the fold constants are powers of x modulo the polynomial, computed once); short inputs,
// the last bytes and processors without it go through zlib.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {

uint32_t Crc32Update(uint32_t crc, const unsigned char *data, size_t n);

}  // namespace kalders
