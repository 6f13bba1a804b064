// Parser of the interpreter's IDL subset: the tokens of the lexer into the syntax tree.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lexer.h"
#include "syntax.h"

namespace kscript {

// Frees the tree with a worklist instead of recursion. A chain such as a+b+c+... built by Level is
// as deep as it has operators, and Nest does not count those links.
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

// Words that begin or close statements, or name operators; none of them can name a variable.
bool IsReserved(const std::string &w) {
  // A linear search over a short table. Because every closing word is listed, StatementsUntil can
  // tell ENDIF from a variable named ENDX.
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
        // END alone on a line ends the main program, and every token after it is left unparsed.
        if (IsWord("END") && (Peek(1).kind == Tok::Eol || Peek(1).kind == Tok::End)) return;
        program->main.push_back(StatementOf());
        EndOfStatement();
      } catch (const LineError &e) {
        errors->push_back({e.error, e.line});
        // A Nest whose constructor throws never runs its destructor, so its increment would stay
        // behind. The count is reset here before the next line.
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

  // Past the end it returns the last token, which Tokenize always makes End. Lookahead therefore
  // never leaves the vector.
  const Token &Peek(size_t ahead = 0) const {
    size_t at = k_ + ahead;
    return at < t_.size() ? t_[at] : t_.back();
  }
  Token Take() {
    Token t = Peek();
    // Take never moves past the End token, so a loop that keeps taking stays on End.
    if (k_ < t_.size() - 1) ++k_;
    return t;
  }
  // The error is filed under the line of the token at the cursor, while the column may come from
  // an earlier token.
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
  // Empty lines and extra & are skipped, so a=1 & & b=2 parses as two statements.
  void SkipSeparators() {
    while (Peek().kind == Tok::Eol || Peek().kind == Tok::Amp) Take();
  }
  // A statement ends at the end of its line or at &.
  void EndOfStatement() {
    // Checks only; the separator is left for the next SkipSeparators to take.
    if (Peek().kind != Tok::Eol && Peek().kind != Tok::Amp && Peek().kind != Tok::End) Error();
  }

  // For PRO p, a, KEY=k this gives name P, params {A} and keywords {(KEY, K)}. The header must end
  // its line, and only END closes the body.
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
      // Takes whichever closer ended the block, END or the given word.
      Take();
      return out;
    }
    Nest nest(*this, Peek().column);
    out.push_back(StatementOf());
    return out;
  }

  // The clauses of CASE or SWITCH up to END or the closer (taken). A clause's BEGIN block closes
  // with END or the closer, an ELSE clause's with END or ENDELSE.
  std::vector<CaseClause> Clauses(const char *closer) {
    // For CASE x OF, each clause is match: body. A clause with nothing after its colon has an
    // empty body.
    Nest nest(*this, Peek().column);
    std::vector<CaseClause> out;
    for (;;) {
      SkipSeparators();
      if (Peek().kind == Tok::End)
        Error("Unexpected end of file: a block is not closed.", Peek().column);
      if (IsWord("END") || IsWord(closer)) {
        Take();
        return out;
      }
      CaseClause c;
      // ELSE starts the default clause only when a colon follows it.
      bool isElse = IsWord("ELSE") && Peek(1).kind == Tok::Colon;
      if (isElse) {
        Take();
      } else {
        c.match = Expression();
      }
      Expect(Tok::Colon);
      if (Peek().kind != Tok::Eol && Peek().kind != Tok::Amp && Peek().kind != Tok::End)
        c.body = Body(isElse ? "ENDELSE" : closer);
      EndOfStatement();
      out.push_back(std::move(c));
    }
  }

  // Chooses the statement kind from its first token. Each branch leaves its final token to
  // EndOfStatement.
  Statement StatementOf() {
    Statement st;
    st.column = Peek().column;
    st.line = Peek().line;
    // The At token's text is already the path, so a batch statement is one token.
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
      // ELSE is taken only when it follows on the same logical line, after the single statement or
      // the closing word. An ELSE on a later line is a syntax error.
      if (IsWord("ELSE")) {
        Take();
        st.otherwise = Body("ENDELSE");
      }
      return st;
    }
    // FOR i = a, b [, step] DO. The loop variable must be a plain, non-reserved name.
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
      // UNTIL must follow the body on the same line, after ENDREP or END when the body is a block.
      ExpectWord("UNTIL");
      st.value = Expression();
      return st;
    }
    if (word == "CASE" || word == "SWITCH") {
      Take();
      bool isCase = word == "CASE";
      st.kind = isCase ? Statement::Case : Statement::Switch;
      st.value = Expression();
      ExpectWord("OF");
      // OF must end its line, so each clause starts on a line of its own.
      if (Peek().kind != Tok::Eol && Peek().kind != Tok::Amp) Error();
      st.clauses = Clauses(isCase ? "ENDCASE" : "ENDSWITCH");
      return st;
    }
    if (word == "BEGIN") {
      // Body sees BEGIN and takes it, so a bare BEGIN ... END block becomes one Block statement.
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
    // Any other reserved word cannot start a statement, for example a stray THEN.
    if (IsReserved(word)) Error();
    Token name = Take();
    st.name = name.text;
    if (Peek().kind == Tok::Equals) {
      Take();
      st.kind = Statement::Assign;
      st.value = Expression();
      return st;
    }
    // Only a name or a name with brackets can be assigned. s.a = 1 falls through to a procedure
    // call and fails at EndOfStatement.
    if (Peek().kind == Tok::LBracket) {
      Take();
      st.indices = Indices(Tok::RBracket);
      Expect(Tok::Equals);
      st.kind = Statement::Assign;
      st.value = Expression();
      return st;
    }
    // NAME, a, b calls a procedure. A name with no comma after it must end the statement, so PRINT
    // x is an error.
    st.kind = Statement::Procedure;
    while (Peek().kind == Tok::Comma) {
      Take();
      st.args.push_back(Argument());
    }
    return st;
  }

  Arg Argument() {
    Arg a;
    // /KEY sets a flag keyword; KEY=value names an argument; anything else is positional.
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
      // * stands alone only before a comma or the closing bracket, so a[*] selects a whole
      // dimension.
      if (Peek().kind == Tok::Star && (Peek(1).kind == Tok::Comma || Peek(1).kind == close)) {
        Take();
        ix.kind = Index::All;
      } else {
        ix.lo = Expression();
        if (Peek().kind == Tok::Colon) {
          Take();
          ix.kind = Index::Range;
          // a[2:*] and a[0:*:2] leave hi empty, which marks the range as running to the end.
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
      // More subscripts than IDL_MAX_ARRAY_DIM is a line error, reported at the token after the
      // extra one.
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

  // The ternary binds loosest. Both branches are full Expressions, so a ? b : c ? d : e nests to
  // the right.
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

  // Unary operators apply to a Power, so -2^2 is -(2^2), and NOT a EQ b is (NOT a) EQ b. Because
  // Level(6) lands here, a * -b also parses.
  ExprPtr Unary() {
    if (Peek().kind == Tok::Minus || IsWord("NOT") || Peek().kind == Tok::Tilde) {
      Token t = Take();
      Nest nest(*this, t.column);
      ExprPtr e = Node(Expr::Unary, t.column);
      e->op = t.kind == Tok::Minus ? Op::Neg : t.kind == Tok::Tilde ? Op::LNot : Op::Not;
      e->base = Unary();
      return e;
    }
    // A unary plus makes no node; it only costs a nesting level.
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

  // Subscripts and tags may follow in any order, as in a[1].b[2]. A tag is a name or a
  // parenthesised index, as in s.(1).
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
    // Take has already moved on, so the default case reports the taken token's own line. Error()
    // would use the cursor's line, which after an Eol is the next one.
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
          // Depth counts only array literals written directly as items: [[1,2],[3,4]] has depth 2.
          // An empty [] is an error.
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
        // A name followed by ( is always a call, never a subscript; subscripts take brackets only.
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

// Lexical and parse errors are merged and stable-sorted by logical line, so they are reported in
// source order. A line's lexical errors come before its parse errors.
Program ParseProgram(const std::string &source, std::vector<ProgramError> *errors) {
  Program program;
  program.lines = SplitLines(source);
  std::vector<Token> tokens = Tokenize(program.lines, errors);
  Parser parser(std::move(tokens));
  std::vector<ProgramError> found;
  parser.Program(&program, &found);
  errors->insert(errors->end(), found.begin(), found.end());
  std::stable_sort(errors->begin(), errors->end(),
                   [](const ProgramError &a, const ProgramError &b) { return a.line < b.line; });
  return program;
}
}  // namespace kscript
