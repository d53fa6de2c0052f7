/*
 * Walks the source one decoded character at a time and cuts it into tokens. Next skips blanks and
 * comments, then picks a scanner by the current character. A scanner starts on its token's first
 * character and on success leaves the character just past the token current, which is where the
 * next call resumes. The cursor (offsets, line, column, current character) is shared by the whole
 * class and moved by advance; scanNumber alone also sets it back. Failures are returned as illegal
 * tokens, and the cursor stays where the failing scanner stopped.
 */
#include "lex/lex.h"

#include <climits>

#include "token/utf8.h"

namespace vorn::lex {

using token::Kind;
using token::Pos;
using token::Token;

namespace {

bool isBinDigit(char32_t c) { return c == '0' || c == '1'; }
bool isOctDigit(char32_t c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char32_t c) {
  return token::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIdentStart(char32_t c) { return c == '_' || token::IsLetter(c); }
bool isIdentPart(char32_t c) { return c == '_' || token::IsLetter(c) || token::IsDigit(c); }

Token illegal(Pos p, std::string msg) { return Token{Kind::kIllegal, std::move(msg), p}; }

}  // namespace

Lexer::Lexer(std::string src)
    : src_(std::move(src)),
      end_(src_.size() < static_cast<std::size_t>(INT_MAX) ? src_.size()
                                                           : static_cast<std::size_t>(INT_MAX)) {
  advance();
}

// Columns count characters, not bytes. The line number changes on leaving a newline, not on
// reaching it, so the newline belongs to the line it ends: in "a\nb" the newline is at 1:2 and b
// at 2:1. At the end of the text, line and column keep the last character's values.
void Lexer::advance() {
  if (done_) return;
  if (pos_ >= end_) {
    ch_ = 0;
    chOff_ = pos_;
    done_ = true;
    return;
  }
  token::Rune r = token::DecodeRune(std::string_view(src_.data(), end_), pos_);
  if (ch_ == '\n') {
    ++line_;
    col_ = 0;
  }
  chOff_ = pos_;
  pos_ += static_cast<std::size_t>(r.width);
  ++col_;
  ch_ = r.cp;
  if (ch_ == 0) done_ = true;  // a NUL character ends the input
}

// The done_ test keeps text behind a NUL character from being seen.
char32_t Lexer::peek() const {
  if (done_) return 0;
  return token::DecodeRune(std::string_view(src_.data(), end_), pos_).cp;
}

// Appends the current character's UTF-8 encoding: its bytes as written, or
// U+FFFD for a byte that is not valid UTF-8.
void Lexer::appendCurrent(std::string& buf) const {
  // A U+FFFD really present in the source is three bytes wide, so a width of one marks an
  // undecodable byte.
  if (ch_ == token::kRuneError && pos_ - chOff_ == 1) {
    token::AppendRune(buf, token::kRuneError);
  } else {
    buf.append(src_, chOff_, pos_ - chOff_);
  }
}

Token Lexer::Next() {
  for (;;) {
    while (ch_ == ' ' || ch_ == '\t' || ch_ == '\n' || ch_ == '\r') advance();
    if (ch_ == 0) return Token{Kind::kEof, {}, Pos{line_, col_, static_cast<int>(pos_)}};
    if (ch_ == '/') {
      char32_t next = peek();
      if (next == '/') {
        skipLineComment();
        continue;
      }
      if (next == '*') {
        if (!skipBlockComment()) {
          // Reported where the input ran out, not at the opening; the current character is then 0,
          // so the next call returns EOF.
          return illegal(Pos{line_, col_, static_cast<int>(end_)}, "unterminated block comment");
        }
        continue;
      }
    }
    break;
  }

  // Taken before anything is consumed: the scanners slice the source from start.Offset up to the
  // cursor.
  Pos start = here();
  switch (ch_) {
    case '"':
      return scanString(start, false);
    case '`':
      return scanRawString(start);
    case 'f':
      // Only an f directly followed by a quote opens an f-string; f alone or foo is a name.
      if (peek() == '"') return scanString(start, true);
      return scanIdent(start);
    case '!':
      // The two-character form is tried first, here and in the cases below, so "!==" lexes as !=
      // and then =.
      return peek() == '=' ? op(start, Kind::kNotEq, 2) : op(start, Kind::kBang, 1);
    case '=':
      return peek() == '=' ? op(start, Kind::kEq, 2) : op(start, Kind::kAssign, 1);
    case '<':
      return peek() == '=' ? op(start, Kind::kLtEq, 2) : op(start, Kind::kLt, 1);
    case '>':
      return peek() == '=' ? op(start, Kind::kGtEq, 2) : op(start, Kind::kGt, 1);
    case ':':
      return peek() == '=' ? op(start, Kind::kDefine, 2) : op(start, Kind::kColon, 1);
    case '-':
      return peek() == '>' ? op(start, Kind::kArrow, 2) : op(start, Kind::kMinus, 1);
    case '?':
      return peek() == '?' ? op(start, Kind::kCoalesce, 2) : op(start, Kind::kQuestion, 1);
    case '&':
      if (peek() == '&') return op(start, Kind::kAndAnd, 2);
      // A single & is no operator, yet it must be consumed, or the next call would meet it again
      // and never get past it.
      advance();
      return illegal(start, "&");
    case '|': {
      char32_t next = peek();
      if (next == '>') return op(start, Kind::kPipe, 2);
      if (next == '|') return op(start, Kind::kOrOr, 2);
      advance();
      return illegal(start, "|");
    }
    case '%':
      return op(start, Kind::kPercent, 1);
    case '*':
      return op(start, Kind::kStar, 1);
    case '+':
      return op(start, Kind::kPlus, 1);
    case ',':
      return op(start, Kind::kComma, 1);
    case '.':
      return op(start, Kind::kDot, 1);
    case '/':
      return op(start, Kind::kSlash, 1);
    case ';':
      return op(start, Kind::kSemicolon, 1);
    case '(':
      return op(start, Kind::kLParen, 1);
    case ')':
      return op(start, Kind::kRParen, 1);
    case '{':
      return op(start, Kind::kLBrace, 1);
    case '}':
      return op(start, Kind::kRBrace, 1);
    case '[':
      return op(start, Kind::kLBracket, 1);
    case ']':
      return op(start, Kind::kRBracket, 1);
    default:
      break;
  }
  if (isIdentStart(ch_)) return scanIdent(start);
  if (token::IsDigit(ch_)) return scanNumber(start);
  std::string lit;
  appendCurrent(lit);
  advance();
  return illegal(start, std::move(lit));
}

// An operator of n ASCII characters starting at the current one.
Token Lexer::op(Pos start, Kind k, std::size_t n) {
  // n serves as both the character count for advance and the byte count for substr, which agree
  // only for ASCII.
  for (std::size_t i = 0; i < n; ++i) advance();
  return Token{k, src_.substr(static_cast<std::size_t>(start.Offset), n), start};
}

void Lexer::skipLineComment() {
  Pos start = here();
  Pos last = start;
  while (ch_ != '\n' && ch_ != 0) {
    last = here();
    advance();
  }
  std::size_t stop = chOff_;
  comments_.push_back(Comment{src_.substr(start.Offset, stop - start.Offset), start,
                              Pos{last.Line, last.Column, static_cast<int>(stop)}, false});
}

bool Lexer::skipBlockComment() {
  Pos start = here();
  advance();  // past the '/'; the opening '*' cannot close the comment
  for (;;) {
    advance();
    if (ch_ == 0) return false;
    if (ch_ == '*' && peek() == '/') {
      advance();
      Pos last = here();
      advance();
      std::size_t stop = static_cast<std::size_t>(last.Offset) + 1;
      comments_.push_back(Comment{src_.substr(start.Offset, stop - start.Offset), start,
                                  Pos{last.Line, last.Column, static_cast<int>(stop)}, true});
      return true;
    }
  }
}

Token Lexer::scanIdent(Pos start) {
  while (isIdentPart(ch_)) advance();
  std::string lit = src_.substr(start.Offset, chOff_ - start.Offset);
  // Keywords are scanned as names first; a word the table lacks becomes kIdent.
  Kind k = token::LookupIdent(lit).value_or(Kind::kIdent);
  return Token{k, std::move(lit), start};
}

// Returns whether a digit was read. An underscore is consumed only when a digit follows it, so
// "1__2" stops at the first underscore, and the callers turn a leftover underscore into an error.
template <typename Pred>
bool Lexer::scanDigitsWithSep(Pred isDigit) {
  bool any = false;
  for (;;) {
    if (isDigit(ch_)) {
      advance();
      any = true;
    } else if (ch_ == '_' && isDigit(peek())) {
      advance();
    } else {
      return any;
    }
  }
}

Token Lexer::scanNumber(Pos start) {
  if (ch_ == '0') {
    char32_t p = peek();
    if (p == 'b' || p == 'B' || p == 'o' || p == 'O' || p == 'x' || p == 'X') {
      return scanPrefixedInt(start);
    }
  }
  scanDigitsWithSep(token::IsDigit);
  bool isFloat = false;
  // The dot needs a digit after it, so "1.foo" gives the integer 1, a dot and a name.
  if (ch_ == '.' && token::IsDigit(peek())) {
    advance();
    scanDigitsWithSep(token::IsDigit);
    isFloat = true;
  }
  if (ch_ == 'e' || ch_ == 'E') {
    // The one step back of the lexer: an exponent without digits is no exponent.
    std::size_t savePos = pos_, saveOff = chOff_;
    int saveLine = line_, saveCol = col_;
    char32_t saveCh = ch_;
    // Reading past a final e sets done_. If it were not restored, advance would stay inert with e
    // current, and scanIdent would loop for ever. After the rewind, "2e+" gives the integer 2, the
    // name e and a plus.
    bool saveDone = done_;
    advance();
    if (ch_ == '+' || ch_ == '-') advance();
    if (scanDigitsWithSep(token::IsDigit)) {
      isFloat = true;
    } else {
      pos_ = savePos;
      chOff_ = saveOff;
      line_ = saveLine;
      col_ = saveCol;
      ch_ = saveCh;
      done_ = saveDone;
    }
  }
  if (ch_ == '_') return illegal(start, "number cannot end with _");
  return Token{isFloat ? Kind::kFloat : Kind::kInt,
               src_.substr(start.Offset, chOff_ - start.Offset), start};
}

Token Lexer::scanPrefixedInt(Pos start) {
  advance();  // the 0
  char32_t letter = ch_;
  advance();
  bool any;
  const char* cls;
  if (letter == 'b' || letter == 'B') {
    any = scanDigitsWithSep(isBinDigit);
    cls = "binary";
  } else if (letter == 'o' || letter == 'O') {
    any = scanDigitsWithSep(isOctDigit);
    cls = "octal";
  } else {
    any = scanDigitsWithSep(isHexDigit);
    cls = "hex";
  }
  // Tested before the underscore, so "0x_" is reported as incomplete; "0x_F" is accepted, since a
  // separator may follow the prefix.
  if (!any) return illegal(start, std::string("incomplete ") + cls + " number");
  if (ch_ == '_') return illegal(start, "number cannot end with _");
  return Token{Kind::kInt, src_.substr(start.Offset, chOff_ - start.Offset), start};
}

// The token's literal is the decoded text without quotes. A bare newline ends the string as an
// error and is left unconsumed, so lexing resumes from there.
Token Lexer::scanString(Pos start, bool fstring) {
  if (fstring) advance();  // the f
  advance();               // the opening quote
  std::string buf;
  for (;;) {
    if (ch_ == 0 || ch_ == '\n') {
      return illegal(start, fstring ? "unterminated f-string" : "unterminated string");
    }
    if (ch_ == '"') {
      advance();
      return Token{fstring ? Kind::kFString : Kind::kString, std::move(buf), start};
    }
    if (ch_ != '\\') {
      appendCurrent(buf);
      advance();
      continue;
    }
    advance();  // the backslash
    switch (ch_) {
      case 0:  // the backslash alone; the loop then reports the unterminated string
        buf += '\\';
        continue;
      case '"':
        buf += '"';
        break;
      case '\\':
        buf += '\\';
        break;
      case 'n':
        buf += '\n';
        break;
      case 'r':
        buf += '\r';
        break;
      case 't':
        buf += '\t';
        break;
      case '{':
        buf += '{';
        break;
      case '}':
        buf += '}';
        break;
      case '0':
        // In an f-string, \0 falls through and stays as two characters, the backslash and the 0.
        if (!fstring) {
          buf += '\0';
          break;
        }
        [[fallthrough]];
      default:
        // An unknown escape is kept as written: \q stays a backslash and a q. A backslash before a
        // newline also lands here, so both characters are kept and the string continues on the
        // next line.
        buf += '\\';
        appendCurrent(buf);
        break;
    }
    advance();
  }
}

Token Lexer::scanRawString(Pos start) {
  advance();  // the opening backtick
  std::string buf;
  for (;;) {
    if (ch_ == 0) return illegal(start, "unterminated raw string");
    if (ch_ == '`') {
      advance();
      return Token{Kind::kRawString, std::move(buf), start};
    }
    // Backslashes and newlines get no special treatment, so a raw string can span lines but cannot
    // contain a backtick.
    appendCurrent(buf);
    advance();
  }
}

}  // namespace vorn::lex
