// SLAB: the host side of the block copy. Reads the keywords and checks both arguments, plans the
// block (slab_core), then copies into a new array or into the paste target.
#include "slab/slab.h"

#include <cstddef>
#include <cstring>

#include "frame/keyword_table.h"
#include "slab/slab_core.h"

namespace kalders::slab {

namespace {

// The keywords. Vectors give one value per dimension, at most kMaxDims.
struct SlabKeywords {
  int release;
  IDL_LONG clip;
  IDL_LONG pasteArray;
  int pastePositionGiven;
  int pasteStrideGiven;
  IDL_LONG pastePosition[kMaxDims];
  IDL_LONG pasteStride[kMaxDims];
  IDL_LONG position[kMaxDims];
  IDL_LONG size[kMaxDims];
  IDL_LONG stride[kMaxDims];
  IDL_MEMINT pastePositionCount, pasteStrideCount, positionCount, sizeCount, strideCount;
};

#define SLAB_VECTOR(name, field, given)                                     \
  kalders::KeywordVector(name, IDL_TYP_LONG, offsetof(SlabKeywords, field), \
                         offsetof(SlabKeywords, field##Count), 1, kMaxDims, given)

constexpr KeywordTable<SlabKeywords, 7> kSlabKeywords{{
    KeywordValue("CLIP", IDL_TYP_LONG, offsetof(SlabKeywords, clip)),
    KeywordValue("PASTE_ARRAY", IDL_TYP_LONG, offsetof(SlabKeywords, pasteArray)),
    SLAB_VECTOR("PASTE_POSITION", pastePosition, offsetof(SlabKeywords, pastePositionGiven)),
    SLAB_VECTOR("PASTE_STRIDE", pasteStride, offsetof(SlabKeywords, pasteStrideGiven)),
    SLAB_VECTOR("POSITION", position, kNoKeywordSlot),
    SLAB_VECTOR("SIZE", size, kNoKeywordSlot),
    SLAB_VECTOR("STRIDE", stride, kNoKeywordSlot),
}};

#undef SLAB_VECTOR

KeywordVector VectorOf(const IDL_LONG *values, IDL_MEMINT count) { return {values, count}; }

}  // namespace

void SLAB(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  SlabKeywords kw;
  kSlabKeywords.Read(argc, argv, argk, plain, &kw);
  kSlabKeywords.Release(&kw);
  const bool paste = kw.pasteArray != 0;
  if (!paste && (kw.pastePositionGiven || kw.pasteStrideGiven))
    return Message(M_KALDERS_BADKWDS, IDL_MSG_LONGJMP);

  IDL_VPTR src = plain[0];
  IDL_VPTR dst = plain[1];
  if (!HostApi::IsArray(src)) return HostApi::RequireArray(src, IDL_MSG_LONGJMP);
  if (HostApi::IsString(src)) return HostApi::RejectString(src, IDL_MSG_LONGJMP);
  if (HostApi::IsStruct(src)) return HostApi::RejectStruct(src, IDL_MSG_LONGJMP);
  if (HostApi::IsFile(src)) return HostApi::RejectFile(src, IDL_MSG_LONGJMP);
  const IDL_ARRAY *srcArr = HostApi::ArrayOf(src);
  if (paste) {
    if (!HostApi::IsArray(dst)) return HostApi::RequireArray(dst, IDL_MSG_LONGJMP);
    if (!HostApi::IsNamed(dst)) return HostApi::RequireNamed(dst, IDL_MSG_LONGJMP);
    if (HostApi::IsFile(dst)) return HostApi::RejectFile(dst, IDL_MSG_LONGJMP);
    if (HostApi::TypeOf(dst) != HostApi::TypeOf(src) ||
        HostApi::ArrayOf(dst)->n_dim != srcArr->n_dim)
      return Message(M_KALDERS_BADPASTE, IDL_MSG_LONGJMP);
  } else if (!HostApi::IsNamed(dst)) {
    return HostApi::RequireNamed(dst, IDL_MSG_LONGJMP);
  }

  const int n = srcArr->n_dim;
  int64_t srcDims[kMaxDims], dstDims[kMaxDims];
  for (int i = 0; i < n; ++i) srcDims[i] = srcArr->dim[i];
  if (paste)
    for (int i = 0; i < n; ++i) dstDims[i] = HostApi::ArrayOf(dst)->dim[i];

  Request request{};
  request.nDim = n;
  request.srcDims = srcDims;
  request.dstDims = paste ? dstDims : nullptr;
  request.clip = kw.clip != 0;
  request.pastePosition = VectorOf(kw.pastePosition, kw.pastePositionCount);
  request.pasteStride = VectorOf(kw.pasteStride, kw.pasteStrideCount);
  request.position = VectorOf(kw.position, kw.positionCount);
  request.stride = VectorOf(kw.stride, kw.strideCount);
  request.size = VectorOf(kw.size, kw.sizeCount);
  const Plan plan = PlanBlock(request);
  if (plan.status == kBadValues) return Message(M_KALDERS_BADDIMS, IDL_MSG_LONGJMP, plan.word);
  if (plan.status == kOutOfRange) return Message(M_KALDERS_BADRANGE, IDL_MSG_LONGJMP);

  // Every check has passed: from here on nothing is refused.
  const int type = HostApi::TypeOf(src);
  const size_t elementSize = static_cast<size_t>(HostApi::TypeSize(type));
  IDL_VPTR result = nullptr;
  UCHAR *dstData;
  size_t dstBytes;
  if (paste) {
    const IDL_ARRAY *dstArr = HostApi::ArrayOf(dst);
    dstData = dstArr->data;
    dstBytes = static_cast<size_t>(dstArr->arr_len);
  } else {
    IDL_MEMINT dims[kMaxDims];
    for (int i = 0; i < n; ++i) {
      dims[i] = plan.size[i];
      dstDims[i] = plan.size[i];
    }
    // The block covers every element of the new array, so it needs no initialisation.
    dstData =
        reinterpret_cast<UCHAR *>(HostApi::MakeArray(type, n, dims, IDL_ARR_INI_NOP, &result));
    dstBytes = 0;  // fresh memory shares nothing with the source
  }

  CopyShape shape;
  int64_t srcOffset, dstOffset;
  ShapeOf(plan, n, srcDims, dstDims, elementSize, &shape, &srcOffset, &dstOffset);
  const UCHAR *srcData = srcArr->data;
  // Only a paste into the memory being read makes the element order visible; every other copy
  // may move whole runs.
  if (Overlap(srcData, static_cast<size_t>(srcArr->arr_len), dstData, dstBytes))
    CopyBlockInOrder(dstData + dstOffset, srcData + srcOffset, shape);
  else
    CopyBlock(dstData + dstOffset, srcData + srcOffset, shape);

  if (result) HostApi::CopyVar(result, dst);
}

}  // namespace kalders::slab
