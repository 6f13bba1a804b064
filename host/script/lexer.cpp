// The lexer of the interpreter's IDL subset: logical lines, numbers of every literal form,
// strings, identifiers and operators.
#include "lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kscript {

namespace {

// Octal digits mark a "17 style number, both here and in CodeEnd, so the two must agree on which
// quotes open strings.
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsIdentStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// $ may follow the first character, so A$B is one identifier; SplitLines removes only a $ that
// ends a line's code, before any token is read.
bool IsIdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Identifiers and system variable names are stored upper case, so the parser's word comparisons
// and later lookups match any spelling of a name.
std::string Upper(std::string s) {
  for (auto &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where the code of a physical line ends: at a ; outside strings, or at its end. A " followed by
// an octal digit starts an octal number, not a string, as in IDL.
size_t CodeEnd(const std::string &line) {
  // Scans left to right, skipping each quoted string whole. For print, 'a;b' ; note, the first ;
  // lies inside the string and is skipped, so the code ends at the second ;.
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ';') return i;
    // In x = "17 ; c the quote is passed over as an ordinary character, so the ; after it still
    // ends the code.
    if (c == '"' && i + 1 < line.size() && IsOctal(line[i + 1])) continue;
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < line.size(); ++j) {
        if (line[j] != c) continue;
        if (j + 1 < line.size() && line[j + 1] == c) {
          ++j;  // doubled quote inside the string
          continue;
        }
        break;
      }
      // An unclosed quote keeps the whole line, so a ; after it is not taken for a comment and
      // cannot hide the error.
      if (j >= line.size()) return line.size();  // unterminated: the lexer reports it
      // Resumes after the closing quote; the loop's ++i then moves to the next character.
      i = j;
    }
  }
  return line.size();
}

void TrimRight(std::string &s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// column is an offset into the code of one logical line, and becomes the column of the reported
// SyntaxError.
[[noreturn]] void Fail(const std::string &message, size_t column) {
  throw SyntaxError{message, column};
}

// Integer suffixes: B, S, U/US, L, UL/LU, LL, ULL. Returns the type code, 0 when none, -1 when bad.
int IntegerSuffix(const std::string &raw) {
  // Suffixes are matched in any case, so 5ul and 5Ul both give ULONG.
  std::string s = Upper(raw);
  if (s.empty()) return 0;
  if (s == "B") return IDL_TYP_BYTE;
  if (s == "S") return IDL_TYP_INT;
  if (s == "U" || s == "US") return IDL_TYP_UINT;
  if (s == "L") return IDL_TYP_LONG;
  if (s == "UL" || s == "LU") return IDL_TYP_ULONG;
  if (s == "LL") return IDL_TYP_LONG64;
  if (s == "ULL") return IDL_TYP_ULONG64;
  return -1;
}

// Makes an integer literal of the suffix's type, or of the smallest of INT, LONG, LONG64 (or the
// unsigned ones for U) that holds it, as IDL does for literals without a size.
void IntegerLiteral(Token &t, unsigned long long v, int suffix, size_t column) {
  auto fits = [&](unsigned long long max) { return v <= max; };
  int type = suffix;
  // An unsuffixed 40000 does not fit 32767 but fits 2147483647, so it becomes LONG; 3000000000
  // becomes LONG64.
  if (suffix == 0)
    type = fits(32767) ? IDL_TYP_INT : fits(2147483647) ? IDL_TYP_LONG : IDL_TYP_LONG64;
  // U and US widen the same way: 70000U becomes ULONG, and 5000000000U becomes ULONG64.
  if (suffix == IDL_TYP_UINT && !fits(65535))
    type = fits(4294967295ULL) ? IDL_TYP_ULONG : IDL_TYP_ULONG64;
  // INT accepts up to 65535 and LONG up to 4294967295, the unsigned limits of their widths. So
  // 40000S passes the check and is narrowed by the cast.
  bool ok = true;
  switch (type) {
    case IDL_TYP_BYTE:
      ok = fits(255);
      t.value.c = static_cast<UCHAR>(v);
      break;
    case IDL_TYP_INT:
      ok = fits(65535);
      t.value.i = static_cast<IDL_INT>(v);
      break;
    case IDL_TYP_UINT:
      t.value.ui = static_cast<IDL_UINT>(v);
      break;
    case IDL_TYP_LONG:
      ok = fits(4294967295ULL);
      t.value.l = static_cast<IDL_LONG>(v);
      break;
    case IDL_TYP_ULONG:
      ok = fits(4294967295ULL);
      t.value.ul = static_cast<IDL_ULONG>(v);
      break;
    case IDL_TYP_LONG64:
      // An unsuffixed value above 2^63-1 reaches LONG64 and fails here; the same value with ULL is
      // accepted.
      ok = fits(9223372036854775807ULL);
      t.value.l64 = static_cast<IDL_LONG64>(v);
      break;
    // Only ULONG64 reaches this branch, and every unsigned long long fits it.
    default:
      t.value.ul64 = v;
      break;
  }
  if (!ok) Fail("Integer constant is too large for its type.", column);
  t.type = type;
}

// Tokenizes the code of one logical line. It keeps a reference to that string, which must outlive
// the Lexer.
class Lexer {
 public:
  explicit Lexer(const std::string &code) : s_(code) {}

  // Next returns a default End token once the input is used up, and that token closes the list.
  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      out.push_back(t);
      if (t.kind == Tok::End) return out;
    }
  }

 private:
  const std::string &s_;
  size_t i_ = 0;

  // Past the end this gives '\0', which fails every character test, so lookaheads need no bound
  // checks.
  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // The order of the tests decides ambiguous starts. A '.' followed by a digit begins a number
  // such as .5, and any other '.' is a tag Dot. A " followed by an octal digit begins an octal
  // number, not a string.
  Token Next() {
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    Token t;
    t.column = i_;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (IsIdentStart(c)) {
      size_t start = i_;
      while (IsIdentChar(At(i_))) ++i_;
      t.kind = Tok::Ident;
      t.text = Upper(s_.substr(start, i_ - start));
      return t;
    }
    // The token keeps the name without its '!'; the parser puts it back. A '!' with no name after
    // it is an error.
    if (c == '!') {
      size_t start = ++i_;
      while (IsIdentChar(At(i_))) ++i_;
      if (i_ == start) Fail("Syntax error.", t.column);
      t.kind = Tok::SysVar;
      t.text = Upper(s_.substr(start, i_ - start));
      return t;
    }
    if (isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && isdigit(static_cast<unsigned char>(At(i_ + 1))))) {
      Number(t);
      return t;
    }
    if (c == '"' && IsOctal(At(i_ + 1))) {
      size_t start = ++i_;
      while (IsOctal(At(i_))) ++i_;
      Radix(t, s_.substr(start, i_ - start), 8);
      return t;
    }
    if (c == '\'' || c == '"') {
      QuotedString(t, c);
      return t;
    }
    // i_ moves past the character before the switch, and each Fail still reports the column where
    // the token began.
    ++i_;
    switch (c) {
      case ',':
        t.kind = Tok::Comma;
        break;
      case '=':
        t.kind = Tok::Equals;
        break;
      case '(':
        t.kind = Tok::LParen;
        break;
      case ')':
        t.kind = Tok::RParen;
        break;
      case '[':
        t.kind = Tok::LBracket;
        break;
      case ']':
        t.kind = Tok::RBracket;
        break;
      case ':':
        t.kind = Tok::Colon;
        break;
      case '+':
        t.kind = Tok::Plus;
        break;
      case '-':
        t.kind = Tok::Minus;
        break;
      case '*':
        t.kind = Tok::Star;
        break;
      case '/':
        t.kind = Tok::Slash;
        break;
      case '.':
        t.kind = Tok::Dot;
        break;
      // A single & separates statements, and && is the logical operator.
      case '&':
        t.kind = Tok::Amp;
        if (At(i_) == '&') {
          ++i_;
          t.kind = Tok::AndAnd;
        }
        break;
      // A lone | has no meaning in this subset, so only || is accepted.
      case '|':
        if (At(i_) != '|') Fail("Syntax error.", t.column);
        ++i_;
        t.kind = Tok::OrOr;
        break;
      case '@':
        t.kind = Tok::At;
        break;
      case '<':
        t.kind = Tok::Less;
        break;
      case '>':
        t.kind = Tok::Greater;
        break;
      case '?':
        t.kind = Tok::Question;
        break;
      case '^':
        t.kind = Tok::Caret;
        break;
      case '~':
        t.kind = Tok::Tilde;
        break;
      default:
        Fail("Syntax error.", t.column);
    }
    return t;
  }

  // Reads the letters of an integer suffix, such as UL in 12UL. Digits and _ are left to end the
  // token.
  std::string Letters() {
    size_t start = i_;
    while (isalpha(static_cast<unsigned char>(At(i_)))) ++i_;
    return s_.substr(start, i_ - start);
  }

  void Number(Token &t) {
    t.kind = Tok::Number;
    size_t start = i_;
    // The 0x form needs a hex digit after the x. Otherwise 0 is read as a decimal and the x as its
    // suffix, which IntegerSuffix rejects.
    if (At(i_) == '0' && (At(i_ + 1) == 'x' || At(i_ + 1) == 'X') &&
        isxdigit(static_cast<unsigned char>(At(i_ + 2)))) {
      i_ += 2;
      size_t digits = i_;
      while (isxdigit(static_cast<unsigned char>(At(i_)))) ++i_;
      Radix(t, s_.substr(digits, i_ - digits), 16);
      return;
    }
    bool real = false;
    while (isdigit(static_cast<unsigned char>(At(i_)))) ++i_;
    if (At(i_) == '.') {
      real = true;
      ++i_;
      while (isdigit(static_cast<unsigned char>(At(i_)))) ++i_;
    }
    // 1.5e3 is FLOAT, 2d is DOUBLE, 1e alone is FLOAT 1, and 7 with no point or exponent stays an
    // integer.
    char e = static_cast<char>(tolower(static_cast<unsigned char>(At(i_))));
    bool dbl = false;
    // An exponent: e or d (double), an optional sign and digits; IDL also takes 1e and 1d.
    if (e == 'e' || e == 'd') {
      size_t k = i_ + 1;
      if (At(k) == '+' || At(k) == '-') ++k;
      if (isdigit(static_cast<unsigned char>(At(k)))) {
        i_ = k;
        while (isdigit(static_cast<unsigned char>(At(i_)))) ++i_;
      } else if (k == i_ + 1 && !IsIdentChar(At(k))) {
        ++i_;
      } else {
        Fail("Syntax error.", t.column);
      }
      real = true;
      dbl = e == 'd';
    }
    std::string digits = s_.substr(start, i_ - start);
    // strtod does not know IDL's d exponent, so d becomes e. A trailing e with no digits is then
    // dropped.
    for (auto &ch : digits)
      if (ch == 'd' || ch == 'D') ch = 'e';
    if (!digits.empty() && (digits.back() == 'e' || digits.back() == 'E')) digits.pop_back();
    if (real) {
      // A real number must not run straight into a name, so 1.5x is an error rather than two
      // tokens.
      if (IsIdentChar(At(i_))) Fail("Syntax error.", t.column);
      double v = strtod(digits.c_str(), nullptr);
      if (dbl) {
        t.type = IDL_TYP_DOUBLE;
        t.value.d = v;
      } else {
        t.type = IDL_TYP_FLOAT;
        t.value.f = static_cast<float>(v);
      }
      return;
    }
    // An integer may carry a suffix. For example, 12B is a BYTE and 12LL is a LONG64.
    std::string suffix = Letters();
    int type = IntegerSuffix(suffix);
    if (type < 0) Fail("Syntax error.", t.column);
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    // strtoull sets ERANGE for values above 2^64-1, before any type is chosen.
    if (errno == ERANGE) Fail("Integer constant is too large for its type.", t.column);
    IntegerLiteral(t, v, type, t.column);
  }

  // Used for 0x numbers, "17 octal numbers and 'FF'X / '17'O strings. The radix may also be
  // followed by a size suffix, so 'FF'XB is the BYTE 255.
  void Radix(Token &t, const std::string &digits, int base) {
    t.kind = Tok::Number;
    if (digits.empty()) Fail("Syntax error.", t.column);
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(digits.c_str(), &end, base);
    // Every character must be a digit of the base: 'FG'X stops at G and fails. An empty ''X fails
    // earlier.
    if (*end != '\0') Fail("Syntax error.", t.column);
    if (errno == ERANGE) Fail("Integer constant is too large for its type.", t.column);
    int type = IntegerSuffix(Letters());
    if (type < 0) Fail("Syntax error.", t.column);
    IntegerLiteral(t, v, type, t.column);
  }

  // A doubled quote stands for one quote, so 'it''s' gives it's. An unclosed string is reported at
  // the column where it opened.
  void QuotedString(Token &t, char quote) {
    std::string text;
    size_t k = i_ + 1;
    for (;; ++k) {
      if (k >= s_.size()) Fail("String literal is not terminated.", t.column);
      if (s_[k] == quote) {
        if (At(k + 1) == quote) {
          text += quote;
          ++k;
          continue;
        }
        break;
      }
      text += s_[k];
    }
    i_ = k + 1;
    // 'FF'X and '17'O: hexadecimal and octal numbers written as strings.
    char r = static_cast<char>(toupper(static_cast<unsigned char>(At(i_))));
    // Only single-quoted text can be a radix number: "FF"X stays a String token, and the X is
    // lexed separately.
    if (quote == '\'' && (r == 'X' || r == 'O')) {
      ++i_;
      Radix(t, text, r == 'X' ? 16 : 8);
      return;
    }
    t.kind = Tok::String;
    t.text = text;
  }
};

}  // namespace

// Each logical line records the number of its first physical line. Its text joins the physical
// lines with newlines, and its code joins their code with spaces once each trailing $ is removed.
std::vector<SourceLine> SplitLines(const std::string &source) {
  std::vector<SourceLine> out;
  SourceLine current;
  bool continuing = false;
  int number = 0;
  size_t at = 0;
  // The test is <= so that a source ending in a newline still yields one last, empty physical
  // line. The loop ends through last.
  while (at <= source.size()) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string physical = source.substr(at, end - at);
    // Lines ending in CR LF lose the CR, so a Windows file splits and continues like a Unix one.
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    ++number;
    bool last = end >= source.size();
    at = end + 1;

    std::string code = physical.substr(0, CodeEnd(physical));
    TrimRight(code);
    // The $ must be the last non-blank character before any ; comment. So x = 1 + $ ; note still
    // continues.
    bool more = !code.empty() && code.back() == '$';
    if (more) code.pop_back();
    if (!continuing) {
      current = SourceLine{};
      current.line = number;
      current.text = physical;
      current.code = code;
    } else {
      current.text += "\n" + physical;
      current.code += " " + code;
    }
    // A $ on the last physical line has nothing to join, so that logical line is closed and kept.
    continuing = more && !last;
    if (!continuing) {
      size_t first = current.code.find_first_not_of(" \t");
      // A logical line whose code is blank, or only a comment, is dropped. The counter still
      // advances, so later lines keep their physical numbers.
      if (first != std::string::npos) out.push_back(current);
    }
    if (last) break;
  }
  return out;
}

// Applies SplitLines' continuation test to a single physical line.
bool ContinuesOnNextLine(const std::string &physical) {
  std::string code = physical.substr(0, CodeEnd(physical));
  TrimRight(code);
  return !code.empty() && code.back() == '$';
}

// Token line fields hold the index of the logical line in lines, not its physical number.
std::vector<Token> Tokenize(const std::vector<SourceLine> &lines,
                            std::vector<ProgramError> *errors) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &code = lines[i].code;
    int index = static_cast<int>(i);
    size_t first = code.find_first_not_of(" \t");
    // Only an @ that is the first non-blank character of a logical line takes the rest of the
    // line. The path is therefore never lexed, and may hold characters the lexer rejects.
    if (first != std::string::npos && code[first] == '@') {
      // @path takes the rest of the line as a file name.
      Token t;
      t.kind = Tok::At;
      t.column = first;
      t.line = index;
      t.text = code.substr(first + 1);
      size_t b = t.text.find_first_not_of(" \t");
      t.text = b == std::string::npos ? "" : t.text.substr(b);
      TrimRight(t.text);
      if (t.text.empty()) {
        // An @ with no path is reported at the column just after the @.
        errors->push_back({SyntaxError{"Syntax error.", first + 1}, index});
        // A failing line gets no tokens and not even an Eol, so the parser never sees any part of
        // it.
        continue;
      }
      tokens.push_back(t);
    } else {
      try {
        Lexer lexer(code);
        // All throws before returning, so a line that fails partway adds none of its tokens.
        std::vector<Token> line = lexer.All();
        line.pop_back();  // its End
        for (Token &t : line) {
          t.line = index;
          tokens.push_back(std::move(t));
        }
      } catch (const SyntaxError &e) {
        errors->push_back({e, index});
        continue;
      }
    }
    Token eol;
    eol.kind = Tok::Eol;
    eol.line = index;
    // The Eol sits at the end of the code, so errors about a missing token point just past the
    // last character.
    eol.column = code.size();
    tokens.push_back(eol);
  }
  Token end;
  end.kind = Tok::End;
  // Errors found at the very end of the input are reported on the last logical line.
  end.line = lines.empty() ? 0 : static_cast<int>(lines.size()) - 1;
  end.column = lines.empty() ? 0 : lines.back().code.size();
  tokens.push_back(end);
  return tokens;
}

}  // namespace kscript
