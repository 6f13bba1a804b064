// What the fuzz targets that go through a routine share: the real module loaded once into the
// embedded host, and a check that a call left nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalders_host/host.h"

namespace kfuzz {

// Loads the module into the embedded host on the first call (strict keyword checks on, printed
// text kept out of the fuzzer's output); stops the program if the module does not load.
void LoadModuleOnce();

// Stops the program (a crash the fuzzer reports) with `what` when `condition` is false.
void Require(bool condition, const char *what);

// Counts of what a call could leak, taken before it; Check() stops the program when the call
// left a host temporary, host memory or an open keyword processing behind, and forgets the text
// the call printed.
class Balance {
 public:
  Balance();
  void Check();

 private:
  int64_t temporaries_;
  int64_t memory_;
};

// A named variable of the host, deleted when this goes out of scope.
class NamedVariable {
 public:
  explicit NamedVariable(const std::string &name) : v_(khost::NewNamed(name)) {}
  ~NamedVariable() { khost::DeleteNamed(v_); }
  NamedVariable(const NamedVariable &) = delete;
  NamedVariable &operator=(const NamedVariable &) = delete;
  IDL_VPTR get() const { return v_; }

 private:
  IDL_VPTR v_;
};

// Descriptors this process holds open right now.
int OpenDescriptors();

// Reads an input from the front: bytes, then little-endian 32-bit words; zeros once the input is
// used up, so that every input, however short, gives a whole set of values.
class InputReader {
 public:
  InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }
  bool AtEnd() const { return at_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// A byte vector temporary holding `bytes` (an empty input gives a one-byte vector: the host has
// no empty arrays).
IDL_VPTR ByteVector(const uint8_t *bytes, size_t size);

}  // namespace kfuzz
