// Random blocks for comparing the block copy with its reference: small shapes of one to eight
// dimensions, positions and sizes that often fall outside the arrays, steps of either sign with an
// occasional zero, and keyword vectors that are sometimes absent or too short.
#pragma once

#include <random>
#include <sstream>

#include "slab_reference.h"

namespace slabref {

class RandomBlocks {
 public:
  explicit RandomBlocks(uint32_t seed) : rng_(seed) {}

  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Between(1, 100) <= percent; }

  // srcDims.size() dimensions; a paste target when paste is set.
  Args Next(bool paste) {
    Args a;
    // Mostly one to four dimensions; now and then up to eight, kept small.
    const int n = Chance(15) ? Between(5, 8) : Between(1, 4);
    const int maxDim = n > 4 ? 3 : 9;
    for (int i = 0; i < n; ++i) a.srcDims.push_back(Between(1, maxDim));
    if (paste)
      for (int i = 0; i < n; ++i) a.dstDims.push_back(Between(1, maxDim));
    a.clip = Chance(50);
    const int64_t far = maxDim + 2;
    a.position = Vector(n, -3, static_cast<int>(far));
    a.stride = Steps(n);
    a.size = Vector(n, -2, static_cast<int>(far + 2));
    if (paste) {
      a.pastePosition = Vector(n, -3, static_cast<int>(far));
      a.pasteStride = Steps(n);
    }
    return a;
  }

  // A source or destination filled with distinct bytes.
  std::vector<unsigned char> Data(size_t bytes) {
    std::vector<unsigned char> d(bytes);
    for (auto &b : d) b = static_cast<unsigned char>(Between(0, 255));
    return d;
  }

 private:
  // Absent one time in three; one value short one time in twenty.
  Values Vector(int n, int lo, int hi) {
    if (Chance(33)) return std::nullopt;
    std::vector<int32_t> v(static_cast<size_t>(Chance(5) ? n - 1 : n));
    for (auto &x : v) x = Between(lo, hi);
    if (v.empty()) return std::nullopt;
    return v;
  }
  Values Steps(int n) {
    Values v = Vector(n, -3, 3);
    if (v)
      for (auto &x : *v)
        if (x == 0 && !Chance(10)) x = 1;  // a zero step now and then, not every third time
    return v;
  }

  std::mt19937 rng_;
};

// The case as text, for failure messages.
inline std::string Describe(const Args &a) {
  std::ostringstream out;
  auto list = [&](const char *name, const std::vector<int64_t> &v) {
    out << name << "=[";
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    out << "] ";
  };
  auto values = [&](const char *name, const Values &v) {
    if (!v) return;
    list(name, std::vector<int64_t>(v->begin(), v->end()));
  };
  list("src", a.srcDims);
  if (!a.dstDims.empty()) list("dst", a.dstDims);
  if (a.clip) out << "/CLIP ";
  values("POSITION", a.position);
  values("STRIDE", a.stride);
  values("SIZE", a.size);
  values("PASTE_POSITION", a.pastePosition);
  values("PASTE_STRIDE", a.pasteStride);
  return out.str();
}

inline int64_t Elements(const std::vector<int64_t> &dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

}  // namespace slabref
