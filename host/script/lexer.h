// The lexer of the interpreter's IDL subset: source text split into logical lines, and the lines
// into tokens for the parser.
#pragma once

#include <string>
#include <vector>

#include "syntax.h"

namespace kscript {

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

// The tokens of a program's logical lines, each line closed by an Eol token and the whole by one
// End token. A line holding a lexical error adds it to errors and gives no tokens; @path lines
// give one At token whose text is the path.
std::vector<Token> Tokenize(const std::vector<SourceLine> &lines,
                            std::vector<ProgramError> *errors);

}  // namespace kscript
