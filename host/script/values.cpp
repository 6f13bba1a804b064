// Values of the interpreter: conversion, new arrays, arithmetic, subscripts, concatenation, tags.
#include "values.h"

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kalders_host/host.h"
#include "warnings.h"

namespace kscript {

/* ---- Value -------------------------------------------------------------------------------------
 */

Value &Value::operator=(Value &&o) noexcept {
  // The self-check matters: on self-move the old variable would be released and then kept as v_,
  // and clearing o.v_ would clear this one too.
  if (this != &o) {
    // Only a variable this Value owns is released before taking over the other. A non-owned one is
    // only referred to and is left to whoever holds it.
    if (owned_ && v_) khost::Release(v_);
    v_ = o.v_;
    owned_ = o.owned_;
    // Clearing the source's pointer keeps its destructor and any later assignment from releasing
    // the variable now held here. Its owned_ flag is left as is, which is harmless with a null
    // pointer.
    o.v_ = nullptr;
  }
  return *this;
}

// Owned variables are released here; non-owned or given-away ones (v_ null) are not.
Value::~Value() {
  if (owned_ && v_) khost::Release(v_);
}

// Hands the variable to the caller. Clearing v_ means this Value's destructor no longer releases
// it, so the caller becomes responsible for it.
IDL_VPTR Value::Give() {
  IDL_VPTR v = v_;
  v_ = nullptr;
  return v;
}

/* ---- Facts -------------------------------------------------------------------------------------
 */

namespace {

// Errors raised here carry false as ScriptError's second field. Failures reported by the host's
// guarded call (see NewArray) carry true instead.
[[noreturn]] void Fail(const std::string &message) { throw ScriptError{message, false}; }

// A null routine leaves the text unchanged. Otherwise the routine name is put in front, so routine
// "R" and text "x." give "R: x.".
std::string Prefixed(const char *routine, const std::string &text) {
  return routine ? std::string(routine) + ": " + text : text;
}

// Carries a C++ type through a generic lambda as a value. The callee recovers it with typename
// decltype(tag)::type.
template <typename T>
struct Tag {
  using type = T;
};

// Calls f with a Tag of the C++ type that holds elements of a numeric type.
template <typename F>
void WithNumeric(int type, F f) {
  // Exactly one case runs, so f is called at most once. Strings, structures, undefined and any
  // other non-numeric type reach the default and fail instead of calling f.
  switch (type) {
    case IDL_TYP_BYTE:
      f(Tag<uint8_t>{});
      break;
    case IDL_TYP_INT:
      f(Tag<int16_t>{});
      break;
    case IDL_TYP_LONG:
      f(Tag<int32_t>{});
      break;
    case IDL_TYP_FLOAT:
      f(Tag<float>{});
      break;
    case IDL_TYP_DOUBLE:
      f(Tag<double>{});
      break;
    case IDL_TYP_COMPLEX:
      f(Tag<std::complex<float>>{});
      break;
    case IDL_TYP_DCOMPLEX:
      f(Tag<std::complex<double>>{});
      break;
    case IDL_TYP_UINT:
      f(Tag<uint16_t>{});
      break;
    case IDL_TYP_ULONG:
      f(Tag<uint32_t>{});
      break;
    case IDL_TYP_LONG64:
      f(Tag<int64_t>{});
      break;
    case IDL_TYP_ULONG64:
      f(Tag<uint64_t>{});
      break;
    default:
      Fail(std::string("Operation illegal with ") + TypeName(type) + " values.");
  }
}

// The warning text for a failed conversion to type comes from the host, so scripts and module
// routines word it the same way.
void ConversionWarning(int type) { Warn(khost::ConversionErrorText(type)); }

// The types of values the interpreter makes and converts between: numbers and text.
bool ValidType(int type) { return IsNumericType(type) || type == IDL_TYP_STRING; }

}  // namespace

// A scalar counts as one element whose data is the value union itself. This lets every element
// loop below treat scalars and arrays alike.
bool IsArray(IDL_VPTR v) { return (v->flags & IDL_V_ARR) != 0; }
bool IsStruct(IDL_VPTR v) { return (v->flags & IDL_V_STRUCT) != 0; }
IDL_MEMINT ElementCount(IDL_VPTR v) { return IsArray(v) ? v->value.arr->n_elts : 1; }
UCHAR *ElementData(IDL_VPTR v) {
  return IsArray(v) ? v->value.arr->data : reinterpret_cast<UCHAR *>(&v->value);
}
IDL_MEMINT ElementSize(IDL_VPTR v) {
  return IsArray(v) ? v->value.arr->elt_len : TypeSize(v->type);
}
// A scalar has no dimensions (an empty vector), which callers use to tell it from a one-element
// array.
std::vector<IDL_MEMINT> DimsOf(IDL_VPTR v) {
  if (!IsArray(v)) return {};
  return std::vector<IDL_MEMINT>(v->value.arr->dim, v->value.arr->dim + v->value.arr->n_dim);
}

std::string FormatOne(int type, const void *element) { return khost::FormatElement(type, element); }

// A named variable is described by its name alone. A temporary is described by type and shape,
// with the type name padded with spaces to nine characters. For example, a 3-letter type name gets
// six spaces, so a 2-by-3 array reads <NNN      Array[2, 3]>.
std::string Describe(IDL_VPTR v) {
  std::string name = khost::NameOf(v);
  if (!name.empty()) return name;
  if (v->type == IDL_TYP_UNDEF) return "<UNDEFINED>";
  std::string type = TypeName(v->type);
  type.resize(type.size() < 9 ? 9 : type.size(), ' ');
  if (IsArray(v)) {
    std::string dims;
    for (IDL_MEMINT d : DimsOf(v)) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    return "<" + type + "Array[" + dims + "]>";
  }
  return "<" + type + "(" + FormatOne(v->type, &v->value) + ")>";
}

// routine may be null, in which case the message has no routine prefix.
void RequireDefined(IDL_VPTR v, const char *routine) {
  if (v->type == IDL_TYP_UNDEF)
    Fail(Prefixed(routine, "Variable is undefined: " + Describe(v) + "."));
}

/* ---- New values --------------------------------------------------------------------------------
 */

Value NewScalar(int type, const void *element) {
  // The new scalar is wrapped as a temporary Value.
  return Value::Temp(khost::ScalarOf(type, element));
}

Value NewString(const std::string &text) { return Value::Temp(khost::StringOf(text)); }

namespace {

// A plain aggregate handed through void* to the guarded call. The dims array is fixed-size so the
// request needs no allocation.
struct ArrayRequest {
  int type;
  int nDim;
  IDL_MEMINT dims[IDL_MAX_ARRAY_DIM];
  IDL_VPTR out;
};

// Runs under the host's abort guard: nothing here has a destructor.
void MakeArrayGuarded(void *context) {
  // The array is zero-initialised and left in r->out for NewArray to wrap.
  auto *r = static_cast<ArrayRequest *>(context);
  IDL_MakeTempArray(r->type, r->nDim, r->dims, IDL_ARR_INI_ZERO, &r->out);
}

}  // namespace

// Dimensions are checked and their product computed with an overflow test before anything is
// allocated. For example, {0} fails as not greater than 0, and nine dimensions fail the 1-to-8
// rule.
Value NewArray(int type, const std::vector<IDL_MEMINT> &dims, const char *routine) {
  if (dims.empty() || dims.size() > IDL_MAX_ARRAY_DIM)
    Fail(Prefixed(routine, "Array dimensions must be from 1 to 8."));
  // The dims array starts zeroed; only the first nDim entries are filled below.
  ArrayRequest r{type, static_cast<int>(dims.size()), {}, nullptr};
  IDL_MEMINT n = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < 1) Fail(Prefixed(routine, "Array dimensions must be greater than 0."));
    // The GCC/Clang builtin stores the product in n and reports whether it overflowed IDL_MEMINT,
    // so an enormous shape fails here rather than at the host.
    if (__builtin_mul_overflow(n, dims[i], &n))
      Fail(Prefixed(routine, "Array has too many elements."));
    r.dims[i] = dims[i];
  }
  // The routine name is what the host reports an abort under; with no routine the main level's
  // name is used.
  khost::CallResult result =
      khost::RunAsRoutine(routine ? routine : "$MAIN$", MakeArrayGuarded, &r);
  // A failure inside the host's allocation is rethrown with true as the second field, unlike
  // Fail's errors.
  if (!result.ok) throw ScriptError{result.error, true};
  return Value::Temp(r.out);
}

// Only min(element count, texts.size()) strings are stored. Extra texts are ignored and extra
// elements keep the empty strings of the zeroed array.
Value NewStrings(const std::vector<IDL_MEMINT> &dims, const std::vector<std::string> &texts) {
  Value out = NewArray(IDL_TYP_STRING, dims, nullptr);
  auto *s = reinterpret_cast<IDL_STRING *>(ElementData(out.get()));
  IDL_MEMINT n = ElementCount(out.get());
  for (IDL_MEMINT i = 0; i < n && i < static_cast<IDL_MEMINT>(texts.size()); ++i)
    IDL_StrStore(&s[i], const_cast<char *>(texts[static_cast<size_t>(i)].c_str()));
  return out;
}

// An owned value is already a temporary and is returned as is. Otherwise its contents go into a
// fresh temporary through IDL_VarCopy, and that temporary is returned.
Value Copy(Value v) {
  if (v.owned()) return v;
  IDL_VPTR t = IDL_Gettmp();
  IDL_VarCopy(v.get(), t);
  return Value::Temp(t);
}

/* ---- Conversion --------------------------------------------------------------------------------
 */

bool ConvertElements(int from, const void *src, int to, void *dst, IDL_MEMINT count) {
  // One conversion for the whole host: module routines and scripts read text alike.
  return khost::ConvertElements(from, src, to, dst, count);
}

// Equal types return the input untouched, before the defined check, so converting an undefined
// value to the undefined type does not fail. Arrays keep their shape and scalars stay scalars.
Value Convert(Value v, int type, const char *routine) {
  IDL_VPTR x = v.get();
  if (x->type == type) return v;
  RequireDefined(x, routine);
  if (IsStruct(x))
    Fail(Prefixed(routine, "Struct expression not allowed in this context: " + Describe(x) + "."));
  if (!ValidType(x->type) || !ValidType(type))
    Fail(Prefixed(routine,
                  std::string("Unable to convert variable to type ") + TypeName(type) + "."));
  // Starts empty and takes the new array or scalar by move assignment.
  Value out;
  if (IsArray(x)) {
    out = NewArray(type, DimsOf(x), routine);
  } else {
    // A zeroed union gives a scalar of the target type whose value the conversion then overwrites.
    IDL_ALLTYPES zero{};
    out = NewScalar(type, &zero);
  }
  // A failed conversion only warns with the target type's text; the converted value is still
  // returned.
  if (!ConvertElements(x->type, ElementData(x), type, ElementData(out.get()), ElementCount(x)))
    ConversionWarning(type);
  return out;
}

namespace {

// The one element of a scalar (or one-element array) converted to type; fails as IDL does for
// anything else.
template <typename T>
T OneElement(IDL_VPTR v, int type, const char *routine) {
  // These checks give the same messages as Truth and Convert, prefixed with routine when one is
  // given.
  RequireDefined(v, routine);
  if (IsStruct(v))
    Fail(Prefixed(routine, "Struct expression not allowed in this context: " + Describe(v) + "."));
  if (IsArray(v) && ElementCount(v) != 1)
    Fail(Prefixed(routine, "Expression must be a scalar or 1 element array in this context: " +
                               Describe(v) + "."));
  // The single element is converted straight into the local variable, so no temporary variable is
  // made.
  T out = 0;
  if (!ConvertElements(v->type, ElementData(v), type, &out, 1)) ConversionWarning(type);
  return out;
}

}  // namespace

// Any numeric or text scalar is read as a 64-bit integer through the host's conversion, warning if
// it fails.
IDL_LONG64 ToInteger(IDL_VPTR v, const char *routine) {
  return OneElement<IDL_LONG64>(v, IDL_TYP_LONG64, routine);
}

double ToDouble(IDL_VPTR v, const char *routine) {
  return OneElement<double>(v, IDL_TYP_DOUBLE, routine);
}

/* ---- Arithmetic --------------------------------------------------------------------------------
 */

int PromotedType(int a, int b) {
  // Text outranks every number, so any string operand makes the promoted type a string.
  if (a == IDL_TYP_STRING || b == IDL_TYP_STRING) return IDL_TYP_STRING;
  // IDL's order of precision; complex with double gives double complex.
  static const int kOrder[] = {IDL_TYP_BYTE,   IDL_TYP_INT,     IDL_TYP_UINT,    IDL_TYP_LONG,
                               IDL_TYP_ULONG,  IDL_TYP_LONG64,  IDL_TYP_ULONG64, IDL_TYP_FLOAT,
                               IDL_TYP_DOUBLE, IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX};
  // An unlisted type ranks -1, so the other operand's type wins; two unlisted types give b.
  auto rank = [](int t) {
    for (int i = 0; i < 11; ++i)
      if (kOrder[i] == t) return i;
    return -1;
  };
  // Single-precision complex with double becomes double complex, since neither type alone keeps
  // both the double's precision and an imaginary part.
  if ((a == IDL_TYP_COMPLEX && b == IDL_TYP_DOUBLE) ||
      (b == IDL_TYP_COMPLEX && a == IDL_TYP_DOUBLE))
    return IDL_TYP_DCOMPLEX;
  // The higher rank wins and a tie gives a. For example, INT with FLOAT gives FLOAT (rank 1
  // against 7), and ULONG with LONG64 gives LONG64.
  return rank(a) >= rank(b) ? a : b;
}

namespace {

// Tells std::complex element types from the real ones so the templates below can pick the
// operations they allow.
template <typename T>
struct IsComplexT : std::false_type {};
template <typename T>
struct IsComplexT<std::complex<T>> : std::true_type {};

// x ^ n for integers by squaring, wrapping as the type does; negative powers are 0 except for
// bases 1 and -1 (IDL's integer result of 1 / x^|n|).
template <typename T>
T IntegerPower(T x, T n) {
  // Only signed types can have negative exponents. For example, 2^-1 gives 0, 1^-5 gives 1,
  // (-1)^-3 gives -1 and (-1)^-2 gives 1.
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) return x == 1 ? T(1) : x == -1 ? ((n & 1) ? T(-1) : T(1)) : T(0);
  }
  // Working in uint64_t makes every product wrap instead of overflowing a signed type; the cast
  // back keeps the low bits. For example, INT 2^16 gives 65536, which becomes 0 as int16_t.
  // Negative bases come out right because two's complement products agree in the low bits.
  uint64_t result = 1, base = static_cast<uint64_t>(x);
  uint64_t e = static_cast<uint64_t>(n);
  while (e) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return static_cast<T>(result);
}

// Complex values count as set when either part is nonzero.
template <typename T>
bool NonZero(T x) {
  if constexpr (IsComplexT<T>::value)
    return x.real() != 0 || x.imag() != 0;
  else
    return x != T(0);
}

// One arithmetic operation on two elements of the computation type.
template <typename T>
T Apply(Op op, T x, T y, MathFlags *flags) {
  // Integers are added, subtracted, multiplied and combined bitwise as uint64_t so that signed
  // overflow wraps rather than being undefined. For example, INT 32767 + 1 gives -32768.
  if constexpr (std::is_integral_v<T>) {
    uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (op) {
      case Op::Add:
        return static_cast<T>(ux + uy);
      case Op::Sub:
        return static_cast<T>(ux - uy);
      case Op::Mul:
        return static_cast<T>(ux * uy);
      case Op::Div:
      case Op::Mod:
        // Division or modulo by zero sets the flag and gives 0 instead of trapping.
        if (y == 0) {
          flags->integerDivide = true;
          return 0;
        }
        if constexpr (std::is_signed_v<T>) {
          // Dividing the most negative value by -1 would overflow and may trap, so the quotient is
          // taken as a wrapped negation and the remainder as 0. For example, LONG -2147483648 / -1
          // gives -2147483648.
          if (y == -1) return op == Op::Div ? static_cast<T>(0 - ux) : T(0);  // no overflow trap
        }
        // C++ truncates toward zero and the remainder takes the dividend's sign, so -7 / 2 gives
        // -3 and -7 mod 2 gives -1.
        return op == Op::Div ? static_cast<T>(x / y) : static_cast<T>(x % y);
      case Op::Pow:
        return IntegerPower(x, y);
      // Min (the < operator) returns y only when strictly smaller, so equal operands give x; Max
      // likewise.
      case Op::Min:
        return y < x ? y : x;
      case Op::Max:
        return y > x ? y : x;
      case Op::And:
        return static_cast<T>(ux & uy);
      case Op::Or:
        return static_cast<T>(ux | uy);
      case Op::Xor:
        return static_cast<T>(ux ^ uy);
      // Relational, logical and unary operators never reach here for integers (they are handled
      // elsewhere); 0 keeps the switch total.
      default:
        return 0;
    }
  } else {
    switch (op) {
      case Op::Add:
        return x + y;
      case Op::Sub:
        return x - y;
      case Op::Mul:
        return x * y;
      case Op::Div:
        // The result is still computed by IEEE rules (an infinity or NaN). Only the flag differs:
        // 0/0 and NaN/0 (x != x holds only for NaN) mark an illegal operand, and anything else
        // over zero marks a float divide.
        if (!NonZero(y)) {
          if (!NonZero(x) || x != x)
            flags->illegalOperand = true;
          else
            flags->floatDivide = true;
        }
        return x / y;
      case Op::Pow:
        // Real and complex powers come from std::pow on the computation type.
        return std::pow(x, y);
      case Op::And:
        return NonZero(x) && NonZero(y) ? y : T(0);  // the second operand when both are set
      case Op::Or:
        // For example, 0.0 OR 5.0 gives 5.0 and 2.0 OR 5.0 gives 2.0; with AND, 2.0 AND 3.0 gives
        // 3.0.
        return NonZero(x) ? x : y;  // the first operand that is set
      default:
        // Mod, Min and Max exist only for real types. Complex operands with these operators are
        // rejected earlier by ComputationType, so the 0 below is not reached for them.
        if constexpr (!IsComplexT<T>::value) {
          switch (op) {
            case Op::Mod:
              // fmod by zero returns NaN; the flag records the illegal operand.
              if (y == T(0)) flags->illegalOperand = true;
              return std::fmod(x, y);
            case Op::Min:
              return y < x ? y : x;
            case Op::Max:
              return y > x ? y : x;
            default:
              break;
          }
        }
        return T(0);
    }
  }
}

// Compares two elements for a relational operator and returns the truth that becomes a BYTE 0 or
// 1.
template <typename T>
bool CompareElements(Op op, const T &x, const T &y) {
  // A null s stands for the empty string. Text is compared byte by byte over slen bytes, so "ab" <
  // "b" and "" < "a".
  if constexpr (std::is_same_v<T, IDL_STRING>) {
    std::string a = x.s ? std::string(x.s, static_cast<size_t>(x.slen)) : std::string();
    std::string b = y.s ? std::string(y.s, static_cast<size_t>(y.slen)) : std::string();
    int c = a.compare(b);
    switch (op) {
      case Op::Eq:
        return c == 0;
      case Op::Ne:
        return c != 0;
      case Op::Lt:
        return c < 0;
      case Op::Le:
        return c <= 0;
      case Op::Gt:
        return c > 0;
      default:
        return c >= 0;
    }
  } else if constexpr (IsComplexT<T>::value) {
    // Complex values have no order, so only Eq and Ne are meaningful here; ComputationType refuses
    // the ordering operators for them.
    return op == Op::Eq ? x == y : x != y;
  } else {
    switch (op) {
      case Op::Eq:
        return x == y;
      case Op::Ne:
        return x != y;
      case Op::Lt:
        return x < y;
      case Op::Le:
        return x <= y;
      case Op::Gt:
        return x > y;
      default:
        return x >= y;
    }
  }
}

// Depends on Eq through Ge being declared consecutively in Op; reordering the enum would break
// this test.
bool IsRelational(Op op) { return op >= Op::Eq && op <= Op::Ge; }

// Checks that a binary or unary operand is defined, not a structure, and numeric or text, with no
// routine prefix in the message.
void CheckOperand(IDL_VPTR v) {
  RequireDefined(v);
  if (IsStruct(v)) Fail("Struct expression not allowed in this context: " + Describe(v) + ".");
  if (!ValidType(v->type))
    Fail(std::string("Operation illegal with ") + TypeName(v->type) + " values.");
}

// The result shape of an element-wise operation: the shorter array's, or the array's; empty for
// two scalars. The dimensions are copied out, since converting an operand may free it.
std::vector<IDL_MEMINT> ResultDims(IDL_VPTR a, IDL_VPTR b) {
  // For example, a 5-element and a 3-element array give the 3-element one's dimensions. With equal
  // counts a's shape is used, and an array with a scalar keeps the array's shape.
  if (IsArray(a) && IsArray(b)) return DimsOf(ElementCount(b) < ElementCount(a) ? b : a);
  return IsArray(a) ? DimsOf(a) : IsArray(b) ? DimsOf(b) : std::vector<IDL_MEMINT>{};
}

// The result starts zero-filled (or as a zero scalar); every element is then written by the
// caller's loop.
Value Result(int type, const std::vector<IDL_MEMINT> &dims) {
  if (!dims.empty()) return NewArray(type, dims, nullptr);
  IDL_ALLTYPES zero{};
  return NewScalar(type, &zero);
}

// The type an operation computes in, after checking that the operator applies to it.
int ComputationType(Op op, int ta, int tb) {
  // For example, "3" + 4 stays text (the number is converted and the two are joined); "3" * 4
  // computes in INT with the text read as a number; "a" * "b" fails; "3" EQ 4 compares as INT; and
  // "a" EQ "b" compares text.
  int type = PromotedType(ta, tb);
  if (type == IDL_TYP_STRING && op != Op::Add && !IsRelational(op)) {
    if (ta == IDL_TYP_STRING && tb == IDL_TYP_STRING) Fail("Operation illegal with strings.");
    type = ta == IDL_TYP_STRING ? tb : ta;  // the text is read as a number of the other type
  }
  if (type == IDL_TYP_STRING && IsRelational(op) && (ta != IDL_TYP_STRING || tb != IDL_TYP_STRING))
    type = ta == IDL_TYP_STRING ? tb : ta;  // text compared with a number is read as a number
  bool complex = IsComplexType(type);
  bool real = IsFloatType(type);
  // Complex values cannot be ordered and floating values have no bits to XOR, so these pairs fail
  // before any element is touched.
  if ((complex && (op == Op::Mod || op == Op::Min || op == Op::Max || op == Op::Lt ||
                   op == Op::Le || op == Op::Gt || op == Op::Ge)) ||
      ((complex || real) && op == Op::Xor))
    Fail(std::string("Operation illegal with ") + TypeName(type) + " values.");
  return type;
}

// A scalar operand read as the computation type, without a temporary variable.
void ReadScalar(int from, const IDL_ALLTYPES &v, int type, IDL_ALLTYPES *out) {
  // A scalar of the same type is copied as is. Otherwise it is converted through the host, warning
  // on failure, into the caller's union.
  if (from == type) {
    *out = v;
    return;
  }
  if (!khost::ConvertElements(from, &v, type, out, 1)) ConversionWarning(type);
}

}  // namespace

// Returns false (with nothing written) for text or other non-numeric types and for &&, || and the
// unary operators, so callers can fall back to the general path. An operator that does not apply
// to the type still fails through ComputationType.
bool ScalarArithmetic(Op op, int ta, const IDL_ALLTYPES &a, int tb, const IDL_ALLTYPES &b,
                      int *type, IDL_ALLTYPES *out, MathFlags *flags) {
  if (!IsNumericType(ta) || !IsNumericType(tb) || op == Op::LAnd || op == Op::LOr || op >= Op::Neg)
    return false;
  int t = ComputationType(op, ta, tb);
  bool relational = IsRelational(op);
  // Zeroing r leaves the bytes beyond a narrow type's size zero in the returned union.
  IDL_ALLTYPES x{}, y{}, r{};
  ReadScalar(ta, a, t, &x);
  ReadScalar(tb, b, t, &y);
  WithNumeric(t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Both unions now hold the computation type, so they are read through a T reference in place.
    const T &vx = *reinterpret_cast<const T *>(&x), &vy = *reinterpret_cast<const T *>(&y);
    if (relational)
      r.c = CompareElements<T>(op, vx, vy) ? 1 : 0;
    else
      *reinterpret_cast<T *>(&r) = Apply<T>(op, vx, vy, flags);
  });
  *type = relational ? IDL_TYP_BYTE : t;
  *out = r;
  return true;
}

namespace {
// Process-wide and shared by every script; concatenations longer than this fail.
size_t gTextLimit = INT32_MAX;  // IDL_STRING_SLEN_T is a 32-bit signed length
}  // namespace

// Values above INT32_MAX are clamped to it, so a request of 1 << 40 bytes leaves the limit at
// INT32_MAX.
void SetTextLimit(size_t bytes) { gTextLimit = bytes < INT32_MAX ? bytes : INT32_MAX; }
size_t TextLimit() { return gTextLimit; }

// Operands are checked, the computation type chosen and, for two numeric scalars, computed
// directly. Otherwise both operands are converted, and the result takes the shorter array's length
// with scalars broadcast. For example, [1,2,3] + [10,20] gives [11,22]: the third element of the
// longer operand is not used.
Value Arithmetic(Op op, Value a, Value b, MathFlags *flags) {
  CheckOperand(a.get());
  CheckOperand(b.get());
  int ta = a->type, tb = b->type;
  int type = ComputationType(op, ta, tb);
  bool relational = IsRelational(op);
  int resultType = relational ? IDL_TYP_BYTE : type;
  bool scalarA = !IsArray(a.get()), scalarB = !IsArray(b.get());
  // Text scalars skip the fast path because ScalarArithmetic handles only numeric types.
  if (scalarA && scalarB && type != IDL_TYP_STRING) {
    // Two numeric scalars: computed in place, the result being the only new variable.
    IDL_ALLTYPES r{};
    int rt = resultType;
    // If ScalarArithmetic declines (for example for && or ||), a and b are still intact and the
    // general path below runs.
    if (ScalarArithmetic(op, ta, a->value, tb, b->value, &rt, &r, flags)) return NewScalar(rt, &r);
  }
  // The shape is taken before Convert consumes a and b, since conversion may free the originals.
  std::vector<IDL_MEMINT> dims = ResultDims(a.get(), b.get());
  Value ca = Convert(std::move(a), type);
  Value cb = Convert(std::move(b), type);
  Value out = Result(resultType, dims);
  IDL_MEMINT n = ElementCount(out.get());
  if (type == IDL_TYP_STRING) {
    const auto *sa = reinterpret_cast<const IDL_STRING *>(ElementData(ca.get()));
    const auto *sb = reinterpret_cast<const IDL_STRING *>(ElementData(cb.get()));
    if (relational) {
      UCHAR *o = ElementData(out.get());
      for (IDL_MEMINT i = 0; i < n; ++i)
        o[i] = CompareElements<IDL_STRING>(op, sa[scalarA ? 0 : i], sb[scalarB ? 0 : i]) ? 1 : 0;
      return out;
    }
    auto *so = reinterpret_cast<IDL_STRING *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i) {
      const IDL_STRING &x = sa[scalarA ? 0 : i], &y = sb[scalarB ? 0 : i];
      // The lengths are added in size_t, so the sum cannot overflow the 32-bit slen. For example,
      // with a limit of 10, "abcdef" + "ghijk" (11 bytes) fails.
      if (static_cast<size_t>(x.slen) + static_cast<size_t>(y.slen) > gTextLimit)
        Fail("String too long.");
      // A null s stands for empty text, so "" is used in its place.
      std::string text = std::string(x.s ? x.s : "", static_cast<size_t>(x.slen)) +
                         std::string(y.s ? y.s : "", static_cast<size_t>(y.slen));
      IDL_StrStore(&so[i], const_cast<char *>(text.c_str()));
    }
    return out;
  }
  // A numeric result is computed element by element in the computation type; relational results
  // are written as BYTE 0 or 1.
  WithNumeric(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *x = reinterpret_cast<const T *>(ElementData(ca.get()));
    const T *y = reinterpret_cast<const T *>(ElementData(cb.get()));
    if (relational) {
      UCHAR *o = ElementData(out.get());
      for (IDL_MEMINT i = 0; i < n; ++i)
        o[i] = CompareElements<T>(op, x[scalarA ? 0 : i], y[scalarB ? 0 : i]) ? 1 : 0;
      return;
    }
    T *o = reinterpret_cast<T *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i)
      o[i] = Apply<T>(op, x[scalarA ? 0 : i], y[scalarB ? 0 : i], flags);
  });
  return out;
}

// Applies -, NOT or ~ to every element, keeping the operand's shape.
Value UnaryOperation(Op op, Value a) {
  CheckOperand(a.get());
  if (a->type == IDL_TYP_STRING) {
    // Text allows only ~, which tests for emptiness; - and NOT of a string fail.
    if (op != Op::LNot) Fail("Operation illegal with strings.");
    // ~ of text: whether each string is empty.
    Value out = Result(IDL_TYP_BYTE, DimsOf(a.get()));
    const auto *s = reinterpret_cast<const IDL_STRING *>(ElementData(a.get()));
    UCHAR *o = ElementData(out.get());
    // An empty string gives 1 and any other gives 0, so ~['', 'a'] is [1, 0].
    for (IDL_MEMINT i = 0; i < ElementCount(a.get()); ++i) o[i] = s[i].slen == 0 ? 1 : 0;
    return out;
  }
  // ~ always gives BYTE; - and NOT keep the operand's type.
  int resultType = op == Op::LNot ? static_cast<int>(IDL_TYP_BYTE) : a->type;
  Value out = Result(resultType, DimsOf(a.get()));
  IDL_MEMINT n = ElementCount(a.get());
  WithNumeric(a->type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *x = reinterpret_cast<const T *>(ElementData(a.get()));
    if (op == Op::LNot) {
      UCHAR *o = ElementData(out.get());
      for (IDL_MEMINT i = 0; i < n; ++i) o[i] = NonZero(x[i]) ? 0 : 1;
      return;
    }
    T *o = reinterpret_cast<T *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i) {
      if constexpr (std::is_integral_v<T>) {
        uint64_t u = static_cast<uint64_t>(x[i]);
        // Both operations go through uint64_t, so they wrap in the type. For example, -BYTE 1
        // gives 255, NOT BYTE 0 gives 255, and NOT INT 0 gives -1.
        o[i] = static_cast<T>(op == Op::Neg ? 0 - u : ~u);
      } else {
        // Real and complex negation flips the sign of every part. NOT of a real or complex value
        // is 1 for zero and 0 otherwise, not a bit complement.
        o[i] = op == Op::Neg ? -x[i] : (NonZero(x[i]) ? T(0) : T(1));  // NOT of a real: 1 or 0
      }
    }
  });
  return out;
}

Value Negate(Value a) { return UnaryOperation(Op::Neg, std::move(a)); }

// With oddIntegers set, an integer's truth is its lowest bit, so 2 is false and 3 true; without
// it, any nonzero integer is true. Text is true when non-empty, and reals and complex values when
// nonzero.
bool Truth(IDL_VPTR v, bool oddIntegers) {
  RequireDefined(v);
  if (IsStruct(v)) Fail("Struct expression not allowed in this context: " + Describe(v) + ".");
  if (IsArray(v) && ElementCount(v) != 1)
    Fail("Expression must be a scalar or 1 element array in this context: " + Describe(v) + ".");
  const UCHAR *p = ElementData(v);
  if (v->type == IDL_TYP_STRING) return reinterpret_cast<const IDL_STRING *>(p)->slen != 0;
  bool out = false;
  WithNumeric(v->type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T &x = *reinterpret_cast<const T *>(p);
    if constexpr (std::is_integral_v<T>)
      out = oddIntegers ? (x & 1) != 0 : x != 0;
    else
      out = NonZero(x);
  });
  return out;
}

/* ---- Subscripts --------------------------------------------------------------------------------
 */

namespace {

// The selected positions of each subscript, over the dimensions the subscripts address.
struct Selection {
  // Selected indices within each effective dimension, in the order they will be visited.
  std::vector<std::vector<IDL_MEMINT>> positions;  // per subscript
  // The element stride of each subscript's dimension: the product of the effective sizes before
  // it.
  std::vector<IDL_MEMINT> strides;                 // element stride per subscript
  bool allScalar = true;
  IDL_MEMINT count = 1;
};

// Maps subscripts onto the base's dimensions. One subscript addresses the flat array, fewer
// dimensions than subscripts are padded with 1s, and more are folded into the last subscript. For
// example, on a 2x3x4 array, one subscript sees {24}, two see {2, 12}, and three on a 5-element
// array see {5, 1, 1}.
Selection Select(IDL_VPTR base, const std::vector<Subscript> &subs) {
  std::vector<IDL_MEMINT> dims = IsArray(base) ? DimsOf(base) : std::vector<IDL_MEMINT>{1};
  IDL_MEMINT n = ElementCount(base);
  std::vector<IDL_MEMINT> eff;
  if (subs.size() == 1) {
    eff = {n};
  } else {
    eff = dims;
    if (eff.size() < subs.size()) eff.resize(subs.size(), 1);
    if (eff.size() > subs.size()) {  // trailing dimensions fold into the last subscript
      IDL_MEMINT rest = 1;
      for (size_t d = subs.size() - 1; d < eff.size(); ++d) rest *= eff[d];
      eff.resize(subs.size());
      eff.back() = rest;
    }
  }
  Selection sel;
  IDL_MEMINT stride = 1;
  std::string name = Describe(base);
  for (size_t d = 0; d < subs.size(); ++d) {
    const Subscript &s = subs[d];
    IDL_MEMINT size = eff[d];
    std::vector<IDL_MEMINT> pos;
    switch (s.kind) {
      case Subscript::Scalar: {
        // A negative index counts from the end, so -1 on size 5 is 4. Anything still outside
        // 0..size-1 fails.
        IDL_LONG64 i = s.lo < 0 ? s.lo + size : s.lo;
        if (i < 0 || i >= size)
          Fail("Attempt to subscript " + name + " with " + s.text + " is out of range.");
        pos.push_back(i);
        break;
      }
      case Subscript::Range: {
        IDL_LONG64 lo = s.lo < 0 ? s.lo + size : s.lo;
        // An open range (lo:*) ends at the last position.
        IDL_LONG64 hi = s.open ? size - 1 : (s.hi < 0 ? s.hi + size : s.hi);
        // The step's sign must match the order of the ends, so 5:1:-2 selects 5, 3, 1, while
        // 1:5:-1 and any step of 0 fail.
        bool ok = lo >= 0 && lo < size && hi >= 0 && hi < size && s.step != 0 &&
                  (s.step > 0 ? lo <= hi : lo >= hi);
        if (!ok)
          Fail(
              "Subscript range values of the form low:high must be >= 0, < size, with low <= "
              "high: " +
              name + ".");
        // The count first, in unsigned arithmetic: a huge step must not carry a position past
        // the end of the array by overflowing.
        uint64_t span =
            s.step > 0 ? static_cast<uint64_t>(hi - lo) : static_cast<uint64_t>(lo - hi);
        // The step's magnitude; 0 minus the unsigned value also handles the most negative step
        // without overflow.
        uint64_t jump =
            s.step > 0 ? static_cast<uint64_t>(s.step) : 0 - static_cast<uint64_t>(s.step);
        // For example, lo 1, hi 8, step 3 gives span 7 and count 7 / 3 + 1 = 3, selecting 1, 4, 7.
        uint64_t count = span / jump + 1;
        for (uint64_t k = 0; k < count; ++k) {
          uint64_t offset = k * jump;  // <= span, so within the dimension
          pos.push_back(s.step > 0 ? lo + static_cast<IDL_LONG64>(offset)
                                   : lo - static_cast<IDL_LONG64>(offset));
        }
        sel.allScalar = false;
        break;
      }
      case Subscript::All:
        for (IDL_MEMINT i = 0; i < size; ++i) pos.push_back(i);
        sel.allScalar = false;
        break;
      // Out-of-range list entries are clipped, so on size 5 an index of -3 becomes 0 and an index
      // of 9 becomes 4.
      case Subscript::List:
        // Index arrays are clipped to the valid range, as IDL does.
        for (IDL_LONG64 i : s.list) pos.push_back(i < 0 ? 0 : i >= size ? size - 1 : i);
        sel.allScalar = false;
        break;
    }
    // The selection's element count is the product of every subscript's count. For effective sizes
    // {2, 12}, the strides come out as {1, 2}.
    sel.count *= static_cast<IDL_MEMINT>(pos.size());
    sel.positions.push_back(std::move(pos));
    sel.strides.push_back(stride);
    stride *= size;
  }
  return sel;
}

// Calls f(k, offset) for every selected element k (first subscript fastest) at source offset.
template <typename F>
void ForEachSelected(const Selection &sel, F f) {
  // Steps an odometer over the subscripts' positions, first subscript fastest. For example,
  // positions {{0, 1}, {2}} with strides {1, 2} give offsets 4 and 5 for k 0 and 1.
  size_t nd = sel.positions.size();
  std::vector<size_t> at(nd, 0);
  for (IDL_MEMINT k = 0; k < sel.count; ++k) {
    IDL_MEMINT offset = 0;
    for (size_t d = 0; d < nd; ++d) offset += sel.positions[d][at[d]] * sel.strides[d];
    f(k, offset);
    for (size_t d = 0; d < nd; ++d) {
      if (++at[d] < sel.positions[d].size()) break;
      at[d] = 0;
    }
  }
}

// Text is stored through IDL_StrStore from a std::string copy, so the destination gets its own
// string. Other types are copied byte for byte.
void CopyElement(int type, const UCHAR *src, UCHAR *dst, IDL_MEMINT size) {
  if (type == IDL_TYP_STRING) {
    const auto *s = reinterpret_cast<const IDL_STRING *>(src);
    std::string text(s->s ? s->s : "", static_cast<size_t>(s->slen));
    IDL_StrStore(reinterpret_cast<IDL_STRING *>(dst), const_cast<char *>(text.c_str()));
  } else {
    memcpy(dst, src, static_cast<size_t>(size));
  }
}

// At least one dimension is kept: {3, 1, 1} becomes {3}, and {1} stays {1}.
void TrimTrailingOnes(std::vector<IDL_MEMINT> &dims) {
  while (dims.size() > 1 && dims.back() == 1) dims.pop_back();
}

}  // namespace

// Only numeric or text bases can be subscripted. Subscripts that are all scalar give a scalar.
Value Extract(IDL_VPTR base, const std::vector<Subscript> &subs) {
  RequireDefined(base);
  if (IsStruct(base))
    Fail("Subscripts of structures are not supported here: " + Describe(base) + ".");
  if (!ValidType(base->type))
    Fail("Expression must be an array in this context: " + Describe(base) + ".");
  Selection sel = Select(base, subs);
  int type = base->type;
  IDL_MEMINT size = TypeSize(type);
  const UCHAR *data = ElementData(base);
  if (sel.allScalar) {
    IDL_MEMINT offset = 0;
    for (size_t d = 0; d < sel.positions.size(); ++d)
      offset += sel.positions[d][0] * sel.strides[d];
    return NewScalar(type, data + offset * size);
  }
  std::vector<IDL_MEMINT> dims;
  // A lone index-array subscript gives the index array's shape. Otherwise each subscript
  // contributes its count, with trailing 1s dropped, so a[1:2, 3] on a 4x5 array gives a 2-element
  // vector.
  if (subs.size() == 1 && subs[0].kind == Subscript::List) {
    dims = subs[0].listDims;
  } else {
    for (auto &p : sel.positions) dims.push_back(static_cast<IDL_MEMINT>(p.size()));
    TrimTrailingOnes(dims);
  }
  Value out = NewArray(type, dims, nullptr);
  UCHAR *o = ElementData(out.get());
  ForEachSelected(sel, [&](IDL_MEMINT k, IDL_MEMINT offset) {
    CopyElement(type, data + offset * size, o + k * size, size);
  });
  return out;
}

// The value is converted to the base's type. With all-scalar subscripts the whole value is written
// from that position onward; otherwise a scalar is written to every selected element, and an array
// must match the selection's count.
void Store(IDL_VPTR base, const std::vector<Subscript> &subs, IDL_VPTR value) {
  RequireDefined(base);
  RequireDefined(value);
  if (IsStruct(base) || IsStruct(value) || !ValidType(base->type))
    Fail("Subscripted assignment is not supported for " + Describe(base) + ".");
  Selection sel = Select(base, subs);
  int type = base->type;
  IDL_MEMINT size = TypeSize(type);
  // The value is wrapped with Value::Named; when its type already matches, Convert returns that
  // same wrapper, with no new variable made.
  Value src = Convert(Value::Named(value), type);
  const UCHAR *s = ElementData(src.get());
  IDL_MEMINT n = ElementCount(src.get());
  UCHAR *data = ElementData(base);
  if (sel.allScalar) {
    // A whole array stored at one position goes there and onwards, as IDL does.
    IDL_MEMINT offset = 0;
    for (size_t d = 0; d < sel.positions.size(); ++d)
      offset += sel.positions[d][0] * sel.strides[d];
    // For example, in a 10-element array, a[8] = [1,2,3] needs positions 8 to 10 and fails.
    if (offset + n > ElementCount(base))
      Fail("Out of range subscript encountered: " + Describe(base) + ".");
    for (IDL_MEMINT k = 0; k < n; ++k)
      CopyElement(type, s + k * size, data + (offset + k) * size, size);
    return;
  }
  // Only a true scalar is broadcast; a one-element array must match the selection's count like any
  // other array.
  bool broadcast = !IsArray(src.get());
  if (!broadcast && n != sel.count)
    Fail("Array subscript for " + Describe(base) + " must have same size as source expression.");
  ForEachSelected(sel, [&](IDL_MEMINT k, IDL_MEMINT offset) {
    CopyElement(type, s + (broadcast ? 0 : k) * size, data + offset * size, size);
  });
}

/* ---- Concatenation -----------------------------------------------------------------------------
 */

Value Concatenate(std::vector<Value> &items, int dimension) {
  // Every item must be a defined number or text; the result type is promoted across all items in
  // turn.
  int type = IDL_TYP_UNDEF;
  for (auto &item : items) {
    RequireDefined(item.get());
    if (IsStruct(item.get()) || !ValidType(item->type))
      Fail("Unable to concatenate variables because the dimensions do not agree: " +
           Describe(item.get()) + ".");
    type = type == IDL_TYP_UNDEF ? item->type : PromotedType(type, item->type);
  }
  // dimension is 1-based: k is the index of the joined dimension, and rank is at least dimension
  // so that dimension exists.
  size_t k = static_cast<size_t>(dimension - 1);
  size_t rank = static_cast<size_t>(dimension);
  for (auto &item : items) rank = std::max(rank, DimsOf(item.get()).size());
  // A scalar counts as {1}, and every shape is padded with trailing 1s to the common rank.
  auto padded = [&](IDL_VPTR v) {
    std::vector<IDL_MEMINT> d = DimsOf(v);
    if (d.empty()) d.push_back(1);
    d.resize(rank, 1);
    return d;
  };
  std::vector<IDL_MEMINT> dims = padded(items[0].get());
  // The joined dimension is summed over the items, while every other dimension must match the
  // first item's.
  dims[k] = 0;
  for (auto &item : items) {
    std::vector<IDL_MEMINT> d = padded(item.get());
    for (size_t i = 0; i < rank; ++i)
      if (i != k && d[i] != dims[i])
        Fail("Unable to concatenate variables because the dimensions do not agree: " +
             Describe(item.get()) + ".");
    dims[k] += d[k];
  }
  // inner is the block size below the joined dimension and outer the number of such blocks above
  // it. For example, joining two 3-element vectors along dimension 2 gives dims {3, 2}, inner 3
  // and outer 1.
  IDL_MEMINT inner = 1, outer = 1;
  for (size_t i = 0; i < k; ++i) inner *= dims[i];
  for (size_t i = k + 1; i < rank; ++i) outer *= dims[i];
  std::vector<Value> converted;
  // Conversion comes after the shape check, so a mismatch fails before any conversion is made or
  // warned about.
  for (auto &item : items) converted.push_back(Convert(std::move(item), type));
  TrimTrailingOnes(dims);
  Value out = NewArray(type, dims, nullptr);
  IDL_MEMINT size = TypeSize(type);
  UCHAR *o = ElementData(out.get());
  IDL_MEMINT at = 0;
  // For each outer block r, each item in turn contributes its next inner * d[k] elements. In the
  // example above, the first vector fills positions 0 to 2 and the second 3 to 5.
  for (IDL_MEMINT r = 0; r < outer; ++r) {
    for (auto &c : converted) {
      std::vector<IDL_MEMINT> d = padded(c.get());
      IDL_MEMINT chunk = inner * d[k];
      const UCHAR *s = ElementData(c.get()) + r * chunk * size;
      for (IDL_MEMINT e = 0; e < chunk; ++e)
        CopyElement(type, s + e * size, o + (at + e) * size, size);
      at += chunk;
    }
  }
  return out;
}

/* ---- Structure tags ----------------------------------------------------------------------------
 */

Value TagOf(IDL_VPTR base, const std::string &name, IDL_LONG64 index) {
  // An empty name selects the tag by number (base.(index)); otherwise the tag is found by name.
  RequireDefined(base);
  if (!IsStruct(base))
    Fail("Expression must be a structure in this context: " + Describe(base) + ".");
  IDL_StructDefPtr sdef = base->value.s.sdef;
  std::vector<khost::TagInfo> tags = khost::TagsOf(sdef);
  const khost::TagInfo *tag = nullptr;
  if (name.empty()) {
    if (index < 0 || index >= static_cast<IDL_LONG64>(tags.size()))
      Fail("Invalid tag number " + std::to_string(index) + " for structure " + Describe(base) +
           ".");
    tag = &tags[static_cast<size_t>(index)];
  } else {
    for (auto &t : tags)
      if (t.name == name) tag = &t;
    if (!tag) Fail("Tag name " + name + " is undefined for structure " + Describe(base) + ".");
  }
  // Only numeric and text tags can be read; nested structures and other types fail.
  if (tag->type == IDL_TYP_STRUCT || !ValidType(tag->type))
    Fail("Tags of type " + std::string(TypeName(tag->type)) + " are not supported here.");
  IDL_ARRAY *arr = base->value.s.arr;
  IDL_MEMINT perRecord = 1;
  for (IDL_MEMINT d : tag->dims) perRecord *= d;
  IDL_MEMINT size = TypeSize(tag->type);
  // The tag's own dimensions come first, followed by the structure array's when it holds more than
  // one record. For example, a 3-element tag in a 4-record array gives {3, 4}, while a scalar tag
  // of a single record gives a scalar.
  std::vector<IDL_MEMINT> dims = tag->dims;
  if (arr->n_elts > 1)
    for (int i = 0; i < arr->n_dim; ++i) dims.push_back(arr->dim[i]);
  // The tag's data in record 0; record r's copy lies r * elt_len bytes further on.
  const UCHAR *first = arr->data + tag->offset;
  if (dims.empty()) return NewScalar(tag->type, first);
  Value out = NewArray(tag->type, dims, nullptr);
  UCHAR *o = ElementData(out.get());
  // Each record's elements of the tag are laid end to end, record after record, in the output.
  for (IDL_MEMINT r = 0; r < arr->n_elts; ++r)
    for (IDL_MEMINT e = 0; e < perRecord; ++e)
      CopyElement(tag->type, first + r * arr->elt_len + e * size, o + (r * perRecord + e) * size,
                  size);
  return out;
}

}  // namespace kscript
