/*
 * Maps token kinds to display names, and keyword spellings back to kinds. One table indexed by the
 * kind's number serves both directions: String reads it directly, and LookupIdent searches a map
 * built from its keyword rows. The stream operators print a kind through String and a position as
 * line, column and byte offset.
 */
#include "token/token.h"

#include <array>
#include <ostream>
#include <unordered_map>

namespace vorn::token {
namespace {

// Row k must hold the name of kind k, so a new enumerator needs its name at the same place here. A
// missing last row would still compile and leave an empty name.
constexpr std::array<std::string_view, kNumKinds> kNames = {
    "ILLEGAL", "EOF",   "COMMENT", "IDENT", "INT",      "FLOAT",     "STRING", "RAWSTRING",
    "FSTRING", "fn",    "let",     "const", "mut",      "if",        "else",   "for",
    "in",      "while", "return",  "break", "continue", "type",      "struct", "import",
    "use",     "as",    "true",    "false", "null",     "pub",       "defer",  "say",
    "match",   "enum",  "select",  "try",   "catch",    "interface", "=",      "+",
    "-",       "*",     "/",       "%",     "!",        "==",        "!=",     "<",
    "<=",      ">",     ">=",      "&&",    "||",       "??",        "?",      ".",
    ",",       ":",     ":=",      ";",     "->",       "|>",        "(",      ")",
    "{",       "}",     "[",       "]",
};

// Built once on first use (thread-safe static initialisation), read only after.
const std::unordered_map<std::string_view, Kind>& Keywords() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, Kind>();
    // Relies on the keywords being contiguous, 9 to 37; a keyword placed outside that range would
    // lex as an identifier. The map is never freed, so it stays usable during static destruction.
    for (int k = static_cast<int>(Kind::kFn); k <= static_cast<int>(Kind::kInterface); ++k) {
      m->emplace(kNames[k], static_cast<Kind>(k));
    }
    return m;
  }();
  return *table;
}

}  // namespace

std::string_view String(Kind k) {
  int i = static_cast<int>(k);
  if (i < 0 || i >= kNumKinds) return "token(?)";
  return kNames[i];
}

std::ostream& operator<<(std::ostream& os, Kind k) { return os << String(k); }

std::ostream& operator<<(std::ostream& os, const Pos& p) {
  return os << p.Line << ':' << p.Column << '@' << p.Offset;
}

std::optional<Kind> LookupIdent(std::string_view ident) {
  const auto& kw = Keywords();
  auto it = kw.find(ident);
  if (it == kw.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::token
