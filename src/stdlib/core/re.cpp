// The `re` package: regular expressions in RE2 syntax, matched leftmost-first in time
// linear in the text. Patterns and texts are display texts; results are matched text,
// never positions. Compiled patterns are kept in a small shared cache, so a loop that
// calls a member with one pattern compiles it once.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/iter.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"
#include "token/utf8.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

using Pattern = std::shared_ptr<const RE2>;

// Groups nested deeper than this are refused before compiling: RE2's compile time grows
// with the square of the depth.
constexpr int kMaxNesting = 1000;

// The pattern as this RE2 takes it: it knows named groups only as (?P<name>...), so each
// (?<name> outside escapes and character classes is rewritten (look-behind, (?<= and
// (?<!, is left for RE2 to refuse). Also measures the deepest nesting of groups.
std::string prepare(std::string_view p, bool* renamed, int* depth) {
  std::string out;
  out.reserve(p.size() + 4);
  *renamed = false;
  *depth = 0;
  int open = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'Q') {
        // A quoted run goes up to \E (or the end) unchanged.
        size_t end = p.find("\\E", i + 2);
        end = end == std::string_view::npos ? p.size() : end + 2;
        out += p.substr(i, end - i);
        i = end;
        continue;
      }
      out += p.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') j++;
      if (j < p.size() && p[j] == ']') j++;  // a leading ] is a member
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p.substr(j, 2) == "[:") {
          size_t close = p.find(":]", j + 2);
          j = close == std::string_view::npos ? j + 1 : close + 2;
        } else {
          j++;
        }
      }
      j = std::min(j + 1, p.size());
      out += p.substr(i, j - i);
      i = j;
      continue;
    }
    if (c == '(') *depth = std::max(*depth, ++open);
    if (c == ')') open--;
    if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      *renamed = true;
      i += 3;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

std::string problemText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

// The message of a pattern that did not compile, naming the offending part as the
// script wrote it.
std::string compileError(const RE2& re, std::string_view pattern, bool renamed) {
  std::string part = re.error_arg();
  if (part.empty()) part = pattern;
  if (renamed && part.find("(?P<") != std::string::npos &&
      pattern.find(part) == std::string_view::npos) {
    for (size_t at = part.find("(?P<"); at != std::string::npos; at = part.find("(?P<", at + 3)) {
      part.erase(at + 2, 1);
    }
  }
  return "error parsing regexp: " + problemText(re.error_code()) + ": `" + part + "`";
}

// Compiled patterns by their text, most recently used first. Bounded in entries and in
// pattern bytes, so a stream of distinct patterns cannot grow memory without end.
class PatternCache {
 public:
  Pattern Get(std::string_view pattern) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(pattern);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  void Put(std::string_view pattern, Pattern re) {
    if (pattern.size() > kMaxBytes / 8) return;
    std::lock_guard<std::mutex> g(mu_);
    if (index_.count(pattern) != 0) return;
    lru_.emplace_front(pattern, std::move(re));
    index_.emplace(lru_.front().first, lru_.begin());
    bytes_ += pattern.size();
    while (lru_.size() > kEntries || bytes_ > kMaxBytes) {
      bytes_ -= lru_.back().first.size();
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }

 private:
  // Each compiled pattern may hold several megabytes of matching state.
  static constexpr size_t kEntries = 32;
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  std::mutex mu_;
  std::list<std::pair<std::string, Pattern>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, Pattern>>::iterator> index_;
  size_t bytes_ = 0;
};

PatternCache& cache() {
  static auto* c = new PatternCache();
  return *c;
}

// The few patterns this thread used last, looked up before the shared cache so that a
// loop with one pattern takes no lock. `source` holds the str the pattern was last given
// as: while it is held no other str can have its address, so a call with that very str
// (a loop's pattern constant) is answered without comparing texts.
struct Recent {
  std::string pattern;
  Pattern re;
  Value source;
};
constexpr size_t kRecent = 4;
thread_local std::array<Recent, kRecent> recent;
thread_local size_t recentNext = 0;

void remember(std::string_view pattern, const Pattern& re, const Value& source) {
  Recent& slot = recent[recentNext];
  recentNext = (recentNext + 1) % kRecent;
  slot.pattern = pattern;
  slot.re = re;
  slot.source = source.IsStr() ? source : Value();
}

// compile for a pattern not given as one of the recent strs.
[[gnu::noinline]] const RE2* compileText(std::string_view pattern, const Value& source,
                                         Value* err) {
  const bool str = source.IsStr();
  for (Recent& r : recent) {
    if (r.re == nullptr) continue;
    if (r.pattern == pattern) {
      if (str) r.source = source;
      return r.re.get();
    }
  }
  if (Pattern hit = cache().Get(pattern)) {
    remember(pattern, hit, source);
    return hit.get();
  }
  bool renamed = false;
  int depth = 0;
  std::string rewritten = prepare(pattern, &renamed, &depth);
  if (depth > kMaxNesting) {
    *err = errRes(
        "error parsing regexp: expression nests too deeply: `" + std::string(pattern) + "`", "re");
    return nullptr;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(rewritten, opts);
  if (!re->ok()) {
    *err = errRes(compileError(*re, pattern, renamed), "re");
    return nullptr;
  }
  cache().Put(pattern, re);
  remember(pattern, re, source);
  return re.get();
}

// The compiled pattern, or null with the Err result in *err; `source` is the value the
// pattern text was read from. The pattern stays alive at least until this thread's next
// call of compile.
const RE2* compile(std::string_view pattern, const Value& source, Value* err) {
  if (const runtime::Object* s = source.Obj(); s != nullptr && source.IsStr()) {
    for (const Recent& r : recent) {
      if (r.source.Obj() == s) return r.re.get();
    }
  }
  return compileText(pattern, source, err);
}

// One call's pattern and text, read from its first two arguments.
struct Call {
  std::string patternHold;
  std::string textHold;
  std::string_view patternText;
  std::string_view text;
  const RE2* re = nullptr;
  Value err;

  // False with `err` set when the pattern does not compile.
  bool Read(Args a) {
    patternText = displayText(a[0], &patternHold);
    text = displayText(a[1], &textHold);
    re = compile(patternText, a[0], &err);
    return re != nullptr;
  }
  int Groups() const { return re->NumberOfCapturingGroups(); }
};

using Span = re2::StringPiece;

// Every successive non-overlapping match, with `groups` groups besides the whole match:
// after a match the search resumes at its end; an empty match right after the previous
// match is skipped, and after an empty match the search moves on one character. `fn`
// gets the spans (an absent group has a null data pointer) and returns false to stop.
template <typename Fn>
void eachMatch(const RE2& re, std::string_view text, int groups, Fn fn) {
  std::vector<Span> m(static_cast<size_t>(groups) + 1);
  const Span whole(text.data(), text.size());
  size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
      break;
    }
    const auto begin = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = begin + m[0].size();
    bool accept = true;
    if (end == pos) {
      accept = static_cast<std::ptrdiff_t>(begin) != prevEnd;
      if (pos < text.size()) {
        char32_t cp;
        pos += runtime::DecodeUtf8(text, pos, &cp);
      } else {
        pos = text.size() + 1;
      }
    } else {
      pos = end;
    }
    prevEnd = static_cast<std::ptrdiff_t>(end);
    if (accept && !fn(m)) return;
  }
}

Value groupList(const std::vector<Span>& m) {
  std::vector<Value> items;
  items.reserve(m.size());
  for (const Span& s : m) {
    items.push_back(runtime::Str(s.data() == nullptr ? std::string_view()
                                                     : std::string_view(s.data(), s.size())));
  }
  return runtime::List(std::move(items));
}

Outcome isMatch(Args a) {
  if (a.size() < 2) return runtime::Bool(false);
  if (a[0].IsStr() && a[1].IsStr()) {
    // Both texts as they are, without the holders of shown values.
    Value err;
    const RE2* re = compile(a[0].S(), a[0], &err);
    if (re == nullptr) return err;
    const std::string_view text = a[1].S();
    return runtime::Bool(
        re->Match(Span(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0));
  }
  Call c;
  if (!c.Read(a)) return c.err;
  return runtime::Bool(c.re->Match(Span(c.text.data(), c.text.size()), 0, c.text.size(),
                                   RE2::UNANCHORED, nullptr, 0));
}

Outcome find(Args a) {
  if (a.size() < 2) return Value();
  Call c;
  if (!c.Read(a)) return c.err;
  Span m;
  if (!c.re->Match(Span(c.text.data(), c.text.size()), 0, c.text.size(), RE2::UNANCHORED, &m, 1) ||
      m.empty()) {
    return Value();
  }
  return runtime::Str(std::string_view(m.data(), m.size()));
}

Outcome findAll(Args a) {
  if (a.size() < 2) return runtime::List({});
  Call c;
  if (!c.Read(a)) return c.err;
  std::vector<Value> out;
  eachMatch(*c.re, c.text, 0, [&](const std::vector<Span>& m) {
    out.push_back(runtime::Str(std::string_view(m[0].data(), m[0].size())));
    return true;
  });
  return runtime::List(std::move(out));
}

Outcome findAllGroups(Args a) {
  if (a.size() < 2) return runtime::List({});
  Call c;
  if (!c.Read(a)) return c.err;
  std::vector<Value> out;
  eachMatch(*c.re, c.text, c.Groups(), [&](const std::vector<Span>& m) {
    out.push_back(groupList(m));
    return true;
  });
  return runtime::List(std::move(out));
}

Outcome groups(Args a) {
  if (a.size() < 2) return errRes("re.groups(pattern, text)", "re");
  Call c;
  if (!c.Read(a)) return c.err;
  std::vector<Span> m(static_cast<size_t>(c.Groups()) + 1);
  if (!c.re->Match(Span(c.text.data(), c.text.size()), 0, c.text.size(), RE2::UNANCHORED, m.data(),
                   static_cast<int>(m.size()))) {
    return errRes("no match", "re");
  }
  return runtime::Ok(groupList(m));
}

// A group reference of a template after its '$': the name or number, bare or in
// braces, and the template's rest. False when no reference follows (the '$' is then
// literal text).
bool readReference(std::string_view t, std::string_view* name, std::string_view* rest) {
  bool brace = !t.empty() && t[0] == '{';
  if (brace) t.remove_prefix(1);
  size_t i = 0;
  while (i < t.size()) {
    char32_t cp;
    size_t n = runtime::DecodeUtf8(t, i, &cp);
    if (!(cp == '_' || token::IsLetter(cp) || token::IsDigit(cp))) break;
    i += n;
  }
  if (i == 0) return false;
  *name = t.substr(0, i);
  if (brace) {
    if (i >= t.size() || t[i] != '}') return false;
    i++;
  }
  *rest = t.substr(i);
  return true;
}

// The group index a reference names: a number without leading zeros, else a group
// name; -1 when it names no group.
int groupIndex(const RE2& re, std::string_view name) {
  const bool digits =
      std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  // Digits with a leading zero, or too many for any group count, can still be a name.
  if (digits && (name.size() == 1 || name[0] != '0') && name.size() <= 8) {
    int num = 0;
    for (char ch : name) num = num * 10 + (ch - '0');
    return num;
  }
  const auto& named = re.NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -1 : it->second;
}

// Appends the template expanded for one match; false once the result grows past
// kMaxBuiltText.
bool expand(const RE2& re, std::string_view tmpl, const std::vector<Span>& m, std::string* out) {
  for (;;) {
    size_t dollar = tmpl.find('$');
    out->append(tmpl.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    if (!readReference(tmpl, &name, &rest)) {
      out->push_back('$');
      continue;
    }
    tmpl = rest;
    int g = groupIndex(re, name);
    if (g >= 0 && static_cast<size_t>(g) < m.size() && m[g].data() != nullptr) {
      out->append(m[g].data(), m[g].size());
    }
    if (out->size() > kMaxBuiltText) return false;
  }
  return out->size() <= kMaxBuiltText;
}

Outcome replace(Args a) {
  if (a.size() < 3) return runtime::Str("");
  Call c;
  if (!c.Read(a)) return c.err;
  std::string hold;
  std::string_view tmpl = displayText(a[2], &hold);
  const int groups = tmpl.find('$') == std::string_view::npos ? 0 : c.Groups();
  std::string out;
  size_t copied = 0;
  bool fits = true;
  eachMatch(*c.re, c.text, groups, [&](const std::vector<Span>& m) {
    const auto begin = static_cast<size_t>(m[0].data() - c.text.data());
    out.append(c.text.substr(copied, begin - copied));
    copied = begin + m[0].size();
    fits = expand(*c.re, tmpl, m, &out);
    return fits;
  });
  if (!fits || out.size() + (c.text.size() - copied) > kMaxBuiltText) {
    return textTooLarge("re.replace");
  }
  out.append(c.text.substr(copied));
  return runtime::Str(out);
}

Outcome split(Args a) {
  if (a.size() < 2) return runtime::List({});
  Call c;
  if (!c.Read(a)) return c.err;
  std::string_view s = c.text;
  std::vector<Value> out;
  if (!c.patternText.empty() && s.empty()) {
    out.push_back(runtime::Str(""));
    return runtime::List(std::move(out));
  }
  size_t begin = 0;
  size_t end = 0;
  eachMatch(*c.re, s, 0, [&](const std::vector<Span>& m) {
    const auto at = static_cast<size_t>(m[0].data() - s.data());
    end = at;
    // An empty match at the very start adds no leading piece.
    if (at + m[0].size() != 0) out.push_back(runtime::Str(s.substr(begin, end - begin)));
    begin = at + m[0].size();
    return true;
  });
  if (end != s.size()) out.push_back(runtime::Str(s.substr(begin)));
  return runtime::List(std::move(out));
}

}  // namespace

Value packageRe() {
  Value m = pkg();
  set(m, "match", isMatch, 2);
  set(m, "find", find, 2);
  set(m, "find_all", findAll, 2);
  set(m, "replace", replace, 3);
  set(m, "split", split, 2);
  set(m, "groups", groups, 2);
  set(m, "find_all_groups", findAllGroups, 2);
  set(m, "is_match", isMatch, 2);
  return m;
}

}  // namespace vorn::stdlib
