// Internals shared by the files of the web packages: the request facts a server hands
// to the record builder, the form and cookie readers, response maps and the response
// writer, the application and the WebSocket connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib::web {

using StrMap = std::map<std::string, std::string>;
// Query or form fields in arrival order: name to every value.
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One parsed HTTP request as the record builder needs it.
struct Request {
  std::string method;
  std::string target;   // as sent
  std::string path;     // decoded
  std::string rawPath;  // still encoded
  std::string query;    // raw, without "?"
  std::string host;
  std::string remote;
  // Canonical name to all values, in arrival order; Host is not among them.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  // First value of the header named `name` in any case; empty when absent.
  std::string Header(std::string_view name) const;
};

// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view name);
bool headerSafe(std::string_view s);
// Whether `s` may be sent as a header name (an HTTP token).
bool headerNameSafe(std::string_view s);
// A redirect target made from a request path: browsers read a leading "//" or "/\" as
// another host, so any leading run of slashes and backslashes becomes one "/".
std::string localLocation(std::string_view path);
bool equalFold(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

// Percent-decoding; `plus` turns "+" into a space. False on a malformed escape.
bool unescape(std::string_view s, bool plus, std::string* out);
// The query parser: pairs split at "&", "=" splitting name and value; a pair with a bad
// escape or a ";" is dropped (and *bad set).
Fields parseQuery(std::string_view raw, bool* bad);
// Text safe inside HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);
// Percent-escapes every byte but ASCII letters, digits and those in `keep`.
std::string percentEscape(std::string_view s, std::string_view keep);
// Escapes a query component: letters, digits and "-_.~" stay, space becomes "+".
std::string queryEscape(std::string_view s);
// Splits a request target into decoded path, raw path and raw query; false when the
// path holds a malformed escape.
bool splitTarget(std::string_view target, std::string* path, std::string* rawPath,
                 std::string* query);
// Lexical clean of a slash path: "/" in front, no "." or ".." segments, no repeated or
// trailing slash.
std::string cleanPath(std::string_view p);

struct FormParts {
  runtime::Value form, formAll, files;
};
FormParts parseFormParts(std::string_view body, std::string_view contentType, const Fields* query);
runtime::Value cookieMapFromHeader(std::string_view header);
runtime::Value htmxFromHeaders(const std::function<std::string(std::string_view)>& get);
runtime::Value stringMapValue(const StrMap& m);
// The request record of a served request.
runtime::Value buildRequest(const Request& r, std::string_view body, const StrMap* params);

runtime::Value respMap(int64_t status, std::string_view body, std::string_view type);
runtime::Value errWeb(std::string_view message);
std::string displayOf(const runtime::Value& v);

// Where a response goes: the writer of one connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header lines to send, in order; set replaces every line of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // A whole response with a known body.
  virtual bool WriteFull(int status, std::string_view body) = 0;
  // A streamed response: the head, then chunks flushed one by one; false once the
  // client has gone.
  virtual bool StartStream(int status) = 0;
  virtual bool WriteChunk(std::string_view chunk) = 0;
  virtual void EndStream() = 0;
  // A whole response of `size` body bytes that `read` supplies piece by piece (it
  // returns how many it put in the buffer, 0 or less when it cannot go on).
  virtual bool WriteSized(int status, uint64_t size,
                          const std::function<long(char*, size_t)>& read) = 0;
  // Whether the client has closed its side; false when that cannot be told.
  virtual bool ClientGone() { return false; }
};

void writeError(ResponseWriter& w, int status, std::string_view message);
// Puts a script's failure in the server's log, with where it happened, as "`what`: METHOD
// raw-path: text": a host error `raised`, else `result` when it is an Err. The client's 500
// answer carries only what went wrong (`HostError::Reason`, or the Err without `at`).
void logFailure(runtime::Env* env, std::string_view what, const Request& r,
                const runtime::HostErr& raised, const runtime::Value& result);
// The response constructors `text(body)` / `text(status, body)` and `json(value)` /
// `json(status, value)`; an encoding failure of `json` is an Err of `kind`.
runtime::Outcome httpText(runtime::Args a);
runtime::Outcome httpJSON(runtime::Args a, std::string_view kind);
// The content type of a body without one, from its first bytes.
std::string sniffType(std::string_view body);
void writeVornResponse(ResponseWriter& w, const runtime::Value& v);
std::string formatSSEChunk(const runtime::Value& item, bool sse);

// ---- Serving ------------------------------------------------------------------------
class Conn;
// What a server does with the requests it reads (server.cpp).
struct Site {
  runtime::Env* env = nullptr;
  // Answers one request, its body already read within the body limit.
  std::function<void(ResponseWriter&, const Request&, const std::string& body)> serve;
  // Takes a WebSocket upgrade on the connection; null when the site takes none and
  // such requests go to `serve` like any other.
  std::function<void(const std::shared_ptr<Conn>&, ResponseWriter&, const Request&)> upgrade;
  std::string kind = "web";  // of the Err results
  bool banner = false;       // prints where it listens
  // Time to write one response once its request is read; zero for no limit.
  std::chrono::seconds writeTime{0};
};
// Serves `site` on `addr` until listening fails (Err) or a stop signal ends it (Ok).
runtime::Value serveSite(const Site& site, const std::string& addr);

// ---- The application ----------------------------------------------------------------
class App;
// The applications one `web` package made. Each application object returns itself from
// its chaining members, so it holds itself; when the package goes (its environment
// ends) the registry lets go of those objects.
class AppRegistry {
 public:
  ~AppRegistry();
  void Add(const std::shared_ptr<App>& app);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<App>> apps_;  // guarded by mu_
};
runtime::Value newWebApp(runtime::Env* env, AppRegistry* registry);

// ---- WebSocket ----------------------------------------------------------------------
// A server-side connection over a socket the HTTP server handed over.
class WSConn {
 public:
  virtual ~WSConn() = default;
  // Empty on success, else the failure text.
  virtual std::string SendText(std::string_view text) = 0;
  // False with "closed" at the end of the stream, or another failure text.
  virtual bool RecvText(std::string* out, std::string* err) = 0;
  virtual void Close() = 0;
};
runtime::Value newWSConnValue(std::shared_ptr<WSConn> c, const StrMap& params, const Request& r);

}  // namespace vorn::stdlib::web
