// SLAB: the host side of the block copy. Reads the keywords and checks both arguments, plans the
// block (slab_core), then copies into a new array or into the paste target.
#include "slab/slab.h"

#include <cstring>

#include "frame/keyword_exit.h"
#include "slab/slab_core.h"

namespace kalders::slab {

namespace {

// Keyword slots, module-wide and in a table written out here rather than the frame's by-offset
// KeywordTable: GDL (1.1.3) does not fill a vector keyword processed by offset (its slots stay
// empty and the call crashes), and SLAB's keywords are vectors. The scalar slots are zeroed by
// the host's keyword processing when absent; the vector ones are cleared by SLAB itself before
// processing (see ClearVectors).
IDL_LONG gClip;
IDL_LONG gPasteArray;
int gPastePositionGiven;
int gPasteStrideGiven;
IDL_LONG gPastePosition[kMaxDims];
IDL_LONG gPasteStride[kMaxDims];
IDL_LONG gPosition[kMaxDims];
IDL_LONG gSize[kMaxDims];
IDL_LONG gStride[kMaxDims];

// Each vector keyword takes 1 to 8 values; the count given lands in the descriptor's n.
IDL_KW_ARR_DESC gPastePositionDesc = {reinterpret_cast<char *>(gPastePosition), 1, kMaxDims, 0};
IDL_KW_ARR_DESC gPasteStrideDesc = {reinterpret_cast<char *>(gPasteStride), 1, kMaxDims, 0};
IDL_KW_ARR_DESC gPositionDesc = {reinterpret_cast<char *>(gPosition), 1, kMaxDims, 0};
IDL_KW_ARR_DESC gSizeDesc = {reinterpret_cast<char *>(gSize), 1, kMaxDims, 0};
IDL_KW_ARR_DESC gStrideDesc = {reinterpret_cast<char *>(gStride), 1, kMaxDims, 0};

// Vector entries carry no zero flag: some hosts zero the wrong bytes of the descriptor for it
// (its data pointer instead of its count), and the next call writes through the broken pointer.
constexpr unsigned short kVector = IDL_KW_ARRAY;

// Fast-scan marker first, then the keywords in alphabetical order.
IDL_KW_PAR gKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("CLIP"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gClip)},
    {const_cast<char *>("PASTE_ARRAY"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gPasteArray)},
    {const_cast<char *>("PASTE_POSITION"), IDL_TYP_LONG, 1, kVector, &gPastePositionGiven,
     reinterpret_cast<char *>(&gPastePositionDesc)},
    {const_cast<char *>("PASTE_STRIDE"), IDL_TYP_LONG, 1, kVector, &gPasteStrideGiven,
     reinterpret_cast<char *>(&gPasteStrideDesc)},
    {const_cast<char *>("POSITION"), IDL_TYP_LONG, 1, kVector, nullptr,
     reinterpret_cast<char *>(&gPositionDesc)},
    {const_cast<char *>("SIZE"), IDL_TYP_LONG, 1, kVector, nullptr,
     reinterpret_cast<char *>(&gSizeDesc)},
    {const_cast<char *>("STRIDE"), IDL_TYP_LONG, 1, kVector, nullptr,
     reinterpret_cast<char *>(&gStrideDesc)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Clears the vector slots and their counts and "given" flags, so that a vector the call does not
// give reads as absent whatever an earlier call left there.
void ClearVectors() {
  IDL_KW_ARR_DESC *descs[] = {&gPastePositionDesc, &gPasteStrideDesc, &gPositionDesc, &gSizeDesc,
                              &gStrideDesc};
  for (IDL_KW_ARR_DESC *desc : descs) {
    memset(desc->data, 0, sizeof(IDL_LONG) * kMaxDims);
    desc->n = 0;
  }
  gPastePositionGiven = 0;
  gPasteStrideGiven = 0;
}

KeywordVector VectorOf(const IDL_LONG *values, const IDL_KW_ARR_DESC &desc) {
  return {values, desc.n};
}

}  // namespace

void SLAB(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  ClearVectors();
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gKeywords, plain, 1);
  const bool paste = gPasteArray != 0;
  if (!paste && (gPastePositionGiven || gPasteStrideGiven))
    return ReleaseAndFail(M_KALDERS_BADKWDS);

  IDL_VPTR src = plain[0];
  IDL_VPTR dst = plain[1];
  if (!HostApi::IsArray(src)) return ReleaseAndCheck(HostApi::RequireArray, src);
  if (HostApi::IsString(src)) return ReleaseAndCheck(HostApi::RejectString, src);
  if (HostApi::IsStruct(src)) return ReleaseAndCheck(HostApi::RejectStruct, src);
  if (HostApi::IsFile(src)) return ReleaseAndCheck(HostApi::RejectFile, src);
  const IDL_ARRAY *srcArr = HostApi::ArrayOf(src);
  if (paste) {
    if (!HostApi::IsArray(dst)) return ReleaseAndCheck(HostApi::RequireArray, dst);
    if (!HostApi::IsNamed(dst)) return ReleaseAndCheck(HostApi::RequireNamed, dst);
    if (HostApi::IsFile(dst)) return ReleaseAndCheck(HostApi::RejectFile, dst);
    if (HostApi::TypeOf(dst) != HostApi::TypeOf(src) ||
        HostApi::ArrayOf(dst)->n_dim != srcArr->n_dim)
      return ReleaseAndFail(M_KALDERS_BADPASTE);
  } else if (!HostApi::IsNamed(dst)) {
    return ReleaseAndCheck(HostApi::RequireNamed, dst);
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
  request.clip = gClip != 0;
  request.pastePosition = VectorOf(gPastePosition, gPastePositionDesc);
  request.pasteStride = VectorOf(gPasteStride, gPasteStrideDesc);
  request.position = VectorOf(gPosition, gPositionDesc);
  request.stride = VectorOf(gStride, gStrideDesc);
  request.size = VectorOf(gSize, gSizeDesc);
  const Plan plan = PlanBlock(request);
  if (plan.status == kBadValues) return ReleaseAndFail(M_KALDERS_BADDIMS, plan.word);
  if (plan.status == kOutOfRange) return ReleaseAndFail(M_KALDERS_BADRANGE);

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
  ReleaseKeywords();
}

}  // namespace kalders::slab
