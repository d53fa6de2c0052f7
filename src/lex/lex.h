// The lexer: turns the text of one source file into tokens, one
// per call of Next. Lexical errors come back in-band as ILLEGAL tokens whose
// literal is the message or the offending character; the lexer never stops.
//
// The lexer also records every complete comment it skips in a side
// list (Comments) for the formatter; the parser ignores it.
#ifndef VORN_LEX_LEX_H_
#define VORN_LEX_LEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "token/token.h"

namespace vorn::lex {

struct Comment {
  std::string Text;  // as written, delimiters included ("// x", "/* x */")
  token::Pos Pos;    // of the first '/'
  // Line and Column of the comment's last character; Offset the byte just past
  // it, so Text is the source bytes [Pos.Offset, EndPos.Offset).
  token::Pos EndPos;
  bool Block = false;  // "/* */" rather than "//"
};

class Lexer {
 public:
  // A lexer over `src` that has read its first character. A NUL character
  // ends the input; text past 2^31-1 bytes is not read (offsets are int).
  explicit Lexer(std::string src);

  // The next token; after the end of input, EOF at the same position for ever.
  token::Token Next();

  // The comments skipped so far, in source order.
  const std::vector<Comment>& Comments() const { return comments_; }
  std::vector<Comment> TakeComments() { return std::move(comments_); }

 private:
  void advance();
  char32_t peek() const;
  token::Pos here() const { return {line_, col_, static_cast<int>(chOff_)}; }
  void appendCurrent(std::string& buf) const;

  void skipLineComment();
  bool skipBlockComment();  // false at the end of input inside the comment
  token::Token scanIdent(token::Pos start);
  token::Token scanNumber(token::Pos start);
  token::Token scanPrefixedInt(token::Pos start);
  template <typename Pred>
  bool scanDigitsWithSep(Pred isDigit);
  token::Token scanString(token::Pos start, bool fstring);
  token::Token scanRawString(token::Pos start);
  token::Token op(token::Pos start, token::Kind k, std::size_t n);

  std::string src_;
  std::size_t end_;        // bytes readable: src_.size(), capped to INT_MAX
  std::size_t pos_ = 0;    // byte offset just past the current character
  std::size_t chOff_ = 0;  // byte offset of the current character (== pos_ at the end)
  int line_ = 1;
  int col_ = 0;
  char32_t ch_ = 0;    // the current character; 0 means the end of input
  bool done_ = false;  // ch_ became 0: nothing more is ever read
  std::vector<Comment> comments_;
};

// A lexer over a copy of `src`. To hand over a string
// without copying, construct a Lexer from it directly.
inline Lexer New(std::string_view src) { return Lexer(std::string(src)); }

}  // namespace vorn::lex

#endif  // VORN_LEX_LEX_H_
