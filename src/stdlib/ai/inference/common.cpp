// The shared pieces of common.h.
#include "stdlib/ai/inference/common.h"

#include <chrono>

#include "netsafe/url.h"
#include "stdlib/common/json_plain.h"
#include "stdlib/common/osenv.h"

namespace vorn::stdlib::inference {

namespace {

// The deepest nesting a reply may have, as the json package's reader allows.
constexpr int kMaxDepth = 10000;

// Whether the arrays and objects of the text nest deeper than kMaxDepth.
bool tooDeep(std::string_view text) {
  // One pass that tracks only strings and brackets, using no recursion, so the check itself costs
  // no stack however deep the text goes.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so in "a\"[" the inner quote does not end the string and
        // the bracket is not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth 10000 still passes; the 10001st unclosed bracket ends the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string serviceBase(std::string_view var, std::string_view fallback) {
  std::string base;
  // A variable set to the empty string counts as unset. The fallback loses its trailing slashes
  // below too.
  if (!processGetenv(var, &base) || base.empty()) base = std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string webSocketBase(std::string_view httpBase) {
  if (httpBase.starts_with("https:")) return "wss:" + std::string(httpBase.substr(6));
  if (httpBase.starts_with("http:")) return "ws:" + std::string(httpBase.substr(5));
  return std::string(httpBase);
}

std::string queryText(std::string_view s) { return netsafe::EscapeURL(s, netsafe::Escape::kQueryComponent); }

std::shared_ptr<httpc::Client> serviceClient() {
  // The longest deadline a request of these packages asks for is an hour.
  static const std::shared_ptr<httpc::Client> kClient = httpc::SafeHTTPClient(std::chrono::seconds(3601));
  return kClient;
}

void setHeader(std::vector<std::pair<std::string, std::string>>* headers, std::string_view name,
               std::string value) {
  // Names are compared exactly, so an entry is replaced only if it was stored in canonical form.
  std::string key = httpc::CanonicalHeaderKey(name);
  for (auto& [k, v] : *headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back(std::move(key), std::move(value));
}

bool decodeReply(std::string_view text, Plain* out, std::string* err) {
  // Must run before DecodeJSON, which sees only text within the depth limit; on this failure *out
  // stays untouched.
  if (tooDeep(text)) {
    *err = "exceeded max depth";
    return false;
  }
  return DecodeJSON(text, out, err);
}

// The result points into `obj`, so it must not outlive it.
const Plain* plainMember(const Plain& obj, std::string_view key) {
  if (!obj.Is<Plain::Map>()) return nullptr;
  const Plain::Map& m = obj.As<Plain::Map>();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string plainText(const Plain& obj, std::string_view key, std::string_view def) {
  const Plain* p = plainMember(obj, key);
  if (p == nullptr || !p->Is<std::string>()) return std::string(def);
  return p->As<std::string>();
}

bool optionFlag(const runtime::Value& opts, std::string_view key) {
  runtime::Value v;
  // A key that is present with a non-boolean value, such as 1, gives false.
  if (!mapGet(opts, key, &v)) return true;
  return v.IsBool() && v.B();
}

}  // namespace vorn::stdlib::inference
