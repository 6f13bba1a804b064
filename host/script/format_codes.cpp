// Explicit formats of STRING and PRINT.
#include "format_codes.h"

#include <cctype>
#include <cstdio>

#include "values.h"

namespace kscript {

namespace {

constexpr int kMaxWidth = 10000;

// One item of a format: a quoted text, or a code with repeat, width and digits.
struct FormatItem {
  char code = 0;  // 0 for quoted text
  std::string text;
  int repeat = 1, width = -1, digits = -1;
  bool zeros = false;  // the width was written with a leading 0
};

class FormatParser {
 public:
  FormatParser(const char *routine, const std::string &format)
      : routine_(routine), format_(format) {}

  std::vector<FormatItem> Items() {
    size_t b = format_.find_first_not_of(" \t"), e = format_.find_last_not_of(" \t");
    if (b == std::string::npos || format_[b] != '(' || format_[e] != ')' || e == b)
      Fail("Format must be enclosed in parentheses: " + format_ + ".");
    f_ = format_.substr(b + 1, e - b - 1);
    std::vector<FormatItem> items;
    while (i_ < f_.size()) {
      char c = f_[i_];
      if (c == ' ' || c == '\t' || c == ',') {
        ++i_;
        continue;
      }
      items.push_back(c == '"' || c == '\'' ? Quoted(c) : Code());
    }
    return items;
  }

 private:
  [[noreturn]] void Fail(const std::string &text) const {
    throw ScriptError{std::string(routine_) + ": " + text, false};
  }

  // Digits at the cursor, if any; *leadingZero tells whether they began with a 0 and go on.
  bool Number(int *out, bool *leadingZero = nullptr) {
    if (i_ >= f_.size() || !isdigit(static_cast<unsigned char>(f_[i_]))) return false;
    if (leadingZero)
      *leadingZero =
          f_[i_] == '0' && i_ + 1 < f_.size() && isdigit(static_cast<unsigned char>(f_[i_ + 1]));
    long value = 0;
    while (i_ < f_.size() && isdigit(static_cast<unsigned char>(f_[i_]))) {
      value = value * 10 + (f_[i_++] - '0');
      if (value > kMaxWidth) Fail("Format number is too large: " + format_ + ".");
    }
    *out = static_cast<int>(value);
    return true;
  }

  // 'text' or "text"; the quote doubled stands for itself.
  FormatItem Quoted(char quote) {
    FormatItem item;
    for (++i_;; ++i_) {
      if (i_ >= f_.size()) Fail("Format string is not terminated: " + format_ + ".");
      if (f_[i_] != quote) {
        item.text += f_[i_];
        continue;
      }
      if (i_ + 1 < f_.size() && f_[i_ + 1] == quote) {
        item.text += quote;
        ++i_;
        continue;
      }
      ++i_;
      return item;
    }
  }

  FormatItem Code() {
    FormatItem item;
    Number(&item.repeat);
    if (i_ >= f_.size()) Fail("Format code is missing: " + format_ + ".");
    item.code = static_cast<char>(toupper(static_cast<unsigned char>(f_[i_++])));
    if (item.code != 'I' && item.code != 'F' && item.code != 'E' && item.code != 'A' &&
        item.code != 'X')
      Fail(std::string("Format code is not supported: ") + item.code + ".");
    if (i_ < f_.size() && (f_[i_] == '-' || f_[i_] == '+'))
      Fail(std::string("Format flag is not supported: ") + f_[i_] + ".");
    bool hasWidth = Number(&item.width, &item.zeros);
    if (item.code == 'A' || item.code == 'X') item.zeros = false;
    if (i_ < f_.size() && f_[i_] == '.') {
      ++i_;
      if (item.code == 'A' || item.code == 'X')
        Fail(std::string("Format digits are not supported for ") + item.code + ": " + format_ +
             ".");
      if (!Number(&item.digits)) Fail("Format digits are missing: " + format_ + ".");
      // F and E need their width before the digits.
      if (!hasWidth && item.code != 'I') Fail("Format width is missing: " + format_ + ".");
    }
    if (item.width == 0 && item.digits < 0 && (item.code == 'F' || item.code == 'E'))
      Fail("Format digits are missing: " + format_ + ".");
    return item;
  }

  const char *routine_;
  const std::string &format_;
  std::string f_;
  size_t i_ = 0;
};

// The width a code written without one takes for the type.
int UsualWidth(char code, int type) {
  if (code == 'I')
    return type == IDL_TYP_BYTE || type == IDL_TYP_INT || type == IDL_TYP_UINT ? 7
           : type == IDL_TYP_LONG64 || type == IDL_TYP_ULONG64                 ? 22
                                                                               : 12;
  return type == IDL_TYP_DOUBLE ? 25 : 15;
}

// An integer's text: its sign, then its magnitude with at least digits digits.
std::string IntegerText(int type, const UCHAR *p, int digits) {
  char buf[32];
  bool negative = false;
  if (IsUnsignedType(type)) {
    unsigned long long v = 0;
    ConvertElements(type, p, IDL_TYP_ULONG64, &v, 1);
    snprintf(buf, sizeof buf, "%llu", v);
  } else {
    IDL_LONG64 v = 0;  // reals are truncated
    ConvertElements(type, p, IDL_TYP_LONG64, &v, 1);
    negative = v < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    snprintf(buf, sizeof buf, "%llu", magnitude);
  }
  std::string text = buf;
  if (digits > 0 && text.size() < static_cast<size_t>(digits))
    text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  return negative ? "-" + text : text;
}

// The text of one element in a code: right-justified in the width (zeros after the sign when the
// width asked for them), stars when it does not fit.
std::string FormatValue(const FormatItem &item, int type, const UCHAR *p) {
  std::string text;
  if (item.code == 'A') {
    // Text as it is; other values as their free format, cut to the width from the left.
    text = type == IDL_TYP_STRING ? [p] {
      const auto *s = reinterpret_cast<const IDL_STRING *>(p);
      return s->s ? std::string(s->s, static_cast<size_t>(s->slen)) : std::string();
    }()
                                  : FormatOne(type, p);
    if (item.width > 0 && text.size() > static_cast<size_t>(item.width))
      return text.substr(0, static_cast<size_t>(item.width));
  } else if (item.code == 'I') {
    text = IntegerText(type, p, item.digits);
  } else {
    char buf[512];
    double d = 0;
    ConvertElements(type, p, IDL_TYP_DOUBLE, &d, 1);
    int digits = item.digits >= 0 ? item.digits : type == IDL_TYP_DOUBLE ? 16 : 7;
    snprintf(buf, sizeof buf, item.code == 'F' ? "%.*f" : "%.*E", digits > 100 ? 100 : digits, d);
    text = buf;
  }
  int width = item.width;
  if (width < 0 && item.code != 'A') width = UsualWidth(item.code, type);
  if (width <= 0 || text.size() == static_cast<size_t>(width)) return text;
  if (text.size() > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  size_t fill = static_cast<size_t>(width) - text.size();
  // Zeros fill after the sign; I's minimum digits, when given, decide its zeros instead.
  if (item.zeros && !(item.code == 'I' && item.digits >= 0)) {
    size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.insert(at, fill, '0');
  }
  return text.insert(0, fill, ' ');
}

}  // namespace

std::vector<std::string> FormatRecords(const char *routine, const std::vector<IDL_VPTR> &values,
                                       const std::string &format) {
  std::vector<FormatItem> items = FormatParser(routine, format).Items();
  struct Element {
    int type;
    const UCHAR *p;
  };
  std::vector<Element> elements;
  for (IDL_VPTR v : values) {
    RequireDefined(v, routine);
    if (IsStruct(v) || !(IsNumericType(v->type) || v->type == IDL_TYP_STRING))
      throw ScriptError{std::string(routine) +
                            ": Expression must be of a numeric or string type in this context: " +
                            Describe(v) + ".",
                        false};
    for (IDL_MEMINT i = 0; i < ElementCount(v); ++i)
      elements.push_back({v->type, ElementData(v) + i * TypeSize(v->type)});
  }
  bool consumes = false;
  for (const FormatItem &item : items) consumes = consumes || (item.code && item.code != 'X');
  if (!consumes && !elements.empty())
    throw ScriptError{std::string(routine) + ": Format has no code for the values: " + format + ".",
                      false};
  std::vector<std::string> records;
  size_t next = 0;
  for (;;) {
    // X only moves the position: its blanks are written when something follows in the record.
    std::string record;
    size_t blanks = 0;
    bool used = false;  // a code found no element left
    auto put = [&](const std::string &text) {
      if (record.size() + blanks + text.size() > TextLimit())
        throw ScriptError{std::string(routine) + ": String too long.", false};
      record += std::string(blanks, ' ') + text;
      blanks = 0;
    };
    for (const FormatItem &item : items) {
      if (!item.code) {
        put(item.text);
        continue;
      }
      if (item.code == 'X') {
        blanks +=
            static_cast<size_t>(item.repeat) * static_cast<size_t>(item.width > 0 ? item.width : 1);
        continue;
      }
      for (int r = 0; r < item.repeat && !used; ++r) {
        if (next >= elements.size()) {
          used = true;
          break;
        }
        put(FormatValue(item, elements[next].type, elements[next].p));
        ++next;
      }
      if (used) break;
    }
    bool more = !used && next < elements.size();
    if (more) put("");
    records.push_back(record);
    if (!more) return records;
  }
}

}  // namespace kscript
