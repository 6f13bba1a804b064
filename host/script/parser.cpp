// Lexer and parser of the interpreter's IDL subset.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "syntax.h"

namespace kscript {

Expr::~Expr() {
  std::vector<ExprPtr> pending;
  auto take = [&pending](ExprPtr &child) {
    if (child) pending.push_back(std::move(child));
  };
  auto takeChildren = [&take](Expr &e) {
    take(e.base);
    take(e.other);
    take(e.third);
    take(e.tagIndex);
    for (ExprPtr &item : e.items) take(item);
    for (Arg &a : e.args) take(a.value);
    for (Index &ix : e.indices) {
      take(ix.lo);
      take(ix.hi);
      take(ix.step);
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    ExprPtr next = std::move(pending.back());
    pending.pop_back();
    takeChildren(*next);
  }  // each node is freed with no children left, so its own destructor does not recurse
}

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsIdentStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string Upper(std::string s) {
  for (auto &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where the code of a physical line ends: at a ; outside strings, or at its end. A " followed by
// an octal digit starts an octal number, not a string, as in IDL.
size_t CodeEnd(const std::string &line) {
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ';') return i;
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
      if (j >= line.size()) return line.size();  // unterminated: the lexer reports it
      i = j;
    }
  }
  return line.size();
}

void TrimRight(std::string &s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

/* ---- Lexer ------------------------------------------------------------------------------------
 */

enum class Tok {
  End,
  Ident,
  SysVar,
  Number,
  String,
  Comma,
  Equals,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Colon,
  Plus,
  Minus,
  Star,
  Slash,
  Dot,
  Amp,
  At,
  Less,
  Greater,
  Question,
  Caret,
  AndAnd,
  OrOr,
  Tilde,
  Eol  // end of a logical line
};

struct Token {
  Tok kind = Tok::End;
  size_t column = 0;
  std::string text;  // identifier (upper case), string text, @ path
  int type = 0;      // number
  IDL_ALLTYPES value{};
  int line = 0;  // index of its logical line
};

[[noreturn]] void Fail(const std::string &message, size_t column) {
  throw SyntaxError{message, column};
}

// Integer suffixes: B, S, U/US, L, UL/LU, LL, ULL. Returns the type code, 0 when none, -1 when bad.
int IntegerSuffix(const std::string &raw) {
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
  if (suffix == 0)
    type = fits(32767) ? IDL_TYP_INT : fits(2147483647) ? IDL_TYP_LONG : IDL_TYP_LONG64;
  if (suffix == IDL_TYP_UINT && !fits(65535))
    type = fits(4294967295ULL) ? IDL_TYP_ULONG : IDL_TYP_ULONG64;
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
      ok = fits(9223372036854775807ULL);
      t.value.l64 = static_cast<IDL_LONG64>(v);
      break;
    default:
      t.value.ul64 = v;
      break;
  }
  if (!ok) Fail("Integer constant is too large for its type.", column);
  t.type = type;
}

class Lexer {
 public:
  explicit Lexer(const std::string &code) : s_(code) {}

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

  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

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
      case '&':
        t.kind = Tok::Amp;
        if (At(i_) == '&') {
          ++i_;
          t.kind = Tok::AndAnd;
        }
        break;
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

  std::string Letters() {
    size_t start = i_;
    while (isalpha(static_cast<unsigned char>(At(i_)))) ++i_;
    return s_.substr(start, i_ - start);
  }

  void Number(Token &t) {
    t.kind = Tok::Number;
    size_t start = i_;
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
    for (auto &ch : digits)
      if (ch == 'd' || ch == 'D') ch = 'e';
    if (!digits.empty() && (digits.back() == 'e' || digits.back() == 'E')) digits.pop_back();
    if (real) {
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
    std::string suffix = Letters();
    int type = IntegerSuffix(suffix);
    if (type < 0) Fail("Syntax error.", t.column);
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) Fail("Integer constant is too large for its type.", t.column);
    IntegerLiteral(t, v, type, t.column);
  }

  void Radix(Token &t, const std::string &digits, int base) {
    t.kind = Tok::Number;
    if (digits.empty()) Fail("Syntax error.", t.column);
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(digits.c_str(), &end, base);
    if (*end != '\0') Fail("Syntax error.", t.column);
    if (errno == ERANGE) Fail("Integer constant is too large for its type.", t.column);
    int type = IntegerSuffix(Letters());
    if (type < 0) Fail("Syntax error.", t.column);
    IntegerLiteral(t, v, type, t.column);
  }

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
    if (quote == '\'' && (r == 'X' || r == 'O')) {
      ++i_;
      Radix(t, text, r == 'X' ? 16 : 8);
      return;
    }
    t.kind = Tok::String;
    t.text = text;
  }
};

/* ---- Parser -----------------------------------------------------------------------------------
 */

// Words that begin or close statements, or name operators; none of them can name a variable.
bool IsReserved(const std::string &w) {
  static const char *const kWords[] = {
      "AND",    "BEGIN",   "BREAK",    "CASE",   "COMPILE_OPT", "CONTINUE", "DO",        "ELSE",
      "END",    "ENDCASE", "ENDELSE",  "ENDFOR", "ENDIF",       "ENDREP",   "ENDSWITCH", "ENDWHILE",
      "EQ",     "FOR",     "FUNCTION", "GE",     "GOTO",        "GT",       "IF",        "LE",
      "LT",     "MOD",     "NE",       "NOT",    "OF",          "OR",       "PRO",       "REPEAT",
      "RETURN", "SWITCH",  "THEN",     "UNTIL",  "WHILE",       "XOR"};
  for (const char *k : kWords)
    if (w == k) return true;
  return false;
}

// Thrown past the statement being parsed to the program level, which goes on at the next line.
struct LineError {
  SyntaxError error;
  int line;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // The whole program: routine definitions and main-level statements (up to a main-level END).
  void Program(kscript::Program *program, std::vector<ProgramError> *errors) {
    for (;;) {
      try {
        SkipSeparators();
        if (Peek().kind == Tok::End) return;
        if (IsWord("PRO") || IsWord("FUNCTION")) {
          // As in IDL, the main program comes after every routine of its file.
          if (!program->main.empty())
            Error("Routine definitions must come before the main program.", Peek().column);
          program->routines.push_back(RoutineOf());
          continue;
        }
        if (IsWord("END") && (Peek(1).kind == Tok::Eol || Peek(1).kind == Tok::End)) return;
        program->main.push_back(StatementOf());
        EndOfStatement();
      } catch (const LineError &e) {
        errors->push_back({e.error, e.line});
        depth_ = 0;
        while (Peek().kind != Tok::Eol && Peek().kind != Tok::End) Take();
      }
    }
  }

 private:
  std::vector<Token> t_;
  size_t k_ = 0;
  int depth_ = 0;

  // Counts nesting for the lifetime of one recursive step.
  struct Nest {
    Parser &p;
    explicit Nest(Parser &parser, size_t column) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.Error("Program code nests too deeply.", column);
    }
    ~Nest() { --p.depth_; }
  };

  const Token &Peek(size_t ahead = 0) const {
    size_t at = k_ + ahead;
    return at < t_.size() ? t_[at] : t_.back();
  }
  Token Take() {
    Token t = Peek();
    if (k_ < t_.size() - 1) ++k_;
    return t;
  }
  [[noreturn]] void Error(const std::string &message, size_t column) {
    throw LineError{SyntaxError{message, column}, Peek().line};
  }
  [[noreturn]] void Error() { Error("Syntax error.", Peek().column); }
  void Expect(Tok kind) {
    if (Peek().kind != kind) Error();
    Take();
  }
  bool IsWord(const char *w, size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::Ident && Peek(ahead).text == w;
  }
  void ExpectWord(const char *w) {
    if (!IsWord(w)) Error();
    Take();
  }
  void SkipSeparators() {
    while (Peek().kind == Tok::Eol || Peek().kind == Tok::Amp) Take();
  }
  // A statement ends at the end of its line or at &.
  void EndOfStatement() {
    if (Peek().kind != Tok::Eol && Peek().kind != Tok::Amp && Peek().kind != Tok::End) Error();
  }

  std::shared_ptr<Routine> RoutineOf() {
    auto r = std::make_shared<Routine>();
    r->line = Peek().line;
    r->isFunction = Take().text == "FUNCTION";
    if (Peek().kind != Tok::Ident || IsReserved(Peek().text)) Error();
    r->name = Take().text;
    while (Peek().kind == Tok::Comma) {
      Take();
      if (Peek().kind != Tok::Ident || IsReserved(Peek().text)) Error();
      std::string name = Take().text;
      if (Peek().kind == Tok::Equals) {
        Take();
        if (Peek().kind != Tok::Ident || IsReserved(Peek().text)) Error();
        r->keywords.emplace_back(name, Take().text);
      } else {
        r->params.push_back(name);
      }
    }
    if (Peek().kind != Tok::Eol && Peek().kind != Tok::End) Error();
    r->body = StatementsUntil({"END"});
    Take();  // END
    EndOfStatement();
    return r;
  }

  // Statements up to one of the closing words (left for the caller to take).
  std::vector<Statement> StatementsUntil(std::initializer_list<const char *> closers) {
    std::vector<Statement> out;
    for (;;) {
      SkipSeparators();
      if (Peek().kind == Tok::End)
        Error("Unexpected end of file: a block is not closed.", Peek().column);
      for (const char *c : closers)
        if (IsWord(c)) return out;
      if (Peek().kind == Tok::Ident &&
          (Peek().text.compare(0, 3, "END") == 0 && IsReserved(Peek().text)))
        Error();  // a closing word of another kind of block
      out.push_back(StatementOf());
      EndOfStatement();
    }
  }

  // The statement after THEN, ELSE, DO or REPEAT: one statement, or a BEGIN block closed by END
  // or the given word.
  std::vector<Statement> Body(const char *closer) {
    std::vector<Statement> out;
    if (IsWord("BEGIN")) {
      Take();
      Nest nest(*this, Peek().column);
      out = StatementsUntil({"END", closer});
      Take();
      return out;
    }
    Nest nest(*this, Peek().column);
    out.push_back(StatementOf());
    return out;
  }

  Statement StatementOf() {
    Statement st;
    st.column = Peek().column;
    st.line = Peek().line;
    if (Peek().kind == Tok::At) {
      st.kind = Statement::Batch;
      st.name = Take().text;
      return st;
    }
    if (Peek().kind != Tok::Ident) Error();
    const std::string &word = Peek().text;
    if (word == "IF") {
      Take();
      st.kind = Statement::If;
      st.value = Expression();
      ExpectWord("THEN");
      st.body = Body("ENDIF");
      if (IsWord("ELSE")) {
        Take();
        st.otherwise = Body("ENDELSE");
      }
      return st;
    }
    if (word == "FOR") {
      Take();
      st.kind = Statement::For;
      if (Peek().kind != Tok::Ident || IsReserved(Peek().text)) Error();
      st.name = Take().text;
      Expect(Tok::Equals);
      st.value = Expression();
      Expect(Tok::Comma);
      st.limit = Expression();
      if (Peek().kind == Tok::Comma) {
        Take();
        st.step = Expression();
      }
      ExpectWord("DO");
      st.body = Body("ENDFOR");
      return st;
    }
    if (word == "WHILE") {
      Take();
      st.kind = Statement::While;
      st.value = Expression();
      ExpectWord("DO");
      st.body = Body("ENDWHILE");
      return st;
    }
    if (word == "REPEAT") {
      Take();
      st.kind = Statement::Repeat;
      st.body = Body("ENDREP");
      ExpectWord("UNTIL");
      st.value = Expression();
      return st;
    }
    if (word == "BEGIN") {
      st.kind = Statement::Block;
      st.body = Body("END");
      return st;
    }
    if (word == "BREAK" || word == "CONTINUE") {
      Take();
      st.kind = word == "BREAK" ? Statement::Break : Statement::Continue;
      return st;
    }
    if (word == "RETURN") {
      Take();
      st.kind = Statement::Return;
      if (Peek().kind == Tok::Comma) {
        Take();
        st.value = Expression();
      }
      return st;
    }
    if (word == "COMPILE_OPT") {
      // Accepted and ignored: the interpreter's behaviour is already that of IDL2 programs for
      // the forms it runs (brackets for subscripts).
      Take();
      st.kind = Statement::Block;
      while (Peek().kind == Tok::Ident || Peek().kind == Tok::Comma) Take();
      return st;
    }
    if (IsReserved(word)) Error();
    Token name = Take();
    st.name = name.text;
    if (Peek().kind == Tok::Equals) {
      Take();
      st.kind = Statement::Assign;
      st.value = Expression();
      return st;
    }
    if (Peek().kind == Tok::LBracket) {
      Take();
      st.indices = Indices(Tok::RBracket);
      Expect(Tok::Equals);
      st.kind = Statement::Assign;
      st.value = Expression();
      return st;
    }
    st.kind = Statement::Procedure;
    while (Peek().kind == Tok::Comma) {
      Take();
      st.args.push_back(Argument());
    }
    return st;
  }

  Arg Argument() {
    Arg a;
    if (Peek().kind == Tok::Slash && Peek(1).kind == Tok::Ident) {
      Take();
      a.keyword = Take().text;
      a.flag = true;
      return a;
    }
    if (Peek().kind == Tok::Ident && Peek(1).kind == Tok::Equals) {
      a.keyword = Take().text;
      Take();
    }
    a.value = Expression();
    return a;
  }

  std::vector<Index> Indices(Tok close) {
    std::vector<Index> out;
    for (;;) {
      Index ix;
      if (Peek().kind == Tok::Star && (Peek(1).kind == Tok::Comma || Peek(1).kind == close)) {
        Take();
        ix.kind = Index::All;
      } else {
        ix.lo = Expression();
        if (Peek().kind == Tok::Colon) {
          Take();
          ix.kind = Index::Range;
          if (Peek().kind == Tok::Star &&
              (Peek(1).kind == Tok::Comma || Peek(1).kind == close || Peek(1).kind == Tok::Colon)) {
            Take();
          } else {
            ix.hi = Expression();
          }
          if (Peek().kind == Tok::Colon) {
            Take();
            ix.step = Expression();
          }
        }
      }
      out.push_back(std::move(ix));
      if (out.size() > IDL_MAX_ARRAY_DIM) Error("Too many subscripts.", Peek().column);
      if (Peek().kind == Tok::Comma) {
        Take();
        continue;
      }
      Expect(close);
      return out;
    }
  }

  static ExprPtr Node(Expr::Kind kind, size_t column) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->column = column;
    return e;
  }
  static ExprPtr BinaryNode(Op op, size_t column, ExprPtr left, ExprPtr right) {
    ExprPtr e = Node(Expr::Binary, column);
    e->op = op;
    e->base = std::move(left);
    e->other = std::move(right);
    return e;
  }

  // The binary operator at the token, for the given precedence level (0 when none). Levels from
  // loosest to tightest: && || ; AND OR XOR ; EQ NE LT LE GT GE ; + - < > ; * / MOD ; ^.
  bool OperatorAt(int level, Op *op) const {
    const Token &t = Peek();
    auto word = [&](const char *w) { return t.kind == Tok::Ident && t.text == w; };
    switch (level) {
      case 0:
        if (t.kind == Tok::OrOr)
          *op = Op::LOr;
        else if (t.kind == Tok::AndAnd)
          *op = Op::LAnd;
        else
          return false;
        return true;
      case 1:
        return false;  // && and || share one level, read from the left
      case 2:
        if (word("AND"))
          *op = Op::And;
        else if (word("OR"))
          *op = Op::Or;
        else if (word("XOR"))
          *op = Op::Xor;
        else
          return false;
        return true;
      case 3:
        if (word("EQ"))
          *op = Op::Eq;
        else if (word("NE"))
          *op = Op::Ne;
        else if (word("LT"))
          *op = Op::Lt;
        else if (word("LE"))
          *op = Op::Le;
        else if (word("GT"))
          *op = Op::Gt;
        else if (word("GE"))
          *op = Op::Ge;
        else
          return false;
        return true;
      case 4:
        if (t.kind == Tok::Plus)
          *op = Op::Add;
        else if (t.kind == Tok::Minus)
          *op = Op::Sub;
        else if (t.kind == Tok::Less)
          *op = Op::Min;
        else if (t.kind == Tok::Greater)
          *op = Op::Max;
        else
          return false;
        return true;
      case 5:
        if (t.kind == Tok::Star)
          *op = Op::Mul;
        else if (t.kind == Tok::Slash)
          *op = Op::Div;
        else if (word("MOD"))
          *op = Op::Mod;
        else
          return false;
        return true;
      default:
        return false;
    }
  }

  ExprPtr Expression() {
    Nest nest(*this, Peek().column);
    ExprPtr cond = Level(0);
    if (Peek().kind != Tok::Question) return cond;
    Token q = Take();
    ExprPtr e = Node(Expr::Ternary, q.column);
    e->base = std::move(cond);
    e->other = Expression();
    Expect(Tok::Colon);
    e->third = Expression();
    return e;
  }

  // Left-associative binary operators of a level; the unary operators (-, NOT, ~) apply to a
  // multiplicative operand.
  ExprPtr Level(int level) {
    if (level == 6) return Unary();
    ExprPtr left = Level(level + 1);
    Op op;
    while (OperatorAt(level, &op)) {
      Token t = Take();
      ExprPtr right = Level(level + 1);
      left = BinaryNode(op, t.column, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr Unary() {
    if (Peek().kind == Tok::Minus || IsWord("NOT") || Peek().kind == Tok::Tilde) {
      Token t = Take();
      Nest nest(*this, t.column);
      ExprPtr e = Node(Expr::Unary, t.column);
      e->op = t.kind == Tok::Minus ? Op::Neg : t.kind == Tok::Tilde ? Op::LNot : Op::Not;
      e->base = Unary();
      return e;
    }
    if (Peek().kind == Tok::Plus) {
      Token t = Take();
      Nest nest(*this, t.column);
      return Unary();
    }
    return Power();
  }

  // a ^ b: the exponent may carry its own sign; chains group from the left, as IDL reads them.
  ExprPtr Power() {
    ExprPtr left = Postfix();
    while (Peek().kind == Tok::Caret) {
      Token t = Take();
      ExprPtr right;
      if (Peek().kind == Tok::Minus || Peek().kind == Tok::Plus) {
        right = Unary();
      } else {
        right = Postfix();
      }
      left = BinaryNode(Op::Pow, t.column, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr Postfix() {
    ExprPtr e = Primary();
    for (;;) {
      if (Peek().kind == Tok::LBracket) {
        Token open = Take();
        ExprPtr s = Node(Expr::Subscript, open.column);
        s->base = std::move(e);
        s->indices = Indices(Tok::RBracket);
        e = std::move(s);
      } else if (Peek().kind == Tok::Dot) {
        Token dot = Take();
        ExprPtr tag = Node(Expr::Tag, dot.column);
        tag->base = std::move(e);
        if (Peek().kind == Tok::Ident) {
          tag->text = Take().text;
        } else if (Peek().kind == Tok::LParen) {
          Take();
          tag->tagIndex = Expression();
          Expect(Tok::RParen);
        } else {
          Error();
        }
        e = std::move(tag);
      } else {
        return e;
      }
    }
  }

  ExprPtr Primary() {
    const Token &peek = Peek();
    if (peek.kind == Tok::Ident && IsReserved(peek.text)) Error();
    Token t = Take();
    switch (t.kind) {
      case Tok::Number: {
        ExprPtr e = Node(Expr::Number, t.column);
        e->type = t.type;
        e->value = t.value;
        return e;
      }
      case Tok::String: {
        ExprPtr e = Node(Expr::String, t.column);
        e->text = t.text;
        return e;
      }
      case Tok::LParen: {
        ExprPtr e = Node(Expr::Paren, t.column);
        e->base = Expression();
        Expect(Tok::RParen);
        return e;
      }
      case Tok::LBracket: {
        Nest nest(*this, t.column);
        ExprPtr e = Node(Expr::ArrayLit, t.column);
        int inner = 0;
        if (Peek().kind == Tok::RBracket) Error();
        for (;;) {
          ExprPtr item = Expression();
          if (item->kind == Expr::ArrayLit && item->depth > inner) inner = item->depth;
          e->items.push_back(std::move(item));
          if (Peek().kind == Tok::Comma) {
            Take();
            continue;
          }
          Expect(Tok::RBracket);
          break;
        }
        e->depth = inner + 1;
        if (e->depth > IDL_MAX_ARRAY_DIM) Error("Array literal nests too deeply.", t.column);
        return e;
      }
      case Tok::Ident: {
        if (Peek().kind == Tok::LParen) {
          Take();
          ExprPtr e = Node(Expr::Call, t.column);
          e->text = t.text;
          if (Peek().kind != Tok::RParen) {
            for (;;) {
              e->args.push_back(Argument());
              if (Peek().kind == Tok::Comma) {
                Take();
                continue;
              }
              break;
            }
          }
          Expect(Tok::RParen);
          return e;
        }
        ExprPtr e = Node(Expr::Variable, t.column);
        e->text = t.text;
        return e;
      }
      case Tok::SysVar: {
        ExprPtr e = Node(Expr::Variable, t.column);
        e->text = "!" + t.text;
        return e;
      }
      default:
        throw LineError{SyntaxError{"Syntax error.", t.column}, t.line};
    }
  }
};
}  // namespace

std::vector<SourceLine> SplitLines(const std::string &source) {
  std::vector<SourceLine> out;
  SourceLine current;
  bool continuing = false;
  int number = 0;
  size_t at = 0;
  while (at <= source.size()) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string physical = source.substr(at, end - at);
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    ++number;
    bool last = end >= source.size();
    at = end + 1;

    std::string code = physical.substr(0, CodeEnd(physical));
    TrimRight(code);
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
    continuing = more && !last;
    if (!continuing) {
      size_t first = current.code.find_first_not_of(" \t");
      if (first != std::string::npos) out.push_back(current);
    }
    if (last) break;
  }
  return out;
}

bool ContinuesOnNextLine(const std::string &physical) {
  std::string code = physical.substr(0, CodeEnd(physical));
  TrimRight(code);
  return !code.empty() && code.back() == '$';
}

Program ParseProgram(const std::string &source, std::vector<ProgramError> *errors) {
  Program program;
  program.lines = SplitLines(source);
  std::vector<Token> tokens;
  for (size_t i = 0; i < program.lines.size(); ++i) {
    const std::string &code = program.lines[i].code;
    int index = static_cast<int>(i);
    size_t first = code.find_first_not_of(" \t");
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
        errors->push_back({SyntaxError{"Syntax error.", first + 1}, index});
        continue;
      }
      tokens.push_back(t);
    } else {
      try {
        Lexer lexer(code);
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
    eol.column = code.size();
    tokens.push_back(eol);
  }
  Token end;
  end.kind = Tok::End;
  end.line = program.lines.empty() ? 0 : static_cast<int>(program.lines.size()) - 1;
  end.column = program.lines.empty() ? 0 : program.lines.back().code.size();
  tokens.push_back(end);
  Parser parser(std::move(tokens));
  std::vector<ProgramError> found;
  parser.Program(&program, &found);
  errors->insert(errors->end(), found.begin(), found.end());
  std::stable_sort(errors->begin(), errors->end(),
                   [](const ProgramError &a, const ProgramError &b) { return a.line < b.line; });
  return program;
}
}  // namespace kscript
