// The libcurl client behind client.h.
#include "stdlib/web/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "netsafe/netsafe.h"
#include "netsafe/url.h"
#include "runtime/dynlib.h"
#include "runtime/quote.h"
#include "stdlib/common/secrets.h"

namespace vorn::httpc {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr int kMaxRequests = 10;  // the first request and 9 redirects
constexpr size_t kMaxIdleHandles = 256;

constexpr const char* kCurlSoname = "libcurl.so.4";

// libcurl is loaded on the first request rather than linked: mapping it (and its TLS and
// compression libraries) costs every run of vorn several milliseconds of start-up.
#define CURL_FUNCTIONS(X) \
  X(curl_global_init)     \
  X(curl_easy_init)       \
  X(curl_easy_reset)      \
  X(curl_easy_cleanup)    \
  X(curl_easy_setopt)     \
  X(curl_easy_perform)    \
  X(curl_easy_getinfo)    \
  X(curl_easy_strerror)   \
  X(curl_slist_append)    \
  X(curl_slist_free_all)
// The libcurl entry points, looked up by name at run time. Call them through curlApi(), and only
// after finding `error` empty.
struct CurlApi {
  VORN_DYNLIB_FUNCTIONS(CURL_FUNCTIONS)
  std::string error;  // why loading failed; empty once libcurl is ready
};

// Loads libcurl and runs its global initialisation, once per process.
const CurlApi& curlApi() {
  // Never destroyed: objects released during exit still call through it.
  static CurlApi& api = *new CurlApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kCurlSoname);
    VORN_DYNLIB_BIND(lib, api, CURL_FUNCTIONS);
    api.error = lib.error();
    // Without the library there is no initialiser to call. The error stays for the life of the
    // process, since call_once does not try again.
    if (!api.error.empty()) return;
    if (CURLcode rc = api.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      api.error =
          std::string("cannot initialise ") + kCurlSoname + ": " + api.curl_easy_strerror(rc);
    }
  });
  return api;
}

// The characters HTTP allows in a token. Send holds both methods and header names to this set.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "GET" -> "Get", as request failures name the method.
std::string methodWord(std::string_view m) {
  std::string out = lower(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const Request* req = nullptr;
  const runtime::Context* ctx = nullptr;
  bool guarded = true;
  std::string blocked;  // the guard's refusal of an address libcurl wanted to dial
  bool too_large = false;
  bool stopped = false;  // on_body asked to stop
  bool announced = false;  // on_status has been told
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Returning anything but `len` makes libcurl abort the transfer with a write error. The flags set
// before each `return 0` tell Send whether that was the size limit or the caller's own wish to
// stop.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Only the final response's body goes to on_body, not a redirect's.
  if (ex->req->on_body && (ex->status < 300 || ex->status >= 400)) {
    if (!ex->announced) {
      ex->announced = true;
      if (ex->req->on_status) ex->req->on_status(ex->status);
    }
    if (!ex->req->on_body(std::string_view(data, len))) {
      ex->stopped = true;
      return 0;
    }
    return len;
  }
  // The limit covers buffered bodies, not those streamed to on_body. A chunk that would pass it is
  // dropped whole: with a limit of 1000 and 990 bytes held, 20 more end the transfer.
  if (ex->body.size() + len > ex->req->max_body) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// libcurl calls this once per header line, status lines and the closing blank line included. It
// runs before the body arrives, so onWrite can rely on `status`.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (an interim 1xx, or the final one) starts afresh.
    ex->headers.clear();
    ex->body.clear();
    // In "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 give 200.
    size_t sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  // Cutting at the first colon keeps later ones in the value. The blank line that ends the headers
  // has none and is skipped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->headers.emplace_back(CanonicalHeaderKey(trim(line.substr(0, colon))),
                           trim(line.substr(colon + 1)));
  return len;
}

// A non-zero result aborts the transfer; this is how cancelling the context interrupts a request
// that is waiting on the network.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx != nullptr && ex->ctx->Done() ? 1 : 0;
}

// Every socket libcurl opens is for an address it resolved itself: vet that very
// address, so a name that resolves differently at dial time cannot get through.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  std::string refusal = ex->guarded ? netsafe::CheckDialAddress(&addr->addr) : "";
  if (!refusal.empty()) {
    // libcurl reports a refused socket only as a failed connection, so the reason is kept here for
    // Send. It is ignored if another address of the same host then connects.
    ex->blocked = refusal;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from leaking into child processes.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Host and port, the port defaulted by the scheme: another port is another server.
std::string origin(const netsafe::URL& u) {
  // An https URL for "Example.com" without a port gives "example.com:443", the same as one that
  // spells out 443. Moving from http to https on default ports changes the result, 80 to 443, and
  // so counts as another server.
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return lower(u.Hostname()) + ":" + port;
}

// Headers that carry credentials or cookies; they go only to the host they were set for.
bool isSensitive(std::string_view canonical) {
  // The comparison is exact, so names must have passed through CanonicalHeaderKey first.
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Proxy-Authorization" || canonical == "X-Api-Key" ||
         canonical == "Xi-Api-Key";
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with a character outside the token set is returned unchanged. Otherwise the first
  // letter and each letter after a hyphen become upper case and the rest lower: "x-API-key" gives
  // "X-Api-Key".
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The first match wins when a header is repeated. An absent header and an empty one both give an
// empty string.
std::string Response::Header(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

// Idle libcurl handles kept for reuse, because a handle carries its open connections with it. A
// handle belongs to one caller between Take and Give, as libcurl forbids using it from two threads
// at once.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  CURL* Take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Reached with the lock released, so creating a handle does not hold up other threads. The
    // result can be null.
    return curlApi().curl_easy_init();
  }
  void Give(CURL* h) {
    // The reset drops options that point into the finished Send, such as its Exchange and error
    // buffer, but keeps live connections.
    curlApi().curl_easy_reset(h);
    std::lock_guard<std::mutex> g(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curlApi().curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curlApi().curl_easy_cleanup(h);
  }
};

Client::Client(std::chrono::milliseconds timeout, Guard guard)
    : timeout_(timeout.count() > 0 ? timeout : kDefaultTimeout),
      guard_(guard),
      pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

// Send does the work; this wrapper gives its many error paths a single place where the URL's
// secrets are removed.
Response Client::Do(const Request& req) {
  Response out = Send(req);
  // Whatever quoted the URL (the parser, libcurl), its password never shows.
  if (!out.error.empty()) out.error = stdlib::ConnTarget(req.url, req.url_secret).Scrub(out.error);
  return out;
}

// Runs one request per pass of the loop and follows redirects itself, so that each new address is
// checked and credentials can be withheld. The deadlines are fixed before the first pass:
// redirects share one time budget and do not renew it.
Response Client::Send(const Request& req) {
  Response out;
  auto start = std::chrono::steady_clock::now();
  auto clientDeadline = start + timeout_;
  // Without a timeout of its own the request gets the latest possible time, which never wins the
  // minimum taken below.
  auto ownDeadline =
      req.timeout.count() > 0 ? start + req.timeout : std::chrono::steady_clock::time_point::max();
  // Method, body and URL are copied because a redirect may change them while `req` stays as given.
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  std::string urlText = req.url;
  // A secret URL is shown as "***" while it is still the one requested; after a redirect the new
  // address is shown in redacted form.
  auto fail = [&](std::string cause, bool invalid) {
    std::string shown = req.url_secret && urlText == req.url ? "***" : stdlib::redactURL(urlText);
    out.error = methodWord(method) + " " + runtime::QuoteString(shown) + ": " + cause;
    out.invalid = invalid;
    return out;
  };

  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail("net/http: invalid header field name " + runtime::QuoteString(name), true);
    }
    // A line break would let a value start another header, and a zero byte would cut it short in
    // the C string given to libcurl. The explicit length of 3 is what brings the zero byte into
    // the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("net/http: invalid header field value for " + runtime::QuoteString(name), true);
    }
  }
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
    out.error = "net/http: invalid method " + runtime::QuoteString(method);
    out.invalid = true;
    return out;
  }
  netsafe::URL first;
  std::string perr;
  if (!netsafe::ParseURL(urlText, &first, &perr)) {
    out.error = perr;
    out.invalid = true;
    return out;
  }
  netsafe::URL cur = first;

  const CurlApi& cu = curlApi();
  if (!cu.error.empty()) return fail(cu.error, false);
  CURL* h = pool_->Take();
  if (h == nullptr) return fail("cannot start a transfer", false);
  // Returns the handle on every way out of the loop. Being declared outside it, the guard outlives
  // each pass's Exchange, and Give then clears the pointers to it.
  struct Giver {
    Pool* p;
    CURL* h;
    ~Giver() { p->Give(h); }
  } giver{pool_.get(), h};

  for (int n = 0;; ++n) {
    // Passes 0 to 9 send requests; a tenth redirect ends here.
    if (n >= kMaxRequests) return fail("too many redirects", false);
    netsafe::URL hop;
    // Repeated for each hop, so a redirect cannot lead to a URL the guard would have refused at
    // the start. With the guard off, only the URL's form is checked.
    std::string refusal = guard_ == Guard::kOn ? netsafe::CheckURL(urlText)
                                               : netsafe::CheckURLForm(urlText, &hop);
    if (!refusal.empty()) return fail(refusal, false);
    if (req.ctx && req.ctx->Done()) return fail(req.ctx->Err(), false);

    auto now = std::chrono::steady_clock::now();
    auto deadline = std::min(clientDeadline, ownDeadline);
    if (req.ctx && req.ctx->HasDeadline()) deadline = std::min(deadline, req.ctx->Deadline());
    // The cast drops fractions, so less than a millisecond left counts as expired. A zero must not
    // get through, because libcurl reads a zero timeout as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Remembers whose limit applies, with a tie going to the client's. It decides the wording of a
    // timeout and whether `out.deadline` is set.
    bool clientBinds = deadline == clientDeadline;
    if (left.count() <= 0) {
      out.deadline = !clientBinds;
      return fail(clientBinds ? "context deadline exceeded (Client.Timeout exceeded)"
                              : "context deadline exceeded",
                  false);
    }

    Exchange ex;
    ex.req = &req;
    ex.ctx = req.ctx.get();
    ex.guarded = guard_ == Guard::kOn;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Clears what the previous hop set, so a POST turned into GET does not keep its method or
    // body.
    cu.curl_easy_reset(h);
    cu.curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed in a program with several
    // threads.
    cu.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    cu.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    cu.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Proxies named by the environment would dial hosts the guard never sees.
    cu.curl_easy_setopt(h, CURLOPT_PROXY, "");
    cu.curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    cu.curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    cu.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    cu.curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    cu.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    cu.curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // The progress callback is called only while progress reporting is on.
    cu.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    cu.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    cu.curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    cu.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    cu.curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    cu.curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    cu.curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    cu.curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (std::string ca = netsafe::CAFile(); !ca.empty())
      cu.curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    if (req.insecure) {
      cu.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      cu.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // A HEAD answer may announce a length but brings no body; this option keeps libcurl from
    // waiting for one.
    if (method == "HEAD") {
      cu.curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      cu.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // These methods send a length even for an empty body. The explicit size lets the body
      // contain zero bytes, and libcurl reads `body` in place, so it must not change before the
      // transfer ends.
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        cu.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        cu.curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      }
    }

    // Credentials and cookies go only to the host they were given for.
    bool crossHost = origin(cur) != origin(first);
    curl_slist* list = nullptr;
    bool haveEncoding = false, haveRange = false, haveType = false;
    for (const auto& [name, value] : req.headers) {
      std::string key = CanonicalHeaderKey(name);
      // The comparison is with the first URL, not the previous hop, so a chain that returns to the
      // first host gets its credentials back.
      if (crossHost && (isSensitive(key) ||
                        std::find(req.credential_headers.begin(), req.credential_headers.end(),
                                  key) != req.credential_headers.end())) {
        continue;
      }
      if (key == "Accept-Encoding") haveEncoding = true;
      if (key == "Range") haveRange = true;
      if (key == "Content-Type") haveType = true;
      // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would
      // remove it.
      std::string line = value.empty() ? key + ";" : key + ": " + value;
      list = cu.curl_slist_append(list, line.c_str());
    }
    // libcurl's own defaults (a form content type, "Accept: */*", "Expect:
    // 100-continue") are not the script's request.
    list = cu.curl_slist_append(list, "Expect:");
    list = cu.curl_slist_append(list, "Accept:");
    // A bare "Name:" suppresses the default, so this is added only when the caller gave no type.
    if (!haveType) list = cu.curl_slist_append(list, "Content-Type:");
    cu.curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // A caller who chose an encoding gets the bytes as sent, and a range counts bytes of the
    // encoded form, so neither case is decoded here.
    bool askedGzip = !haveEncoding && !haveRange;
    if (askedGzip) cu.curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    CURLcode rc = cu.curl_easy_perform(h);
    // libcurl does not copy the list, so it can be freed only after the transfer.
    cu.curl_slist_free_all(list);

    // Comes before the look at `rc`, which would show just a write error. A stop asked for by
    // on_body gives the same code but counts as success below.
    if (ex.too_large) {
      out.too_large = true;
      return fail("response body too large", false);
    }
    if (rc != CURLE_OK && !ex.stopped) {
      std::string cause;
      if (!ex.blocked.empty() &&
          (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)) {
        cause = ex.blocked;
      } else if (req.ctx && req.ctx->Done()) {
        cause = req.ctx->Err();
        out.deadline = true;
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        out.deadline = !clientBinds;
        cause = clientBinds ? "context deadline exceeded (Client.Timeout exceeded)"
                            : "context deadline exceeded";
      } else {
        // The buffer holds the detailed message when libcurl wrote one; otherwise the general text
        // for the code is used.
        cause = errbuf[0] != 0 ? std::string(errbuf) : cu.curl_easy_strerror(rc);
      }
      return fail(cause, false);
    }
    long status = 0;
    cu.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    std::string location;
    for (const auto& [k, v] : ex.headers) {
      if (k == "Location") {
        location = v;
        break;
      }
    }
    // A redirect status without a Location is handed back as the final response.
    bool redirect =
        req.follow_redirects &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !location.empty();
    if (redirect) {
      netsafe::URL ref;
      if (!netsafe::ParseURL(location, &ref, &perr)) {
        return fail("failed to parse Location header " +
                        runtime::QuoteString(stdlib::redactURL(location)) + ": " +
                        stdlib::ConnTarget(location).Scrub(perr),
                    false);
      }
      // A relative Location is resolved against the current hop, not the first URL. `cur` and
      // `urlText` must change together: one decides the credentials, the other is what gets
      // requested.
      cur = cur.Resolve(ref);
      urlText = cur.String();
      // After 301, 302 or 303 a POST continues as GET without a body, and HEAD stays HEAD. 307 and
      // 308 repeat the same method and body.
      if (status != 307 && status != 308) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
      }
      continue;
    }

    out.status = status;
    out.url = urlText;
    out.body = std::move(ex.body);
    out.headers = std::move(ex.headers);
    if (askedGzip) {
      // The body reached us decoded: its encoding and length no longer describe it.
      bool decoded = std::any_of(out.headers.begin(), out.headers.end(), [](const auto& kv) {
        return kv.first == "Content-Encoding" && lower(kv.second) == "gzip";
      });
      // A server may ignore the offer of gzip; its headers are then accurate and stay.
      if (decoded) {
        std::erase_if(out.headers, [](const auto& kv) {
          return kv.first == "Content-Encoding" || kv.first == "Content-Length";
        });
      }
    }
    return out;
  }
}

std::shared_ptr<Client> SafeHTTPClient(std::chrono::milliseconds timeout) {
  return std::make_shared<Client>(timeout);
}

std::shared_ptr<Client> ClientFor(const runtime::Env* env) {
  if (env != nullptr) {
    // A null env, or one whose client is missing or of another type, falls back to a shared client
    // with the 30-second default, so such callers also share its idle connections.
    if (auto c = std::dynamic_pointer_cast<Client>(env->HTTPClient)) return c;
  }
  static const std::shared_ptr<Client> kDefault = SafeHTTPClient(kDefaultTimeout);
  return kDefault;
}

}  // namespace vorn::httpc
