// A plain reference for the block copy, written the slow obvious way from the rules: sizes shrink
// one element at a time, and every element is copied singly while an odometer walks the block with
// dimension 0 fastest. The tests compare the module and its core with it on random blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace slabref {

using Values = std::optional<std::vector<int32_t>>;

struct Args {
  std::vector<int64_t> srcDims;
  std::vector<int64_t> dstDims;  // empty: no paste, the block becomes a new dense array
  bool clip = false;
  Values pastePosition, pasteStride, position, stride, size;
};

struct Outcome {
  int code = 0;  // 0, or the message code: -6 (word says which values) or -7
  std::string word;
  std::vector<int64_t> size;  // with code 0: elements per dimension
  std::vector<int64_t> position, stride, pastePosition, pasteStride;
};

// Brings one dimension into range; false when the far end lies on the wrong side of the array.
inline bool Adjust(int64_t &first, int64_t step, int64_t &size, int64_t dim, bool &adjusted) {
  if (first < 0) {
    first = 0;
    adjusted = true;
  }
  if (first >= dim) {
    first = dim - 1;
    adjusted = true;
  }
  int64_t m = step * size + first;
  if (m < 0) {
    if (step > 0) return false;
    while (m < 0) {
      --size;
      m -= step;
      adjusted = true;
    }
  }
  if (m > dim) {
    if (step < 0) return false;
    while (m > dim) {
      --size;
      m -= step;
      adjusted = true;
    }
  }
  return true;
}

inline Outcome Plan(const Args &a) {
  Outcome out;
  const size_t n = a.srcDims.size();
  const bool paste = !a.dstDims.empty();
  const std::pair<const Values *, const char *> counted[] = {{&a.pastePosition, "PASTE_POSITION"},
                                                             {&a.pasteStride, "PASTE_STRIDE"},
                                                             {&a.position, "POSITION"},
                                                             {&a.stride, "STRIDE"},
                                                             {&a.size, "SIZE"}};
  for (auto &c : counted)
    if (*c.first && c.first->value().size() < n) return {-6, c.second, {}, {}, {}, {}, {}};
  auto get = [](const Values &v, size_t i, int64_t fallback) {
    return v ? int64_t{(*v)[i]} : fallback;
  };
  out.size.resize(n);
  out.position.resize(n);
  out.stride.resize(n);
  out.pastePosition.resize(n);
  out.pasteStride.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.pastePosition[i] = paste ? get(a.pastePosition, i, 0) : 0;
    out.pasteStride[i] = paste ? get(a.pasteStride, i, 1) : 1;
    out.position[i] = get(a.position, i, 0);
    out.stride[i] = get(a.stride, i, 1);
  }
  for (size_t i = 0; i < n; ++i)
    if (out.stride[i] == 0 || out.pasteStride[i] == 0) return {-6, "stride", {}, {}, {}, {}, {}};
  for (size_t i = 0; i < n; ++i)
    out.size[i] = get(a.size, i, (a.srcDims[i] - out.position[i]) / out.stride[i]);
  bool adjusted = false;
  for (size_t i = 0; i < n; ++i) {
    if (!Adjust(out.position[i], out.stride[i], out.size[i], a.srcDims[i], adjusted))
      return {-6, "size", {}, {}, {}, {}, {}};
    if (paste &&
        !Adjust(out.pastePosition[i], out.pasteStride[i], out.size[i], a.dstDims[i], adjusted))
      return {-6, "size", {}, {}, {}, {}, {}};
  }
  for (size_t i = 0; i < n; ++i)
    if (out.size[i] < 1) return {-6, "size", {}, {}, {}, {}, {}};
  if (!a.clip && adjusted) return {-7, "", {}, {}, {}, {}, {}};
  return out;
}

// Copies the planned block element by element. dst holds the destination array (dstDims, or the
// plan's sizes without a paste); it may be the very array src points to.
inline void Copy(const Outcome &p, const std::vector<int64_t> &srcDims,
                 const std::vector<int64_t> &dstDims, size_t e, const unsigned char *src,
                 unsigned char *dst) {
  const size_t n = srcDims.size();
  std::vector<int64_t> mulSrc(n + 1, 1), mulDst(n + 1, 1);
  for (size_t i = 0; i < n; ++i) {
    mulSrc[i + 1] = mulSrc[i] * srcDims[i];
    mulDst[i + 1] = mulDst[i] * dstDims[i];
  }
  int64_t offSrc = 0, offDst = 0;
  for (size_t i = 0; i < n; ++i) {
    offSrc += p.position[i] * mulSrc[i];
    offDst += p.pastePosition[i] * mulDst[i];
  }
  std::vector<int64_t> counter(p.size);
  for (;;) {
    memmove(dst + offDst * static_cast<int64_t>(e), src + offSrc * static_cast<int64_t>(e), e);
    size_t i = 0;
    for (; i < n; ++i) {
      offSrc += p.stride[i] * mulSrc[i];
      offDst += p.pasteStride[i] * mulDst[i];
      if (--counter[i] > 0) break;
      counter[i] = p.size[i];
      offSrc -= p.size[i] * p.stride[i] * mulSrc[i];
      offDst -= p.size[i] * p.pasteStride[i] * mulDst[i];
    }
    if (i == n) return;
  }
}

}  // namespace slabref
