// Reads fields of outside bytes (file headers, packed headers, scanner strips) with every read
// bounded by the bytes there are. The first read past the end fails the reader for good: it and
// every later read give zero (or null), and ok() says false, so a parser can read a whole header
// and check once at the end that all of it was there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders {

class ByteReader {
 public:
  ByteReader(const void *data, size_t size)
      : data_(static_cast<const uint8_t *>(data)), size_(data ? size : 0) {}

  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }
  size_t remaining() const { return size_ - offset_; }

  // The next n bytes, or null (and the reader failed) when fewer remain.
  const uint8_t *Bytes(size_t n) {
    if (!ok_ || n > size_ - offset_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t *p = data_ + offset_;
    offset_ += n;
    return p;
  }
  void Skip(size_t n) { Bytes(n); }

  uint8_t U8() {
    const uint8_t *p = Bytes(1);
    return p ? p[0] : 0;
  }
  uint16_t U16LE() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32LE() { return static_cast<uint32_t>(Little(4)); }
  uint64_t U64LE() { return Little(8); }
  uint16_t U16BE() { return static_cast<uint16_t>(Big(2)); }
  uint32_t U32BE() { return static_cast<uint32_t>(Big(4)); }
  uint64_t U64BE() { return Big(8); }

  // Up to the next NUL, which is consumed; null (and failed) when no NUL comes before the end.
  const char *CString() {
    if (!ok_) return nullptr;
    for (size_t i = offset_; i < size_; ++i)
      if (data_[i] == 0) return reinterpret_cast<const char *>(Bytes(i - offset_ + 1));
    ok_ = false;
    return nullptr;
  }

 private:
  uint64_t Little(size_t n) {
    const uint8_t *p = Bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; p && i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }
  uint64_t Big(size_t n) {
    const uint8_t *p = Bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; p && i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace kalders
