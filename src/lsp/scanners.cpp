// Cursor scanners and declaration line scanners. They read the stored text only, so a
// document with a syntax error still gets help; the enum scanners try the parser first.
#include <algorithm>

#include "lsp/text.h"
#include "parse/parser.h"
#include "token/utf8.h"

namespace vorn::lsp {

// The result has one more element than the text has line feeds: "a\n" gives "a" and "", and empty
// text gives one empty line. The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isIdentByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || c == '_') return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Read as Latin-1, 0xD7 and 0xF7 are the multiplication and division signs, so the ranges leave
  // them out.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

bool isIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isKeyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "as",    "break", "const", "continue", "defer", "else", "enum",   "false", "fn",
      "for",   "if",    "import", "in",      "let",   "match", "mut",   "null",  "pub",
      "return", "say",  "struct", "true",    "type",  "use",   "while"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

namespace {

// The line of a position and the character clamped to its length; false when the
// line does not exist.
bool LineAt(std::string_view text, int line, int character, std::string_view* out, size_t* col) {
  if (line < 0) return false;
  // The whole text is split again on each call. The view handed out points into text, not into
  // this vector, so it stays valid after the return.
  std::vector<std::string_view> lines = SplitLines(text);
  if (static_cast<size_t>(line) >= lines.size()) return false;
  *out = lines[static_cast<size_t>(line)];
  *col = std::min(static_cast<size_t>(std::max(character, 0)), out->size());
  return true;
}

bool isNameOrDot(unsigned char c) { return isIdentByte(c) || c == '.'; }

// The longest leading run of Unicode letters, digits and underscores.
std::string LeadingName(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Decoding whole code points keeps a multi-byte letter in one piece, where isIdentByte judges
    // single bytes.
    token::Rune r = token::DecodeRune(s, i);
    if (r.cp != '_' && !token::IsLetter(r.cp) && !token::IsDigit(r.cp)) break;
    i += static_cast<size_t>(r.width);
  }
  return std::string(s.substr(0, i));
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// A declaration line trimmed and without a leading "pub ".
std::string_view DeclLine(std::string_view line) {
  // The inner trim brings "pub " to the front, and the outer one removes extra blanks after it: "
  // pub   enum X" becomes "enum X".
  return TrimSpace(StripPrefix(TrimSpace(line), "pub "));
}

// The first run that begins with a letter or "_" and continues with letters, digits
// or "_"; leading other characters are skipped.
std::string FirstName(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    token::Rune r = token::DecodeRune(s, i);
    if (r.cp == '_' || token::IsLetter(r.cp)) break;
    i += static_cast<size_t>(r.width);
  }
  // Without a letter or "_" the index reaches the end and the name is empty; "3ab" gives "ab".
  return LeadingName(s.substr(i));
}

}  // namespace

// Grows from the cursor in both directions, so a cursor just behind a word still finds it: "foo
// bar" at character 3 gives "foo". Between two bytes that are not part of a name the result is
// empty.
std::string wordAt(std::string_view text, int line, int character) {
  std::string_view s;
  size_t c = 0;
  if (!LineAt(text, line, character, &s, &c)) return "";
  size_t start = c;
  while (start > 0 && isIdentByte(s[start - 1])) --start;
  size_t end = c;
  while (end < s.size() && isIdentByte(s[end])) ++end;
  return std::string(s.substr(start, end - start));
}

std::string nameBeforeDot(std::string_view text, int line, int character) {
  std::string_view s;
  size_t c = 0;
  if (!LineAt(text, line, character, &s, &c)) return "";
  // Steps back over the part of the member typed so far. For "user.na" at character 7 this stops
  // at 5, the dot is at 4, and the result is "user".
  size_t i = c;
  while (i > 0 && isIdentByte(s[i - 1])) --i;
  if (i == 0 || s[i - 1] != '.') return "";
  const size_t dot = i - 1;
  size_t j = dot;
  while (j > 0 && isIdentByte(s[j - 1])) --j;
  return std::string(s.substr(j, dot - j));
}

std::pair<std::string, std::string> dottedAt(std::string_view text, int line, int character) {
  std::string_view s;
  size_t c = 0;
  if (!LineAt(text, line, character, &s, &c)) return {};
  size_t start = c;
  while (start > 0 && isNameOrDot(s[start - 1])) --start;
  size_t end = c;
  while (end < s.size() && isNameOrDot(s[end])) ++end;
  std::string_view span = s.substr(start, end - start);
  size_t dot = span.find('.');
  if (dot == std::string_view::npos) return {};
  // Only the first dot splits, so "a.b.c" gives "a" and "b.c". Either half may be empty when the
  // span begins or ends with a dot.
  return {std::string(span.substr(0, dot)), std::string(span.substr(dot + 1))};
}

std::string callNameAt(std::string_view text, int line, int character) {
  std::string_view s;
  size_t c = 0;
  if (!LineAt(text, line, character, &s, &c)) return "";
  // Searches only the part of the line before the cursor. The name must touch the parenthesis:
  // "io.print(a" gives "io.print", while a blank before "(" gives an empty name.
  size_t p = s.substr(0, c).rfind('(');
  if (p == std::string_view::npos) return "";
  size_t j = p;
  while (j > 0 && isNameOrDot(s[j - 1])) --j;
  return std::string(s.substr(j, p - j));
}

bool inTypeAnnotationContext(std::string_view text, int line, int character) {
  std::string_view s;
  size_t c = 0;
  if (!LineAt(text, line, character, &s, &c)) return false;
  // Walks backwards over the partial type name, blanks, the colon and blanks again. In "x: In" at
  // character 5 the index goes to 3, then 2, finds the colon at 1 and ends behind "x".
  size_t i = c;
  while (i > 0 && isIdentByte(s[i - 1])) --i;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  if (i == 0 || s[i - 1] != ':') return false;
  --i;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  // A name must stand before the colon, so a line that starts with ":" does not count.
  return i > 0 && isIdentByte(s[i - 1]);
}

std::vector<std::string> localFnNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    if (!t.starts_with("fn ") && !t.starts_with("pub fn ")) continue;
    // Each strip does nothing when its prefix is absent, so both accepted forms end up at the
    // name. "pub " has to go first because it stands in front of "fn ".
    t = StripPrefix(StripPrefix(t, "pub "), "fn ");
    std::string name = LeadingName(t);
    // "main" is left out of the list; other names keep their text order, and repeated ones stay.
    if (!name.empty() && name != "main") out.push_back(std::move(name));
  }
  return out;
}

int scanFnLine(std::string_view text, std::string_view name) {
  const std::string a = "fn " + std::string(name);
  const std::string b = "pub fn " + std::string(name);
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with(a) || t.starts_with(b)) return static_cast<int>(i);
  }
  // Hits are lines counted from 0, so -1 cannot be confused with one.
  return -1;
}

std::vector<std::string> localTypeNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = StripPrefix(TrimSpace(line), "pub ");
    if (!t.starts_with("type ")) continue;
    // Skips the five bytes of "type " and then any further blanks, so "type   Id = int" gives
    // "Id".
    std::string name = LeadingName(TrimSpace(t.substr(5)));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> enumVariantsIn(std::string_view text, std::string_view name) {
  // An empty name would otherwise match a half-typed header such as "enum {" in the scanner below.
  if (name.empty()) return {};
  parse::FileResult r = parse::ParseFile("buf.vorn", text);
  if (!r.errs.HasErrors()) {
    for (const ast::Decl* d : r.file.Decls) {
      // The cast below is unchecked, so the tag has to be tested first.
      if (d->tag != ast::Tag::kEnumDecl) continue;
      const auto* e = static_cast<const ast::EnumDecl*>(d);
      if (e->Name == name) return e->Variants;
    }
  }
  // Reached after a syntax error, and also when the text parses but declares no enum of this name
  // at the top level.
  return scanEnumVariants(text, name);
}

std::vector<std::string> localEnumNames(std::string_view text) {
  parse::FileResult r = parse::ParseFile("buf.vorn", text);
  if (!r.errs.HasErrors()) {
    std::vector<std::string> out;
    for (const ast::Decl* d : r.file.Decls) {
      if (d->tag == ast::Tag::kEnumDecl) out.push_back(static_cast<const ast::EnumDecl*>(d)->Name);
    }
    // An empty list from a clean parse is not returned; the line scan gets its turn instead.
    if (!out.empty()) return out;
  }
  return scanEnumNames(text);
}

// Collects the text between the braces into one string, across lines if needed, and then splits it
// at commas. "enum Color { Red, Green }" gives the body " Red, Green " and the variants "Red" and
// "Green".
std::vector<std::string> scanEnumVariants(std::string_view text, std::string_view name) {
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = DeclLine(lines[i]);
    if (!t.starts_with("enum ")) continue;
    std::string_view rest = TrimSpace(t.substr(5));
    std::string_view enumName;
    std::string body;
    if (size_t brace = rest.find('{'); brace != std::string_view::npos) {
      enumName = TrimSpace(rest.substr(0, brace));
      body = std::string(rest.substr(brace + 1));
    } else {
      // With no brace on the header line the whole rest is the name, and the first later line that
      // begins with "{" opens the body.
      enumName = rest;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view open = TrimSpace(lines[j]);
        if (open.starts_with("{")) {
          body = std::string(open.substr(1));
          // Moves the outer index too, so that the search for the closing brace starts on the line
          // after the opening one.
          i = j;
          break;
        }
      }
    }
    if (size_t close = body.find('}'); close != std::string::npos) {
      body.resize(close);
    } else {
      for (size_t k = i + 1; k < lines.size(); ++k) {
        std::string_view piece = lines[k];
        // Advancing the outer index with each line read keeps body lines from being tested as
        // headers. Without a closing brace, the rest of the text counts as the body.
        i = k;
        if (size_t close2 = piece.find('}'); close2 != std::string_view::npos) {
          body += " ";
          body += piece.substr(0, close2);
          break;
        }
        // The blank stands in for the line feed, so the last word of one line does not fuse with
        // the first of the next.
        body += " ";
        body += piece;
      }
    }
    // The name is compared only now, when the index has already moved past the body of an enum
    // that does not match.
    if (enumName != name) continue;
    std::vector<std::string> out;
    std::string_view b = body;
    while (true) {
      size_t comma = b.find(',');
      // Without a comma the count is npos and substr takes the rest. FirstName drops what follows
      // the name, so "Red = 1" gives "Red"; the empty piece after a trailing comma is skipped.
      std::string v = FirstName(TrimSpace(b.substr(0, comma)));
      if (!v.empty()) out.push_back(std::move(v));
      if (comma == std::string_view::npos) break;
      b.remove_prefix(comma + 1);
    }
    return out;
  }
  return {};
}

std::vector<std::string> scanEnumNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = DeclLine(line);
    if (!t.starts_with("enum ")) continue;
    std::string_view rest = TrimSpace(t.substr(5));
    // Stops at a brace or blank, so "Color{" and "Color {" both give "Color". When neither occurs,
    // the whole rest is the name.
    size_t stop = rest.find_first_of("{ \t");
    std::string_view name = TrimSpace(rest.substr(0, stop));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

int scanEnumLine(std::string_view text, std::string_view name) {
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Scanning one line at a time ties the name to its line number; a single line yields at most
    // one name.
    std::vector<std::string> names = scanEnumNames(lines[i]);
    if (names.size() == 1 && names[0] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vorn::lsp
