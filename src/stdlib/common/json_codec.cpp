// The JSON encoder and reader over script values. Both work on the values directly,
// without an intermediate document tree: the encoder walks the value and appends text,
// the reader builds lists, maps and strs as it scans.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/format_util.h"
#include "stdlib/common/json.h"

namespace vorn::stdlib {

using runtime::Kind;
using runtime::Value;

namespace {

// The limit acts differently on the two sides: the encoder writes a marker text for a container
// that lies too deep and goes on, while the reader fails.
constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Bytes a string literal cannot copy as they are: control bytes, the quote, the
// backslash, the HTML-sensitive <, > and &, and every non-ASCII byte (checked as UTF-8).
struct EscapeTable {
  // Indexed by the byte as unsigned char, since a plain char may be negative. Encoder and reader
  // share the table: both use it to find the stretch of bytes that needs no closer look.
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' ||
                   c == '&';
    }
  }
};
constexpr EscapeTable kEscape;

void appendU4(std::string* out, unsigned v) {
  char b[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
               kHex[v & 0xF]};
  out->append(b, 6);
}

// Expects a finite number, which Encoder::Float has made sure of. to_chars without a precision
// gives the shortest digits that read back as the same double.
void appendFloat(double f, std::string* out) {
  char buf[64];
  double a = std::fabs(f);
  // Very small and very large magnitudes use exponent form; zero is excluded, or it would count as
  // very small.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = s.find('e');
    out->append(s.substr(0, e + 2));  // mantissa, 'e' and the sign
    // to_chars pads the exponent to two digits, so 1e-7 arrives as "1e-07". The zeros are stripped
    // and "1e-7" is written, while "1e+21" passes unchanged.
    std::string_view exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out->append(exp);
    return;
  }
  // Whole floats come out without a decimal point, 2.0 as "2", and so read back as ints.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendInt(int64_t i, std::string* out) {
  // The longest text, "-9223372036854775808", takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The marker a container met again inside itself, or too deep, is written as.
std::string markerText(const Value& v) {
  if (v.IsList()) return "[...]";
  if (v.IsStruct()) return v.AsStruct()->TypeName() + "{...}";
  return "{...}";
}

// Walks one value and appends its JSON to the caller's string. A method that returns false has set
// err, and callers stop at once, leaving the partial text in place.
class Encoder {
 public:
  Encoder(std::string* out, std::string_view indent, bool pretty)
      : out_(out), indent_(indent), pretty_(pretty) {}

  // level counts the indentation and depth the nesting. They differ because an ok Result adds to
  // depth but writes no bracket of its own.
  bool Encode(const Value& v, int level, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        out_->append("null");
        return true;
      case Kind::Bool:
        out_->append(v.B() ? "true" : "false");
        return true;
      case Kind::Int:
        appendInt(v.I(), out_);
        return true;
      case Kind::Float:
        return Float(v.F());
      case Kind::Str:
        return String(v.S());
      case Kind::Result: {
        const runtime::ResultObj* r = v.AsResult();
        // Results are not entered in path_, so the depth count is what ends a long chain of them.
        // At the limit the break leads to the last line, which writes the Result's display text as
        // a string.
        if (depth >= kMaxDepth) break;
        if (r->ok) return Encode(r->val, level, depth + 1);
        std::string text = r->err.String();
        // A failed Result is laid out by hand as an object with the one member "error", in the
        // same layout that Members gives.
        out_->push_back('{');
        if (!Newline(level + 1)) return false;
        out_->append(pretty_ ? "\"error\": " : "\"error\":");
        if (!String(text) || !Newline(level)) return false;
        out_->push_back('}');
        return true;
      }
      case Kind::List:
      case Kind::Map:
      case Kind::Struct:
        return Container(v, level, depth);
      default:
        break;
    }
    return String(v.String());
  }

  std::string err;

 private:
  bool Float(double f) {
    // JSON has no literal for NaN or the infinities, so these end the whole encoding.
    if (std::isnan(f)) return Fail("NaN");
    if (std::isinf(f)) return Fail(f > 0 ? "+Inf" : "-Inf");
    appendFloat(f, out_);
    return true;
  }

  bool Fail(const char* what) {
    err = std::string("json: unsupported value: ") + what;
    return false;
  }

  // The text may grow no longer than a str can be. Checked before each append that can
  // be large, so deep nesting under a long indent, or one value met many times, stops
  // at the limit instead of exhausting memory on the way.
  bool Room(size_t more) {
    if (out_->size() + more <= runtime::kMaxStrBytes) return true;
    err = runtime::StrTooLong();
    return false;
  }

  bool String(std::string_view s) {
    // Room is asked for the text and its two quotes, but escapes can make it longer, '<' growing
    // from one byte to six. The second check catches that growth after the fact.
    if (!Room(s.size() + 2)) return false;
    jsonAppendString(s, out_);
    return Room(0);
  }

  bool Newline(int level) {
    if (!pretty_) return true;
    // At level 2 with a two-space indent this asks for 5 bytes: the line break and 2 * 2 spaces.
    if (!Room(1 + static_cast<size_t>(level) * indent_.size())) return false;
    out_->push_back('\n');
    for (int i = 0; i < level; ++i) out_->append(indent_);
    return true;
  }

  bool Container(const Value& v, int level, int depth) {
    // Comes first so that neither the fields nor the type name of a secret reach the output.
    if (v.IsStruct() && v.AsStruct()->IsSecret()) {
      out_->append("\"***\"");
      return true;
    }
    const runtime::Object* obj = v.Obj();
    // path_ lists the containers now open, so a value met again beside itself is encoded in full
    // and only one met inside itself becomes a marker. The search is linear in the nesting depth.
    if (depth >= kMaxDepth || std::find(path_.begin(), path_.end(), obj) != path_.end()) {
      return String(markerText(v));
    }
    path_.push_back(obj);
    // The result is held in ok so that the pop also happens after a failure.
    bool ok = v.IsList() ? List(v, level, depth) : Members(v, level, depth);
    path_.pop_back();
    return ok;
  }

  bool List(const Value& v, int level, int depth) {
    std::vector<Value> items = v.AsList()->Snapshot();
    // An empty list stays "[]" in the indented form too, with no line break inside.
    if (items.empty()) {
      out_->append("[]");
      return true;
    }
    out_->push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_->push_back(',');
      // Numbers, literals and brackets are appended unchecked; Room(0) after each item bounds what
      // they add up to.
      if (!Newline(level + 1) || !Encode(items[i], level + 1, depth + 1) || !Room(0)) return false;
    }
    if (!Newline(level)) return false;
    out_->push_back(']');
    return true;
  }

  // A map's entries or a struct's fields, written in ascending byte order of the keys.
  bool Members(const Value& v, int level, int depth) {
    // The names are views into entries or fields. Those two vectors are declared out here so that
    // they outlive the branches and stay unchanged while members is in use.
    std::vector<std::pair<std::string_view, Value>> members;
    std::vector<std::pair<Value, Value>> entries;
    std::vector<std::pair<std::string, Value>> fields;
    if (v.IsMap()) {
      entries = v.AsMap()->Entries();
      members.reserve(entries.size());
      for (const auto& [k, val] : entries) members.emplace_back(k.S(), val);
    } else {
      fields = v.AsStruct()->FieldsSnapshot();
      members.reserve(fields.size());
      for (const auto& [k, val] : fields) members.emplace_back(k, val);
    }
    if (members.empty()) {
      out_->append("{}");
      return true;
    }
    // The sort is skipped when the keys are already in order. Keys compare as unsigned bytes, so
    // "10" comes before "9" and "Z" before "a".
    if (!std::is_sorted(members.begin(), members.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out_->push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_->push_back(',');
      if (!Newline(level + 1) || !String(members[i].first)) return false;
      out_->append(pretty_ ? ": " : ":");
      if (!Encode(members[i].second, level + 1, depth + 1) || !Room(0)) return false;
    }
    if (!Newline(level)) return false;
    out_->push_back('}');
    return true;
  }

  std::string* out_;
  std::string_view indent_;
  bool pretty_;
  std::vector<const runtime::Object*> path_;
};

// ---- Reader -------------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte of the input as the reader's messages show it: in single quotes, escaped when
// not printable.
std::string quoteChar(unsigned char c) {
  // The two quote characters are written out here because the text below is escaped for double
  // quotes but shown in single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  appendUtf8(c, &utf8);
  std::string q = runtime::QuoteString(utf8);
  // Drops the double quotes at both ends and puts single ones in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Object keys repeat across the records of a document, and so do short values (tags,
// states, units); a small direct-mapped cache lets equal ones share one str. Keys and
// values share the one table, and only the slots in use are made and released, so that
// a reader, made for every line of a JSON Lines file, stays cheap to make.
class StrCache {
 public:
  static constexpr size_t kMaxKey = 64;
  // Longer values rarely repeat.
  static constexpr size_t kMaxValue = 16;

  StrCache() = default;
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;
  ~StrCache() {
    for (size_t w = 0; w < kWords; ++w) {
      // countr_zero finds the lowest set bit and bits &= bits - 1 clears it, so empty slots cost
      // nothing. Bit 3 of word 1 stands for slot 64 + 3 = 67.
      for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        SlotAt(w * 64 + static_cast<size_t>(std::countr_zero(bits)))->~Value();
      }
    }
  }

  // hash must be the MapObj::Hash of s, or equal texts would land in different slots. The slot is
  // hash % 512: a hash of 1000 gives slot 488, which is bit 40 of word 7. Two texts sharing a slot
  // displace each other, which costs a new str but never gives a wrong one, as the text is
  // compared.
  Value Get(std::string_view s, uint32_t hash) {
    const size_t i = hash % kSlots;
    Value* slot = SlotAt(i);
    const uint64_t bit = uint64_t{1} << (i % 64);
    if ((used_[i / 64] & bit) == 0) {
      ::new (slot) Value(runtime::Str(s));
      // Marked after the construction, so that a constructor that throws leaves no bit for the
      // destructor to act on.
      used_[i / 64] |= bit;
    } else if (slot->S() != s) {
      *slot = runtime::Str(s);
    }
    return *slot;
  }

 private:
  static constexpr size_t kSlots = 512;
  static constexpr size_t kWords = kSlots / 64;
  // The storage is raw bytes in which Get constructs the Values, hence the cast and std::launder.
  Value* SlotAt(size_t i) { return std::launder(reinterpret_cast<Value*>(slots_) + i); }

  uint64_t used_[kWords] = {};  // which slots hold a str
  // Left uninitialised on purpose of cost: used_ alone says which parts may be read.
  alignas(Value) unsigned char slots_[kSlots * sizeof(Value)];
};

// A recursive descent reader with one byte of lookahead. p_ only moves forward and views the
// caller's text, which must outlive the reader. After a failure the depth and the stacks keep what
// they held, so a failed reader is not to be used for another value.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Value* out) {
    SkipSpace();
    // Text with no value at all gives "EOF"; input that stops inside a value gives "unexpected
    // EOF" instead.
    if (p_ == end_) {
      err = "EOF";
      return false;
    }
    return ParseValue(out);
  }

  // Whether only white space follows what was read.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  std::string err;

 private:
  void SkipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  bool Unexpected() {
    err = "unexpected EOF";
    return false;
  }

  // Quotes the byte at p_, so callers must have ruled out the end of input and must leave p_ on
  // the offending byte.
  bool Invalid(const char* context) {
    err = "invalid character " + quoteChar(static_cast<unsigned char>(*p_)) + " " + context;
    return false;
  }

  bool ParseValue(Value* out) {
    if (p_ == end_) return Unexpected();
    switch (*p_) {
      case '{':
        return ParseObject(out);
      case '[':
        return ParseArray(out);
      case '"':
        return ParseString(out);
      case 't':
        return Literal("true", runtime::Bool(true), out);
      case 'f':
        return Literal("false", runtime::Bool(false), out);
      case 'n':
        return Literal("null", Value(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ParseNumber(out);
        return Invalid("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word, Value v, Value* out) {
    // ParseValue has already matched the first letter, so comparing starts at index 1. For "trux"
    // the message names 'x' and the expected 'e'. What follows a full word is left to the caller.
    ++p_;
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return Unexpected();
      if (*p_ != word[i]) {
        std::string ctx = "in literal " + std::string(word) + " (expecting " +
                          quoteChar(static_cast<unsigned char>(word[i])) + ")";
        return Invalid(ctx.c_str());
      }
    }
    *out = std::move(v);
    return true;
  }

  bool Enter() {
    // The matching decrement stands where the container closes; error returns skip it because they
    // end the whole read.
    if (++depth_ > kMaxDepth) {
      err = "exceeded max depth";
      return false;
    }
    return true;
  }

  // Items and members collect on shared stacks and move into containers of exactly
  // their size when the container closes, so no container keeps spare capacity.
  bool ParseArray(Value* out) {
    if (!Enter()) return false;
    ++p_;
    // Marks where this array's items begin on the shared stack. In [1,[2,3]] the inner array has
    // base 1, takes 2 and 3 off the stack, and is then pushed itself as the second item of the
    // outer one.
    const size_t base = items_.size();
    SkipSpace();
    if (p_ == end_) return Unexpected();
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Value item;
        if (!ParseValue(&item)) return false;
        items_.push_back(std::move(item));
        SkipSpace();
        if (p_ == end_) return Unexpected();
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          // Goes straight on to ParseValue, so a trailing comma as in "[1,]" fails on the ']' as
          // no beginning of a value.
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return Invalid("after array element");
      }
    }
    --depth_;
    std::vector<Value> list(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(base)),
                            std::make_move_iterator(items_.end()));
    // Drops the moved-from items and leaves those of the enclosing arrays in place; the stack
    // keeps its capacity for the next array.
    items_.resize(base);
    *out = runtime::List(std::move(list));
    return true;
  }

  // The hash is kept beside the key so that filling the map need not compute it again.
  struct Member {
    Value key;
    uint32_t hash;
    Value val;
  };

  bool ParseObject(Value* out) {
    if (!Enter()) return false;
    ++p_;
    const size_t base = members_.size();
    SkipSpace();
    if (p_ == end_) return Unexpected();
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        // Reads *p_ unchecked: both the way in and the comma branch have ruled out the end of
        // input. A trailing comma as in {"a":1,} fails here on the '}'.
        if (*p_ != '"') return Invalid("looking for beginning of object key string");
        std::string_view key;
        if (!ScanString(&keyBuf_, &key)) return false;
        uint32_t hash = runtime::MapObj::Hash(key);
        // key may view keyBuf_, which a nested object overwrites, so it has to become a str before
        // the value is parsed.
        Value k = key.size() <= StrCache::kMaxKey ? strs_.Get(key, hash) : runtime::Str(key);
        SkipSpace();
        if (p_ == end_) return Unexpected();
        if (*p_ != ':') return Invalid("after object key");
        ++p_;
        SkipSpace();
        Value val;
        if (!ParseValue(&val)) return false;
        members_.push_back({std::move(k), hash, std::move(val)});
        SkipSpace();
        if (p_ == end_) return Unexpected();
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          if (p_ == end_) return Unexpected();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return Invalid("after object key:value pair");
      }
    }
    --depth_;
    // Made with the exact member count; members of enclosing objects lie below base and are not
    // touched.
    Value m = runtime::NewMap(members_.size() - base);
    runtime::MapObj* map = m.AsMap();
    for (size_t i = base; i < members_.size(); ++i) {
      Member& mem = members_[i];
      // The map is still local to this call, so no lock is needed. Members go in by their order in
      // the text.
      map->SetUnlocked(mem.key, mem.hash, std::move(mem.val));
    }
    members_.resize(base);
    *out = std::move(m);
    return true;
  }

  bool ParseString(Value* out) {
    std::string_view s;
    // valBuf_ is separate from keyBuf_, and the str is made from the view before another string
    // can reuse the buffer.
    if (!ScanString(&valBuf_, &s)) return false;
    *out =
        s.size() <= StrCache::kMaxValue ? strs_.Get(s, runtime::MapObj::Hash(s)) : runtime::Str(s);
    return true;
  }

  // Reads the string literal at p_ (its opening quote). *text views either the input
  // itself (no escapes, valid UTF-8) or *buf holding the decoded bytes.
  bool ScanString(std::string* buf, std::string_view* text) {
    ++p_;
    const char* start = p_;
    while (p_ != end_ && !kEscape.special[static_cast<unsigned char>(*p_)]) ++p_;
    // Fast path: the whole literal was plain ASCII, so the view points into the input and nothing
    // is copied.
    if (p_ != end_ && *p_ == '"') {
      *text = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    // Slow path: the plain start is copied and decoding goes on from the first special byte. '<',
    // '>' and '&' also lead here, though they need no decoding, because the table is shared with
    // the encoder.
    buf->assign(start, static_cast<size_t>(p_ - start));
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *text = *buf;
        return true;
      }
      // Raw control bytes, line breaks included, must be escaped inside a JSON string.
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        if (!Escape(buf)) return false;
        continue;
      }
      if (c < 0x80) {
        buf->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      std::string_view rest(p_, static_cast<size_t>(end_ - p_));
      char32_t cp = 0;
      size_t n = runtime::DecodeUtf8(rest, 0, &cp);
      // A length of 1 tells a malformed byte from a genuine U+FFFD, which takes three bytes. The
      // malformed byte is replaced, and reading goes on with the next one.
      if (cp == runtime::kReplacementChar && n == 1) {
        appendUtf8(runtime::kReplacementChar, buf);
      } else {
        buf->append(p_, n);
      }
      p_ += n;
    }
    return Unexpected();
  }

  // Reads the four hex digits of a \u escape at p_.
  bool Hex4(char32_t* out) {
    char32_t v = 0;
    // Each digit shifts the value by four bits: "00e9" gives 0xE * 16 + 9 = 233. On success p_
    // stands after the fourth digit, on a bad one it stays there for the message.
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return Unexpected();
      int h = hexVal(*p_);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<char32_t>(h);
    }
    *out = v;
    return true;
  }

  bool Escape(std::string* buf) {
    ++p_;
    if (p_ == end_) return Unexpected();
    char c = *p_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf->push_back(c);
        break;
      case 'b':
        buf->push_back('\b');
        break;
      case 'f':
        buf->push_back('\f');
        break;
      case 'n':
        buf->push_back('\n');
        break;
      case 'r':
        buf->push_back('\r');
        break;
      case 't':
        buf->push_back('\t');
        break;
      case 'u': {
        ++p_;
        char32_t cp = 0;
        if (!Hex4(&cp)) return false;
        // The length test makes all six bytes of a second escape readable before they are
        // examined, without moving p_.
        if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          // A high surrogate pairs only with a low one; otherwise it stands alone as
          // U+FFFD and the next escape is read on its own.
          char32_t lo = 0;
          bool hex = true;
          for (int i = 2; i < 6; ++i) {
            int h = hexVal(p_[i]);
            // Bad digits are not reported here; p_ stays put, so the second escape fails when it
            // is read on its own.
            if (h < 0) hex = false;
            lo = lo * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
          }
          if (hex && lo >= 0xDC00 && lo < 0xE000) {
            p_ += 6;
            appendUtf8(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00), buf);
            return true;
          }
        }
        // Surrogates have no UTF-8 form, so one left without its partner is replaced.
        if (cp >= 0xD800 && cp < 0xE000) cp = runtime::kReplacementChar;
        appendUtf8(cp, buf);
        return true;
      }
      default:
        return Invalid("in string escape code");
    }
    ++p_;
    return true;
  }

  bool Digits() {
    bool any = false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
      any = true;
    }
    return any;
  }

  bool ParseNumber(Value* out) {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Unexpected();
      if (*p_ < '0' || *p_ > '9') return Invalid("in numeric literal");
    }
    // A leading zero stands alone: "012" reads as 0 and leaves "12" for the caller, where it fails
    // inside an array or object and in jsonParseWhole.
    if (*p_ == '0') {
      ++p_;
    } else {
      Digits();
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return Unexpected();
      if (!Digits()) return Invalid("after decimal point in numeric literal");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Unexpected();
      if (!Digits()) return Invalid("in exponent of numeric literal");
    }
    // A fraction or an exponent makes the number a float even when it is whole, as in 1.0 or 1e3.
    // An integer beyond 64 bits, such as 9223372036854775808, is refused by from_chars and read as
    // a double below.
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(start, p_, i);
      if (r.ec == std::errc() && r.ptr == p_) {
        *out = runtime::Int(i);
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars leaves d unchanged in this case, so strtod decides: 1e999 becomes infinity and
    // 1e-999 zero. It needs a terminated string, hence the copy.
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the float range: strtod gives the infinity (or zero) the literal denotes.
      std::string lit(start, p_);
      d = std::strtod(lit.c_str(), nullptr);
    }
    *out = runtime::Float(d);
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  StrCache strs_;
  std::string keyBuf_;
  std::string valBuf_;
  // Shared by all nesting levels; each open array or object owns the part above its own base.
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace

void jsonAppendString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Plain bytes are gathered into a run and appended at once; the code after it deals with the
    // single special character that ended the run.
    size_t run = i;
    while (run < n && !kEscape.special[static_cast<unsigned char>(s[run])]) ++run;
    out->append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t len = runtime::DecodeUtf8(s, i, &cp);
      // A malformed byte is written as the escape, one for each such byte, while a genuine U+FFFD
      // has length 3 and is copied as it is.
      if (cp == runtime::kReplacementChar && len == 1) {
        out->append("\\ufffd");
      } else if (cp == 0x2028 || cp == 0x2029) {
        appendU4(out, static_cast<unsigned>(cp));
      } else {
        out->append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        appendU4(out, c);
    }
    ++i;
  }
  out->push_back('"');
}

bool jsonBytes(const Value& v, std::string* out, std::string* err) {
  // The encoder appends, so text already in *out stays in front and counts towards the size limit.
  Encoder enc(out, "", false);
  if (enc.Encode(v, 0, 0)) return true;
  *err = enc.err;
  return false;
}

bool jsonMarshal(const Value& v, std::string* out, std::string* err) {
  return jsonBytes(v, out, err);
}

bool jsonIndentBytes(const Value& v, std::string_view indent, std::string* out, std::string* err) {
  // pretty is passed apart from indent, so an empty indent still gives line breaks and a space
  // after each colon.
  Encoder enc(out, indent, true);
  if (enc.Encode(v, 0, 0)) return true;
  *err = enc.err;
  return false;
}

bool jsonParse(std::string_view text, Value* out, std::string* err) {
  Reader r(text);
  // Success says nothing about the rest of the text: "1 2" gives the int 1.
  if (r.Read(out)) return true;
  *err = r.err;
  return false;
}

bool jsonParseWhole(std::string_view text, Value* out) {
  Reader r(text);
  // When text follows the value, the result is false although *out has already been set, so it
  // must be ignored then.
  return r.Read(out) && r.AtEnd();
}

}  // namespace vorn::stdlib
