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

/* ---- Value ------------------------------------------------------------------------------------- */

Value &Value::operator=(Value &&o) noexcept {
  if (this != &o) {
    if (owned_ && v_) khost::Release(v_);
    v_ = o.v_;
    owned_ = o.owned_;
    o.v_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  if (owned_ && v_) khost::Release(v_);
}

IDL_VPTR Value::Give() {
  IDL_VPTR v = v_;
  v_ = nullptr;
  return v;
}

/* ---- Facts ------------------------------------------------------------------------------------- */

namespace {

const char *const kTypeNames[IDL_NUM_TYPES] = {
    "UNDEFINED", "BYTE",     "INT",     "LONG",   "FLOAT", "DOUBLE", "COMPLEX", "STRING",
    "STRUCT",    "DCOMPLEX", "POINTER", "OBJREF", "UINT",  "ULONG",  "LONG64",  "ULONG64"};
const IDL_MEMINT kTypeSizes[IDL_NUM_TYPES] = {0, 1, 2, 4, 4, 8, 8, 16, 0, 16, 4, 4, 2, 4, 8, 8};

[[noreturn]] void Fail(const std::string &message) { throw ScriptError{message, false}; }

std::string Prefixed(const char *routine, const std::string &text) {
  return routine ? std::string(routine) + ": " + text : text;
}

template <typename T> struct Tag { using type = T; };

// Calls f with a Tag of the C++ type that holds elements of a numeric type.
template <typename F> void WithNumeric(int type, F f) {
  switch (type) {
    case IDL_TYP_BYTE: f(Tag<uint8_t>{}); break;
    case IDL_TYP_INT: f(Tag<int16_t>{}); break;
    case IDL_TYP_LONG: f(Tag<int32_t>{}); break;
    case IDL_TYP_FLOAT: f(Tag<float>{}); break;
    case IDL_TYP_DOUBLE: f(Tag<double>{}); break;
    case IDL_TYP_COMPLEX: f(Tag<std::complex<float>>{}); break;
    case IDL_TYP_DCOMPLEX: f(Tag<std::complex<double>>{}); break;
    case IDL_TYP_UINT: f(Tag<uint16_t>{}); break;
    case IDL_TYP_ULONG: f(Tag<uint32_t>{}); break;
    case IDL_TYP_LONG64: f(Tag<int64_t>{}); break;
    case IDL_TYP_ULONG64: f(Tag<uint64_t>{}); break;
    default: Fail(std::string("Operation illegal with ") + TypeName(type) + " values.");
  }
}

template <typename T> struct IsComplex : std::false_type {};
template <typename T> struct IsComplex<std::complex<T>> : std::true_type {};

// One element converted as IDL converts: integers wrap, reals truncate toward zero (NaN gives 0,
// beyond the 64-bit range saturates), complex keeps the real part.
template <typename To, typename From> To Cast(From x) {
  if constexpr (IsComplex<To>::value) {
    using R = typename To::value_type;
    if constexpr (IsComplex<From>::value) {
      return To(static_cast<R>(x.real()), static_cast<R>(x.imag()));
    } else {
      return To(static_cast<R>(x), 0);
    }
  } else if constexpr (IsComplex<From>::value) {
    return Cast<To>(x.real());
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(x);
  } else if constexpr (std::is_floating_point_v<From>) {
    double d = static_cast<double>(x);
    if (std::isnan(d)) return 0;
    if constexpr (std::is_same_v<To, uint64_t>) {
      if (d >= 9.2233720368547758e18)
        return d >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(d);
    }
    int64_t i = d >= 9.2233720368547758e18    ? INT64_MAX
                : d <= -9.2233720368547758e18 ? INT64_MIN
                                              : static_cast<int64_t>(d);
    return static_cast<To>(i);
  } else {
    return static_cast<To>(x);
  }
}

// Text as a number, as IDL reads it: blanks around it are fine, "" is 0.
bool ParseText(const IDL_STRING *s, bool integer, int64_t *i, double *d, bool *isReal) {
  const char *text = s->s ? s->s : "";
  while (*text == ' ' || *text == '\t') ++text;
  *i = 0;
  *d = 0;
  *isReal = !integer;
  if (*text == '\0') return true;
  char *end = nullptr;
  errno = 0;
  if (integer) {
    long long v = strtoll(text, &end, 10);
    if (end != text && (*end == '.' || *end == 'e' || *end == 'E' || *end == 'd' || *end == 'D')) {
      std::string copy(text);
      for (auto &c : copy)
        if (c == 'd' || c == 'D') c = 'e';
      const char *start = copy.c_str();
      char *e2 = nullptr;
      *d = strtod(start, &e2);
      *isReal = true;
      end = const_cast<char *>(text) + (e2 - start);
    } else {
      *i = v;
    }
  } else {
    std::string copy(text);
    for (auto &c : copy)
      if (c == 'd' || c == 'D') c = 'e';
    char *e2 = nullptr;
    *d = strtod(copy.c_str(), &e2);
    end = const_cast<char *>(text) + (e2 - copy.c_str());
  }
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

const char *ConversionName(int type) {
  switch (type) {
    case IDL_TYP_BYTE: return "Byte";
    case IDL_TYP_INT: return "Integer";
    case IDL_TYP_LONG: return "Long";
    case IDL_TYP_FLOAT: return "Float";
    case IDL_TYP_DOUBLE: return "Double";
    case IDL_TYP_COMPLEX: return "Complex";
    case IDL_TYP_DCOMPLEX: return "Double Complex";
    case IDL_TYP_UINT: return "Unsigned Integer";
    case IDL_TYP_ULONG: return "Unsigned Long";
    case IDL_TYP_LONG64: return "Long64";
    case IDL_TYP_ULONG64: return "Unsigned Long64";
    default: return TypeName(type);
  }
}

void ConversionWarning(int type) {
  Warn(std::string("Type conversion error: Unable to convert given STRING to ") +
       ConversionName(type) + ".");
}

bool ValidType(int type) {
  return type > IDL_TYP_UNDEF && type < IDL_NUM_TYPES && type != IDL_TYP_STRUCT &&
         type != IDL_TYP_PTR && type != IDL_TYP_OBJREF;
}

}  // namespace

const char *TypeName(int type) {
  return type >= 0 && type < IDL_NUM_TYPES ? kTypeNames[type] : "UNDEFINED";
}
IDL_MEMINT TypeSize(int type) { return type >= 0 && type < IDL_NUM_TYPES ? kTypeSizes[type] : 0; }

bool IsArray(IDL_VPTR v) { return (v->flags & IDL_V_ARR) != 0; }
bool IsStruct(IDL_VPTR v) { return (v->flags & IDL_V_STRUCT) != 0; }
bool IsNumericType(int t) { return ValidType(t) && t != IDL_TYP_STRING; }
bool IsIntegerType(int t) {
  return t == IDL_TYP_BYTE || t == IDL_TYP_INT || t == IDL_TYP_LONG || t == IDL_TYP_UINT ||
         t == IDL_TYP_ULONG || t == IDL_TYP_LONG64 || t == IDL_TYP_ULONG64;
}
IDL_MEMINT ElementCount(IDL_VPTR v) { return IsArray(v) ? v->value.arr->n_elts : 1; }
UCHAR *ElementData(IDL_VPTR v) {
  return IsArray(v) ? v->value.arr->data : reinterpret_cast<UCHAR *>(&v->value);
}
IDL_MEMINT ElementSize(IDL_VPTR v) { return IsArray(v) ? v->value.arr->elt_len : TypeSize(v->type); }
std::vector<IDL_MEMINT> DimsOf(IDL_VPTR v) {
  if (!IsArray(v)) return {};
  return std::vector<IDL_MEMINT>(v->value.arr->dim, v->value.arr->dim + v->value.arr->n_dim);
}

std::string FormatOne(int type, const void *element) { return khost::FormatElement(type, element); }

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

void RequireDefined(IDL_VPTR v, const char *routine) {
  if (v->type == IDL_TYP_UNDEF) Fail(Prefixed(routine, "Variable is undefined: " + Describe(v) + "."));
}

/* ---- New values -------------------------------------------------------------------------------- */

Value NewScalar(int type, const void *element) { return Value::Temp(khost::ScalarOf(type, element)); }

Value NewString(const std::string &text) { return Value::Temp(khost::StringOf(text)); }

namespace {

struct ArrayRequest {
  int type;
  int nDim;
  IDL_MEMINT dims[IDL_MAX_ARRAY_DIM];
  IDL_VPTR out;
};

// Runs under the host's abort guard: nothing here has a destructor.
void MakeArrayGuarded(void *context) {
  auto *r = static_cast<ArrayRequest *>(context);
  IDL_MakeTempArray(r->type, r->nDim, r->dims, IDL_ARR_INI_ZERO, &r->out);
}

}  // namespace

Value NewArray(int type, const std::vector<IDL_MEMINT> &dims, const char *routine) {
  if (dims.empty() || dims.size() > IDL_MAX_ARRAY_DIM)
    Fail(Prefixed(routine, "Array dimensions must be from 1 to 8."));
  ArrayRequest r{type, static_cast<int>(dims.size()), {}, nullptr};
  IDL_MEMINT n = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < 1) Fail(Prefixed(routine, "Array dimensions must be greater than 0."));
    if (__builtin_mul_overflow(n, dims[i], &n)) Fail(Prefixed(routine, "Array has too many elements."));
    r.dims[i] = dims[i];
  }
  khost::CallResult result = khost::RunAsRoutine(routine ? routine : "$MAIN$", MakeArrayGuarded, &r);
  if (!result.ok) throw ScriptError{result.error, true};
  return Value::Temp(r.out);
}

Value NewStrings(const std::vector<IDL_MEMINT> &dims, const std::vector<std::string> &texts) {
  Value out = NewArray(IDL_TYP_STRING, dims, nullptr);
  auto *s = reinterpret_cast<IDL_STRING *>(ElementData(out.get()));
  IDL_MEMINT n = ElementCount(out.get());
  for (IDL_MEMINT i = 0; i < n && i < static_cast<IDL_MEMINT>(texts.size()); ++i)
    IDL_StrStore(&s[i], const_cast<char *>(texts[static_cast<size_t>(i)].c_str()));
  return out;
}

Value Copy(Value v) {
  if (v.owned()) return v;
  IDL_VPTR t = IDL_Gettmp();
  IDL_VarCopy(v.get(), t);
  return Value::Temp(t);
}

/* ---- Conversion -------------------------------------------------------------------------------- */

bool ConvertElements(int from, const void *src, int to, void *dst, IDL_MEMINT count) {
  const auto *in = static_cast<const UCHAR *>(src);
  auto *out = static_cast<UCHAR *>(dst);
  IDL_MEMINT inSize = TypeSize(from), outSize = TypeSize(to);
  if (to == IDL_TYP_STRING) {
    for (IDL_MEMINT i = 0; i < count; ++i) {
      std::string text = FormatOne(from, in + i * inSize);
      IDL_StrStore(reinterpret_cast<IDL_STRING *>(out + i * outSize), const_cast<char *>(text.c_str()));
    }
    return true;
  }
  if (from == to) {
    memmove(out, in, static_cast<size_t>(count * inSize));
    return true;
  }
  bool ok = true;
  WithNumeric(to, [&](auto toTag) {
    using To = typename decltype(toTag)::type;
    To *o = reinterpret_cast<To *>(out);
    if (from == IDL_TYP_STRING) {
      const auto *s = reinterpret_cast<const IDL_STRING *>(in);
      for (IDL_MEMINT i = 0; i < count; ++i) {
        int64_t iv;
        double dv;
        bool real;
        if (!ParseText(&s[i], IsIntegerType(to), &iv, &dv, &real)) ok = false;
        o[i] = real ? Cast<To>(dv) : Cast<To>(iv);
      }
      return;
    }
    WithNumeric(from, [&](auto fromTag) {
      using From = typename decltype(fromTag)::type;
      const From *f = reinterpret_cast<const From *>(in);
      for (IDL_MEMINT i = 0; i < count; ++i) o[i] = Cast<To>(f[i]);
    });
  });
  return ok;
}

Value Convert(Value v, int type, const char *routine) {
  IDL_VPTR x = v.get();
  if (x->type == type) return v;
  RequireDefined(x, routine);
  if (IsStruct(x)) Fail(Prefixed(routine, "Struct expression not allowed in this context: " + Describe(x) + "."));
  if (!ValidType(x->type) || !ValidType(type))
    Fail(Prefixed(routine, std::string("Unable to convert variable to type ") + TypeName(type) + "."));
  Value out;
  if (IsArray(x)) {
    out = NewArray(type, DimsOf(x), routine);
  } else {
    IDL_ALLTYPES zero{};
    out = NewScalar(type, &zero);
  }
  if (!ConvertElements(x->type, ElementData(x), type, ElementData(out.get()), ElementCount(x)))
    ConversionWarning(type);
  return out;
}

IDL_LONG64 ToInteger(IDL_VPTR v, const char *routine) {
  RequireDefined(v, routine);
  if (IsStruct(v)) Fail(Prefixed(routine, "Struct expression not allowed in this context: " + Describe(v) + "."));
  if (IsArray(v) && ElementCount(v) != 1)
    Fail(Prefixed(routine, "Expression must be a scalar or 1 element array in this context: " + Describe(v) + "."));
  IDL_LONG64 out = 0;
  if (!ConvertElements(v->type, ElementData(v), IDL_TYP_LONG64, &out, 1)) ConversionWarning(IDL_TYP_LONG64);
  return out;
}

double ToDouble(IDL_VPTR v, const char *routine) {
  RequireDefined(v, routine);
  if (IsStruct(v)) Fail(Prefixed(routine, "Struct expression not allowed in this context: " + Describe(v) + "."));
  if (IsArray(v) && ElementCount(v) != 1)
    Fail(Prefixed(routine, "Expression must be a scalar or 1 element array in this context: " + Describe(v) + "."));
  double out = 0;
  if (!ConvertElements(v->type, ElementData(v), IDL_TYP_DOUBLE, &out, 1)) ConversionWarning(IDL_TYP_DOUBLE);
  return out;
}

/* ---- Arithmetic -------------------------------------------------------------------------------- */

int PromotedType(int a, int b) {
  if (a == IDL_TYP_STRING || b == IDL_TYP_STRING) return IDL_TYP_STRING;
  // IDL's order of precision; complex with double gives double complex.
  static const int kOrder[] = {IDL_TYP_BYTE,    IDL_TYP_INT,     IDL_TYP_UINT,   IDL_TYP_LONG,
                               IDL_TYP_ULONG,   IDL_TYP_LONG64,  IDL_TYP_ULONG64, IDL_TYP_FLOAT,
                               IDL_TYP_DOUBLE,  IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX};
  auto rank = [](int t) {
    for (int i = 0; i < 11; ++i)
      if (kOrder[i] == t) return i;
    return -1;
  };
  if ((a == IDL_TYP_COMPLEX && b == IDL_TYP_DOUBLE) || (b == IDL_TYP_COMPLEX && a == IDL_TYP_DOUBLE))
    return IDL_TYP_DCOMPLEX;
  return rank(a) >= rank(b) ? a : b;
}

namespace {

template <typename T> T Apply(char op, T x, T y, MathFlags *flags) {
  if constexpr (std::is_integral_v<T>) {
    uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (op) {
      case '+': return static_cast<T>(ux + uy);
      case '-': return static_cast<T>(ux - uy);
      case '*': return static_cast<T>(ux * uy);
      default:
        if (y == 0) {
          flags->integerDivide = true;
          return 0;
        }
        if constexpr (std::is_signed_v<T>) {
          if (y == -1) return static_cast<T>(0 - ux);  // the most negative value wraps
        }
        return static_cast<T>(x / y);
    }
  } else {
    switch (op) {
      case '+': return x + y;
      case '-': return x - y;
      case '*': return x * y;
      default:
        if (y == T(0)) {
          if (x == T(0) || x != x) flags->illegalOperand = true;
          else flags->floatDivide = true;
        }
        return x / y;
    }
  }
}

void CheckOperand(IDL_VPTR v) {
  RequireDefined(v);
  if (IsStruct(v)) Fail("Struct expression not allowed in this context: " + Describe(v) + ".");
  if (!ValidType(v->type)) Fail(std::string("Operation illegal with ") + TypeName(v->type) + " values.");
}

// The result shape of an element-wise operation: the shorter array's, or the array's.
IDL_VPTR ShapeSource(IDL_VPTR a, IDL_VPTR b) {
  if (IsArray(a) && IsArray(b)) return ElementCount(b) < ElementCount(a) ? b : a;
  return IsArray(a) ? a : IsArray(b) ? b : nullptr;
}

Value Result(int type, IDL_VPTR shape) {
  if (shape) return NewArray(type, DimsOf(shape), nullptr);
  IDL_ALLTYPES zero{};
  return NewScalar(type, &zero);
}

}  // namespace

Value Arithmetic(char op, Value a, Value b, MathFlags *flags) {
  CheckOperand(a.get());
  CheckOperand(b.get());
  int ta = a->type, tb = b->type;
  int type = PromotedType(ta, tb);
  if (type == IDL_TYP_STRING && op != '+') {
    if (ta == IDL_TYP_STRING && tb == IDL_TYP_STRING) Fail("Operation illegal with strings.");
    type = ta == IDL_TYP_STRING ? tb : ta;  // the text is read as a number of the other type
  }
  IDL_VPTR shape = ShapeSource(a.get(), b.get());
  IDL_MEMINT n = shape ? ElementCount(shape) : 1;
  bool scalarA = !IsArray(a.get()), scalarB = !IsArray(b.get());
  Value ca = Convert(std::move(a), type);
  Value cb = Convert(std::move(b), type);
  Value out = Result(type, shape);
  if (type == IDL_TYP_STRING) {
    const auto *sa = reinterpret_cast<const IDL_STRING *>(ElementData(ca.get()));
    const auto *sb = reinterpret_cast<const IDL_STRING *>(ElementData(cb.get()));
    auto *so = reinterpret_cast<IDL_STRING *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i) {
      const IDL_STRING &x = sa[scalarA ? 0 : i], &y = sb[scalarB ? 0 : i];
      std::string text = std::string(x.s ? x.s : "", static_cast<size_t>(x.slen)) +
                         std::string(y.s ? y.s : "", static_cast<size_t>(y.slen));
      IDL_StrStore(&so[i], const_cast<char *>(text.c_str()));
    }
    return out;
  }
  WithNumeric(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *x = reinterpret_cast<const T *>(ElementData(ca.get()));
    const T *y = reinterpret_cast<const T *>(ElementData(cb.get()));
    T *o = reinterpret_cast<T *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i) o[i] = Apply<T>(op, x[scalarA ? 0 : i], y[scalarB ? 0 : i], flags);
  });
  return out;
}

Value Negate(Value a) {
  CheckOperand(a.get());
  if (a->type == IDL_TYP_STRING) Fail("Operation illegal with strings.");
  Value out = Result(a->type, IsArray(a.get()) ? a.get() : nullptr);
  IDL_MEMINT n = ElementCount(a.get());
  WithNumeric(a->type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *x = reinterpret_cast<const T *>(ElementData(a.get()));
    T *o = reinterpret_cast<T *>(ElementData(out.get()));
    for (IDL_MEMINT i = 0; i < n; ++i) {
      if constexpr (std::is_integral_v<T>) o[i] = static_cast<T>(0 - static_cast<uint64_t>(x[i]));
      else o[i] = -x[i];
    }
  });
  return out;
}

/* ---- Subscripts -------------------------------------------------------------------------------- */

namespace {

// The selected positions of each subscript, over the dimensions the subscripts address.
struct Selection {
  std::vector<std::vector<IDL_MEMINT>> positions;  // per subscript
  std::vector<IDL_MEMINT> strides;                 // element stride per subscript
  bool allScalar = true;
  IDL_MEMINT count = 1;
};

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
        IDL_LONG64 i = s.lo < 0 ? s.lo + size : s.lo;
        if (i < 0 || i >= size)
          Fail("Attempt to subscript " + name + " with " + s.text + " is out of range.");
        pos.push_back(i);
        break;
      }
      case Subscript::Range: {
        IDL_LONG64 lo = s.lo < 0 ? s.lo + size : s.lo;
        IDL_LONG64 hi = s.open ? size - 1 : (s.hi < 0 ? s.hi + size : s.hi);
        bool ok = lo >= 0 && lo < size && hi >= 0 && hi < size && s.step != 0 &&
                  (s.step > 0 ? lo <= hi : lo >= hi);
        if (!ok)
          Fail("Subscript range values of the form low:high must be >= 0, < size, with low <= high: " +
               name + ".");
        for (IDL_LONG64 i = lo; s.step > 0 ? i <= hi : i >= hi; i += s.step) pos.push_back(i);
        sel.allScalar = false;
        break;
      }
      case Subscript::All:
        for (IDL_MEMINT i = 0; i < size; ++i) pos.push_back(i);
        sel.allScalar = false;
        break;
      case Subscript::List:
        // Index arrays are clipped to the valid range, as IDL does.
        for (IDL_LONG64 i : s.list) pos.push_back(i < 0 ? 0 : i >= size ? size - 1 : i);
        sel.allScalar = false;
        break;
    }
    sel.count *= static_cast<IDL_MEMINT>(pos.size());
    sel.positions.push_back(std::move(pos));
    sel.strides.push_back(stride);
    stride *= size;
  }
  return sel;
}

// Calls f(k, offset) for every selected element k (first subscript fastest) at source offset.
template <typename F> void ForEachSelected(const Selection &sel, F f) {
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

void CopyElement(int type, const UCHAR *src, UCHAR *dst, IDL_MEMINT size) {
  if (type == IDL_TYP_STRING) {
    const auto *s = reinterpret_cast<const IDL_STRING *>(src);
    std::string text(s->s ? s->s : "", static_cast<size_t>(s->slen));
    IDL_StrStore(reinterpret_cast<IDL_STRING *>(dst), const_cast<char *>(text.c_str()));
  } else {
    memcpy(dst, src, static_cast<size_t>(size));
  }
}

void TrimTrailingOnes(std::vector<IDL_MEMINT> &dims) {
  while (dims.size() > 1 && dims.back() == 1) dims.pop_back();
}

}  // namespace

Value Extract(IDL_VPTR base, const std::vector<Subscript> &subs) {
  RequireDefined(base);
  if (IsStruct(base)) Fail("Subscripts of structures are not supported here: " + Describe(base) + ".");
  if (!ValidType(base->type)) Fail("Expression must be an array in this context: " + Describe(base) + ".");
  Selection sel = Select(base, subs);
  int type = base->type;
  IDL_MEMINT size = TypeSize(type);
  const UCHAR *data = ElementData(base);
  if (sel.allScalar) {
    IDL_MEMINT offset = 0;
    for (size_t d = 0; d < sel.positions.size(); ++d) offset += sel.positions[d][0] * sel.strides[d];
    return NewScalar(type, data + offset * size);
  }
  std::vector<IDL_MEMINT> dims;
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

void Store(IDL_VPTR base, const std::vector<Subscript> &subs, IDL_VPTR value) {
  RequireDefined(base);
  RequireDefined(value);
  if (IsStruct(base) || IsStruct(value) || !ValidType(base->type))
    Fail("Subscripted assignment is not supported for " + Describe(base) + ".");
  Selection sel = Select(base, subs);
  int type = base->type;
  IDL_MEMINT size = TypeSize(type);
  Value src = Convert(Value::Named(value), type);
  const UCHAR *s = ElementData(src.get());
  IDL_MEMINT n = ElementCount(src.get());
  UCHAR *data = ElementData(base);
  if (sel.allScalar) {
    // A whole array stored at one position goes there and onwards, as IDL does.
    IDL_MEMINT offset = 0;
    for (size_t d = 0; d < sel.positions.size(); ++d) offset += sel.positions[d][0] * sel.strides[d];
    if (offset + n > ElementCount(base)) Fail("Out of range subscript encountered: " + Describe(base) + ".");
    for (IDL_MEMINT k = 0; k < n; ++k) CopyElement(type, s + k * size, data + (offset + k) * size, size);
    return;
  }
  bool broadcast = !IsArray(src.get());
  if (!broadcast && n != sel.count)
    Fail("Array subscript for " + Describe(base) + " must have same size as source expression.");
  ForEachSelected(sel, [&](IDL_MEMINT k, IDL_MEMINT offset) {
    CopyElement(type, s + (broadcast ? 0 : k) * size, data + offset * size, size);
  });
}

/* ---- Concatenation ----------------------------------------------------------------------------- */

Value Concatenate(std::vector<Value> &items, int dimension) {
  int type = IDL_TYP_UNDEF;
  for (auto &item : items) {
    RequireDefined(item.get());
    if (IsStruct(item.get()) || !ValidType(item->type))
      Fail("Unable to concatenate variables because the dimensions do not agree: " + Describe(item.get()) + ".");
    type = type == IDL_TYP_UNDEF ? item->type : PromotedType(type, item->type);
  }
  size_t k = static_cast<size_t>(dimension - 1);
  size_t rank = static_cast<size_t>(dimension);
  for (auto &item : items) rank = std::max(rank, DimsOf(item.get()).size());
  auto padded = [&](IDL_VPTR v) {
    std::vector<IDL_MEMINT> d = DimsOf(v);
    if (d.empty()) d.push_back(1);
    d.resize(rank, 1);
    return d;
  };
  std::vector<IDL_MEMINT> dims = padded(items[0].get());
  dims[k] = 0;
  for (auto &item : items) {
    std::vector<IDL_MEMINT> d = padded(item.get());
    for (size_t i = 0; i < rank; ++i)
      if (i != k && d[i] != dims[i])
        Fail("Unable to concatenate variables because the dimensions do not agree: " + Describe(item.get()) + ".");
    dims[k] += d[k];
  }
  IDL_MEMINT inner = 1, outer = 1;
  for (size_t i = 0; i < k; ++i) inner *= dims[i];
  for (size_t i = k + 1; i < rank; ++i) outer *= dims[i];
  std::vector<Value> converted;
  for (auto &item : items) converted.push_back(Convert(std::move(item), type));
  TrimTrailingOnes(dims);
  Value out = NewArray(type, dims, nullptr);
  IDL_MEMINT size = TypeSize(type);
  UCHAR *o = ElementData(out.get());
  IDL_MEMINT at = 0;
  for (IDL_MEMINT r = 0; r < outer; ++r) {
    for (auto &c : converted) {
      std::vector<IDL_MEMINT> d = padded(c.get());
      IDL_MEMINT chunk = inner * d[k];
      const UCHAR *s = ElementData(c.get()) + r * chunk * size;
      for (IDL_MEMINT e = 0; e < chunk; ++e) CopyElement(type, s + e * size, o + (at + e) * size, size);
      at += chunk;
    }
  }
  return out;
}

/* ---- Structure tags ---------------------------------------------------------------------------- */

Value TagOf(IDL_VPTR base, const std::string &name, IDL_LONG64 index) {
  RequireDefined(base);
  if (!IsStruct(base)) Fail("Expression must be a structure in this context: " + Describe(base) + ".");
  IDL_StructDefPtr sdef = base->value.s.sdef;
  std::vector<khost::TagInfo> tags = khost::TagsOf(sdef);
  const khost::TagInfo *tag = nullptr;
  if (name.empty()) {
    if (index < 0 || index >= static_cast<IDL_LONG64>(tags.size()))
      Fail("Invalid tag number " + std::to_string(index) + " for structure " + Describe(base) + ".");
    tag = &tags[static_cast<size_t>(index)];
  } else {
    for (auto &t : tags)
      if (t.name == name) tag = &t;
    if (!tag) Fail("Tag name " + name + " is undefined for structure " + Describe(base) + ".");
  }
  if (tag->type == IDL_TYP_STRUCT || !ValidType(tag->type))
    Fail("Tags of type " + std::string(TypeName(tag->type)) + " are not supported here.");
  IDL_ARRAY *arr = base->value.s.arr;
  IDL_MEMINT perRecord = 1;
  for (IDL_MEMINT d : tag->dims) perRecord *= d;
  IDL_MEMINT size = TypeSize(tag->type);
  std::vector<IDL_MEMINT> dims = tag->dims;
  if (arr->n_elts > 1)
    for (int i = 0; i < arr->n_dim; ++i) dims.push_back(arr->dim[i]);
  const UCHAR *first = arr->data + tag->offset;
  if (dims.empty()) return NewScalar(tag->type, first);
  Value out = NewArray(tag->type, dims, nullptr);
  UCHAR *o = ElementData(out.get());
  for (IDL_MEMINT r = 0; r < arr->n_elts; ++r)
    for (IDL_MEMINT e = 0; e < perRecord; ++e)
      CopyElement(tag->type, first + r * arr->elt_len + e * size, o + (r * perRecord + e) * size, size);
  return out;
}

}  // namespace kscript
