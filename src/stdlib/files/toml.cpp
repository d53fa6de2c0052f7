// The `toml` package: a TOML 1.0 reader into script values and a writer whose layout
// (sorted plain entries, then tables, literal strings first) is fixed byte for byte.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "toml";
constexpr int kMaxDepth = 10000;

Value tomlErr(std::string_view msg) { return errRes(msg, kKind); }

// ---- Reading ------------------------------------------------------------------------

// The reader's picture of a table while the document is read: which keys exist and how
// each table came to be, for the rules against defining a key twice.
struct Node {
  // The kind selects the member in use: kids for a table, items for an array of tables, value for
  // a finished value. A new node is a table with no flags set, an implicit table that one later
  // [header] may still define.
  enum Kind { kTable, kArrayOfTables, kValue } kind = kTable;
  bool header = false;  // named by a [table] header
  bool dotted = false;  // made by a dotted key
  bool inlined = false;  // an inline table: closed to later additions
  // Ordered by key, so a parsed table hands its entries over in byte order of the keys, not in
  // document order.
  std::map<std::string, std::unique_ptr<Node>> kids;
  // Elements sit behind pointers, so the current-table pointer held by Read stays valid when the
  // vector grows.
  std::vector<std::unique_ptr<Node>> items;  // of an array of tables
  Value value;
};

// Plain ASCII ranges, so the locale has no influence. The reader also uses this to find where a
// number or a true/false word ends, and the writer to decide whether a key needs quotes.
bool isBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Joins only the first n parts, so an error can name the prefix that clashed: for a.b.c and n = 2
// it gives "a.b".
std::string joinKey(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

Value toValue(const Node& n) {
  if (n.kind == Node::kValue) return n.value;
  if (n.kind == Node::kArrayOfTables) {
    std::vector<Value> items;
    for (const auto& t : n.items) items.push_back(toValue(*t));
    return runtime::List(std::move(items));
  }
  Value m = runtime::NewMap();
  for (const auto& [k, kid] : n.kids) m.AsMap()->Set(k, toValue(*kid));
  return m;
}


// A single forward pass with one cursor, i_. The first error clears ok_ and is kept; callers then
// unwind by returning false or null. An object reads one document, and the text it views must
// outlive it.
class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : s_(text) {}

  bool Read(Value* out, std::string* err) {
    // The whole text is checked up front, so the string readers can copy bytes of 0x80 and above
    // without looking at them.
    if (!ValidUtf8()) {
      *err = "toml: invalid UTF-8";
      return false;
    }
    // A byte-order mark may open the document, and only open it.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    // Key/value lines go into this table, which is the root until a header moves it.
    Node* current = &root_;
    while (ok_) {
      SkipBlankLines();
      if (AtEnd()) break;
      if (Peek() == '[') {
        // Header returns null only after an error has cleared ok_, and the test below leaves the
        // loop before the pointer is used.
        current = Header();
      } else {
        KeyValue(current, 0);
      }
      if (!ok_) break;
      // A header or pair must be alone on its line: "a = 1 b = 2" fails here at the b.
      EndOfLine();
    }
    if (!ok_) {
      *err = err_;
      return false;
    }
    *out = toValue(root_);
    return true;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Past the end this gives '\0', so lookahead needs no bounds test. A NUL byte in the text looks
  // the same, which is why loops also ask AtEnd.
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  bool ValidUtf8() const {
    for (size_t i = 0; i < s_.size();) {
      if (static_cast<unsigned char>(s_[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t cp = 0;
      size_t n = runtime::DecodeUtf8(s_, i, &cp);
      // A replacement character written in the text takes three bytes in UTF-8. Only a length of 1
      // marks a byte that could not be decoded.
      if (cp == runtime::kReplacementChar && n == 1) return false;
      i += n;
    }
    return true;
  }

  void Fail(std::string what) {
    // Later failures are ignored while callers unwind, so the message names the first problem and
    // its line.
    if (!ok_) return;
    ok_ = false;
    err_ = "toml: line " + std::to_string(line_) + ": " + what;
  }
  // Follows the same first-error rule as Fail, but names the first n parts of the key in place of
  // a line number.
  void Defined(const std::vector<std::string>& key, size_t n) {
    if (!ok_) return;
    ok_ = false;
    err_ = "toml: key " + joinKey(key, n) + " is already defined";
  }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++i_;
  }
  void SkipComment() {
    if (Peek() != '#') return;
    // Stops in front of the line end and leaves it to Newline, which counts the line.
    while (!AtEnd() && Peek() != '\n') {
      unsigned char c = static_cast<unsigned char>(Peek());
      // Tab is allowed, and a carriage return only directly before a line feed; other control
      // characters are errors even in a comment.
      if ((c < 0x20 && c != '\t' && !(c == '\r' && Peek(1) == '\n')) || c == 0x7F) {
        Fail("control character in comment");
        return;
      }
      ++i_;
    }
  }
  // Consumes a line end; false when there is none here.
  bool Newline() {
    if (Peek() == '\n') {
      ++i_;
      ++line_;
      return true;
    }
    if (Peek() == '\r' && Peek(1) == '\n') {
      i_ += 2;
      ++line_;
      return true;
    }
    return false;
  }
  // Arrays use this between items too, which is what lets them span lines and hold comments. A bad
  // comment ends the loop, since Newline then finds no line end.
  void SkipBlankLines() {
    while (ok_) {
      SkipSpace();
      SkipComment();
      if (!Newline()) return;
    }
  }
  void EndOfLine() {
    SkipSpace();
    SkipComment();
    // The end of the text is as good as a line end, so the last line needs no line feed.
    if (!ok_ || AtEnd()) return;
    if (!Newline()) Fail("expected a line end after the value, found " + Shown());
  }
  std::string Shown() {
    if (AtEnd()) return "the end of the text";
    return runtime::QuoteString(s_.substr(i_, 1));
  }

  // ---- keys

  bool KeyPart(std::string* out) {
    char c = Peek();
    if (c == '"') {
      // Two quotes are a legal empty key, so the third one has to be seen before the text is
      // refused as a multi-line string.
      if (Peek(1) == '"' && Peek(2) == '"') {
        Fail("a key cannot be a multi-line string");
        return false;
      }
      return BasicString(out);
    }
    if (c == '\'') {
      if (Peek(1) == '\'' && Peek(2) == '\'') {
        Fail("a key cannot be a multi-line string");
        return false;
      }
      return LiteralString(out);
    }
    size_t start = i_;
    while (!AtEnd() && isBare(Peek())) ++i_;
    // A bare key needs at least one character, so "= 1" and "a..b" fail here.
    if (i_ == start) {
      Fail("expected a key, found " + Shown());
      return false;
    }
    out->assign(s_.substr(start, i_ - start));
    return true;
  }

  // Splits at dots outside quotes and allows spaces around them: a . "b.c" gives the two parts a
  // and b.c. It stops at the first other character, and the caller checks that this is '=' or ']'.
  bool Key(std::vector<std::string>* parts) {
    for (;;) {
      SkipSpace();
      std::string part;
      if (!KeyPart(&part)) return false;
      parts->push_back(std::move(part));
      // Each part can add a level to the tree, which toValue later walks by recursion.
      if (parts->size() > static_cast<size_t>(kMaxDepth)) {
        Fail("exceeded max depth");
        return false;
      }
      SkipSpace();
      if (Peek() != '.') return true;
      ++i_;
    }
  }

  // ---- tables

  // Walks the key's leading parts from `node` for a header, making implicit tables.
  Node* WalkHeader(Node* node, const std::vector<std::string>& key) {
    // The last part is left out: Header decides what may happen to that one.
    for (size_t k = 0; k + 1 < key.size(); ++k) {
      auto& slot = node->kids[key[k]];
      if (!slot) {
        slot = std::make_unique<Node>();
      } else if (slot->kind == Node::kValue || slot->inlined) {
        Defined(key, k + 1);
        return nullptr;
      }
      // A path through an array of tables continues in its latest element, so [a.b] after the
      // second [[a]] belongs to that second element. The array has at least one, because Header
      // adds an element as soon as it makes the array.
      node = slot->kind == Node::kArrayOfTables ? slot->items.back().get() : slot.get();
    }
    return node;
  }

  Node* Header() {
    // The second bracket must follow directly for an array header, and the closing pair must be
    // adjacent as well.
    bool array = Peek(1) == '[';
    i_ += array ? 2 : 1;
    std::vector<std::string> key;
    if (!Key(&key)) return nullptr;
    SkipSpace();
    if (Peek() != ']' || (array && Peek(1) != ']')) {
      Fail(std::string("expected ") + (array ? "]]" : "]") + " after the table name, found " + Shown());
      return nullptr;
    }
    i_ += array ? 2 : 1;
    Node* parent = WalkHeader(&root_, key);
    if (parent == nullptr) return nullptr;
    auto& slot = parent->kids[key.back()];
    if (array) {
      if (!slot) {
        slot = std::make_unique<Node>();
        // A new array goes on to the push below just like an existing one, so each [[name]] adds
        // exactly one element.
        slot->kind = Node::kArrayOfTables;
      } else if (slot->kind != Node::kArrayOfTables) {
        Defined(key, key.size());
        return nullptr;
      }
      slot->items.push_back(std::make_unique<Node>());
      slot->items.back()->header = true;
      return slot->items.back().get();
    }
    if (!slot) {
      slot = std::make_unique<Node>();
    } else if (slot->kind != Node::kTable || slot->header || slot->dotted || slot->inlined) {
      // An implicit table may be defined once: [a.b] followed by [a] is fine, but a second [a]
      // fails. So does [a] after a dotted key such as a.b = 1 has made the table.
      Defined(key, key.size());
      return nullptr;
    }
    slot->header = true;
    return slot.get();
  }

  // Reads one key = value pair into `table` (the current table or an inline one).
  bool KeyValue(Node* table, int depth) {
    std::vector<std::string> key;
    if (!Key(&key)) return false;
    SkipSpace();
    if (Peek() != '=') {
      Fail("expected = after the key, found " + Shown());
      return false;
    }
    ++i_;
    SkipSpace();
    Value v;
    // The value is read before the tree is touched, so a malformed value is reported ahead of a
    // duplicate key.
    if (!ParseValue(&v, depth)) return false;
    Node* node = table;
    for (size_t k = 0; k + 1 < key.size(); ++k) {
      auto& slot = node->kids[key[k]];
      if (!slot) {
        slot = std::make_unique<Node>();
        // Marks the table as made by a dotted key, so a.b = 1 followed by a.c = 2 can extend it
        // while a later [a] cannot.
        slot->dotted = true;
      } else if (slot->kind != Node::kTable || !slot->dotted || slot->inlined) {
        // Dotted keys may not reach into a table that a header made: with [a.b] and then [a], the
        // line b.c = 1 ends here.
        Defined(key, k + 1);
        return false;
      }
      node = slot.get();
    }
    auto& slot = node->kids[key.back()];
    // operator[] has just made an empty pointer if the key was new, so a filled one means that the
    // key is taken.
    if (slot) {
      Defined(key, key.size());
      return false;
    }
    slot = std::make_unique<Node>();
    // Arrays and inline tables arrive here as finished values too. Being kValue nodes, they cannot
    // be reopened by a later header or dotted key.
    slot->kind = Node::kValue;
    slot->value = std::move(v);
    return true;
  }

  // ---- values

  bool ParseValue(Value* out, int depth) {
    // Arrays and inline tables each pass on depth + 1, so this one test bounds the recursion
    // through both.
    if (depth > kMaxDepth) {
      Fail("exceeded max depth");
      return false;
    }
    switch (Peek()) {
      case '"':
      case '\'':
        return StringValue(out);
      case '[':
        return Array(out, depth);
      case '{':
        return InlineTable(out, depth);
      default:
        break;
    }
    // The word must end here. "truex" falls through to Scalar, which reports the whole token as an
    // invalid number.
    if (s_.substr(i_, 4) == "true" && !isBare(Peek(4))) {
      i_ += 4;
      *out = runtime::Bool(true);
      return true;
    }
    if (s_.substr(i_, 5) == "false" && !isBare(Peek(5))) {
      i_ += 5;
      *out = runtime::Bool(false);
      return true;
    }
    return Scalar(out);
  }

  // Any of the four string forms; kept apart so that the recursive steps stay small.
  bool StringValue(Value* out) {
    const char q = Peek();
    std::string text;
    // Two quotes followed by something else are an empty single-line string, so all three must
    // match.
    bool multi = Peek(1) == q && Peek(2) == q;
    bool ok = q == '"' ? (multi ? MultiBasic(&text) : BasicString(&text))
                       : (multi ? MultiLiteral(&text) : LiteralString(&text));
    if (ok) *out = runtime::Str(text);
    return ok;
  }

  bool Array(Value* out, int depth) {
    ++i_;
    std::vector<Value> items;
    for (;;) {
      SkipBlankLines();
      if (!ok_) return false;
      // Tested at the top of each turn, so both "[]" and a trailing comma as in "[1, 2,]" are
      // accepted.
      if (Peek() == ']') {
        ++i_;
        break;
      }
      Value v;
      if (!ParseValue(&v, depth + 1)) return false;
      items.push_back(std::move(v));
      SkipBlankLines();
      if (!ok_) return false;
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (Peek() == ']') {
        ++i_;
        break;
      }
      Fail("expected , or ] in the array, found " + Shown());
      return false;
    }
    *out = runtime::List(std::move(items));
    return true;
  }

  bool InlineTable(Value* out, int depth) {
    ++i_;
    // The pairs go into a tree of their own, so the rules on duplicate and dotted keys hold within
    // the braces without touching the document's tree.
    Node table;
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      *out = runtime::NewMap();
      return true;
    }
    for (;;) {
      // Only spaces and tabs are skipped between pairs, so a line break there is an error. After a
      // trailing comma KeyPart meets '}' and fails.
      SkipSpace();
      if (!KeyValue(&table, depth + 1)) return false;
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (Peek() == '}') {
        ++i_;
        break;
      }
      Fail("expected , or } in the inline table, found " + Shown());
      return false;
    }
    *out = toValue(table);
    return true;
  }

  bool Escape(std::string* out) {
    // The cursor comes in on the backslash and leaves just after the last character of the escape.
    // Callers therefore continue without moving it themselves.
    ++i_;
    char c = Peek();
    switch (c) {
      case 'b': out->push_back('\b'); break;
      case 't': out->push_back('\t'); break;
      case 'n': out->push_back('\n'); break;
      case 'f': out->push_back('\f'); break;
      case 'r': out->push_back('\r'); break;
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case 'u':
      case 'U': {
        int len = c == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (int k = 1; k <= len; ++k) {
          char h = Peek(static_cast<size_t>(k));
          int d = isDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (d < 0) {
            Fail("invalid unicode escape");
            return false;
          }
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        // Surrogates (D800 to DFFF) and numbers above 10FFFF are not characters and have no UTF-8
        // form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
          Fail("invalid unicode escape: not a scalar value");
          return false;
        }
        appendUtf8(cp, out);
        i_ += static_cast<size_t>(len);
        break;
      }
      default:
        Fail("invalid escape sequence \\" + std::string(1, c));
        return false;
    }
    ++i_;
    return true;
  }

  // Tab is the one control character allowed in strings. Line ends count as control characters
  // here, so MultiLine handles them before it asks.
  bool ControlChar(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  bool BasicString(std::string* out) {
    ++i_;
    for (;;) {
      if (AtEnd() || Peek() == '\n') {
        Fail("unterminated string");
        return false;
      }
      char c = Peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (ControlChar(static_cast<unsigned char>(c))) {
        Fail("control character in string");
        return false;
      }
      out->push_back(c);
      ++i_;
    }
  }

  // A backslash is ordinary text here: 'C:\new' keeps its backslash and its n. Nothing can escape
  // the quote, so the first apostrophe ends the string.
  bool LiteralString(std::string* out) {
    ++i_;
    for (;;) {
      if (AtEnd() || Peek() == '\n') {
        Fail("unterminated string");
        return false;
      }
      char c = Peek();
      if (c == '\'') {
        ++i_;
        return true;
      }
      if (ControlChar(static_cast<unsigned char>(c))) {
        Fail("control character in string");
        return false;
      }
      out->push_back(c);
      ++i_;
    }
  }

  // The body of a multi-line string after its opening delimiter; `quote` is " or '.
  bool MultiLine(char quote, std::string* out) {
    i_ += 3;
    // A line end directly after the opening quotes is not part of the text. If there is none,
    // nothing moves and the false result does not matter.
    Newline();
    for (;;) {
      if (AtEnd()) {
        Fail("unterminated multi-line string");
        return false;
      }
      char c = Peek();
      if (c == quote && Peek(1) == quote && Peek(2) == quote) {
        // Up to two more quotes just before the closing delimiter belong to the text.
        size_t extra = 0;
        while (extra < 2 && Peek(3 + extra) == quote) ++extra;
        // For a body ending in five quotes, extra is 2: two go into the text and the cursor moves
        // over all five.
        out->append(extra, quote);
        i_ += 3 + extra;
        return true;
      }
      if (c == '\n' || (c == '\r' && Peek(1) == '\n')) {
        Newline();
        // Both kinds of line end become a single '\n' in the value, and Newline keeps the line
        // count right for later errors.
        out->push_back('\n');
        continue;
      }
      if (quote == '"' && c == '\\') {
        // A backslash ending a line removes the line end and the white space after it.
        size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        // The look ahead uses j and leaves i_ on the backslash, so when no line end follows,
        // Escape still starts where it expects to.
        if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
          i_ = j;
          // Runs over any number of blank lines and their indentation, up to the next visible
          // character or the end of the text.
          while (!AtEnd()) {
            if (Newline()) continue;
            if (Peek() == ' ' || Peek() == '\t') {
              ++i_;
              continue;
            }
            break;
          }
          continue;
        }
        if (!Escape(out)) return false;
        continue;
      }
      if (ControlChar(static_cast<unsigned char>(c))) {
        Fail("control character in string");
        return false;
      }
      out->push_back(c);
      ++i_;
    }
  }
  bool MultiBasic(std::string* out) { return MultiLine('"', out); }
  bool MultiLiteral(std::string* out) { return MultiLine('\'', out); }

  // Numbers, special floats and dates and times.
  bool Scalar(Value* out) {
    size_t start = i_;
    // A date or a time starts with digits followed by - or :.
    if (isDigit(Peek()) && isDigit(Peek(1))) {
      if (isDigit(Peek(2)) && isDigit(Peek(3)) && Peek(4) == '-') return DateTime(out);
      if (Peek(2) == ':') return LocalTime(out);
    }
    while (!AtEnd() && (isBare(Peek()) || Peek() == '.' || Peek() == '+')) ++i_;
    // The token takes in letters and signs that may not belong there, so an error shows all of
    // "12abc" and not just the point where it broke.
    std::string_view tok = s_.substr(start, i_ - start);
    if (tok.empty()) {
      Fail("expected a value, found " + Shown());
      return false;
    }
    std::string_view body = tok;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      double d = body == "inf" ? HUGE_VAL : std::nan("");
      *out = runtime::Float(neg ? -d : d);
      return true;
    }
    // Prefixes are lower case only. "0x" with nothing after it and "0X1F" go on to the decimal
    // path, where Digits rejects the x.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (tok[0] == '+' || tok[0] == '-') return BadNumber(tok);
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string digits;
      if (!Digits(body.substr(2), base, &digits)) return BadNumber(tok);
      uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      // The unsigned result is checked against the signed maximum, so 0x8000000000000000 is an
      // error and does not turn negative.
      if (r.ec != std::errc() || u > static_cast<uint64_t>(INT64_MAX)) return OutOfRange(tok);
      *out = runtime::Int(static_cast<int64_t>(u));
      return true;
    }
    // Splits at the first point or exponent. For -1_000.5e+3 the integer part becomes "1000", the
    // fraction "5" and the exponent "+3", and lit ends up as "-1000.5e+3".
    size_t intEnd = body.find_first_of(".eE");
    std::string_view intPart = body.substr(0, intEnd);
    std::string digits;
    if (!Digits(intPart, 10, &digits)) return BadNumber(tok);
    // A lone zero is fine, also in 0.5, but 012 and 00.5 are refused.
    if (digits.size() > 1 && digits[0] == '0') return BadNumber(tok);
    if (intEnd == std::string_view::npos) {
      // The minus goes into the text before conversion because -9223372036854775808 has no
      // positive counterpart in 64 bits. A plus is dropped, since from_chars does not accept it in
      // front of a number.
      std::string lit = (neg ? "-" : "") + digits;
      int64_t n = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (r.ec != std::errc()) return OutOfRange(tok);
      *out = runtime::Int(n);
      return true;
    }
    std::string lit = (neg ? "-" : "") + digits;
    std::string_view rest = body.substr(intEnd);
    if (rest[0] == '.') {
      size_t e = rest.find_first_of("eE");
      std::string frac;
      // Digits refuses empty text, so "1." fails here, just as ".5" has already failed on its
      // empty integer part.
      if (!Digits(rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1), 10, &frac)) {
        return BadNumber(tok);
      }
      lit += "." + frac;
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    }
    if (!rest.empty()) {
      std::string_view exp = rest.substr(1);
      std::string sign;
      if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        sign = exp.substr(0, 1);
        exp.remove_prefix(1);
      }
      std::string ed;
      if (!Digits(exp, 10, &ed)) return BadNumber(tok);
      lit += "e" + sign + ed;
    }
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves d unchanged when a float is out of range, whereas strtod supplies the
      // nearest limit. So 1e400 becomes infinity, while integers out of range are errors.
      d = std::strtod(lit.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
      return BadNumber(tok);
    }
    *out = goToValue(Plain::F64(d));
    return true;
  }

  // Digits of `base` with single underscores between them; false when malformed.
  static bool Digits(std::string_view s, int base, std::string* out) {
    // Refusing an underscore at either end also makes s[k - 1] in the loop valid. "1_000" gives
    // "1000", while "1__0" and "_1" fail.
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    for (size_t k = 0; k < s.size(); ++k) {
      char c = s[k];
      if (c == '_') {
        if (s[k - 1] == '_') return false;
        continue;
      }
      // 99 is above every base in use, so a character that is no digit fails the same test as a
      // digit too large for the base.
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
      if (d >= base) return false;
      out->push_back(c);
    }
    return true;
  }

  // The result is false in every case, so callers can report and leave in one return statement;
  // OutOfRange and BadTime follow the same pattern.
  bool BadNumber(std::string_view tok) {
    Fail("invalid number " + runtime::QuoteString(tok));
    return false;
  }
  bool OutOfRange(std::string_view tok) {
    Fail("integer " + std::string(tok) + " is out of the 64-bit range");
    return false;
  }

  // n digits at the cursor as a number, or -1.
  int Num(size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!isDigit(Peek(k))) return -1;
      v = v * 10 + (Peek(k) - '0');
    }
    // The cursor moves only after all n digits have been seen, so a -1 leaves it where it was.
    i_ += n;
    return v;
  }

  // HH:MM:SS[.frac] at the cursor into *text (the fraction as written).
  bool Time(std::string* text, std::string* frac) {
    int h = Num(2);
    if (h < 0 || h > 23 || Peek() != ':') return BadTime();
    ++i_;
    int m = Num(2);
    if (m < 0 || m > 59 || Peek() != ':') return BadTime();
    ++i_;
    int sec = Num(2);
    // Second 60 is let through for leap seconds.
    if (sec < 0 || sec > 60) return BadTime();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, sec);
    *text = buf;
    if (Peek() == '.') {
      ++i_;
      size_t start = i_;
      while (isDigit(Peek())) ++i_;
      if (i_ == start) return BadTime();
      // Kept as the digits after the point, untouched, because the local forms show the fraction
      // as written.
      frac->assign(s_.substr(start, i_ - start));
    }
    return true;
  }

  bool BadTime() {
    Fail("invalid date or time");
    return false;
  }

  bool LocalTime(Value* out) {
    std::string t;
    std::string frac;
    if (!Time(&t, &frac)) return false;
    *out = runtime::Str(frac.empty() ? t : t + "." + frac);
    return true;
  }

  bool DateTime(Value* out) {
    // No test for -1 is needed: Scalar comes here only after seeing four digits and a dash.
    int y = Num(4);
    if (Peek() != '-') return BadTime();
    ++i_;
    int mo = Num(2);
    if (mo < 1 || mo > 12 || Peek() != '-') return BadTime();
    ++i_;
    int d = Num(2);
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month was checked above, so the index is within the table. February has 29 there, and
    // the last test removes that day in common years: 2000-02-29 passes and 1900-02-29 does not.
    if (d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return BadTime();
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, mo, d);
    char sep = Peek();
    // A space counts as a separator only when two digits and a colon follow. In "1979-05-27 #
    // note" the date therefore ends before the space.
    if (!((sep == 'T' || sep == 't' || sep == ' ') && isDigit(Peek(1)) && isDigit(Peek(2)) && Peek(3) == ':')) {
      *out = runtime::Str(date);
      return true;
    }
    ++i_;
    std::string t;
    std::string frac;
    if (!Time(&t, &frac)) return false;
    char z = Peek();
    // Without a zone the value stays a local date-time, joined by T with its fraction as written.
    if (z != 'Z' && z != 'z' && z != '+' && z != '-') {
      *out = runtime::Str(std::string(date) + "T" + t + (frac.empty() ? "" : "." + frac));
      return true;
    }
    int offMin = 0;
    if (z == 'Z' || z == 'z') {
      ++i_;
    } else {
      ++i_;
      int oh = Num(2);
      if (oh < 0 || oh > 23 || Peek() != ':') return BadTime();
      ++i_;
      int om = Num(2);
      if (om < 0 || om > 59) return BadTime();
      offMin = (z == '-' ? -1 : 1) * (oh * 60 + om);
    }
    // Fractions beyond nanoseconds are cut; trailing zeros are not shown.
    std::string shown = frac.substr(0, 9);
    while (!shown.empty() && shown.back() == '0') shown.pop_back();
    char zone[32];
    // The size is taken apart from the sign so that hours and minutes both divide cleanly: -07:30
    // is -450, and 450 gives 7 and 30 for "-0730".
    int a = offMin < 0 ? -offMin : offMin;
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offMin < 0 ? '-' : '+', a / 60, a % 60);
    // 1979-05-27T07:32:00.500-07:00 becomes "1979-05-27 07:32:00.5 -0700 -0700". With Z the ending
    // is "+0000 UTC", and -00:00 gives the same, since its offset is 0.
    std::string text = std::string(date) + " " + t + (shown.empty() ? "" : "." + shown) + " " + zone +
                       " " + (offMin == 0 ? std::string("UTC") : std::string(zone));
    *out = runtime::Str(text);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int64_t line_ = 1;
  bool ok_ = true;
  std::string err_;
  Node root_;
};

// ---- Writing ------------------------------------------------------------------------

bool bareKey(std::string_view k) {
  // all_of is true for empty text, so without this test an empty key would be written as nothing.
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), isBare);
}

// Literal strings have no escapes, so an apostrophe or a control character other than tab forces
// the double-quoted form.
bool needsDoubleQuotes(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\'' || c == 0x7F || (c < 0x20 && c != '\t')) return true;
  }
  return false;
}

void appendQuoted(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Picks the lightest form that fits: a-b stays bare, a b becomes 'a b' and it's becomes "it's".
// Unlike in string values, a tab here also forces double quotes. An empty key comes out as ''.
void appendKey(std::string_view k, std::string* out) {
  if (bareKey(k)) {
    out->append(k);
  } else if (std::any_of(k.begin(), k.end(), [](char ch) {
               unsigned char c = static_cast<unsigned char>(ch);
               return c == '\'' || c < 0x20 || c == 0x7F;
             })) {
    appendQuoted(k, out);
  } else {
    out->push_back('\'');
    out->append(k);
    out->push_back('\'');
  }
}

void appendString(std::string_view s, std::string* out) {
  if (needsDoubleQuotes(s)) {
    appendQuoted(s, out);
    return;
  }
  out->push_back('\'');
  out->append(s);
  out->push_back('\'');
}

void appendFloat(double f, std::string* out) {
  if (std::isnan(f)) {
    out->append("nan");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "inf" : "-inf");
    return;
  }
  // Fixed notation writes out all the places, and 1e308 alone takes 309 digits, so the buffer must
  // be this large.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
  // Whole numbers are printed without a point, so 3 would read back as an integer; "3.0" keeps it
  // a float.
  if (f == std::trunc(f)) out->append(".0");
}

bool isTable(const Plain& p) { return p.Is<Plain::Map>(); }
bool isArrayOfTables(const Plain& p) {
  if (!p.Is<Plain::List>()) return false;
  const Plain::List& l = p.As<Plain::List>();
  // An empty list has no element to carry a [[name]] header, so it is written inline as []. A list
  // that mixes maps with other values also stays inline.
  return !l.empty() && std::all_of(l.begin(), l.end(), isTable);
}

// Both methods append to out and call themselves for nested values. After a failure err is set and
// out holds a partial text that must not be used.
class TomlWriter {
 public:
  std::string out;
  std::string err;

  bool Inline(const Plain& p) {
    // TOML has no null. A null inside a list fails, because leaving it out would shift the items
    // after it, while null map entries are skipped by both methods.
    if (p.IsNull()) return Fail("toml: encoding a nil interface is not supported");
    if (p.Is<bool>()) {
      out.append(p.As<bool>() ? "true" : "false");
    } else if (p.Is<int64_t>()) {
      out.append(std::to_string(p.As<int64_t>()));
    } else if (p.Is<double>()) {
      appendFloat(p.As<double>(), &out);
    } else if (p.Is<std::string>()) {
      appendString(p.As<std::string>(), &out);
    } else if (p.Is<Plain::List>()) {
      out.push_back('[');
      bool first = true;
      for (const Plain& item : p.As<Plain::List>()) {
        if (!first) out.append(", ");
        first = false;
        if (!Inline(item)) return false;
      }
      out.push_back(']');
    } else if (p.Is<Plain::Map>()) {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : p.As<Plain::Map>()) {
        // Skipped before the comma is written, so a null entry leaves no stray separator.
        if (v.IsNull()) continue;
        if (!first) out.append(", ");
        first = false;
        appendKey(k, &out);
        out.append(" = ");
        if (!Inline(v)) return false;
      }
      out.push_back('}');
    } else {
      appendString(goToValue(p).String(), &out);
    }
    return true;
  }

  // Plain entries go first because a line after a [header] belongs to that header. {a: 1, t: {b:
  // 2}} gives "a = 1", a blank line, "[t]" and "b = 2". The path holds the keys from the root down
  // to this table.
  bool Table(const Plain::Map& m, std::vector<std::string>* path) {
    bool plain = false;
    for (const auto& [k, v] : m) {
      if (v.IsNull() || isTable(v) || isArrayOfTables(v)) continue;
      plain = true;
      appendKey(k, &out);
      out.append(" = ");
      if (!Inline(v)) return false;
      out.push_back('\n');
    }
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!isTable(v) && !isArrayOfTables(v)) continue;
      // The first table gets no blank line when nothing stands before it at this level, so [t] may
      // be followed directly by [t.u].
      if (!first || plain) out.push_back('\n');
      first = false;
      path->push_back(k);
      std::string name;
      for (size_t i = 0; i < path->size(); ++i) {
        if (i > 0) name.push_back('.');
        // Each part is quoted on its own, so a dot within a key stays distinct from the dots
        // between parts: a and b.c give a.'b.c'.
        appendKey((*path)[i], &name);
      }
      if (isTable(v)) {
        out.append("[" + name + "]\n");
        if (!Table(v.As<Plain::Map>(), path)) return false;
      } else {
        bool firstItem = true;
        for (const Plain& item : v.As<Plain::List>()) {
          if (!firstItem) out.push_back('\n');
          firstItem = false;
          out.append("[[" + name + "]]\n");
          // isArrayOfTables has found a map in each item, so the conversion holds. Nested tables
          // repeat the full path, which the reader resolves to the latest element.
          if (!Table(item.As<Plain::Map>(), path)) return false;
        }
      }
      // Restores the path for the next sibling.
      path->pop_back();
    }
    return true;
  }

 private:
  bool Fail(std::string msg) {
    err = std::move(msg);
    return false;
  }
};

// A map becomes a whole document; any other value is written as a single inline value. *out is set
// only on success.
bool stringifyTOML(const Value& v, std::string* out, std::string* err) {
  Plain p = valueToGo(v);
  TomlWriter w;
  if (p.IsNull()) {
    *err = "toml: cannot encode a nil interface";
    return false;
  }
  bool ok;
  if (p.Is<Plain::Map>()) {
    std::vector<std::string> path;
    ok = w.Table(p.As<Plain::Map>(), &path);
  } else {
    ok = w.Inline(p);
  }
  if (!ok) {
    *err = w.err;
    return false;
  }
  *out = std::move(w.out);
  return true;
}

Outcome tomlParse(std::string_view text) {
  TomlReader r(text);
  Value out;
  std::string err;
  if (!r.Read(&out, &err)) return tomlErr(err);
  return runtime::Ok(std::move(out));
}

}  // namespace

Value packageTOML() {
  Value m = pkg();
  set(
      m, "parse",
      [](Args args) -> Outcome {
        if (args.empty()) return tomlErr("toml.parse(text)");
        return tomlParse(displayText(args[0]));
      },
      1);
  set(
      m, "load",
      [](Args args) -> Outcome {
        if (args.empty()) return tomlErr("toml.load(path)");
        std::string text;
        std::string err;
        if (!readWholeFile(displayText(args[0]), &text, &err)) return tomlErr(err);
        return tomlParse(text);
      },
      1);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        // Without an argument this returns empty text as a success, whereas the other functions
        // report their usage as an error.
        if (args.empty()) return runtime::Ok(runtime::Str(""));
        std::string out;
        std::string err;
        if (!stringifyTOML(args[0], &out, &err)) return tomlErr(err);
        return runtime::Ok(runtime::Str(out));
      },
      1);
  set(
      m, "save",
      [](Args args) -> Outcome {
        if (args.size() < 2) return tomlErr("toml.save(path, value)");
        // A true result from holdsSecret for the path or the value ends the call before any text
        // is made or written.
        if (holdsSecret(args.first(2))) return secretAsData(kKind);
        std::string out;
        std::string err;
        // The full text is built before the file is touched, so a value that cannot be encoded
        // leaves an existing file as it was.
        if (!stringifyTOML(args[1], &out, &err)) return tomlErr(err);
        if (!writeWholeFile(displayText(args[0]), out, &err)) return tomlErr(err);
        return runtime::Ok(runtime::Unit());
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
