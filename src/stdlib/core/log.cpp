// The `log` package: leveled lines on the environment's standard output (debug, info)
// and standard error (warn, error), as "key=value" text or one JSON object per line.
//
// Each record is written with one call on the stream, so records of concurrent tasks
// never interleave. In text mode CR and LF inside the message and the fields are
// written as the escapes \r and \n: a value from outside cannot start a forged line.
#include <utf8proc.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// One package instance's settings, shared by every task of the environment.
struct Logger {
  Env* env;
  std::mutex mu;
  std::string level = "info";  // guarded by mu
  std::atomic<bool> json{false};

  std::string Level() {
    std::lock_guard<std::mutex> g(mu);
    return level;
  }
  void SetLevel(std::string l) {
    std::lock_guard<std::mutex> g(mu);
    level = std::move(l);
  }
};

int rank(std::string_view level) {
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 0;
}

// Unicode lower case, so that a level written in any case ranks as the same level.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void appendTextValue(std::string_view s, std::string* out) {
  for (char c : s) {
    if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else {
      out->push_back(c);
    }
  }
}

// A JSON string: standard escapes, with <, > and & and the line and paragraph
// separators escaped too, and each byte of invalid UTF-8 written as U+FFFD.
void appendJSONString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      *out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(n);
    } else {
      out->append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  out->push_back('"');
}

Outcome write(Logger* lg, std::string_view level, Args a) {
  if (rank(level) < rank(lg->Level())) return runtime::Unit();
  std::vector<std::pair<std::string, std::string>> fields;
  size_t n = a.size();
  if (n > 0 && a[n - 1].IsMap()) {
    for (const auto& [k, v] : a[n - 1].AsMap()->Entries()) {
      fields.emplace_back(std::string(k.S()), v.String());
    }
    --n;
  }
  std::string msg;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) msg.push_back(' ');
    msg += a[i].String();
  }
  std::string line;
  if (lg->json.load()) {
    std::map<std::string, std::string> members = {
        {"ts", timestamp()}, {"level", std::string(level)}, {"msg", std::move(msg)}};
    for (auto& [k, v] : fields) members.insert_or_assign(std::move(k), std::move(v));
    line.push_back('{');
    for (const auto& [k, v] : members) {
      if (line.size() > 1) line.push_back(',');
      appendJSONString(k, &line);
      line.push_back(':');
      appendJSONString(v, &line);
    }
    line.push_back('}');
  } else {
    line = timestamp() + " level=" + std::string(level) + " msg=";
    appendTextValue(msg, &line);
    for (const auto& [k, v] : fields) {
      line.push_back(' ');
      appendTextValue(k, &line);
      line.push_back('=');
      appendTextValue(v, &line);
    }
  }
  line.push_back('\n');
  const bool toErr = level == "warn" || level == "error";
  (toErr ? lg->env->Stderr : lg->env->Stdout)->Write(line);
  return runtime::Unit();
}

}  // namespace

Value packageLog(Env* env) {
  auto lg = std::make_shared<Logger>();
  lg->env = env;
  Value m = pkg();
  set(
      m, "set_level",
      [lg](Args a) {
        if (!a.empty()) lg->SetLevel(lower(a[0].String()));
        return Outcome(runtime::Unit());
      },
      1);
  set(
      m, "set_json",
      [lg](Args a) {
        lg->json.store(a.empty() || a[0].IsTruthy());
        return Outcome(runtime::Unit());
      },
      1);
  for (const char* level : {"debug", "info", "warn", "error"}) {
    set(
        m, level, [lg, level](Args a) { return write(lg.get(), level, a); }, -1);
  }
  return m;
}

}  // namespace vorn::stdlib
