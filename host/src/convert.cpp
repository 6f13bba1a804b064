// Type conversions of the embedded host: element conversion between all types, the IDL_Cvt*
// family, the scalar readers, IDL_VarGetData, type names and sizes, and free-format text.
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace khost {

namespace {

// One element in a wide form: integers exactly, floats as double, complex with both parts.
struct Wide {
  // Names which fields hold the value: Signed uses i, Unsigned uses u, Real uses re, and Complex
  // uses re and im; the rest stay zero.
  enum Kind { Signed, Unsigned, Real, Complex } kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double re = 0, im = 0;
};

// Reads the number at the start of a string, as IDL reads text: blanks first, then an optional
// sign, digits with an optional fraction and an exponent written with e or d ('1d2' is 100), or
// Inf, Infinity and NaN in any case (for real types). Text after the number is ignored ('12abc' is
// 12). Text that holds no number (blanks only too) is false, 0; the empty string is 0. Integers
// beyond 64 bits saturate; a real read into an integer type is truncated afterwards.
bool ParseNumber(const IDL_STRING *s, int dstType, Wide *w) {
  *w = Wide{};
  // A null text pointer reads as the empty string, which is 0 and true. Blanks alone go on to the
  // no-digits branch below and give false.
  const char *text = s->s ? s->s : "";
  if (*text == '\0') return true;
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Only the sign is recorded here; the digits are read as an unsigned magnitude and negated at
  // the end.
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const char *digits = p;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  // whole and fraction count the digits on each side of a point, so '.5' (0 and 1) is a number but
  // '.' alone (0 and 0) is not.
  size_t whole = static_cast<size_t>(p - digits);
  bool real = false;
  size_t fraction = 0;
  if (*p == '.') {
    const char *f = ++p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    fraction = static_cast<size_t>(p - f);
    real = true;
  }
  if (whole + fraction == 0) {
    // No digits: the words for infinity and not-a-number, or no number at all.
    double special = 0;
    // Matches at the start of the remaining text, in any case, so '-INF' gives negative infinity
    // and 'nancy' reads as NaN.
    if (strncasecmp(p, "infinity", 8) == 0 || strncasecmp(p, "inf", 3) == 0) {
      special = HUGE_VAL;
    } else if (strncasecmp(p, "nan", 3) == 0) {
      special = std::nan("");
    } else {
      return false;
    }
    // No integer stands for Inf or NaN, so for an integer destination the text fails: the caller
    // writes 0 and reports false.
    if (IsIntegerStoredType(dstType)) return false;  // no integer stands for them
    w->kind = Wide::Real;
    w->re = negative ? -special : special;
    return true;
  }
  // Holds the digits and any fraction, without the sign; for '-1.5e3' it is '1.5' here.
  std::string number(digits, p);
  // An exponent counts only when a digit follows its optional sign. '1e' stays the integer 1. A d
  // is rewritten as e so strtod can read it: '1d2' becomes '1e2', which is 100.
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    const char *e = p + 1;
    if (*e == '+' || *e == '-') ++e;
    if (isdigit(static_cast<unsigned char>(*e))) {
      number += 'e';
      number.append(p + 1, e);
      while (isdigit(static_cast<unsigned char>(*e))) number += *e++;
      real = true;
    }
  }
  if (real) {
    w->kind = Wide::Real;
    // strtod reads the rebuilt text and the sign is applied afterwards, so '-0.0' gives negative
    // zero. For integer destinations, Write truncates the real later.
    w->re = strtod(number.c_str(), nullptr);
    if (negative) w->re = -w->re;
    return true;
  }
  uint64_t magnitude = 0;
  bool saturated = false;
  // Each step is checked for overflow. After the first overflow the wrapped result is discarded,
  // because the magnitude is forced to UINT64_MAX below.
  for (char c : number) {
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude))
      saturated = true;
  }
  if (saturated) magnitude = UINT64_MAX;
  // Only a ULONG64 destination keeps positive values above INT64_MAX. For example,
  // '18446744073709551615' gives u = UINT64_MAX for ULONG64 but INT64_MAX for every other type.
  if (!negative && dstType == IDL_TYP_ULONG64) {
    w->kind = Wide::Unsigned;
    w->u = magnitude;
  } else if (negative) {
    // 9223372036854775808 is the size of INT64_MIN, so anything larger clamps there. Smaller
    // magnitudes are negated by unsigned wrap: 0 - 5 wraps to 2^64 - 5, which casts to -5.
    w->i = magnitude > 9223372036854775808ULL ? INT64_MIN : static_cast<int64_t>(0 - magnitude);
  } else {
    w->i =
        magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
  }
  return true;
}

// Widens one element to a Wide. Every integer type except ULONG64 fits in int64 and is read as
// Signed. PTR and OBJREF are read as their 32-bit heap ids. Any other type, such as a string or a
// structure, leaves a zero Signed value.
Wide Read(int type, const void *p) {
  Wide w;
  switch (type) {
    case IDL_TYP_BYTE:
      w.i = *static_cast<const UCHAR *>(p);
      break;
    case IDL_TYP_INT:
      w.i = *static_cast<const IDL_INT *>(p);
      break;
    case IDL_TYP_LONG:
      w.i = *static_cast<const IDL_LONG *>(p);
      break;
    case IDL_TYP_UINT:
      w.i = *static_cast<const IDL_UINT *>(p);
      break;
    case IDL_TYP_ULONG:
    case IDL_TYP_PTR:
    case IDL_TYP_OBJREF:
      w.i = *static_cast<const IDL_ULONG *>(p);
      break;
    case IDL_TYP_LONG64:
      w.i = *static_cast<const IDL_LONG64 *>(p);
      break;
    case IDL_TYP_ULONG64:
      w.kind = Wide::Unsigned;
      w.u = *static_cast<const IDL_ULONG64 *>(p);
      break;
    case IDL_TYP_FLOAT:
      w.kind = Wide::Real;
      w.re = *static_cast<const float *>(p);
      break;
    case IDL_TYP_DOUBLE:
      w.kind = Wide::Real;
      w.re = *static_cast<const double *>(p);
      break;
    case IDL_TYP_COMPLEX:
      w.kind = Wide::Complex;
      w.re = static_cast<const IDL_COMPLEX *>(p)->r;
      w.im = static_cast<const IDL_COMPLEX *>(p)->i;
      break;
    case IDL_TYP_DCOMPLEX:
      w.kind = Wide::Complex;
      w.re = static_cast<const IDL_DCOMPLEX *>(p)->r;
      w.im = static_cast<const IDL_DCOMPLEX *>(p)->i;
      break;
    default:
      break;
  }
  return w;
}

// Real to integer without undefined behaviour: truncate toward zero, NaN gives 0, and values out
// of the 64-bit range saturate.
int64_t RealToInt(double d) {
  // The casts below are undefined outside the int64 range, so 2^63 and beyond saturate first. For
  // example, 1e19 gives INT64_MAX and -3.7 gives -3.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Gives a 64-bit pattern, and Write keeps only its low bits for narrower types. So LONG 300 stored
// as BYTE is 300 mod 256 = 44, and the real -1.0 becomes BYTE 255.
uint64_t AsBits(const Wide &w) {
  switch (w.kind) {
    case Wide::Signed:
      return static_cast<uint64_t>(w.i);
    case Wide::Unsigned:
      return w.u;
    default:
      // Reals in [2^63, 2^64) fit only as unsigned and convert directly; 1e19 gives
      // 10000000000000000000. At 2^64 and above they saturate. NaN fails both tests and RealToInt
      // turns it into 0.
      if (w.re >= 0 && w.re >= 9.2233720368547758e18)
        return w.re >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(w.re);
      return static_cast<uint64_t>(RealToInt(w.re));
  }
}

// For a Complex value only the real part is returned; callers writing a non-complex type drop the
// imaginary part.
double AsReal(const Wide &w) {
  switch (w.kind) {
    case Wide::Signed:
      return static_cast<double>(w.i);
    case Wide::Unsigned:
      return static_cast<double>(w.u);
    default:
      return w.re;
  }
}

// Integer destinations take the truncated bits from AsBits. Float and double take AsReal. Complex
// destinations take AsReal for the real part and keep the imaginary part only when the source was
// complex, otherwise 0. Unknown types are left unwritten.
void Write(int type, const Wide &w, void *p) {
  switch (type) {
    case IDL_TYP_BYTE:
      *static_cast<UCHAR *>(p) = static_cast<UCHAR>(AsBits(w));
      break;
    case IDL_TYP_INT:
      *static_cast<IDL_INT *>(p) = static_cast<IDL_INT>(AsBits(w));
      break;
    case IDL_TYP_LONG:
      *static_cast<IDL_LONG *>(p) = static_cast<IDL_LONG>(AsBits(w));
      break;
    case IDL_TYP_UINT:
      *static_cast<IDL_UINT *>(p) = static_cast<IDL_UINT>(AsBits(w));
      break;
    case IDL_TYP_ULONG:
    case IDL_TYP_PTR:
    case IDL_TYP_OBJREF:
      *static_cast<IDL_ULONG *>(p) = static_cast<IDL_ULONG>(AsBits(w));
      break;
    case IDL_TYP_LONG64:
      *static_cast<IDL_LONG64 *>(p) = static_cast<IDL_LONG64>(AsBits(w));
      break;
    case IDL_TYP_ULONG64:
      *static_cast<IDL_ULONG64 *>(p) = AsBits(w);
      break;
    case IDL_TYP_FLOAT:
      *static_cast<float *>(p) = static_cast<float>(AsReal(w));
      break;
    case IDL_TYP_DOUBLE:
      *static_cast<double *>(p) = AsReal(w);
      break;
    case IDL_TYP_COMPLEX:
      static_cast<IDL_COMPLEX *>(p)->r = static_cast<float>(AsReal(w));
      static_cast<IDL_COMPLEX *>(p)->i = static_cast<float>(w.kind == Wide::Complex ? w.im : 0);
      break;
    case IDL_TYP_DCOMPLEX:
      static_cast<IDL_DCOMPLEX *>(p)->r = AsReal(w);
      static_cast<IDL_DCOMPLEX *>(p)->i = w.kind == Wide::Complex ? w.im : 0;
      break;
    default:
      break;
  }
}

}  // namespace

// Builds the informational message printed when text is not a number. The numeric types use
// spelled-out names; every other type falls back to TypeName.
std::string ConversionErrorText(int type) {
  const char *name;
  switch (type) {
    case IDL_TYP_BYTE:
      name = "Byte";
      break;
    case IDL_TYP_INT:
      name = "Integer";
      break;
    case IDL_TYP_LONG:
      name = "Long";
      break;
    case IDL_TYP_FLOAT:
      name = "Float";
      break;
    case IDL_TYP_DOUBLE:
      name = "Double";
      break;
    case IDL_TYP_COMPLEX:
      name = "Complex";
      break;
    case IDL_TYP_DCOMPLEX:
      name = "Double Complex";
      break;
    case IDL_TYP_UINT:
      name = "Unsigned Integer";
      break;
    case IDL_TYP_ULONG:
      name = "Unsigned Long";
      break;
    case IDL_TYP_LONG64:
      name = "Long64";
      break;
    case IDL_TYP_ULONG64:
      name = "Unsigned Long64";
      break;
    default:
      name = TypeName(type);
      break;
  }
  return std::string("Type conversion error: Unable to convert given STRING to ") + name + ".";
}

// Each type has a fixed field width. INT 5 becomes '       5' (8 wide) and FLOAT 1.5 becomes '
// 1.50000' (%#13.6g keeps trailing zeros). Strings come back exactly as stored. Pointers and
// objects are shown by heap id, with id 0 as the null name. Any other type is '<Undefined>'.
std::string FormatElement(int type, const void *p) {
  char buf[128];
  switch (type) {
    case IDL_TYP_BYTE:
      snprintf(buf, sizeof buf, "%4u", *static_cast<const UCHAR *>(p));
      break;
    case IDL_TYP_INT:
      snprintf(buf, sizeof buf, "%8d", *static_cast<const IDL_INT *>(p));
      break;
    case IDL_TYP_UINT:
      snprintf(buf, sizeof buf, "%8u", *static_cast<const IDL_UINT *>(p));
      break;
    case IDL_TYP_LONG:
      snprintf(buf, sizeof buf, "%12d", *static_cast<const IDL_LONG *>(p));
      break;
    case IDL_TYP_ULONG:
      snprintf(buf, sizeof buf, "%12u", *static_cast<const IDL_ULONG *>(p));
      break;
    case IDL_TYP_LONG64:
      snprintf(buf, sizeof buf, "%22lld", *static_cast<const IDL_LONG64 *>(p));
      break;
    case IDL_TYP_ULONG64:
      snprintf(buf, sizeof buf, "%22llu", *static_cast<const IDL_ULONG64 *>(p));
      break;
    case IDL_TYP_FLOAT:
      snprintf(buf, sizeof buf, "%#13.6g", *static_cast<const float *>(p));
      break;
    case IDL_TYP_DOUBLE:
      snprintf(buf, sizeof buf, "%#16.8g", *static_cast<const double *>(p));
      break;
    case IDL_TYP_COMPLEX: {
      const auto *c = static_cast<const IDL_COMPLEX *>(p);
      snprintf(buf, sizeof buf, "(%#13.6g,%#13.6g)", c->r, c->i);
      break;
    }
    case IDL_TYP_DCOMPLEX: {
      const auto *c = static_cast<const IDL_DCOMPLEX *>(p);
      snprintf(buf, sizeof buf, "(%#16.8g,%#16.8g)", c->r, c->i);
      break;
    }
    case IDL_TYP_STRING: {
      const auto *s = static_cast<const IDL_STRING *>(p);
      return s->s ? std::string(s->s, static_cast<size_t>(s->slen)) : std::string();
    }
    case IDL_TYP_PTR: {
      IDL_ULONG id = *static_cast<const IDL_ULONG *>(p);
      if (id == 0) return "<NullPointer>";
      snprintf(buf, sizeof buf, "<PtrHeapVar%u>", id);
      break;
    }
    case IDL_TYP_OBJREF: {
      IDL_ULONG id = *static_cast<const IDL_ULONG *>(p);
      if (id == 0) return "<NullObject>";
      snprintf(buf, sizeof buf, "<ObjHeapVar%u>", id);
      break;
    }
    default:
      return "<Undefined>";
  }
  // IDL writes NaN and infinities as NaN and Inf, in the same field width.
  std::string text(buf);
  // printf writes nan and inf in lower case. Each is replaced by a word of the same length (3), so
  // the field width is kept, and '-inf' becomes '-Inf'.
  for (const char *from : {"nan", "inf"}) {
    size_t at = text.find(from);
    if (at == std::string::npos) continue;
    text.replace(at, 3, from[0] == 'n' ? "NaN" : "Inf");
  }
  return text;
}

// Same-type conversions copy directly. Any other pair goes element by element: to text through
// FormatElement, from text through ParseNumber, and otherwise through Read and Write via Wide. The
// result is false when any text element was not a number.
bool ConvertElements(int srcType, const void *src, int dstType, void *dst, IDL_MEMINT count) {
  const auto *in = static_cast<const UCHAR *>(src);
  auto *out = static_cast<UCHAR *>(dst);
  IDL_MEMINT inSize = TypeSize(srcType), outSize = TypeSize(dstType);
  bool ok = true;
  if (srcType == dstType) {
    if (dstType == IDL_TYP_STRING) {
      for (IDL_MEMINT i = 0; i < count; ++i) {
        const auto *s = reinterpret_cast<const IDL_STRING *>(in) + i;
        auto *d = reinterpret_cast<IDL_STRING *>(out) + i;
        // Each destination gets its own copy of the text through StoreText, so source and
        // destination never share a string buffer.
        StoreText(d, s->s ? s->s : "", static_cast<size_t>(s->slen));
      }
    } else {
      // memmove copies count * inSize bytes and allows the two ranges to overlap.
      memmove(out, in, static_cast<size_t>(count * inSize));
    }
    return true;
  }
  for (IDL_MEMINT i = 0; i < count; ++i) {
    const void *from = in + i * inSize;
    void *to = out + i * outSize;
    if (dstType == IDL_TYP_STRING) {
      // The formatted text keeps its field width, so INT 5 becomes the string '       5', not '5'.
      std::string text = FormatElement(srcType, from);
      // IDL's STRING() of a number keeps the free-format width; strings of bytes are characters,
      // which is a separate routine; here every scalar keeps its formatted text.
      StoreText(static_cast<IDL_STRING *>(to), text.data(), text.size());
      continue;
    }
    Wide w;
    if (srcType == IDL_TYP_STRING) {
      if (!ParseNumber(static_cast<const IDL_STRING *>(from), dstType, &w)) {
        // A failed element is written as 0 and the loop goes on, so the other elements still
        // convert and only the overall result shows the failure.
        ok = false;
        w = Wide{};
      }
    } else {
      w = Read(srcType, from);
    }
    Write(dstType, w, to);
  }
  return ok;
}

// Returns v itself when it already has the type, so the result is not always a new temporary.
// Undefined values, structures, file variables and any pointer or object conversion abort before
// anything is made. Arrays get a temporary array of the same dimensions; scalars get a new
// temporary.
IDL_VPTR ConvertVar(IDL_VPTR v, int type) {
  if (v->type == type) return v;
  char what[64];
  if (v->type == IDL_TYP_UNDEF) IDL_MessageVE_UNDEFVAR(v, IDL_MSG_LONGJMP);
  if (v->flags & IDL_V_STRUCT) IDL_MessageVE_NOSTRUCT(v, IDL_MSG_LONGJMP);
  if (v->flags & IDL_V_FILE) IDL_MessageVE_NOFILE(v, IDL_MSG_LONGJMP);
  if (v->type == IDL_TYP_PTR || v->type == IDL_TYP_OBJREF || type == IDL_TYP_PTR ||
      type == IDL_TYP_OBJREF) {
    snprintf(what, sizeof what, "Unable to convert variable to type %s.", TypeName(type));
    AbortCall(what);
  }
  IDL_VPTR out;
  bool ok;
  if (v->flags & IDL_V_ARR) {
    IDL_ARRAY *a = v->value.arr;
    // Built without initialisation, because ConvertElements overwrites every element.
    char *data = IDL_MakeTempArray(type, a->n_dim, a->dim, IDL_ARR_INI_NOP, &out);
    // String destinations must start as empty descriptors for StoreText, but IDL_ARR_INI_NOP
    // leaves the memory as it was, so it is zeroed first.
    if (type == IDL_TYP_STRING) memset(data, 0, static_cast<size_t>(out->value.arr->arr_len));
    ok = ConvertElements(v->type, a->data, type, data, a->n_elts);
  } else {
    out = NewTemp();
    out->type = static_cast<UCHAR>(type);
    ok = ConvertElements(v->type, &v->value, type, &out->value, 1);
  }
  // Printed once per call however many elements failed; the converted value is still returned.
  if (!ok) Emit(IDL_MSG_INFO, ConversionErrorText(type).c_str());
  return out;
}

}  // namespace khost

using namespace khost;

KHOST_EXPORT IDL_MEMINT IDL_TypeSizeFunc(int type) { return TypeSize(type); }
KHOST_EXPORT char *IDL_TypeNameFunc(int type) { return const_cast<char *>(TypeName(type)); }

// Aborts for structures, file variables, pointers and object references; undefined values pass
// this check.
KHOST_EXPORT void IDL_VarEnsureSimple(IDL_VPTR v) {
  if (v->flags & IDL_V_STRUCT) IDL_MessageVE_NOSTRUCT(v, IDL_MSG_LONGJMP);
  if (v->flags & IDL_V_FILE) IDL_MessageVE_NOFILE(v, IDL_MSG_LONGJMP);
  if (v->type == IDL_TYP_PTR) AbortAbout("Pointer expression not allowed in this context: ", v);
  if (v->type == IDL_TYP_OBJREF) AbortAbout("Object reference not allowed in this context: ", v);
}

// For a scalar, pd points into the variable's own value union with n = 1, so writes through it
// change the variable in place.
KHOST_EXPORT void IDL_VarGetData(IDL_VPTR v, IDL_MEMINT *n, char **pd, int ensure_simple) {
  if (ensure_simple) IDL_VarEnsureSimple(v);
  if (v->flags & IDL_V_ARR) {
    *n = v->value.arr->n_elts;
    *pd = reinterpret_cast<char *>(v->value.arr->data);
  } else {
    *n = 1;
    *pd = reinterpret_cast<char *>(&v->value);
  }
}

// Only argv[0] is read; any further arguments are ignored.
static IDL_VPTR ConvertFirst(int argc, IDL_VPTR *argv, int type) {
  if (argc < 1) AbortCall("Incorrect number of arguments.");
  return ConvertVar(argv[0], type);
}

// Bytes of strings are their characters, as BYTE() gives them: a scalar string becomes a vector
// of its characters (the empty string a zero byte), a string array a [longest, n...] array padded
// with zeros.
static IDL_VPTR StringCharacters(IDL_VPTR v) {
  IDL_MEMINT n = 1;
  const IDL_STRING *s = &v->value.str;
  if (v->flags & IDL_V_ARR) {
    n = v->value.arr->n_elts;
    s = reinterpret_cast<const IDL_STRING *>(v->value.arr->data);
  }
  // The longest string sets the first dimension. ['ab','xyz'] becomes a 3 x 2 byte array whose
  // first row is 'a','b',0, and a scalar 'hi' becomes a 2-element vector.
  IDL_MEMINT longest = 0;
  for (IDL_MEMINT i = 0; i < n; ++i)
    if (s[i].slen > longest) longest = s[i].slen;
  IDL_VPTR out;
  if (!(v->flags & IDL_V_ARR) && longest == 0) {
    const UCHAR zero = 0;
    return ScalarOf(IDL_TYP_BYTE, &zero);
  }
  IDL_MEMINT dims[IDL_MAX_ARRAY_DIM];
  int nDim = 1;
  // When every string in an array is empty, longest is 0 and the first dimension becomes 1, giving
  // one zero byte per string.
  dims[0] = longest > 0 ? longest : 1;
  if (v->flags & IDL_V_ARR) {
    // The character dimension takes one of the IDL_MAX_ARRAY_DIM slots, so the string array may
    // have at most one dimension fewer.
    if (v->value.arr->n_dim >= IDL_MAX_ARRAY_DIM)
      AbortCall("Array dimensions must be from 1 to 8.");
    for (int i = 0; i < v->value.arr->n_dim; ++i) dims[nDim++] = v->value.arr->dim[i];
  }
  char *data = IDL_MakeTempArray(IDL_TYP_BYTE, nDim, dims, IDL_ARR_INI_ZERO, &out);
  for (IDL_MEMINT i = 0; i < n; ++i)
    if (s[i].slen > 0) memcpy(data + i * dims[0], s[i].s, static_cast<size_t>(s[i].slen));
  return out;
}

KHOST_EXPORT IDL_VPTR IDL_CvtByte(int argc, IDL_VPTR *argv) {
  // BYTE of a string gives its characters, not a parsed number. The other routines below parse
  // text, so FIX('12') is 12.
  if (argc >= 1 && argv[0]->type == IDL_TYP_STRING) return StringCharacters(argv[0]);
  return ConvertFirst(argc, argv, IDL_TYP_BYTE);
}
KHOST_EXPORT IDL_VPTR IDL_CvtFix(int argc, IDL_VPTR *argv) {
  return ConvertFirst(argc, argv, IDL_TYP_INT);
}
KHOST_EXPORT IDL_VPTR IDL_CvtUInt(int argc, IDL_VPTR *argv) {
  return ConvertFirst(argc, argv, IDL_TYP_UINT);
}
KHOST_EXPORT IDL_VPTR IDL_CvtLng(int argc, IDL_VPTR *argv) {
  return ConvertFirst(argc, argv, IDL_TYP_LONG);
}
KHOST_EXPORT IDL_VPTR IDL_CvtFlt(int argc, IDL_VPTR *argv) {
  return ConvertFirst(argc, argv, IDL_TYP_FLOAT);
}
KHOST_EXPORT IDL_VPTR IDL_CvtDbl(int argc, IDL_VPTR *argv) {
  return ConvertFirst(argc, argv, IDL_TYP_DOUBLE);
}

// A scalar read as the type: arrays, structures, undefined values, pointers and objects abort;
// strings convert.
template <typename T>
static T ScalarAs(IDL_VPTR p, int type) {
  // The checks run in this order, and each one that fails aborts through the longjmp message.
  if (p->type == IDL_TYP_UNDEF) IDL_MessageVE_UNDEFVAR(p, IDL_MSG_LONGJMP);
  if (p->flags & IDL_V_STRUCT) IDL_MessageVE_NOSTRUCT(p, IDL_MSG_LONGJMP);
  if (p->flags & IDL_V_ARR) IDL_MessageVE_NOTSCALAR(p, IDL_MSG_LONGJMP);
  if (p->flags & IDL_V_FILE) IDL_MessageVE_NOFILE(p, IDL_MSG_LONGJMP);
  // A heap identifier is no number: pointers and object references abort as in every other
  // conversion (a routine would otherwise read a heap id as an index, a port or an address).
  if (p->type == IDL_TYP_PTR || p->type == IDL_TYP_OBJREF) IDL_VarEnsureSimple(p);
  T out{};
  // ConvertElements writes TypeSize(type) bytes into out, so type must be the IDL type whose size
  // matches T. Text that is not a number prints the message and returns 0.
  if (!ConvertElements(p->type, &p->value, type, &out, 1))
    Emit(IDL_MSG_INFO, ConversionErrorText(type).c_str());
  return out;
}

KHOST_EXPORT IDL_LONG IDL_LongScalar(IDL_VPTR p) { return ScalarAs<IDL_LONG>(p, IDL_TYP_LONG); }
KHOST_EXPORT IDL_ULONG IDL_ULongScalar(IDL_VPTR p) { return ScalarAs<IDL_ULONG>(p, IDL_TYP_ULONG); }
KHOST_EXPORT double IDL_DoubleScalar(IDL_VPTR p) { return ScalarAs<double>(p, IDL_TYP_DOUBLE); }
KHOST_EXPORT IDL_MEMINT IDL_MEMINTScalar(IDL_VPTR p) {
  // Conversion goes through LONG64, so a real such as 2.9 truncates toward zero to 2.
  return ScalarAs<IDL_MEMINT>(p, IDL_TYP_LONG64);
}
