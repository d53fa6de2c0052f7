// The `html` package: escaping the five special characters, decoding character
// references as the HTML tokenizer does in text, plain words of markup, and href targets.
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// The texts are held in place rather than pointed to: a table of some 2,000 pairs of
// pointers is relocated, a page at a time, on every start of vorn.
struct Entity {
  char name_chars[33];  // the longest name has 32 characters
  char text_chars[7];   // and the longest text 6 bytes of UTF-8; neither holds a NUL
  constexpr std::string_view name() const { return name_chars; }
  constexpr std::string_view text() const { return text_chars; }
};

constexpr Entity kEntities[] = {
#include "stdlib/files/html_entities.inc"
};

// The longest legacy name, which may match without its semicolon.
constexpr size_t kLongestLegacy = 6;

const Entity* findEntity(std::string_view name) {
  const Entity* end = std::end(kEntities);
  const Entity* it =
      std::lower_bound(std::begin(kEntities), end, name,
                       [](const Entity& e, std::string_view n) { return e.name() < n; });
  return it != end && it->name() == name ? it : nullptr;
}

// What the Windows-1252 code page puts at 0x80 to 0x9F.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void appendUTF8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at s[0] == '&' into out; the bytes of s it consumed.
size_t decodeReference(std::string_view s, std::string* out) {
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    char32_t x = 0;
    size_t digitsStart = i;
    while (i < s.size()) {
      int d = hex ? hexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Past the largest code point the value only needs to stay out of range.
      x = std::min<char32_t>(x * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
      ++i;
    }
    if (i == digitsStart) {
      out->push_back('&');
      return 1;
    }
    if (i < s.size() && s[i] == ';') ++i;
    if (x >= 0x80 && x <= 0x9F) {
      x = kCp1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      x = 0xFFFD;
    }
    appendUTF8(out, x);
    return i;
  }
  while (i < s.size() && isAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) {
    out->push_back('&');
    return 1;
  }
  if (const Entity* e = findEntity(name)) {
    out->append(e->text());
    return i;
  }
  size_t maxLen = std::min(name.size() - 1, kLongestLegacy);
  for (size_t j = maxLen; j > 1; --j) {
    if (const Entity* e = findEntity(name.substr(0, j))) {
      out->append(e->text());
      return j + 1;
    }
  }
  out->append(s.substr(0, i));
  return i;
}

std::string unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      i += decodeReference(s.substr(i), &out);
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Removes every "<...>" run, left to right; a "<" with no later ">" stays.
std::string removeTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

Value packageHTML() {
  auto hrefRe = std::make_shared<RE2>("(?i)href\\s*=\\s*[\"']([^\"']+)[\"']");
  Value p = pkg();
  set(p, "escape", [](Args a) -> Outcome { return runtime::Str(a.empty() ? "" : escape(a[0].String())); }, 2);
  set(p, "unescape", [](Args a) -> Outcome { return runtime::Str(a.empty() ? "" : unescape(a[0].String())); }, 1);
  set(p, "strip_tags", [](Args a) -> Outcome {
    if (a.empty()) return runtime::Str("");
    std::string text = unescape(removeTags(a[0].String()));
    std::string out;
    for (std::string_view w : textWords(text)) {
      if (!out.empty()) out += ' ';
      out += w;
    }
    return runtime::Str(out);
  }, 1);
  set(p, "links", [hrefRe](Args a) -> Outcome {
    std::vector<Value> out;
    if (a.empty()) return runtime::List(std::move(out));
    std::string text = a[0].String();
    re2::StringPiece input(text);
    re2::StringPiece target;
    std::unordered_set<std::string> seen;
    while (RE2::FindAndConsume(&input, *hrefRe, &target)) {
      std::string t(target.data(), target.size());
      if (seen.insert(t).second) out.push_back(runtime::Str(t));
    }
    return runtime::List(std::move(out));
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
