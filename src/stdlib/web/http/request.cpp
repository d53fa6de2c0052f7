// DoRequest and the shared text forms of request.h.
#include "stdlib/web/http/request.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "runtime/prelude.h"
#include "stdlib/common/osenv.h"
#include "stdlib/web/http/circuit.h"
#include "stdlib/web/http/client.h"

namespace vorn::httpc {

using runtime::Value;
using stdlib::Plain;

namespace {

constexpr int kMaxRetries = 10;
constexpr int64_t kMaxThreshold = 100;

// A Go-style duration text ("1.5s", "2m30s", "500ms"); false when it is not one.
bool parseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) return false;
    double num = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    static const std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    bool found = false;
    for (const auto& [unit, scale] : kUnits) {
      // The table lists "ms" before "m", so the longer unit wins.
      if (s.substr(0, unit.size()) == unit) {
        total += num * scale;
        s.remove_prefix(unit.size());
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (total > 9.2e18) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

void quoteInto(std::string* out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '"') *out += '\\';
    *out += c;
  }
}

// The multipart/form-data body of a "form" map and the "files" of the options.
bool buildMultipart(const Value& form, const Value& opts, std::string* body, std::string* contentType,
                    std::string* err) {
  unsigned char rnd[30];
  if (!stdlib::secureRandom(rnd, sizeof rnd, err)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : rnd) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 15];
  }
  std::string out;
  auto startPart = [&] { out += out.empty() ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n"; };
  for (const auto& [k, v] : form.AsMap()->Entries()) {
    if (stdlib::holdsSecret(v)) {
      *err = stdlib::kSecretAsData;
      return false;
    }
    startPart();
    out += "Content-Disposition: form-data; name=\"";
    quoteInto(&out, k.S());
    out += "\"\r\n\r\n";
    out += v.String();
  }
  Value files;
  if (stdlib::mapGet(opts, "files", &files) && files.IsMap()) {
    for (const auto& [k, v] : files.AsMap()->Entries()) {
      std::string path = v.String();
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        *err = stdlib::pathError("open", path, errno);
        return false;
      }
      // Read no further than the request body may grow: a huge file (or /dev/zero)
      // fails here instead of filling memory.
      std::string data;
      char chunk[65536];
      while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        data.append(chunk, static_cast<size_t>(in.gcount()));
        if (out.size() + data.size() > kMaxBody) {
          *err = "http request body exceeds 32 MiB limit";
          return false;
        }
      }
      if (in.bad()) {
        *err = stdlib::pathError("read", path, errno);
        return false;
      }
      size_t slash = path.find_last_of('/');
      std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
      startPart();
      out += "Content-Disposition: form-data; name=\"";
      quoteInto(&out, k.S());
      out += "\"; filename=\"";
      quoteInto(&out, base);
      out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      out += data;
    }
  }
  out += out.empty() ? "--" + boundary + "--\r\n" : "\r\n--" + boundary + "--\r\n";
  *body = std::move(out);
  *contentType = "multipart/form-data; boundary=" + boundary;
  return true;
}

// Waits d, or until the context ends; false when it ended.
bool backOff(const runtime::Context* ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx->Done()) return false;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return !ctx->Done();
}

Value responseValue(Response r) {
  Value headers = runtime::NewMap();
  for (auto& [k, v] : r.headers) {
    if (!headers.AsMap()->Has(k)) headers.AsMap()->Set(k, runtime::Str(v));
  }
  bool ok = r.status >= 200 && r.status <= 299;
  return runtime::Struct("Response",
                         {{"status", runtime::Int(r.status)},
                          {"body", runtime::Str(r.body)},
                          {"headers", headers},
                          {"ok", runtime::Bool(ok)}},
                         {"status", "body", "headers", "ok"});
}

}  // namespace

std::string FmtSprint(const Plain& p) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return runtime::FormatFloat(x);
        } else if constexpr (std::is_same_v<T, Plain::Float32>) {
          return runtime::FormatFloat(x.v);
        } else if constexpr (std::is_same_v<T, Plain::NumberText>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Plain::Other>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, Plain::List>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += FmtSprint(x[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Plain::Map>) {
          std::string out = "map[";
          bool firstItem = true;
          for (const auto& [k, v] : x) {
            if (!firstItem) out += ' ';
            firstItem = false;
            out += k + ":" + FmtSprint(v);
          }
          return out + "]";
        } else {
          Plain::Map m;
          for (const auto& [k, v] : x) m[FmtSprint(k)] = v;
          return FmtSprint(Plain::MapOf(std::move(m)));
        }
      },
      p.v);
}

void SetHeaders(HeaderTable table, Request* req) {
  for (auto& [k, v] : table) {
    std::string canon = CanonicalHeaderKey(k);
    std::erase_if(req->headers, [&](const auto& kv) { return kv.first == canon; });
    req->headers.emplace_back(std::move(canon), std::move(v));
  }
}

bool HeadersOf(const Value& v, HeaderTable* out, std::vector<std::string>* credentials,
               std::string* err) {
  if (stdlib::isSecret(v) || (!v.IsMap() && !v.IsStruct())) return false;
  // In the order of their names, as plain data has them.
  std::map<std::string, Value, std::less<>> byName;
  if (v.IsMap()) {
    for (auto& [k, val] : v.AsMap()->Entries())
      byName.insert_or_assign(std::string(k.S()), std::move(val));
  } else {
    for (auto& [k, val] : v.AsStruct()->FieldsSnapshot())
      byName.insert_or_assign(std::move(k), std::move(val));
  }
  out->clear();
  for (const auto& [k, val] : byName) {
    if (stdlib::isSecret(val)) {
      out->emplace_back(k, stdlib::SecretString(val));
      credentials->push_back(CanonicalHeaderKey(k));
    } else if (stdlib::holdsSecret(val)) {
      *err = stdlib::kSecretAsData;
      return false;
    } else {
      out->emplace_back(k, FmtSprint(stdlib::valueToGo(val)));
    }
  }
  return true;
}

namespace {

Value doRequest(runtime::Env* env, std::string_view method, const stdlib::ConnTarget& url,
                std::string body, const HeaderTable* headers, const Value& opts) {
  using std::chrono::milliseconds;
  // Options.
  milliseconds deadline{0};
  bool insecure = false, circuit = false;
  int64_t retries = 0;
  milliseconds retryWait{200};
  int64_t threshold = 5;
  std::chrono::steady_clock::duration cooldown = std::chrono::seconds(30);
  HeaderTable table;
  std::vector<std::string> credentials;
  bool haveTable = headers != nullptr;
  if (haveTable) table = *headers;
  if (opts.IsMap()) {
    int64_t n = stdlib::mapGetInt(opts, "timeout", 0);
    std::chrono::nanoseconds d = n >= 1 ? std::chrono::seconds(n) : std::chrono::nanoseconds(0);
    std::string s = stdlib::mapGetStr(opts, "timeout", "");
    if (!s.empty() && d.count() == 0) {
      std::chrono::nanoseconds parsed;
      if (parseDuration(s, &parsed)) d = parsed;
    }
    int64_t ms = stdlib::mapGetInt(opts, "timeout_ms", 0);
    deadline = ms >= 1 ? milliseconds(ms) : std::chrono::ceil<milliseconds>(d);
    Value v;
    insecure = stdlib::mapGet(opts, "insecure", &v) && v.IsTruthy();
    circuit = stdlib::mapGet(opts, "circuit", &v) && v.IsTruthy();
    retries = std::clamp<int64_t>(stdlib::mapGetInt(opts, "retries", 0), 0, kMaxRetries);
    if (int64_t r = stdlib::mapGetInt(opts, "retry_ms", 0); r >= 1) retryWait = milliseconds(r);
    int64_t th = stdlib::mapGetInt(opts, "circuit_threshold", 0);
    int64_t cd = stdlib::mapGetInt(opts, "circuit_cooldown", 0);
    int64_t cdms = stdlib::mapGetInt(opts, "circuit_cooldown_ms", 0);
    threshold = th < 1 ? 5 : std::min(th, kMaxThreshold);
    if (cdms >= 1) {
      cooldown = milliseconds(cdms);
    } else if (cd >= 1) {
      cooldown = std::chrono::seconds(cd);
    }
    circuit = circuit || th >= 1 || cd >= 1 || cdms >= 1;
    if (!haveTable && stdlib::mapGet(opts, "headers", &v)) {
      std::string err;
      haveTable = HeadersOf(v, &table, &credentials, &err);
      if (!err.empty()) return stdlib::errRes(err, "http");
    }
    Value form;
    if (stdlib::mapGet(opts, "form", &form) && form.IsMap()) {
      std::string ctype, err;
      if (!buildMultipart(form, opts, &body, &ctype, &err)) return stdlib::errRes(err, "http");
      table.emplace_back("Content-Type", ctype);
    }
  }

  std::shared_ptr<runtime::Context> ctx = env->GetContext();
  if (ctx->Done()) return stdlib::errRes(ctx->Err(), "cancel");
  std::string key = HostKey(url.text());
  CircuitBook& book = GlobalCircuits();
  if (circuit && !book.Allow(key, cooldown)) return stdlib::errRes("circuit open for host: " + key, "http");
  // A request given up with no outcome must not leave the circuit waiting for a probe
  // that never reports.
  auto abandon = [&](std::string_view msg, std::string_view kind) {
    if (circuit) book.Release(key);
    return stdlib::errRes(msg, kind);
  };
  if (body.size() > kMaxBody) return abandon("http request body exceeds 32 MiB limit", "http");

  std::shared_ptr<Client> client = ClientFor(env);
  Request req;
  req.method = std::string(method);
  req.url = url.text();
  req.url_secret = url.secret();
  req.body = std::move(body);
  SetHeaders(std::move(table), &req);
  req.credential_headers = std::move(credentials);
  req.timeout = deadline;
  req.ctx = ctx;
  req.insecure = insecure;

  std::string lastErr;
  for (int64_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0 && !backOff(ctx.get(), retryWait * attempt)) return abandon(ctx->Err(), "cancel");
    Response r = client->Do(req);
    if (r.invalid) return abandon(r.error, "http");
    if (r.too_large) {
      if (circuit) book.Failure(key, threshold);
      return stdlib::errRes("response body too large", "http");
    }
    if (!r.ok()) {
      // An attempt ended by a deadline reports the deadline, not the transport's words.
      if (ctx->Done()) {
        lastErr = ctx->Err();
      } else if (r.deadline) {
        lastErr = "context deadline exceeded";
      } else {
        lastErr = r.error;
      }
      continue;
    }
    bool retryable = r.status == 429 || r.status == 502 || r.status == 503 || r.status == 504;
    if (attempt < retries && retryable) continue;
    if (circuit) {
      if (r.status < 500) {
        book.Success(key);
      } else {
        book.Failure(key, threshold);
      }
    }
    return runtime::Ok(responseValue(std::move(r)));
  }
  if (circuit) book.Failure(key, threshold);
  if (ctx->Done()) return stdlib::errRes(ctx->Err(), "cancel");
  return stdlib::errRes(lastErr, "http");
}

}  // namespace

Value DoRequest(runtime::Env* env, std::string_view method, const stdlib::ConnTarget& url,
                std::string body, const HeaderTable* headers, const Value& opts) {
  return url.ScrubErr(doRequest(env, method, url, std::move(body), headers, opts));
}

}  // namespace vorn::httpc
