// Interpolated strings: f-strings and plain strings holding `$name` or
// `${expr}`. The pieces are parsed by a fresh parser over the piece's text;
// its positions are mapped back into the file through the string token's
// source, so nodes and diagnostics inside a piece point at the right place.
#include <algorithm>

#include "parse/parser_impl.h"
#include "token/utf8.h"

namespace vorn::parse {

using token::Pos;

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The index of the `}` that closes a brace opened just before `from`, or npos.
std::size_t matchingBrace(std::string_view s, std::size_t from) {
  int depth = 1;
  for (std::size_t j = from; j < s.size(); ++j) {
    if (s[j] == '{') {
      ++depth;
    } else if (s[j] == '}' && --depth == 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<FPart> splitFString(std::string_view s) {
  std::vector<FPart> out;
  std::string buf;
  auto flush = [&] {
    if (buf.empty()) return;
    out.push_back(FPart{std::move(buf), false, 0});
    buf.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if ((c == '{' || c == '}') && i + 1 < s.size() && s[i + 1] == c) {
      buf += c;
      i += 2;
      continue;
    }
    if (c != '{') {
      buf += c;
      ++i;
      continue;
    }
    flush();
    std::size_t close = matchingBrace(s, i + 1);
    if (close == std::string_view::npos) {
      out.push_back(FPart{std::string(s.substr(i + 1)), true, i + 1});
      return out;
    }
    out.push_back(FPart{std::string(s.substr(i + 1, close - i - 1)), true, i + 1});
    i = close + 1;
  }
  flush();
  return out;
}

// The file position of every byte of a string token's resolved text, and one
// more entry for the closing quote. Re-reads the token's source with the
// lexer's escape rules; an escape's bytes map to its backslash.
std::vector<Pos> Parser::litPositions(int rawOffset, Pos pos, bool fstring,
                                      std::size_t litSize) const {
  std::vector<Pos> out;
  out.reserve(litSize + 1);
  std::size_t i = static_cast<std::size_t>(rawOffset) + (fstring ? 2 : 1);
  int line = pos.Line;
  int col = pos.Column + (fstring ? 2 : 1);
  auto here = [&]() -> Pos {
    if (posMap_ != nullptr && !posMap_->empty()) {
      return (*posMap_)[std::min(i, posMap_->size() - 1)];
    }
    return Pos{line, col, static_cast<int>(i)};
  };
  auto step = [&](const token::Rune& r) {
    i += static_cast<std::size_t>(r.width);
    if (r.cp == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  };
  // Bytes a character adds to the text: an invalid byte becomes U+FFFD.
  auto bytes = [](const token::Rune& r) -> std::size_t {
    return r.cp == token::kRuneError && r.width == 1 ? 3 : static_cast<std::size_t>(r.width);
  };
  while (out.size() < litSize && i < src_.size()) {
    token::Rune r = token::DecodeRune(src_, i);
    Pos p = here();
    step(r);
    if (r.cp != '\\') {
      out.insert(out.end(), bytes(r), p);
      continue;
    }
    if (i >= src_.size()) {
      out.push_back(p);
      break;
    }
    token::Rune e = token::DecodeRune(src_, i);
    Pos ep = here();
    step(e);
    switch (e.cp) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
      case '{':
      case '}':
        out.push_back(p);
        continue;
      case '0':
        if (!fstring) {
          out.push_back(p);
          continue;
        }
        break;
      default:
        break;
    }
    out.push_back(p);
    out.insert(out.end(), bytes(e), ep);
  }
  if (out.size() > litSize) out.resize(litSize);
  Pos end = here();
  out.resize(litSize + 1, end);
  return out;
}

// Parses lit[begin, end) as one expression with a fresh parser sharing this
// parser's arena and nesting budget; its diagnostics join this parser's.
ast::Expr* Parser::parsePiece(const std::vector<Pos>& litPos, std::string_view lit,
                              std::size_t begin, std::size_t end) {
  std::vector<Pos> pieceMap(litPos.begin() + static_cast<std::ptrdiff_t>(begin),
                            litPos.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  Parser inner(file_, lit.substr(begin, end - begin), arena_, nesting_, &pieceMap);
  ast::Expr* x = inner.parseExpr();
  for (diag::Diagnostic& d : inner.errs()) errs_.Add(std::move(d));
  if (nesting_->aborted) abort();
  return x;
}

ast::FStringExpr* Parser::parseFString(Pos pos, int rawOffset, const std::string& lit) {
  auto* fs = make<ast::FStringExpr>(pos);
  std::vector<Pos> litPos;
  for (FPart& part : splitFString(lit)) {
    if (!part.isExpr) {
      fs->Parts.push_back(ast::FStringPart{std::move(part.text), nullptr});
      continue;
    }
    if (litPos.empty()) litPos = litPositions(rawOffset, pos, true, lit.size());
    ast::Expr* x = parsePiece(litPos, lit, part.offset, part.offset + part.text.size());
    fs->Parts.push_back(ast::FStringPart{{}, x});
  }
  return fs;
}

ast::FStringExpr* Parser::parseDollarString(Pos pos, int rawOffset, const std::string& lit) {
  auto* fs = make<ast::FStringExpr>(pos);
  std::vector<Pos> litPos;
  std::size_t i = 0;
  while (i < lit.size()) {
    if (lit[i] == '$' && i + 1 < lit.size()) {
      char c = lit[i + 1];
      if (c == '$') {
        fs->Parts.push_back(ast::FStringPart{"$", nullptr});
        i += 2;
        continue;
      }
      if (isAsciiLetter(c) || c == '_') {
        std::size_t j = i + 1;
        while (j < lit.size() && (isAsciiLetter(lit[j]) || isAsciiDigit(lit[j]) || lit[j] == '_')) {
          ++j;
        }
        auto* id = make<ast::Ident>(pos);
        id->Name = lit.substr(i + 1, j - i - 1);
        fs->Parts.push_back(ast::FStringPart{{}, id});
        i = j;
        continue;
      }
      if (c == '{') {
        std::size_t close = matchingBrace(lit, i + 2);
        if (close == std::string::npos) {
          errorf(pos, "unterminated ${...} in string");
          return fs;
        }
        if (litPos.empty()) litPos = litPositions(rawOffset, pos, false, lit.size());
        ast::Expr* x = parsePiece(litPos, lit, i + 2, close);
        fs->Parts.push_back(ast::FStringPart{{}, x});
        i = close + 1;
        continue;
      }
    }
    std::size_t j = lit.find('$', i + 1);
    if (j == std::string::npos) j = lit.size();
    fs->Parts.push_back(ast::FStringPart{lit.substr(i, j - i), nullptr});
    i = j;
  }
  return fs;
}

}  // namespace vorn::parse
