// Values of the interpreter: host variables, either borrowed (a named variable of the script) or
// owned (a temporary), with the operations the evaluator and the built-in routines share: element
// conversion between types, new arrays, IDL's type promotion and arithmetic, subscripts and
// array concatenation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "idl_abi.h"
#include "kalders_host/host.h"
#include "syntax.h"

namespace kscript {

// A run-time error. printed: the host already printed its message (a routine aborted).
struct ScriptError {
  std::string message;  // without "% "
  bool printed = false;
};

// Arithmetic faults of a statement, reported once after it as IDL does.
struct MathFlags {
  bool integerDivide = false;
  bool floatDivide = false;
  bool illegalOperand = false;
};

class Value {
 public:
  Value() = default;
  static Value Temp(IDL_VPTR v) { return Value(v, true); }
  static Value Named(IDL_VPTR v) { return Value(v, false); }
  Value(Value &&o) noexcept : v_(o.v_), owned_(o.owned_) { o.v_ = nullptr; }
  Value &operator=(Value &&o) noexcept;
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  ~Value();

  IDL_VPTR get() const { return v_; }
  IDL_VPTR operator->() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  bool owned() const { return owned_; }
  // Hands the variable to a call: a temporary's ownership moves to the callee, which consumes it.
  IDL_VPTR Give();

 private:
  Value(IDL_VPTR v, bool owned) : v_(v), owned_(owned) {}
  IDL_VPTR v_ = nullptr;
  bool owned_ = false;
};

// The host's facts about types.
using khost::IsComplexType;
using khost::IsFloatType;
using khost::IsIntegerType;
using khost::IsNumericType;
using khost::IsUnsignedType;
using khost::TypeName;
using khost::TypeSize;

/* ---- Facts about variables --------------------------------------------------------------------
 */

bool IsArray(IDL_VPTR v);
bool IsStruct(IDL_VPTR v);
IDL_MEMINT ElementCount(IDL_VPTR v);  // 1 for a scalar
UCHAR *ElementData(IDL_VPTR v);       // the array's data, or the scalar's value
IDL_MEMINT ElementSize(IDL_VPTR v);
std::vector<IDL_MEMINT> DimsOf(IDL_VPTR v);  // empty for a scalar

// How messages name a variable: its name, or <TYPE (value)> / <TYPE Array[dims]>.
std::string Describe(IDL_VPTR v);
// Aborts with "Variable is undefined: X." (prefixed by routine, when given) for undefined values.
void RequireDefined(IDL_VPTR v, const char *routine = nullptr);

/* ---- New values --------------------------------------------------------------------------------
 */

Value NewScalar(int type, const void *element);  // element: one value of the type (strings too)
template <typename T>
Value Scalar(int type, T value) {
  return NewScalar(type, &value);
}
Value NewString(const std::string &text);
// A zeroed array of the type; routine names the caller in messages about bad dimensions.
Value NewArray(int type, const std::vector<IDL_MEMINT> &dims, const char *routine);
Value NewStrings(const std::vector<IDL_MEMINT> &dims, const std::vector<std::string> &texts);
// A copy of the value in a new temporary (a temporary is returned as is).
Value Copy(Value v);

/* ---- Conversion --------------------------------------------------------------------------------
 */

// Converts count elements; strings are IDL_STRING descriptors (the destination's must start
// empty). Numbers become text in free format; text that is not a number gives 0 and false.
bool ConvertElements(int from, const void *src, int to, void *dst, IDL_MEMINT count);
// The value converted to the type, with the value's shape; the value itself when it already has
// the type. Prints IDL's conversion warning for text that is not a number.
Value Convert(Value v, int type, const char *routine = nullptr);
// A scalar (or the first element) as a 64-bit integer / double; aborts for strings that are not
// numbers, structures and undefined values.
IDL_LONG64 ToInteger(IDL_VPTR v, const char *routine = nullptr);
double ToDouble(IDL_VPTR v, const char *routine = nullptr);
std::string FormatOne(int type, const void *element);  // free-format text of one element

/* ---- Expressions -------------------------------------------------------------------------------
 */

// The type IDL gives to a binary operation of the two types.
int PromotedType(int a, int b);
// a op b element-wise with IDL's promotion (relational operators give BYTE; && and || are the
// evaluator's). Arrays and scalars combine; two arrays give the shorter one's length.
Value Arithmetic(Op op, Value a, Value b, MathFlags *flags);
// Longest text (bytes) that joining two strings with + may make; a longer one is an error of the
// script ("String too long."). The default is the most a host string's length field holds;
// programs running scripts they do not trust set a smaller one.
void SetTextLimit(size_t bytes);
size_t TextLimit();
// The same for two numeric scalars held as values, without variables; false (nothing done) when
// either is not numeric or the operator is a logical one, leaving those to Arithmetic.
bool ScalarArithmetic(Op op, int ta, const IDL_ALLTYPES &a, int tb, const IDL_ALLTYPES &b,
                      int *type, IDL_ALLTYPES *out, MathFlags *flags);
// -a, NOT a (bitwise for integers, 1 or 0 for reals) and ~a (BYTE: whether each element is 0).
Value UnaryOperation(Op op, Value a);
Value Negate(Value a);
// Whether a scalar (or one-element array) is true: strings when not empty, reals when not zero,
// integers when odd (IF, WHILE and ?: read them so) or when not zero (&&, ||, ~).
bool Truth(IDL_VPTR v, bool oddIntegers);

// One subscript position after evaluation.
struct Subscript {
  enum Kind { Scalar, Range, All, List } kind = Scalar;
  IDL_LONG64 lo = 0, hi = -1, step = 1;  // Scalar: lo; Range: lo..hi by step (hi -1 with open)
  bool open = false;                     // lo:*
  std::vector<IDL_LONG64> list;          // index array (List)
  std::vector<IDL_MEMINT> listDims;      // its shape
  std::string text;                      // description of a scalar index for messages
};
// Reads base[subs]: the selected elements in a new temporary.
Value Extract(IDL_VPTR base, const std::vector<Subscript> &subs);
// Stores value into base[subs] (base is a named variable holding an array or scalar).
void Store(IDL_VPTR base, const std::vector<Subscript> &subs, IDL_VPTR value);
// Concatenates values along the dimension (1-based), as an array literal does.
Value Concatenate(std::vector<Value> &items, int dimension);
// base.tag (by name, or by index when name is empty).
Value TagOf(IDL_VPTR base, const std::string &name, IDL_LONG64 index);

}  // namespace kscript
