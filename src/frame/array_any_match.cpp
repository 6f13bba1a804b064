// ARRAY_ANY_MATCH(a, b): 1 when two arrays of one type and length agree at any position, else 0.
// One pass over both data blocks in place, stopping at the first match.
#include <cstring>

#include "array_utils.h"
#include "messages.h"

namespace kalders::array_utils {

namespace {

// Scans fixed blocks with a branch-free OR of the comparisons, which the compiler turns into
// vector compares, and tests the block's result once. A plain early-exit loop cannot be
// vectorised and reaches only about half the memory bandwidth.
template <typename T>
bool AnyEqual(const T *a, const T *b, int64_t n) {
  constexpr int64_t kBlock = 2048 / sizeof(T);
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    int hit = 0;
    for (int64_t j = 0; j < kBlock; ++j) hit |= a[i + j] == b[i + j];
    if (hit) return true;
  }
  for (; i < n; ++i)
    if (a[i] == b[i]) return true;
  return false;
}

// Elements made of two parts match when both parts are equal: complex values by IEEE rules (a NaN
// part matches nothing), and 64-bit integers as two 32-bit halves, which vectorises with the
// baseline instruction set (it has no 64-bit integer compare). The same blocked scan as above:
// the two part comparisons are ANDed without a branch.
template <typename T>
bool AnyEqualPairs(const T *a, const T *b, int64_t n) {
  constexpr int64_t kBlock = 2048 / (2 * sizeof(T));
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    int hit = 0;
    for (int64_t j = 0; j < kBlock; ++j) {
      const int64_t k = 2 * (i + j);
      hit |= (a[k] == b[k]) & (a[k + 1] == b[k + 1]);
    }
    if (hit) return true;
  }
  for (; i < n; ++i)
    if (a[2 * i] == b[2 * i] && a[2 * i + 1] == b[2 * i + 1]) return true;
  return false;
}

// Strings match when their texts are equal: same length, same bytes (the empty string has no
// text pointer at all).
bool AnyEqualString(const IDL_STRING *a, const IDL_STRING *b, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (a[i].slen != b[i].slen) continue;
    if (a[i].slen <= 0) return true;
    if (a[i].s && b[i].s && memcmp(a[i].s, b[i].s, static_cast<size_t>(a[i].slen)) == 0)
      return true;
  }
  return false;
}

// Text of the last soft error, kept module-wide as the host may hold on to it while printing.
char gMatchText[64];

IDL_VPTR SoftError(const char *text) {
  strncpy(gMatchText, text, sizeof gMatchText - 1);
  HostApi::GenericMessage(IDL_M_NAMED_GENERIC, IDL_MSG_RET, gMatchText);
  return HostApi::MakeLong(kNoMatch);
}

}  // namespace

bool AnyMatch(int type, const void *a, const void *b, int64_t n) {
  switch (type) {
    case IDL_TYP_BYTE:
      return AnyEqual(static_cast<const uint8_t *>(a), static_cast<const uint8_t *>(b), n);
    case IDL_TYP_INT:
    case IDL_TYP_UINT:
      return AnyEqual(static_cast<const uint16_t *>(a), static_cast<const uint16_t *>(b), n);
    case IDL_TYP_LONG:
    case IDL_TYP_PTR:
    case IDL_TYP_OBJREF:
    case IDL_TYP_ULONG:
      return AnyEqual(static_cast<const uint32_t *>(a), static_cast<const uint32_t *>(b), n);
    case IDL_TYP_FLOAT:
      return AnyEqual(static_cast<const float *>(a), static_cast<const float *>(b), n);
    case IDL_TYP_DOUBLE:
      return AnyEqual(static_cast<const double *>(a), static_cast<const double *>(b), n);
    case IDL_TYP_LONG64:
    case IDL_TYP_ULONG64:
      return AnyEqualPairs(static_cast<const uint32_t *>(a), static_cast<const uint32_t *>(b), n);
    case IDL_TYP_COMPLEX:
      return AnyEqualPairs(static_cast<const float *>(a), static_cast<const float *>(b), n);
    case IDL_TYP_DCOMPLEX:
      return AnyEqualPairs(static_cast<const double *>(a), static_cast<const double *>(b), n);
    case IDL_TYP_STRING:
      return AnyEqualString(static_cast<const IDL_STRING *>(a), static_cast<const IDL_STRING *>(b),
                            n);
    default:
      return false;  // structures: not compared
  }
}

IDL_VPTR ARRAY_ANY_MATCH(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR a = argv[0];
  IDL_VPTR b = argv[1];
  if (!HostApi::IsArray(a)) HostApi::RequireArray(a, IDL_MSG_LONGJMP);
  if (!HostApi::IsArray(b)) HostApi::RequireArray(b, IDL_MSG_LONGJMP);
  if (HostApi::TypeOf(a) != HostApi::TypeOf(b))
    return SoftError("Arrays must be of the same type \n");
  const IDL_ARRAY *arrA = HostApi::ArrayOf(a);
  const IDL_ARRAY *arrB = HostApi::ArrayOf(b);
  if (arrA->n_elts != arrB->n_elts) return SoftError("Arrays must be of the same length \n");
  bool match = AnyMatch(HostApi::TypeOf(a), arrA->data, arrB->data, arrA->n_elts);
  return HostApi::MakeLong(match ? kMatch : kNoMatch);
}

}  // namespace kalders::array_utils
