/*
 * Recognises secret values, even deep inside containers, and keeps credentials out of texts that
 * are shown. A connection target is built once from its text: the constructor works out a
 * displayable form and collects the passwords found in the user information and in "password="
 * settings. Error messages then pass through Scrub, which replaces the full text first and the
 * single passwords after it. The same two finders serve redactURL, so display and scrubbing agree
 * on where a password stands.
 */
#include "stdlib/common/secrets.h"

#include <algorithm>
#include <unordered_set>

#include "stdlib/common/helpers.h"

namespace vorn::stdlib {

using runtime::Value;

Value makeSecret(std::string_view text) {
  return runtime::Struct("Secret", {{"value", runtime::Str(text)}}, {"value"});
}

// Returns a secret's inner text in the clear, so the result must not reach messages or output
// unredacted.
std::string SecretString(const Value& v) {
  if (isSecret(v)) {
    Value inner;
    if (v.AsStruct()->Get("value", &inner)) return inner.String();
  }
  return v.String();
}

bool isSecret(const Value& v) { return v.IsStruct() && v.AsStruct()->IsSecret(); }

// Walks the value with an explicit stack instead of recursion, so deep nesting cannot exhaust the
// call stack.
bool holdsSecret(const Value& v) {
  if (isSecret(v)) return true;
  if (!v.IsList() && !v.IsMap() && !v.IsStruct() && !v.IsResult()) return false;
  std::vector<Value> todo{v};
  std::unordered_set<const runtime::Object*> seen;
  while (!todo.empty()) {
    Value cur = std::move(todo.back());
    todo.pop_back();
    if (isSecret(cur)) return true;
    if (!cur.IsList() && !cur.IsMap() && !cur.IsStruct() && !cur.IsResult()) continue;
    // Objects are remembered by identity. A container that reaches itself would otherwise loop
    // forever, and a shared one would be walked repeatedly.
    if (!seen.insert(cur.Obj()).second) continue;
    if (cur.IsList()) {
      for (Value& item : cur.AsList()->Snapshot()) todo.push_back(std::move(item));
    } else if (cur.IsMap()) {
      for (auto& [k, item] : cur.AsMap()->Entries()) todo.push_back(std::move(item));
    } else if (cur.IsStruct()) {
      for (auto& [name, item] : cur.AsStruct()->FieldsSnapshot()) todo.push_back(std::move(item));
    } else {
      const runtime::ResultObj* r = cur.AsResult();
      // A result carries either a value or an error, and a secret can sit in both kinds.
      todo.push_back(r->ok ? r->val : r->err);
    }
  }
  return false;
}

bool holdsSecret(runtime::Args values) {
  return std::any_of(values.begin(), values.end(), [](const Value& v) { return holdsSecret(v); });
}

Value secretAsData(std::string_view kind) { return errRes(kSecretAsData, kind); }

namespace {

struct Span {
  size_t pos;
  size_t len;
  std::string_view with;
};

constexpr std::string_view kHidden = "***";
constexpr std::string_view kSetting = "password=";
constexpr size_t kMinHidden = 4;

// The user information of a URL or connection string: [*begin, *at), "@" at *at. In a
// URL it lies inside the authority; in a text without "://" (a MySQL DSN) it is what
// comes before the last "@" ahead of any query.
bool findUserInfo(std::string_view s, size_t* begin, size_t* at) {
  size_t scheme = s.find("://");
  size_t b = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t e = s.find_first_of(scheme == std::string_view::npos ? "?#" : "/?#", b);
  if (e == std::string_view::npos) e = s.size();
  size_t a = s.substr(b, e - b).rfind('@');
  if (a == std::string_view::npos) return false;
  *begin = b;
  *at = b + a;
  return true;
}

// The values of "password=" settings (a query parameter, a key-value pair).
std::vector<std::pair<size_t, size_t>> settingValues(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  // Matches the setting as a plain substring, so "sslpassword=" is found too. Searching on from p
  // + 1 can return values lying inside one another.
  for (size_t p = s.find(kSetting); p != std::string_view::npos; p = s.find(kSetting, p + 1)) {
    size_t v = p + kSetting.size();
    size_t end = s.find_first_of("&; \t\r\n#", v);
    if (end == std::string_view::npos) end = s.size();
    if (end > v) out.emplace_back(v, end - v);
  }
  return out;
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both digits must exist and be hexadecimal; otherwise the "%" is kept as it stands. "p%40ss"
    // becomes "p@ss", while "100%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void replaceAll(std::string* s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text. Looking at it again would never end when `to`
  // contains `from`.
  for (size_t p = s->find(from); p != std::string::npos; p = s->find(from, p + to.size())) {
    s->replace(p, from.size(), to);
  }
}

}  // namespace

std::string hideCredential(std::string_view message, std::string_view credential) {
  std::string out(message);
  // Shorter texts stand inside any message; a client quoting one quotes the whole URL
  // or connection string, which Scrub writes in its shown form.
  if (credential.size() >= kMinHidden && credential != kHidden) replaceAll(&out, credential, kHidden);
  return out;
}

std::string redactURL(std::string_view url, UserInfo mode) {
  std::vector<Span> spans;
  size_t begin = 0, at = 0;
  if (findUserInfo(url, &begin, &at)) {
    if (mode == UserInfo::kDrop) {
      spans.push_back({begin, at + 1 - begin, ""});
    } else if (size_t colon = url.substr(begin, at - begin).find(':');
               colon != std::string_view::npos && begin + colon + 1 < at) {
      spans.push_back({begin + colon + 1, at - begin - colon - 1, kHidden});
    }
  }
  for (auto [pos, len] : settingValues(url)) spans.push_back({pos, len, kHidden});
  if (spans.empty()) return std::string(url);
  // The copy below runs from left to right, so the spans must be in order of position.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  std::string out;
  size_t done = 0;
  for (const Span& sp : spans) {
    // In "password=password=x" the first value covers 9 to 19 and the second starts at 18, so the
    // second is skipped and the result is "password=***".
    if (sp.pos < done) continue;  // inside a span already written
    out.append(url.substr(done, sp.pos - done));
    out.append(sp.with);
    done = sp.pos + sp.len;
  }
  out.append(url.substr(done));
  return out;
}

ConnTarget::ConnTarget(const Value& v) : ConnTarget(SecretString(v), isSecret(v)) {}

ConnTarget::ConnTarget(std::string text, bool secret, UserInfo mode)
    : text_(std::move(text)), redacted_(redactURL(text_)), secret_(secret) {
  // A secret target is shown as "***" alone, without even its host; any other shows its redacted
  // text in the requested mode.
  shown_ = secret_ ? std::string(kHidden) : redactURL(text_, mode);
  auto keep = [this](std::string_view p) {
    if (p.empty() || p == kHidden) return;
    // A client may quote the password as written in the URL or after decoding it, so both forms
    // are kept. They are often equal, and then one entry is enough.
    for (const std::string& form : {std::string(p), percentDecoded(p)}) {
      if (std::find(passwords_.begin(), passwords_.end(), form) == passwords_.end()) {
        passwords_.push_back(form);
      }
    }
  };
  std::string_view s = text_;
  size_t begin = 0, at = 0;
  if (findUserInfo(s, &begin, &at)) {
    std::string_view info = s.substr(begin, at - begin);
    if (size_t colon = info.find(':'); colon != std::string_view::npos)
      keep(info.substr(colon + 1));
  }
  for (auto [pos, len] : settingValues(s)) keep(s.substr(pos, len));
}

std::string ConnTarget::Scrub(std::string_view message) const {
  std::string out(message);
  // The whole text goes first: once a password inside it was replaced, it would no longer match
  // and the rest of a secret target would remain.
  if (text_ != shown_) replaceAll(&out, text_, shown_);
  // Some messages quote the target with its password already masked. For a secret target that form
  // still reveals user and host, so it is reduced to "***" too.
  if (redacted_ != shown_ && redacted_ != text_) replaceAll(&out, redacted_, shown_);
  for (const std::string& p : passwords_) out = hideCredential(out, p);
  return out;
}

// Successful results, errors that are not structs and messages that are not strings pass through
// unchanged.
Value ConnTarget::ScrubErr(Value result) const {
  if (!result.IsResult() || result.AsResult()->ok || !result.AsResult()->err.IsStruct())
    return result;
  // The error struct is edited in place, so other holders of the same object see the scrubbed
  // message as well.
  runtime::StructObj* e = result.AsResult()->err.AsStruct();
  Value msg;
  if (e->Get("message", &msg) && msg.IsStr()) e->Set("message", runtime::Str(Scrub(msg.S())));
  return result;
}

}  // namespace vorn::stdlib
