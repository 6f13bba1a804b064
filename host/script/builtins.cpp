// Built-in functions of the interpreter.
#include "builtins.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "format_codes.h"
#include "kalders_host/host.h"

namespace kscript {

namespace {

// Never returns: it throws a ScriptError whose text starts with the routine's name and a colon, so
// every message a builtin raises names the routine that raised it.
[[noreturn]] void Fail(const BuiltinArgs &a, const std::string &text) {
  throw ScriptError{std::string(a.routine) + ": " + text, false};
}

// Builds the text from slen rather than stopping at a terminator; a null s, which an empty IDL
// string can have, gives "".
std::string Text(const IDL_STRING &s) {
  return s.s ? std::string(s.s, static_cast<size_t>(s.slen)) : std::string();
}

// Dimensions given as arguments from position first: either one array of sizes or one scalar per
// dimension.
std::vector<IDL_MEMINT> DimensionArgs(BuiltinArgs &a, size_t first) {
  // The one-array form is chosen only when the array is the single argument from position first.
  // BYTARR([3,4]) and BYTARR(3,4) both give {3,4}, while BYTARR([3,4],2) takes the second loop and
  // fails in ToInteger on the array.
  std::vector<IDL_MEMINT> dims;
  if (a.positional.size() == first + 1 && IsArray(a.positional[first].get())) {
    // The sizes are converted to LONG64 so an array of any numeric type can give them, and the raw
    // data can then be read as IDL_LONG64.
    Value sizes = Convert(Value::Named(a.positional[first].get()), IDL_TYP_LONG64, a.routine);
    const auto *d = reinterpret_cast<const IDL_LONG64 *>(ElementData(sizes.get()));
    dims.assign(d, d + ElementCount(sizes.get()));
  } else {
    for (size_t i = first; i < a.positional.size(); ++i)
      dims.push_back(ToInteger(a.positional[i].get(), a.routine));
  }
  // Only the count of dimensions is checked here, and no dimensions at all is allowed. Reinterpret
  // relies on that to make a scalar. The sizes themselves are checked by the callers that need it
  // (Reinterpret, Reform) or left to NewArray.
  if (dims.size() > IDL_MAX_ARRAY_DIM) Fail(a, "Array dimensions must be from 1 to 8.");
  return dims;
}

/* ---- Generators and makers ---------------------------------------------------------------------
 */

template <int kType>
Value Generate(BuiltinArgs &a) {
  // Element i gets the value i, converted into kType by ConvertElements, so integer types wrap:
  // BINDGEN(300) holds 0..255 and then 0..43 again.
  Value out = NewArray(kType, DimensionArgs(a, 0), a.routine);
  IDL_MEMINT n = ElementCount(out.get());
  UCHAR *data = ElementData(out.get());
  // Each element is written at i * size, so kType must have a fixed element size; the table
  // instantiates Generate only for numeric types.
  IDL_MEMINT size = TypeSize(kType);
  for (IDL_MEMINT i = 0; i < n; ++i) {
    IDL_LONG64 index = i;
    ConvertElements(IDL_TYP_LONG64, &index, kType, data + i * size, 1);
  }
  return out;
}

template <int kType>
Value Make(BuiltinArgs &a) {
  return NewArray(kType, DimensionArgs(a, 0), a.routine);
}

/* ---- Conversions -------------------------------------------------------------------------------
 */

// BYTE of text: the characters' codes; a string array gives one zero-padded row per string.
Value BytesOfText(BuiltinArgs &a, IDL_VPTR v) {
  // BYTE('ab') gives a 2-element vector. BYTE(['ab','xyz']) gives a 3 by 2 array whose rows are
  // 'a','b',pad and 'x','y','z'.
  const auto *s = reinterpret_cast<const IDL_STRING *>(ElementData(v));
  IDL_MEMINT n = ElementCount(v);
  IDL_MEMINT longest = 0;
  for (IDL_MEMINT i = 0; i < n; ++i) longest = std::max<IDL_MEMINT>(longest, s[i].slen);
  // When every string is empty there is no row width, so the answer is a single BYTE 0 instead of
  // an array.
  if (longest == 0) return Scalar<UCHAR>(IDL_TYP_BYTE, 0);
  std::vector<IDL_MEMINT> dims{longest};
  // Only a string array adds its own dimensions after the row width, so a scalar string gives a
  // plain vector.
  if (IsArray(v))
    for (IDL_MEMINT d : DimsOf(v)) dims.push_back(d);
  Value out = NewArray(IDL_TYP_BYTE, dims, a.routine);
  UCHAR *o = ElementData(out.get());
  // Only each string's own bytes are copied; the rest of its row keeps the content NewArray gave
  // it. Empty strings are skipped so memcpy never sees a null s.
  for (IDL_MEMINT i = 0; i < n; ++i)
    if (s[i].slen > 0) memcpy(o + i * longest, s[i].s, static_cast<size_t>(s[i].slen));
  return out;
}

// TYPE(expression, offset, dims...): the expression's bytes from the offset read as the type.
Value Reinterpret(BuiltinArgs &a, int type) {
  IDL_VPTR v = a.positional[0].get();
  RequireDefined(v, a.routine);
  // Only numeric data has a byte layout to reinterpret; strings and structures are refused before
  // any offset is read.
  if (IsStruct(v) || !IsNumericType(v->type))
    Fail(a, "Expression must be of a numeric type in this context: " + Describe(v) + ".");
  // The offset counts bytes into the expression's data, not elements.
  IDL_LONG64 offset = ToInteger(a.positional[1].get(), a.routine);
  std::vector<IDL_MEMINT> dims = DimensionArgs(a, 2);
  // count is the number of result elements, and it stays 1 for a scalar result. Every size must be
  // at least 1, and the product is checked for overflow before it is used as a byte count.
  IDL_MEMINT count = 1;
  for (IDL_MEMINT d : dims) {
    if (d < 1) Fail(a, "Array dimensions must be greater than 0.");
    if (__builtin_mul_overflow(count, d, &count)) Fail(a, "Array has too many elements.");
  }
  // have is the expression's data length in bytes, found from the element count and the size of
  // its type.
  IDL_MEMINT have = ElementCount(v) * TypeSize(v->type), need;
  // The offset is tested first, so have - offset cannot exceed have. For a 4-element LONG (16
  // bytes), FLOAT(x, 8) needs 4 bytes and 4 <= 8 passes. FLOAT(x, 14) needs 4 > 2 and fails, as
  // does any count whose byte length overflows.
  if (offset < 0 || __builtin_mul_overflow(count, TypeSize(type), &need) || need > have - offset)
    Fail(a, "Specified offset to expression is out of range: " + Describe(v) + ".");
  // from points at the first byte of the new value, inside the expression's own data.
  const UCHAR *from = ElementData(v) + offset;
  // No dimension arguments means a single value of the type, read from the bytes at the offset.
  if (dims.empty()) return NewScalar(type, from);
  Value out = NewArray(type, dims, a.routine);
  // need was checked above to fit between the offset and the end of the data, so the copy stays
  // inside the source.
  memcpy(ElementData(out.get()), from, static_cast<size_t>(need));
  return out;
}

template <int kType>
Value ConvertTo(BuiltinArgs &a) {
  // A second argument selects the reinterpreting form, e.g. LONG(b, 4) reads bytes 4..7 of b as
  // one LONG.
  if (a.positional.size() > 1) return Reinterpret(a, kType);
  IDL_VPTR v = a.positional[0].get();
  RequireDefined(v, a.routine);
  // BYTE of a string gives its character codes instead of the number the text would convert to.
  if (kType == IDL_TYP_BYTE && v->type == IDL_TYP_STRING) return BytesOfText(a, v);
  // The argument is moved into Convert, so a.positional[0] must not be read after this line.
  return Copy(Convert(std::move(a.positional[0]), kType, a.routine));
}

// STRING: bytes become characters (a row per string); other values their free-format text;
// several arguments are joined into one string.
Value FormattedString(BuiltinArgs &a, const std::string &format);

// The FORMAT keyword takes precedence over every other form: when it is present, the arguments are
// formatted by it alone.
Value StringOf(BuiltinArgs &a) {
  if (IDL_VPTR format = a.Keyword("FORMAT")) {
    RequireDefined(format, a.routine);
    // The format must be a single string; an array of formats is refused.
    if (format->type != IDL_TYP_STRING || IsArray(format))
      Fail(a, "FORMAT must be a scalar string: " + Describe(format) + ".");
    return FormattedString(a, Text(format->value.str));
  }
  if (a.positional.size() == 1) {
    IDL_VPTR v = a.positional[0].get();
    RequireDefined(v, a.routine);
    // A byte argument is read as text: each row of dim[0] bytes becomes one string, cut at its
    // first zero byte by strnlen. [72,105,0,0] gives one 2-character string.
    if (v->type == IDL_TYP_BYTE) {
      const UCHAR *b = ElementData(v);
      // A scalar byte counts as one row of length 1, so rows equals the element count.
      IDL_MEMINT row = IsArray(v) ? v->value.arr->dim[0] : 1;
      IDL_MEMINT rows = ElementCount(v) / row;
      std::vector<std::string> texts;
      for (IDL_MEMINT r = 0; r < rows; ++r) {
        const char *p = reinterpret_cast<const char *>(b + r * row);
        texts.emplace_back(p, strnlen(p, static_cast<size_t>(row)));
      }
      std::vector<IDL_MEMINT> dims = DimsOf(v);
      // A scalar or a single row gives one string. A 4 by 3 byte array drops its first dimension
      // and gives 3 strings with dims {3}.
      if (dims.size() <= 1) return NewString(texts[0]);
      dims.erase(dims.begin());
      return NewStrings(dims, texts);
    }
    // Any other single argument is converted to strings with its dimensions kept.
    return Copy(Convert(std::move(a.positional[0]), IDL_TYP_STRING, a.routine));
  }
  // With several arguments, every element of every argument is converted and appended in order
  // with no separator, giving one scalar string.
  std::string joined;
  for (auto &p : a.positional) {
    Value s = Convert(Value::Named(p.get()), IDL_TYP_STRING, a.routine);
    const auto *t = reinterpret_cast<const IDL_STRING *>(ElementData(s.get()));
    for (IDL_MEMINT i = 0; i < ElementCount(s.get()); ++i) joined += Text(t[i]);
  }
  return NewString(joined);
}

// Mode 0 (the default) trims trailing blanks and tabs, 1 leading, 2 both; any other value trims
// nothing, since neither test below matches.
Value StrTrim(BuiltinArgs &a) {
  IDL_LONG64 mode = a.positional.size() > 1 ? ToInteger(a.positional[1].get(), a.routine) : 0;
  // Converted and copied so the strings can be replaced in place without touching the argument.
  Value s = Copy(Convert(std::move(a.positional[0]), IDL_TYP_STRING, a.routine));
  auto *t = reinterpret_cast<IDL_STRING *>(ElementData(s.get()));
  for (IDL_MEMINT i = 0; i < ElementCount(s.get()); ++i) {
    std::string text = Text(t[i]);
    size_t begin = 0, end = text.size();
    if (mode == 1 || mode == 2)
      while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    if (mode == 0 || mode == 2)
      while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::string trimmed = text.substr(begin, end - begin);
    // IDL_StrStore replaces the element's text; the const_cast is there because the call takes a
    // non-const char pointer.
    IDL_StrStore(&t[i], const_cast<char *>(trimmed.c_str()));
  }
  return s;
}

/* ---- Inquiry -----------------------------------------------------------------------------------
 */

Value CountOf(IDL_MEMINT n) {
  // Counts that fit a signed 32-bit LONG stay LONG; larger ones come back as LONG64.
  if (n > 2147483647) return Scalar<IDL_LONG64>(IDL_TYP_LONG64, n);
  return Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(n));
}

Value NElements(BuiltinArgs &a) {
  IDL_VPTR v = a.positional[0].get();
  // No RequireDefined here: an undefined argument is a valid question, and its answer is 0.
  return CountOf(v->type == IDL_TYP_UNDEF ? 0 : ElementCount(v));
}

// The vector holds values.size() elements; NewArray is passed a null routine here.
Value LongVector(const std::vector<IDL_LONG> &values) {
  Value out = NewArray(IDL_TYP_LONG, {static_cast<IDL_MEMINT>(values.size())}, nullptr);
  memcpy(ElementData(out.get()), values.data(), values.size() * sizeof(IDL_LONG));
  return out;
}

// Undefined variables report no dimensions and 0 elements instead of failing.
Value Size(BuiltinArgs &a) {
  IDL_VPTR v = a.positional[0].get();
  std::vector<IDL_MEMINT> dims = v->type == IDL_TYP_UNDEF ? std::vector<IDL_MEMINT>{} : DimsOf(v);
  IDL_MEMINT n = v->type == IDL_TYP_UNDEF ? 0 : ElementCount(v);
  // Set counts a keyword only when it is defined and nonzero, so /TYPE together with N_ELEMENTS=0
  // does not conflict.
  int chosen = a.Set("DIMENSIONS") + a.Set("N_DIMENSIONS") + a.Set("N_ELEMENTS") + a.Set("TNAME") +
               a.Set("TYPE");
  if (chosen > 1) Fail(a, "Conflicting keywords.");
  if (a.Set("DIMENSIONS")) {
    // A scalar has no dimensions, so /DIMENSIONS gives LONG 0 instead of an empty vector.
    if (dims.empty()) return Scalar<IDL_LONG>(IDL_TYP_LONG, 0);
    return LongVector(std::vector<IDL_LONG>(dims.begin(), dims.end()));
  }
  if (a.Set("N_DIMENSIONS"))
    return Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(dims.size()));
  if (a.Set("N_ELEMENTS")) return CountOf(n);
  if (a.Set("TNAME")) return NewString(TypeName(v->type));
  if (a.Set("TYPE")) return Scalar<IDL_LONG>(IDL_TYP_LONG, v->type);
  // The default result is [ndims, dims..., type code, count]. A 3 by 4 FLOAT gives [2,3,4,4,12];
  // an undefined variable gives [0,0,0].
  std::vector<IDL_LONG> out{static_cast<IDL_LONG>(dims.size())};
  for (IDL_MEMINT d : dims) out.push_back(static_cast<IDL_LONG>(d));
  out.push_back(v->type);
  out.push_back(static_cast<IDL_LONG>(n));
  return LongVector(out);
}

/* ---- Reductions --------------------------------------------------------------------------------
 */

IDL_VPTR NumericArgument(BuiltinArgs &a, size_t i) {
  // The checks run in this order so that structures and strings get their own messages before the
  // general one for other non-numeric types such as pointers.
  IDL_VPTR v = a.positional[i].get();
  RequireDefined(v, a.routine);
  if (IsStruct(v)) Fail(a, "Struct expression not allowed in this context: " + Describe(v) + ".");
  if (v->type == IDL_TYP_STRING)
    Fail(a, "String expression not allowed in this context: " + Describe(v) + ".");
  if (!IsNumericType(v->type))
    Fail(a, "Expression must be of a numeric type in this context: " + Describe(v) + ".");
  return v;
}

// TOTAL: a float sum of integers and floats, double for doubles or /DOUBLE, LONG64 for /INTEGER;
// with a dimension, sums along it.
Value Total(BuiltinArgs &a) {
  IDL_VPTR v = NumericArgument(a, 0);
  // Complex values are refused because the sums below are taken over one real number per element.
  if (IsComplexType(v->type)) Fail(a, "Complex values are not supported here.");
  // /INTEGER applies only to integer input; on reals it is ignored and the float or double rules
  // choose the type.
  bool integer = a.Set("INTEGER") && IsIntegerType(v->type);
  int type = integer                                          ? IDL_TYP_LONG64
             : (a.Set("DOUBLE") || v->type == IDL_TYP_DOUBLE) ? IDL_TYP_DOUBLE
                                                              : IDL_TYP_FLOAT;
  // Values are summed as LONG64 or as double whatever the result type, then converted once at the
  // end.
  Value values = Convert(Value::Named(v), integer ? IDL_TYP_LONG64 : IDL_TYP_DOUBLE, a.routine);
  IDL_MEMINT n = ElementCount(v);
  // A scalar is treated as a one-element vector, so TOTAL(x, 1) is allowed for it.
  std::vector<IDL_MEMINT> dims = IsArray(v) ? DimsOf(v) : std::vector<IDL_MEMINT>{1};
  // Dimension 0 means the sum of all elements; 1..ndims sum along that dimension, counted from 1.
  IDL_LONG64 along = a.positional.size() > 1 ? ToInteger(a.positional[1].get(), a.routine) : 0;
  if (along < 0 || along > static_cast<IDL_LONG64>(dims.size()))
    Fail(a, "Illegal dimension: " + std::to_string(along) + ".");
  std::vector<IDL_MEMINT> outDims;
  // The data are seen as outer blocks of len slices of inner elements. For dims {3,4} along 2:
  // inner 3, len 4, outer 1, outDims {3}. Along 1: inner 1, len 3, outer 4, outDims {4}. With
  // dimension 0: inner 1, len n, outer 1.
  IDL_MEMINT inner = 1, len = n, outer = 1;
  if (along > 0) {
    size_t k = static_cast<size_t>(along - 1);
    for (size_t i = 0; i < k; ++i) inner *= dims[i];
    len = dims[k];
    for (size_t i = k + 1; i < dims.size(); ++i) outer *= dims[i];
    outDims = dims;
    outDims.erase(outDims.begin() + static_cast<long>(k));
  }
  // One result per pair of (outer, inner) positions, so 1 when everything is summed.
  IDL_MEMINT results = inner * outer;
  std::vector<double> sums(static_cast<size_t>(results), 0.0);
  std::vector<IDL_LONG64> isums(static_cast<size_t>(results), 0);
  const UCHAR *data = ElementData(values.get());
  for (IDL_MEMINT o = 0; o < outer; ++o)
    for (IDL_MEMINT j = 0; j < len; ++j)
      for (IDL_MEMINT i = 0; i < inner; ++i) {
        // at walks the source in memory order, with the first dimension fastest; r is the result
        // slot that leaves out the summed index. For dims {3,4} along 2, element (i,j) is at j*3+i
        // and adds into r = i.
        IDL_MEMINT at = (o * len + j) * inner + i, r = o * inner + i;
        if (integer)
          isums[static_cast<size_t>(r)] += reinterpret_cast<const IDL_LONG64 *>(data)[at];
        else
          sums[static_cast<size_t>(r)] += reinterpret_cast<const double *>(data)[at];
      }
  Value out;
  // outDims is empty for a total of everything and also when the only dimension was summed away,
  // e.g. TOTAL of a vector along 1; both give a scalar.
  if (outDims.empty()) {
    IDL_ALLTYPES zero{};
    out = NewScalar(type, &zero);
  } else {
    out = NewArray(type, outDims, a.routine);
  }
  // The LONG64 or double sums are converted into the chosen type in one pass.
  if (integer)
    ConvertElements(IDL_TYP_LONG64, isums.data(), type, ElementData(out.get()), results);
  else
    ConvertElements(IDL_TYP_DOUBLE, sums.data(), type, ElementData(out.get()), results);
  return out;
}

// MIN and MAX: the extreme element in the argument's type; optionally its subscript (second
// argument) and the other extreme (MAX= / MIN= keyword).
template <bool kMax>
Value Extreme(BuiltinArgs &a) {
  IDL_VPTR v = NumericArgument(a, 0);
  // Elements are compared as doubles; the result values below are still read from the original
  // data, so they keep their type and exact value.
  Value values = Convert(Value::Named(v), IDL_TYP_DOUBLE, a.routine);
  const auto *d = reinterpret_cast<const double *>(ElementData(values.get()));
  // best and worst start at element 0 and the comparisons are strict, so ties keep the first
  // subscript: MAX of [3,1,3] gives subscript 0. A NaN compares false and is chosen only when it
  // is element 0.
  IDL_MEMINT n = ElementCount(v), best = 0, worst = 0;
  for (IDL_MEMINT i = 1; i < n; ++i) {
    if (kMax ? d[i] > d[best] : d[i] < d[best]) best = i;
    if (kMax ? d[i] < d[worst] : d[i] > d[worst]) worst = i;
  }
  IDL_MEMINT size = TypeSize(v->type);
  // The subscript goes into the second argument, which StoreOutput requires to be a named
  // variable.
  if (a.positional.size() > 1) StoreOutput(a.routine, a.positional[1], CountOf(best));
  const char *other = kMax ? "MIN" : "MAX";
  // MAX takes the MIN= keyword and MIN takes MAX=, giving the opposite extreme found in the same
  // loop.
  if (a.Has(other))
    StoreOutput(a.routine, a.keywords.at(other), NewScalar(v->type, ElementData(v) + worst * size));
  return NewScalar(v->type, ElementData(v) + best * size);
}

Value ArrayEqual(BuiltinArgs &a) {
  IDL_VPTR x = a.positional[0].get(), y = a.positional[1].get();
  RequireDefined(x, a.routine);
  RequireDefined(y, a.routine);
  if (IsStruct(x) || IsStruct(y)) Fail(a, "Structures are not supported here.");
  auto answer = [](bool equal) { return Scalar<UCHAR>(IDL_TYP_BYTE, equal ? 1 : 0); };
  IDL_MEMINT nx = ElementCount(x), ny = ElementCount(y);
  // Two arrays of different sizes are unequal at once; a scalar is compared with every element of
  // the other argument.
  if (IsArray(x) && IsArray(y) && nx != ny) return answer(false);
  // /NO_TYPECONV makes any difference of type unequal before any conversion is tried.
  if (a.Set("NO_TYPECONV") && x->type != y->type) return answer(false);
  int type = PromotedType(x->type, y->type);
  // A string compared with a non-string is unequal, and this test comes before Convert, so no
  // text-to-number conversion can fail here.
  if ((x->type == IDL_TYP_STRING) != (y->type == IDL_TYP_STRING)) return answer(false);
  Value cx = Convert(Value::Named(x), type, a.routine),
        cy = Convert(Value::Named(y), type, a.routine);
  IDL_MEMINT n = std::max(nx, ny), size = TypeSize(type);
  const UCHAR *px = ElementData(cx.get()), *py = ElementData(cy.get());
  for (IDL_MEMINT i = 0; i < n; ++i) {
    // An operand with a single element is reused for every position: nx == 1 keeps ex at the first
    // element.
    const UCHAR *ex = px + (nx == 1 ? 0 : i) * size, *ey = py + (ny == 1 ? 0 : i) * size;
    if (type == IDL_TYP_STRING) {
      if (Text(*reinterpret_cast<const IDL_STRING *>(ex)) !=
          Text(*reinterpret_cast<const IDL_STRING *>(ey)))
        return answer(false);
    } else if (IsIntegerType(type)) {
      // Integers of the same type are equal exactly when their bytes are.
      if (memcmp(ex, ey, static_cast<size_t>(size)) != 0) return answer(false);
    } else {
      // Reals compare as numbers (0.0 equals -0.0; NaN equals nothing).
      double rx[2] = {0, 0}, ry[2] = {0, 0};
      // Complex types compare both parts, read as float or double by part. A real type has one
      // part, and the second slot stays 0 on both sides.
      int parts = IsComplexType(type) ? 2 : 1;
      int part = type == IDL_TYP_COMPLEX    ? IDL_TYP_FLOAT
                 : type == IDL_TYP_DCOMPLEX ? IDL_TYP_DOUBLE
                                            : type;
      ConvertElements(part, ex, IDL_TYP_DOUBLE, rx, parts);
      ConvertElements(part, ey, IDL_TYP_DOUBLE, ry, parts);
      if (rx[0] != ry[0] || rx[1] != ry[1]) return answer(false);
    }
  }
  return answer(true);
}

Value Reform(BuiltinArgs &a) {
  IDL_VPTR v = a.positional[0].get();
  RequireDefined(v, a.routine);
  if (IsStruct(v)) Fail(a, "Structures are not supported here.");
  std::vector<IDL_MEMINT> dims;
  // With no new sizes, dimensions of size 1 are dropped: [1,5,1] becomes {5}, and all-ones becomes
  // {1}.
  if (a.positional.size() == 1) {
    for (IDL_MEMINT d : DimsOf(v))
      if (d != 1) dims.push_back(d);
    if (dims.empty()) dims.push_back(1);
  } else {
    dims = DimensionArgs(a, 1);
  }
  IDL_MEMINT n = 1;
  for (IDL_MEMINT d : dims) {
    if (d < 1) Fail(a, "Array dimensions must be greater than 0.");
    if (__builtin_mul_overflow(n, d, &n)) Fail(a, "Array has too many elements.");
  }
  // Reform changes only the shape, so the element count must match exactly.
  if (n != ElementCount(v))
    Fail(a, "New subscripts must not change the number elements in " + Describe(v) + ".");
  Value out = NewArray(v->type, dims, a.routine);
  // A same-type ConvertElements copies the elements; for strings the new array's elements are the
  // empty destinations that ConvertElements asks for.
  ConvertElements(v->type, ElementData(v), v->type, ElementData(out.get()), n);
  return out;
}

/* ---- Files -------------------------------------------------------------------------------------
 */

std::string TextArgument(BuiltinArgs &a, IDL_VPTR v) {
  // Only a defined scalar string is accepted; arrays and other types fail with the routine's name.
  RequireDefined(v, a.routine);
  if (v->type != IDL_TYP_STRING || IsArray(v))
    Fail(a, "String expression required in this context: " + Describe(v) + ".");
  return Text(v->value.str);
}

// FILEPATH(name, /TMP) or FILEPATH(name, ROOT_DIR=, SUBDIRECTORY=): the path of a file in the
// temporary folder ($IDL_TMPDIR, else $TMPDIR, else /tmp) or under a root folder.
Value FilePath(BuiltinArgs &a) {
  // The file name must be a scalar string; it is joined to the folder below as it stands.
  std::string name = TextArgument(a, a.positional[0].get());
  std::string dir;
  // /TMP is checked first, so it wins over ROOT_DIR when both are given.
  if (a.Set("TMP")) {
    const char *env = getenv("IDL_TMPDIR");
    // An empty variable counts as unset, so the next choice is used.
    if (!env || !*env) env = getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  } else if (IDL_VPTR root = a.Keyword("ROOT_DIR")) {
    dir = TextArgument(a, root);
  } else {
    // With neither /TMP nor ROOT_DIR, there is no folder to build on, and the call fails.
    Fail(a, "ROOT_DIR or /TMP is needed here.");
  }
  if (IDL_VPTR sub = a.Keyword("SUBDIRECTORY")) {
    // SUBDIRECTORY may be a string array; each element adds one folder level in order.
    // ROOT_DIR='/data' with ['a','b'] gives '/data/a/b/name'.
    Value parts = Convert(Value::Named(sub), IDL_TYP_STRING, a.routine);
    const auto *t = reinterpret_cast<const IDL_STRING *>(ElementData(parts.get()));
    for (IDL_MEMINT i = 0; i < ElementCount(parts.get()); ++i) dir += "/" + Text(t[i]);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes were dropped except for a lone '/', so a root of '/' gives '/name' rather
  // than an empty folder.
  return NewString(dir + "/" + name);
}

/* ---- Searching, strings and mathematics -------------------------------------------------------
 */

bool ElementSet(int type, const UCHAR *p) {
  // Decides whether one element counts as set. A string counts when it is non-empty, and a complex
  // value when either part is nonzero.
  if (type == IDL_TYP_STRING) return reinterpret_cast<const IDL_STRING *>(p)->slen != 0;
  double re = 0;
  if (type == IDL_TYP_COMPLEX)
    return reinterpret_cast<const float *>(p)[0] != 0 || reinterpret_cast<const float *>(p)[1] != 0;
  if (type == IDL_TYP_DCOMPLEX)
    return reinterpret_cast<const double *>(p)[0] != 0 ||
           reinterpret_cast<const double *>(p)[1] != 0;
  if (IsIntegerType(type)) {
    // Integers are compared through their ULONG64 conversion, so any nonzero value, negative ones
    // included, counts as set.
    IDL_ULONG64 bits = 0;
    ConvertElements(type, p, IDL_TYP_ULONG64, &bits, 1);
    return bits != 0;
  }
  // Reals are compared as doubles; NaN is not equal to 0 and so counts as set.
  ConvertElements(type, p, IDL_TYP_DOUBLE, &re, 1);
  return re != 0;
}

// WHERE(array [, count]): the positions of the elements that are not zero (strings
// not empty), as a LONG vector; -1 and a count of 0 when there are none.
Value Where(BuiltinArgs &a) {
  IDL_VPTR v = a.positional[0].get();
  RequireDefined(v, a.routine);
  // Structures and heap identifiers are refused; scalars are accepted and treated as one element.
  if (IsStruct(v) || !(IsNumericType(v->type) || v->type == IDL_TYP_STRING))
    Fail(a, "Expression must be an array in this context: " + Describe(v) + ".");
  std::vector<IDL_LONG> found;
  IDL_MEMINT n = ElementCount(v), size = TypeSize(v->type);
  const UCHAR *p = ElementData(v);
  // Positions are stored as IDL_LONG, so each must fit in 32 bits.
  for (IDL_MEMINT i = 0; i < n; ++i)
    if (ElementSet(v->type, p + i * size)) found.push_back(static_cast<IDL_LONG>(i));
  // The count is stored before the no-match case returns, so it receives 0 there.
  if (a.positional.size() > 1)
    StoreOutput(a.routine, a.positional[1],
                Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(found.size())));
  // No match gives the scalar -1 instead of an empty array.
  if (found.empty()) return Scalar<IDL_LONG>(IDL_TYP_LONG, -1);
  Value out = NewArray(IDL_TYP_LONG, {static_cast<IDL_MEMINT>(found.size())}, a.routine);
  memcpy(ElementData(out.get()), found.data(), found.size() * sizeof(IDL_LONG));
  return out;
}

// KEYWORD_SET(x): 1 when x is defined and a structure, an array of several elements, or a scalar
// (or one-element array) that is not zero.
Value KeywordSet(BuiltinArgs &a) {
  // An undefined argument gives 0 without an error. A structure or an array of several elements
  // counts as set even when all its values are zero.
  IDL_VPTR v = a.positional[0].get();
  bool set = v->type != IDL_TYP_UNDEF &&
             (IsStruct(v) || ElementCount(v) > 1 || ElementSet(v->type, ElementData(v)));
  return Scalar<IDL_INT>(IDL_TYP_INT, set ? 1 : 0);
}

// Applies f to the text of every element (numbers are converted to their free-format text).
template <typename F>
Value EachText(BuiltinArgs &a, F f) {
  // Converted to strings and copied, so the argument itself is untouched; f receives each
  // element's text and returns its new text.
  Value s = Copy(Convert(std::move(a.positional[0]), IDL_TYP_STRING, a.routine));
  auto *t = reinterpret_cast<IDL_STRING *>(ElementData(s.get()));
  for (IDL_MEMINT i = 0; i < ElementCount(s.get()); ++i) {
    std::string text = f(Text(t[i]));
    IDL_StrStore(&t[i], const_cast<char *>(text.c_str()));
  }
  return s;
}

Value StrUpcase(BuiltinArgs &a) {
  return EachText(a, [](std::string t) {
    // The byte is cast to unsigned char before toupper, which takes values in that range or EOF.
    for (auto &c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return t;
  });
}

Value StrLowcase(BuiltinArgs &a) {
  return EachText(a, [](std::string t) {
    // The same unsigned char cast as in StrUpcase keeps bytes above 127 valid for tolower.
    for (auto &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t;
  });
}

// STRCOMPRESS: runs of blanks and tabs become one blank; /REMOVE_ALL removes them all.
Value StrCompress(BuiltinArgs &a) {
  // The keyword is read once, outside the lambda, which captures it by value.
  bool all = a.Set("REMOVE_ALL");
  return EachText(a, [all](const std::string &t) {
    std::string out;
    // blank records that a run of blanks or tabs was seen and not yet written.
    bool blank = false;
    for (char c : t) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      // A pending run becomes one blank just before the next other character: "a  \t b " gives "a
      // b ", and with /REMOVE_ALL it gives "ab".
      if (blank && !all) out += ' ';
      blank = false;
      out += c;
    }
    // A run at the end of the text also becomes one blank, unless /REMOVE_ALL is set.
    if (blank && !all) out += ' ';
    return out;
  });
}

Value StrLen(BuiltinArgs &a) {
  // Non-strings are converted first, so a number's length is that of its free-format text.
  Value s = Convert(std::move(a.positional[0]), IDL_TYP_STRING, a.routine);
  Value out = IsArray(s.get()) ? NewArray(IDL_TYP_LONG, DimsOf(s.get()), a.routine)
                               : Scalar<IDL_LONG>(IDL_TYP_LONG, 0);
  const auto *t = reinterpret_cast<const IDL_STRING *>(ElementData(s.get()));
  auto *o = reinterpret_cast<IDL_LONG *>(ElementData(out.get()));
  // The length is slen, the stored byte count; no terminator is looked for.
  for (IDL_MEMINT i = 0; i < ElementCount(s.get()); ++i) o[i] = static_cast<IDL_LONG>(t[i].slen);
  return out;
}

// The argument as a numeric value for the mathematical functions.
IDL_VPTR NumericArgument(BuiltinArgs &a) {
  // This overload checks the first argument and, unlike the two-argument one, refuses complex
  // values too.
  IDL_VPTR v = a.positional[0].get();
  RequireDefined(v, a.routine);
  if (IsStruct(v) || !IsNumericType(v->type))
    Fail(a, "Expression must be of a numeric type in this context: " + Describe(v) + ".");
  if (IsComplexType(v->type))
    Fail(a, "Complex values are not supported here: " + Describe(v) + ".");
  return v;
}

// f over every element, computed in double and stored in the result type (FLOAT for every type
// but DOUBLE, as IDL's transcendental functions do, unless a type is given).
template <typename F>
Value Elementwise(BuiltinArgs &a, int resultType, F f) {
  IDL_VPTR v = NumericArgument(a);
  // An UNDEF result type selects the default: DOUBLE input gives DOUBLE, and every other type
  // gives FLOAT. SQRT of INT 4 gives FLOAT 2.0.
  if (resultType == IDL_TYP_UNDEF)
    resultType = v->type == IDL_TYP_DOUBLE ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
  Value in = Convert(Value::Named(v), IDL_TYP_DOUBLE, a.routine);
  IDL_ALLTYPES zero{};
  // A scalar argument gives a scalar result, and an array one of the same dimensions.
  Value out =
      IsArray(v) ? NewArray(resultType, DimsOf(v), a.routine) : NewScalar(resultType, &zero);
  const double *x = reinterpret_cast<const double *>(ElementData(in.get()));
  UCHAR *o = ElementData(out.get());
  IDL_MEMINT size = TypeSize(resultType);
  for (IDL_MEMINT i = 0; i < ElementCount(v); ++i) {
    double r = f(x[i]);
    // Each double result is converted into the result type; for integer results the reals are
    // truncated toward zero.
    ConvertElements(IDL_TYP_DOUBLE, &r, resultType, o + i * size, 1);
  }
  return out;
}

Value Sqrt(BuiltinArgs &a) {
  return Elementwise(a, IDL_TYP_UNDEF, [](double x) { return std::sqrt(x); });
}
Value Sin(BuiltinArgs &a) {
  return Elementwise(a, IDL_TYP_UNDEF, [](double x) { return std::sin(x); });
}
Value Cos(BuiltinArgs &a) {
  return Elementwise(a, IDL_TYP_UNDEF, [](double x) { return std::cos(x); });
}

// ABS keeps the type (the most negative integer stays as it is, as it wraps).
Value Abs(BuiltinArgs &a) {
  IDL_VPTR v = NumericArgument(a);
  // Integers are made positive in LONG64 and stored back in their own type, without passing
  // through double.
  if (IsIntegerType(v->type)) {
    Value in = Convert(Value::Named(v), IDL_TYP_LONG64, a.routine);
    IDL_ALLTYPES zero{};
    Value out = IsArray(v) ? NewArray(v->type, DimsOf(v), a.routine) : NewScalar(v->type, &zero);
    const auto *x = reinterpret_cast<const IDL_LONG64 *>(ElementData(in.get()));
    IDL_MEMINT size = TypeSize(v->type);
    for (IDL_MEMINT i = 0; i < ElementCount(v); ++i) {
      // Negation goes through uint64_t, so the most negative LONG64 wraps to itself. INT -32768
      // becomes 32768, and storing that back into INT wraps to -32768.
      IDL_LONG64 r = x[i] < 0 ? static_cast<IDL_LONG64>(0 - static_cast<uint64_t>(x[i])) : x[i];
      ConvertElements(IDL_TYP_LONG64, &r, v->type, ElementData(out.get()) + i * size, 1);
    }
    return out;
  }
  // Reals keep their own type, because that type is passed to Elementwise in place of the default.
  return Elementwise(a, v->type, [](double x) { return std::fabs(x); });
}

// FLOOR and ROUND give LONG (LONG64 with /L64); integers come back as they are.
template <bool kRound>
Value Rounding(BuiltinArgs &a) {
  IDL_VPTR v = NumericArgument(a);
  // Integer input is returned as a copy of itself, so its type is kept rather than becoming LONG.
  if (IsIntegerType(v->type)) return Copy(Value::Named(v));
  int type = a.Set("L64") ? IDL_TYP_LONG64 : IDL_TYP_LONG;
  // std::round rounds halves away from zero: ROUND(-2.5) is -3, ROUND(2.5) is 3, and FLOOR(-2.5)
  // is -3. The whole value is then converted into LONG or LONG64.
  return Elementwise(a, type, [](double x) { return kRound ? std::round(x) : std::floor(x); });
}

// SYSTIME(): the date as text ("Wed Dec 16 16:05:11 2026"); SYSTIME(1) or /SECONDS: seconds since
// 1970 as a DOUBLE.
Value SysTime(BuiltinArgs &a) {
  // SYSTIME(1) and /SECONDS both choose the number; SYSTIME(0) still gives the text.
  bool seconds = a.Set("SECONDS") ||
                 (!a.positional.empty() && ToInteger(a.positional[0].get(), a.routine) != 0);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (seconds)
    return Scalar<double>(IDL_TYP_DOUBLE, static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9);
  struct tm local;
  time_t t = now.tv_sec;
  // The text is in local time, broken down by localtime_r into a caller-owned struct tm.
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local);
  return NewString(buf);
}

// RANDOMU(seed [, dims...] [, /DOUBLE]): uniform numbers in [0, 1). The seed variable carries the
// generator's state from call to call (an undefined seed starts from the clock), so a script that
// sets its seed gets the same numbers every run.
Value RandomU(BuiltinArgs &a) {
  // The seed argument carries the generator state in and out of each call.
  IDL_VPTR seedVar = a.positional[0].get();
  uint64_t state;
  if (seedVar->type == IDL_TYP_UNDEF) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // With no seed, the state is mixed from the clock's seconds and nanoseconds.
    state = static_cast<uint64_t>(now.tv_sec) * 1000000007ULL + static_cast<uint64_t>(now.tv_nsec);
  } else {
    // A negative seed wraps into the unsigned state instead of being refused.
    state = static_cast<uint64_t>(ToInteger(seedVar, a.routine));
  }
  std::vector<IDL_MEMINT> dims;
  // Dimension arguments start at position 1; with none, a single value is made.
  if (a.positional.size() > 1) dims = DimensionArgs(a, 1);
  bool dbl = a.Set("DOUBLE");
  int type = dbl ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
  IDL_ALLTYPES zero{};
  Value out = dims.empty() ? NewScalar(type, &zero) : NewArray(type, dims, a.routine);
  // splitmix64 over the 64-bit state: cheap, and every seed (0 too) gives a full sequence.
  auto next = [&state]() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  UCHAR *o = ElementData(out.get());
  for (IDL_MEMINT i = 0; i < ElementCount(out.get()); ++i) {
    // The top 53 bits scaled by 2^-53 fall in [0, 1): the largest value is (2^53 - 1)/2^53. The
    // float case uses the top 24 bits with 2^-24.
    if (dbl)
      reinterpret_cast<double *>(o)[i] = static_cast<double>(next() >> 11) * 0x1.0p-53;
    else
      reinterpret_cast<float *>(o)[i] = static_cast<float>(next() >> 40) * 0x1.0p-24f;
  }
  // The new state must be written back into the seed, so a seed given as an expression is refused.
  if (a.positional[0].owned())
    Fail(a, "Expression must be named variable in this context: " + Describe(seedVar) + ".");
  // The state left after the last draw is stored, so the next call with this seed continues the
  // same sequence.
  StoreOutput(a.routine, a.positional[0],
              Scalar<IDL_LONG64>(IDL_TYP_LONG64, static_cast<IDL_LONG64>(state)));
  return out;
}

// STRING(values..., FORMAT='(...)'): one string per record of the format.
Value FormattedString(BuiltinArgs &a, const std::string &format) {
  std::vector<IDL_VPTR> values;
  for (auto &v : a.positional) values.push_back(v.get());
  // FormatRecords gives one line per record of the format; one line makes a scalar string, more
  // make a vector of lines.
  std::vector<std::string> lines = FormatRecords(a.routine, values, format);
  if (lines.size() == 1) return NewString(lines[0]);
  return NewStrings({static_cast<IDL_MEMINT>(lines.size())}, lines);
}

const std::vector<Builtin> &Table() {
  // Each entry lists a name, two argument counts, the keyword names and the function. The vector
  // is built once; FindBuiltinFunction keeps pointers into it, so it must not change.
  static const std::vector<Builtin> table = {
      {"ABS", 1, 1, {}, Abs},
      {"ARRAY_EQUAL", 2, 2, {"NO_TYPECONV"}, ArrayEqual},
      {"BINDGEN", 1, 8, {}, Generate<IDL_TYP_BYTE>},
      {"BYTARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_BYTE>},
      {"BYTE", 1, 10, {}, ConvertTo<IDL_TYP_BYTE>},
      {"DBLARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_DOUBLE>},
      {"DINDGEN", 1, 8, {}, Generate<IDL_TYP_DOUBLE>},
      {"DOUBLE", 1, 10, {}, ConvertTo<IDL_TYP_DOUBLE>},
      {"FINDGEN", 1, 8, {}, Generate<IDL_TYP_FLOAT>},
      {"FILEPATH", 1, 1, {"ROOT_DIR", "SUBDIRECTORY", "TMP"}, FilePath},
      {"FIX", 1, 10, {}, ConvertTo<IDL_TYP_INT>},
      {"FLOAT", 1, 10, {}, ConvertTo<IDL_TYP_FLOAT>},
      {"FLTARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_FLOAT>},
      {"INDGEN", 1, 8, {}, Generate<IDL_TYP_INT>},
      {"INTARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_INT>},
      {"L64INDGEN", 1, 8, {}, Generate<IDL_TYP_LONG64>},
      {"LINDGEN", 1, 8, {}, Generate<IDL_TYP_LONG>},
      {"LON64ARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_LONG64>},
      {"LONARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_LONG>},
      {"LONG", 1, 10, {}, ConvertTo<IDL_TYP_LONG>},
      {"LONG64", 1, 10, {}, ConvertTo<IDL_TYP_LONG64>},
      {"MAX", 1, 2, {"MIN"}, Extreme<true>},
      {"MIN", 1, 2, {"MAX"}, Extreme<false>},
      {"N_ELEMENTS", 1, 1, {}, NElements},
      {"REFORM", 1, 9, {"OVERWRITE"}, Reform},
      {"SIZE", 1, 1, {"DIMENSIONS", "N_DIMENSIONS", "N_ELEMENTS", "TNAME", "TYPE"}, Size},
      {"STRARR", 1, 8, {}, Make<IDL_TYP_STRING>},
      {"STRING", 1, 32, {"FORMAT"}, StringOf},
      {"STRTRIM", 1, 2, {}, StrTrim},
      {"TOTAL", 1, 2, {"DOUBLE", "INTEGER"}, Total},
      {"UINDGEN", 1, 8, {}, Generate<IDL_TYP_UINT>},
      {"UINT", 1, 10, {}, ConvertTo<IDL_TYP_UINT>},
      {"UINTARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_UINT>},
      {"UL64INDGEN", 1, 8, {}, Generate<IDL_TYP_ULONG64>},
      {"ULINDGEN", 1, 8, {}, Generate<IDL_TYP_ULONG>},
      {"ULON64ARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_ULONG64>},
      {"ULONARR", 1, 8, {"NOZERO"}, Make<IDL_TYP_ULONG>},
      {"ULONG", 1, 10, {}, ConvertTo<IDL_TYP_ULONG>},
      {"ULONG64", 1, 10, {}, ConvertTo<IDL_TYP_ULONG64>},
      {"COS", 1, 1, {}, Cos},
      {"FLOOR", 1, 1, {"L64"}, Rounding<false>},
      {"KEYWORD_SET", 1, 1, {}, KeywordSet},
      {"RANDOMU", 1, 9, {"DOUBLE"}, RandomU},
      {"ROUND", 1, 1, {"L64"}, Rounding<true>},
      {"SIN", 1, 1, {}, Sin},
      {"SQRT", 1, 1, {}, Sqrt},
      {"STRCOMPRESS", 1, 1, {"REMOVE_ALL"}, StrCompress},
      {"STRLEN", 1, 1, {}, StrLen},
      {"STRLOWCASE", 1, 1, {}, StrLowcase},
      {"STRUPCASE", 1, 1, {}, StrUpcase},
      {"SYSTIME", 0, 1, {"SECONDS"}, SysTime},
      {"WHERE", 1, 2, {}, Where},
  };
  return table;
}

}  // namespace

// An absent or undefined keyword is unset. Any other value is set when it converts to a nonzero
// number, so NO_TYPECONV=0 is unset.
bool BuiltinArgs::Set(const char *keyword) const {
  auto it = keywords.find(keyword);
  if (it == keywords.end()) return false;
  IDL_VPTR v = it->second.get();
  if (v->type == IDL_TYP_UNDEF) return false;
  return ToDouble(v, routine) != 0;
}

// Returns the keyword's variable even when it is undefined; nullptr means only that the keyword
// was not given.
IDL_VPTR BuiltinArgs::Keyword(const char *keyword) const {
  auto it = keywords.find(keyword);
  return it == keywords.end() ? nullptr : it->second.get();
}

const std::vector<Builtin> &BuiltinFunctions() { return Table(); }

const Builtin *FindBuiltinFunction(const std::string &name) {
  // The map is built on first use from the static table, so the pointers stay valid. Lookup is
  // exact and case-sensitive; emplace keeps the first entry for a repeated name.
  static const std::unordered_map<std::string, const Builtin *> byName = [] {
    std::unordered_map<std::string, const Builtin *> m;
    for (const Builtin &b : Table()) m.emplace(b.name, &b);
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

const SystemVariable *FindSystemVariable(const std::string &name) {
  // The names map to fixed type-and-value pairs: !PI as FLOAT, !DPI as DOUBLE.
  static const std::unordered_map<std::string, SystemVariable> byName = [] {
    std::unordered_map<std::string, SystemVariable> m;
    IDL_ALLTYPES v{};
    v.f = 3.14159265358979f;
    m.emplace("!PI", SystemVariable{IDL_TYP_FLOAT, v});
    // The union is reset so no bytes of the float value remain around the double.
    v = IDL_ALLTYPES{};
    v.d = 3.14159265358979323846;
    m.emplace("!DPI", SystemVariable{IDL_TYP_DOUBLE, v});
    return m;
  }();
  auto it = byName.find(name);
  // The returned pointer refers into the static map and lives as long as the program.
  return it == byName.end() ? nullptr : &it->second;
}

std::string MatchKeyword(const char *routine, const std::vector<const char *> &keywords,
                         const std::string &given) {
  const char *found = nullptr;
  int matches = 0;
  for (const char *k : keywords) {
    // Compares only the given text's length, so any prefix matches. An empty given matches every
    // keyword, and is therefore ambiguous unless the routine has exactly one.
    if (strncmp(k, given.c_str(), given.size()) != 0) continue;
    if (strlen(k) == given.size()) return k;  // an exact name always wins
    found = k;
    ++matches;
  }
  // For SIZE, "N_E" matches only N_ELEMENTS, so it is taken; "N_" matches N_DIMENSIONS and
  // N_ELEMENTS and is ambiguous.
  if (matches == 1) return found;
  if (matches == 0)
    throw ScriptError{"Keyword " + given + " not allowed in call to: " + routine, false};
  throw ScriptError{"Ambiguous keyword abbreviation: " + given + ".", false};
}

void StoreOutput(const char *routine, const Value &target, Value value) {
  // Output goes back to the caller only through a named variable; a temporary target cannot hold
  // it, and it is refused with the routine's name.
  if (target.owned())
    throw ScriptError{
        std::string(routine) +
            ": Expression must be named variable in this context: " + Describe(target.get()) + ".",
        false};
  // The value is copied and handed to IDL_VarCopy, with the named target as the destination.
  IDL_VarCopy(Copy(std::move(value)).Give(), target.get());
}

}  // namespace kscript
