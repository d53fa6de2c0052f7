// The `xml` package: a strict XML 1.0 reader of the first element into node maps
// {name, text, attrs, children}, a compact writer, escaping and tree lookups. The
// reader resolves only the five predefined entities and character references: a
// document type declaration is skipped, never processed, so no external entity is read.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "xml";
// Shared bound for the reader's open elements, the writer's recursion and `walk`. Two error
// messages spell the number out as text, so changing it here means changing them too.
constexpr size_t kMaxDepth = 10000;
constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

Value xmlErr(std::string_view msg) { return errRes(msg, kKind); }


// The gaps in these ranges are deliberate: most control characters, the surrogates D800 to DFFF,
// and FFFE and FFFF are refused. Literal text, attribute values, CDATA and numeric references all
// go through this test, so `&#0;` fails just as a raw zero byte does.
bool isXmlChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// ASCII is listed by inclusion, while from C0 up a character is accepted unless excluded here. The
// colon counts as a name character, so a prefixed name is read as one piece and split later by
// `Qualify`.
bool isNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7 && c != 0x37E && !(c >= 0x2000 && c <= 0x200B) &&
          !(c >= 0x2E00 && c <= 0x2FEF) && !(c >= 0xD800 && c <= 0xF8FF) && c != 0xFFFE && c != 0xFFFF);
}
bool isNameChar(char32_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// One element being read: its raw name, namespace bindings and what it has gathered.
struct Frame {
  // The end tag is compared with this spelling, while `name` holds the namespace-resolved form
  // that goes into the node.
  std::string raw;  // prefix:local as written
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  // `Pop` uses this list to undo exactly what the start tag pushed into `scope_`, so the two must
  // stay in step.
  std::vector<std::pair<std::string, std::string>> bindings;  // prefix -> URI declared here
  // Trimmed, non-empty stretches of character data, in document order. They stay separate until
  // `NodeValue` joins them.
  std::vector<std::string> runs;
  std::vector<Value> children;
};

// A single-pass parser over one text. `Document` drives it with an explicit stack of frames
// instead of recursion, so nesting uses heap memory. Parsing methods return false on failure and
// the message waits in `err_`. Position, line count and scope are never reset, so each text needs
// its own reader.
class XmlReader {
 public:
  // Only a view is kept, so the caller's string must outlive the reader.
  explicit XmlReader(std::string_view text) : s_(text) {}

  // Writes `*out` only on success and `*err` only on failure.
  bool Read(Value* out, std::string* err) {
    bool ok = Document(out);
    if (!ok) *err = err_;
    return ok;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Past the end this yields a zero character, which a zero byte in the text also gives, so
  // callers that must tell the two apart check `AtEnd` as well.
  char Peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // `substr` throws when its start is beyond the text, so `i_` must never pass `s_.size()`. Code
  // that skips ahead first finds its terminator or else stops exactly at the end.
  bool StartsWith(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  // Keeps the first message, so a later failure can't hide the original cause. It returns false on
  // every path, which lets callers write `return Syntax(...)`.
  bool Syntax(std::string reason) {
    if (err_.empty()) err_ = "XML syntax error on line " + std::to_string(line_) + ": " + reason;
    return false;
  }
  bool Eof() { return Syntax("unexpected EOF"); }

  // The next character (line ends normalised to one line feed); false at the end or on
  // invalid UTF-8.
  bool Next(char32_t* cp) {
    if (AtEnd()) return false;
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '\r') {
      ++i_;
      // CR LF is consumed as a pair and counts as one line. A lone CR also becomes a line feed.
      if (Peek() == '\n') ++i_;
      ++line_;
      *cp = '\n';
      return true;
    }
    if (c < 0x80) {
      ++i_;
      if (c == '\n') ++line_;
      *cp = c;
      return true;
    }
    size_t n = runtime::DecodeUtf8(s_, i_, cp);
    // A replacement character that took one byte marks a decoding failure. A genuine U+FFFD in the
    // text takes three bytes and passes. On failure `i_` stays on the bad byte.
    if (*cp == runtime::kReplacementChar && n == 1) {
      badUtf8_ = true;
      return false;
    }
    i_ += n;
    return true;
  }

  // Turns the two reasons `Next` can fail into different messages, using the flag it leaves
  // behind.
  bool NextOrFail(char32_t* cp) {
    if (Next(cp)) return true;
    return badUtf8_ ? Syntax("invalid UTF-8") : Eof();
  }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      // Going through `Next` keeps the line count right. It can't fail here, because the loop has
      // already seen an ASCII space character.
      char32_t c;
      Next(&c);
    }
  }

  // Takes the longest run of name characters and leaves the position on the first character after
  // it. When no name starts here, the position is put back and no error is set, so the caller
  // chooses the message.
  bool Name(std::string* out) {
    size_t start = i_;
    char32_t c;
    if (!Next(&c) || !isNameStart(c)) {
      i_ = start;
      return false;
    }
    while (!AtEnd()) {
      size_t at = i_;
      if (!Next(&c)) break;
      if (!isNameChar(c)) {
        i_ = at;
        // `Next` counted this line feed as it was read. Since the position steps back and the
        // character will be read again, the count must step back too, or the line would be counted
        // twice.
        if (c == '\n') --line_;
        break;
      }
    }
    out->assign(s_.substr(start, i_ - start));
    return true;
  }

  // Reads an entity or character reference after '&' into *out.
  bool Entity(std::string* out) {
    // The distance limit keeps a stray ampersand from pairing with a semicolon far away in the
    // text. The line count needs no update for the jump, because a reference containing a line
    // break matches no accepted form and fails.
    size_t semi = s_.find(';', i_);
    if (semi == std::string_view::npos || semi - i_ > 64) return Syntax("invalid character entity & (no semicolon)");
    std::string_view ref = s_.substr(i_, semi - i_);
    i_ = semi + 1;
    if (ref == "lt") {
      out->push_back('<');
    } else if (ref == "gt") {
      out->push_back('>');
    } else if (ref == "amp") {
      out->push_back('&');
    } else if (ref == "apos") {
      out->push_back('\'');
    } else if (ref == "quot") {
      out->push_back('"');
    } else if (ref.size() > 1 && ref[0] == '#') {
      uint32_t v = 0;
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits fit in 32 bits in either base, so an accepted number can't wrap round to a
      // valid character. Longer input may wrap in the loop below, but `ok` is already false by
      // then.
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        int x = d >= '0' && d <= '9' ? d - '0'
                : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                               : -1;
        if (x < 0) ok = false;
        // For `&#x41;` the digits are "41": 0 * 16 + 4 = 4, then 4 * 16 + 1 = 65, which is "A".
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(x < 0 ? 0 : x);
      }
      if (!ok || !isXmlChar(v)) return Syntax("invalid character entity &" + std::string(ref) + ";");
      appendUtf8(v, out);
    } else {
      return Syntax("invalid character entity &" + std::string(ref) + ";");
    }
    return true;
  }

  // Skips to just past `end`; false when the text ends first.
  bool SkipPast(std::string_view end) {
    size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) {
      i_ = s_.size();
      return Eof();
    }
    // The jump bypasses `Next`, so the line feeds in the skipped stretch are counted here to keep
    // later error messages accurate.
    line_ += std::count(s_.begin() + static_cast<ptrdiff_t>(i_), s_.begin() + static_cast<ptrdiff_t>(at), '\n');
    i_ = at + end.size();
    return true;
  }

  // At "<?": a processing instruction; the XML declaration's version and encoding
  // are checked.
  bool ProcInst() {
    i_ += 2;
    size_t start = i_;
    size_t at = s_.find("?>", i_);
    if (at == std::string_view::npos) {
      i_ = s_.size();
      return Eof();
    }
    std::string_view body = s_.substr(start, at - start);
    // The terminator is known to exist. The second search is made for its side effects: moving
    // past it and counting lines.
    if (!SkipPast("?>")) return false;
    std::string_view target = body.substr(0, body.find_first_of(" \t\r\n"));
    // Other instructions are dropped without looking at their content. The target is the text up
    // to the first white space, so `xml-stylesheet` is not mistaken for the declaration.
    if (target != "xml") return true;
    std::string version = PseudoAttr(body, "version");
    // An absent version comes back as an empty string and is accepted, and the same goes for the
    // encoding below.
    if (!version.empty() && version != "1.0") {
      err_ = "xml: unsupported version " + runtime::QuoteString(version) + "; only version 1.0 is supported";
      return false;
    }
    std::string enc = PseudoAttr(body, "encoding");
    std::string lower = enc;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!enc.empty() && lower != "utf-8" && lower != "utf8") {
      err_ = "xml: encoding " + runtime::QuoteString(enc) + " declared but only UTF-8 is supported";
      return false;
    }
    return true;
  }

  // Finds the name, then the next equals sign, then the next quote, and returns the text up to the
  // matching quote. In `xml version="1.0"` the name is at 4, the equals sign at 11 and the quotes
  // at 12 and 16, giving the three characters from 13. A missing piece gives an empty string, the
  // same as an empty value.
  static std::string PseudoAttr(std::string_view body, std::string_view name) {
    size_t at = body.find(name);
    if (at == std::string_view::npos) return "";
    size_t eq = body.find('=', at + name.size());
    if (eq == std::string_view::npos) return "";
    size_t q = body.find_first_of("'\"", eq);
    if (q == std::string_view::npos) return "";
    size_t end = body.find(body[q], q + 1);
    if (end == std::string_view::npos) return "";
    return std::string(body.substr(q + 1, end - q - 1));
  }

  // At "<!": a comment, a CDATA section (its text into *cdata) or a directive.
  bool Bang(std::string* cdata, bool* isCdata) {
    *isCdata = false;
    if (StartsWith("<!--")) {
      i_ += 4;
      size_t at = s_.find("--", i_);
      if (at == std::string_view::npos) {
        i_ = s_.size();
        return Eof();
      }
      line_ += std::count(s_.begin() + static_cast<ptrdiff_t>(i_), s_.begin() + static_cast<ptrdiff_t>(at), '\n');
      i_ = at + 2;
      // The search stops at the first double hyphen, so that pair has to be the one closing the
      // comment: `<!-- a -- b -->` is an error.
      if (Peek() != '>') return Syntax("invalid sequence \"--\" not allowed in comments");
      ++i_;
      return true;
    }
    if (StartsWith("<![CDATA[")) {
      i_ += 9;
      size_t at = s_.find("]]>", i_);
      if (at == std::string_view::npos) {
        i_ = s_.size();
        return Eof();
      }
      *isCdata = true;
      cdata->clear();
      // The section is read character by character rather than copied, so that UTF-8 checks,
      // line-end normalisation and line counting apply. Ampersands and angle brackets stay
      // literal.
      while (i_ < at) {
        char32_t c;
        if (!NextOrFail(&c)) return false;
        if (!isXmlChar(c)) return IllegalChar(c);
        appendUtf8(c, cdata);
      }
      i_ = at + 3;
      return true;
    }
    // A directive such as a document type declaration: skipped whole, quotes and an
    // internal subset in brackets included, and never interpreted.
    i_ += 2;
    // Counts open angle brackets, the directive's own included. For `<!DOCTYPE r [<!ELEMENT r
    // ANY>]>` the depth goes 1, 2, 1, 0 and reading stops after the last bracket. Brackets inside
    // quotes don't count.
    int depth = 1;
    char quote = 0;
    while (depth > 0) {
      char32_t c;
      if (!NextOrFail(&c)) return false;
      if (quote != 0) {
        if (c == static_cast<char32_t>(quote)) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = static_cast<char>(c);
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        --depth;
      }
    }
    return true;
  }

  bool IllegalChar(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return Syntax(std::string("illegal character code ") + buf);
  }

  // The namespace name of a prefix in scope, or the prefix itself when unbound.
  std::string Resolve(const std::string& prefix, bool element) {
    if (prefix == "xml") return kXmlNamespace;
    if (prefix == "xmlns") return prefix;
    // The default namespace applies to elements only. An attribute without a prefix belongs to no
    // namespace.
    if (prefix.empty() && !element) return "";
    auto it = scope_.find(prefix);
    // `back()` is valid because `Pop` erases a prefix as soon as its list is empty. The last entry
    // is the innermost declaration, which hides outer ones.
    return it != scope_.end() ? it->second.back() : prefix;
  }

  // Builds the name scripts see. With `p` bound to `urn:a`, `p:x` becomes `urn:a:x`; with `p`
  // unbound it stays `p:x`. An empty namespace name, as after `xmlns=""`, leaves just the local
  // part.
  std::string Qualify(const std::string& raw, bool element) {
    size_t colon = raw.find(':');
    std::string prefix = colon == std::string::npos ? "" : raw.substr(0, colon);
    std::string local = colon == std::string::npos ? raw : raw.substr(colon + 1);
    if (!element && prefix.empty()) return local;
    std::string ns = Resolve(prefix, element);
    return ns.empty() ? local : ns + ":" + local;
  }

  // Closes the innermost element: its bindings leave the scope.
  void Pop(std::vector<Frame>* stack) {
    for (const auto& binding : stack->back().bindings) {
      auto it = scope_.find(binding.first);
      it->second.pop_back();
      if (it->second.empty()) scope_.erase(it);
    }
    stack->pop_back();
  }

  // At '<' of a start tag: reads the tag onto the stack; *selfClosing for "/>".
  bool StartTag(std::vector<Frame>* stack, bool* selfClosing) {
    ++i_;
    Frame f;
    if (!Name(&f.raw)) return Syntax("expected element name after <");
    // Attributes are held back under their raw names until the whole tag is read, because a
    // namespace declaration may come after the attributes that use its prefix.
    std::vector<std::pair<std::string, std::string>> rawAttrs;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() == '/') {
        ++i_;
        if (Peek() != '>') return AtEnd() ? Eof() : Syntax("expected /> in element");
        ++i_;
        *selfClosing = true;
        break;
      }
      if (Peek() == '>') {
        ++i_;
        *selfClosing = false;
        break;
      }
      std::string an;
      if (!Name(&an)) return Syntax("expected attribute name in element");
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() != '=') return Syntax("attribute name without = in element");
      ++i_;
      SkipSpace();
      if (AtEnd()) return Eof();
      char q = Peek();
      if (q != '"' && q != '\'') return Syntax("unquoted or missing attribute value in element");
      ++i_;
      std::string val;
      for (;;) {
        if (AtEnd()) return Eof();
        if (Peek() == q) {
          ++i_;
          break;
        }
        if (Peek() == '<') return Syntax("unescaped < inside quoted string");
        if (Peek() == '&') {
          ++i_;
          // The decoded text goes straight into the value, so `&lt;` or an escaped quote doesn't
          // trip the checks on literal characters above.
          if (!Entity(&val)) return false;
          continue;
        }
        char32_t c;
        if (!NextOrFail(&c)) return false;
        if (!isXmlChar(c)) return IllegalChar(c);
        appendUtf8(c, &val);
      }
      if (an == "xmlns") {
        f.bindings.emplace_back("", val);
      } else if (an.rfind("xmlns:", 0) == 0) {
        f.bindings.emplace_back(an.substr(6), val);
      }
      rawAttrs.emplace_back(std::move(an), std::move(val));
    }
    stack->push_back(std::move(f));
    Frame& top = stack->back();
    // Must come before the `Qualify` calls below, since a tag's own declarations already apply to
    // its name and attributes.
    for (const auto& [prefix, uri] : top.bindings) scope_[prefix].push_back(uri);
    top.name = Qualify(top.raw, true);
    // A repeated attribute keeps its first place and takes the last value.
    std::unordered_map<std::string, size_t> seen;
    for (auto& [an, val] : rawAttrs) {
      std::string key = an == "xmlns" ? an : Qualify(an, false);
      // The map stores the attribute's index in `top.attrs`. Keys are compared after
      // qualification, so `a="1" b="2" a="3"` gives a = 3, b = 2, and two prefixes bound to one
      // namespace also collide. `emplace` copies the key, which is why it can still be moved
      // afterwards.
      auto [it, fresh] = seen.emplace(key, top.attrs.size());
      if (fresh) {
        top.attrs.emplace_back(std::move(key), std::move(val));
      } else {
        top.attrs[it->second].second = std::move(val);
      }
    }
    if (stack->size() > kMaxDepth) return Syntax("elements nested more than 10000 deep");
    return true;
  }

  // Moves the children out of the frame, so call it once per element, just before the frame is
  // popped.
  static Value NodeValue(Frame& f) {
    std::string text;
    for (const std::string& r : f.runs) {
      // Runs are joined with one space: `<p>a<b/>c</p>` yields the text "a c".
      if (!text.empty()) text.push_back(' ');
      text.append(r);
    }
    Value attrs = runtime::NewMap();
    for (auto& [k, v] : f.attrs) attrs.AsMap()->Set(k, runtime::Str(v));
    Value m = runtime::NewMap();
    m.AsMap()->Set("name", runtime::Str(f.name));
    m.AsMap()->Set("text", runtime::Str(trimUnicodeSpace(text)));
    m.AsMap()->Set("attrs", attrs);
    m.AsMap()->Set("children", runtime::List(std::move(f.children)));
    return m;
  }

  // White space between tags trims to nothing and is dropped, so indentation never shows up in a
  // node's text.
  static void AddRun(Frame& f, std::string_view run) {
    std::string_view t = trimUnicodeSpace(run);
    if (!t.empty()) f.runs.emplace_back(t);
  }

  bool Document(Value* out) {
    // Up to the first start tag everything is skipped.
    for (;;) {
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) {
        err_ = "no root element";
        return false;
      }
      line_ += std::count(s_.begin() + static_cast<ptrdiff_t>(i_), s_.begin() + static_cast<ptrdiff_t>(lt), '\n');
      i_ = lt;
      if (StartsWith("<?")) {
        if (!ProcInst()) return false;
        continue;
      }
      if (StartsWith("<!")) {
        std::string ignored;
        bool cdata = false;
        if (!Bang(&ignored, &cdata)) return false;
        continue;
      }
      // `</` is tested before falling through, because `StartTag` would otherwise report it as a
      // missing element name.
      if (StartsWith("</")) return Syntax("unexpected end element");
      break;
    }
    std::vector<Frame> stack;
    bool selfClosing = false;
    if (!StartTag(&stack, &selfClosing)) return false;
    if (selfClosing) {
      *out = NodeValue(stack.back());
      return true;
    }
    // Character data since the last markup. References and literal characters append to the same
    // run, so `a&amp;b` stays in one piece.
    std::string run;
    std::string cdata;
    for (;;) {
      if (AtEnd()) return Eof();
      char c = Peek();
      if (c == '&') {
        ++i_;
        if (!Entity(&run)) return false;
        continue;
      }
      if (c != '<') {
        char32_t cp;
        if (!NextOrFail(&cp)) return false;
        if (!isXmlChar(cp)) return IllegalChar(cp);
        appendUtf8(cp, &run);
        continue;
      }
      // Any markup ends the run, comments and processing instructions included, so `a<!---->b`
      // becomes the two runs "a" and "b".
      AddRun(stack.back(), run);
      run.clear();
      if (StartsWith("<?")) {
        if (!ProcInst()) return false;
        continue;
      }
      if (StartsWith("<!")) {
        bool isCdata = false;
        if (!Bang(&cdata, &isCdata)) return false;
        if (isCdata) AddRun(stack.back(), cdata);
        continue;
      }
      if (StartsWith("</")) {
        i_ += 2;
        std::string name;
        if (!Name(&name)) return Syntax("expected element name after </");
        SkipSpace();
        if (AtEnd()) return Eof();
        if (Peek() != '>') return Syntax("invalid characters between </" + name + " and >");
        ++i_;
        // Raw spellings are compared, so an end tag must repeat the same prefix even if another
        // prefix names the same namespace.
        if (name != stack.back().raw) {
          return Syntax("element <" + stack.back().raw + "> closed by </" + name + ">");
        }
        // The node has to be built first, as `Pop` destroys the frame it is made from.
        Value node = NodeValue(stack.back());
        Pop(&stack);
        if (stack.empty()) {
          *out = std::move(node);
          return true;
        }
        stack.back().children.push_back(std::move(node));
        continue;
      }
      if (!StartTag(&stack, &selfClosing)) return false;
      if (selfClosing) {
        Value node = NodeValue(stack.back());
        Pop(&stack);
        // After the pop, `back()` is the parent. It exists because a self-closing root returned
        // before this loop began.
        stack.back().children.push_back(std::move(node));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int64_t line_ = 1;
  bool badUtf8_ = false;
  std::string err_;
  // For each prefix bound by an open element, its namespace names, innermost last.
  std::unordered_map<std::string, std::vector<std::string>> scope_;
};

// ---- Writing and lookups ----------------------------------------------------------

void xmlEscape(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = runtime::DecodeUtf8(s, i, &cp);
    // As in the reader, a one-byte replacement character means undecodable input. Such a byte,
    // like a character XML forbids, is written as U+FFFD, so escaping doesn't fail.
    bool bad = cp == runtime::kReplacementChar && n == 1;
    switch (cp) {
      case '"': out->append("&#34;"); break;
      case '\'': out->append("&#39;"); break;
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      // Tabs and line ends are written as references because an XML parser may turn the literal
      // characters into spaces inside attribute values, and a literal carriage return into a line
      // feed.
      case '\t': out->append("&#x9;"); break;
      case '\n': out->append("&#xA;"); break;
      case '\r': out->append("&#xD;"); break;
      default:
        if (bad || !isXmlChar(cp)) {
          out->append("\xEF\xBF\xBD");
        } else {
          out->append(s.substr(i, n));
        }
    }
    i += n;
  }
}

// Makes one pass and doesn't rescan its output, so `&amp;lt;` becomes `&lt;` and not `<`. An
// ampersand that starts none of the five names is copied unchanged.
std::string xmlUnescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [ent, ch] : kEntities) {
        if (s.substr(i, ent.size()) == ent) {
          out.push_back(ch);
          i += ent.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// A missing key and a null value both give the default; other values are converted to their
// display text.
std::string entryText(const Value& node, std::string_view key, std::string_view def) {
  Value v;
  if (!mapGet(node, key, &v) || v.IsNull()) return std::string(def);
  return displayText(v);
}

class XmlWriter {
 public:
  std::string out;

  // Appends the element and its subtree to `out`. On false, `out` holds a partial document and
  // must be discarded.
  bool Node(const Value& v, size_t depth) {
    const runtime::Object* obj = v.Obj();
    if (depth > kMaxDepth || (obj != nullptr && onPath_.count(obj) != 0)) return false;
    std::string name = entryText(v, "name", "item");
    out.push_back('<');
    out.append(name);
    Value attrs;
    if (mapGet(v, "attrs", &attrs) && attrs.IsMap()) {
      for (const auto& [k, val] : attrs.AsMap()->Entries()) {
        out.push_back(' ');
        out.append(k.S());
        out.append("=\"");
        xmlEscape(displayText(val), &out);
        out.push_back('"');
      }
    }
    std::string text = entryText(v, "text", "");
    Value children;
    std::vector<Value> kids;
    if (mapGet(v, "children", &children) && children.IsList()) kids = children.AsList()->Snapshot();
    // An element with neither text nor children is written in the short form, even if the text key
    // is present but empty.
    if (kids.empty() && text.empty()) {
      out.append("/>");
      return true;
    }
    out.push_back('>');
    // All text comes before the children, since a node doesn't record where its runs stood.
    // `<p>a<b/>c</p>`, read and written back, gives `<p>a c<b/></p>`.
    xmlEscape(text, &out);
    if (obj != nullptr) onPath_.insert(obj);
    for (const Value& kid : kids) {
      if (!Node(kid, depth + 1)) return false;
    }
    // Only ancestors stay in the set, so one node may appear several times as a sibling; only a
    // node inside itself is refused.
    if (obj != nullptr) onPath_.erase(obj);
    out.append("</");
    out.append(name);
    out.push_back('>');
    return true;
  }

 private:
  std::unordered_set<const runtime::Object*> onPath_;
};

std::string nodeName(const Value& node) { return entryText(node, "name", ""); }

// Pre-order walk from `node`; `visit` returns true to stop. A node met again below
// itself, or past the nesting bound, is not descended into.
template <typename Visit>
void walk(const Value& root, Visit visit) {
  struct Item {
    Value v;
    size_t depth;
  };
  std::vector<Item> todo{{root, 0}};
  // The ancestors of the current item that were descended into, with their depths in the parallel
  // `pathDepth`. Both grow and shrink together, and depths rise towards the back.
  std::vector<const runtime::Object*> path;
  std::vector<size_t> pathDepth;
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    // Drops finished branches. Going from an item at depth 3 to one at depth 1 removes the entries
    // at depths 1 and 2 and leaves only the root.
    while (!pathDepth.empty() && pathDepth.back() >= it.depth) {
      path.pop_back();
      pathDepth.pop_back();
    }
    // The visit comes before the cycle and depth checks, so a repeated node is still reported once
    // more before the walk refuses to descend.
    if (visit(it.v)) return;
    Value children;
    if (!it.v.IsMap() || !mapGet(it.v, "children", &children) || !children.IsList()) continue;
    if (it.depth >= kMaxDepth || std::find(path.begin(), path.end(), it.v.Obj()) != path.end()) continue;
    path.push_back(it.v.Obj());
    pathDepth.push_back(it.depth);
    std::vector<Value> kids = children.AsList()->Snapshot();
    // The stack hands back the last item first, so children are pushed in reverse to be visited in
    // document order.
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back({*k, it.depth + 1});
  }
}

}  // namespace

Value packageXML() {
  Value m = pkg();
  set(
      m, "parse",
      [](Args args) -> Outcome {
        if (args.empty()) return xmlErr("xml.parse(s)");
        // This local string backs the reader's view and has to stay alive until `Read` returns.
        std::string text = displayText(args[0]);
        XmlReader r(text);
        Value out;
        std::string err;
        if (!r.Read(&out, &err)) return xmlErr(err);
        return runtime::Ok(std::move(out));
      },
      1);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("");
        // A string is returned as it is, without escaping.
        if (args[0].IsStr()) return args[0];
        if (!args[0].IsMap()) return xmlErr("xml.stringify expects map node or string");
        XmlWriter w;
        if (!w.Node(args[0], 0)) return xmlErr("xml.stringify: node nested more than 10000 deep or inside itself");
        return runtime::Str(w.out);
      },
      1);
  set(
      m, "escape",
      [](Args args) -> Outcome {
        std::string out;
        if (!args.empty()) xmlEscape(displayText(args[0]), &out);
        return runtime::Str(out);
      },
      1);
  set(
      m, "unescape",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("");
        return runtime::Str(xmlUnescape(displayText(args[0])));
      },
      1);
  set(
      m, "find",
      [](Args args) -> Outcome {
        if (args.size() < 2) return Value();
        std::string name = displayText(args[1]);
        Value found;
        // The walk begins with the given node itself, so it can be its own match. With no match
        // `found` stays a default value.
        walk(args[0], [&](const Value& n) {
          if (nodeName(n) != name) return false;
          found = n;
          return true;
        });
        return found;
      },
      2);
  set(
      m, "findall",
      [](Args args) -> Outcome {
        std::vector<Value> out;
        if (args.size() >= 2) {
          std::string name = displayText(args[1]);
          walk(args[0], [&](const Value& n) {
            if (nodeName(n) == name) out.push_back(n);
            // Never stops the walk, so matches nested inside other matches are collected too.
            return false;
          });
        }
        return runtime::List(std::move(out));
      },
      2);
  set(
      m, "text",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("");
        return runtime::Str(entryText(args[0], "text", ""));
      },
      1);
  set(
      m, "attr",
      [](Args args) -> Outcome {
        if (args.size() < 2) return Value();
        Value attrs;
        Value v;
        // Keys are the qualified names the reader produced: an attribute `p:id` with `p` bound to
        // `urn:a` is looked up as `urn:a:id`.
        if (mapGet(args[0], "attrs", &attrs) && mapGet(attrs, displayText(args[1]), &v)) return v;
        return Value();
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
