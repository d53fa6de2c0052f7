// The HTTP client every outbound HTTP caller of the system uses (the `http` and
// `graphql` packages, the LLM providers, the package registry): libcurl with HTTP/1.1
// and HTTP/2, TLS through OpenSSL against the shared trust setting, pooled connections,
// and the address guard on every hop. Redirects are followed here, not by libcurl, so
// each target is vetted and credentials stay with the host they were meant for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/env.h"

namespace vorn::httpc {

// The cap on request and response bodies of the script packages (32 MiB).
inline constexpr size_t kMaxBody = size_t{32} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // The URL came out of a Secret: errors show it as "***". Any other URL is shown with
  // the password of its user information as "***".
  bool url_secret = false;
  std::string body;
  // Set with replace semantics under their canonical names.
  std::vector<std::pair<std::string, std::string>> headers;
  // Canonical names of headers given as Secrets: credentials that, like Authorization,
  // go only to the host they were given for.
  std::vector<std::string> credential_headers;
  // A deadline of this request's own (in addition to the client's limit); 0: none.
  std::chrono::milliseconds timeout{0};
  // Cancellation; the request gives up when it ends. Null: never.
  std::shared_ptr<runtime::Context> ctx;
  // Certificate verification off (the guard still applies).
  bool insecure = false;
  // Response bodies longer than this fail with too_large.
  size_t max_body = kMaxBody;
  // When false, a redirect answer is returned as the response instead of being followed.
  bool follow_redirects = true;
  // When set, the final response's body is handed over piece by piece instead of being
  // collected (no cap); returning false stops the transfer.
  std::function<bool(std::string_view)> on_body;
  // With on_body: called once with the final response's status before its first body
  // piece, so a streaming caller can tell an error reply from its stream.
  std::function<void(long status)> on_status;
};

struct Response {
  // Empty when a response arrived; else the failure, written as the method, the URL in
  // double quotes and the cause ("Get \"http://x/\": ...").
  std::string error;
  // The request could not be built or was refused before anything was sent (bad URL,
  // bad header); retrying cannot help.
  bool invalid = false;
  // The body passed max_body; the response is not returned.
  bool too_large = false;
  // The request's own deadline or its context ended the exchange.
  bool deadline = false;
  long status = 0;
  std::string body;
  // Canonical names in the order received; a repeated header appears once per value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;  // after redirects

  bool ok() const { return error.empty(); }
  // The first value of a header (name in any case), empty when absent.
  std::string Header(std::string_view name) const;
};

// Whether a client vets every address it dials with the outbound address guard.
enum class Guard { kOn, kOff };

class Client : public runtime::HttpClient {
 public:
  // Every request is bounded by `timeout` (30 s when zero or negative). Only the
  // toolchain's own commands, which reach the servers their user configured (a model
  // server on the local network), make clients with the guard off.
  explicit Client(std::chrono::milliseconds timeout, Guard guard = Guard::kOn);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following at most 9 redirects. Safe from any number of threads.
  Response Do(const Request& req);
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  struct Pool;
  Response Send(const Request& req);
  std::chrono::milliseconds timeout_;
  Guard guard_;
  std::unique_ptr<Pool> pool_;
};

// The address-guarded client with the given limit (30 s when zero or negative).
std::shared_ptr<Client> SafeHTTPClient(std::chrono::milliseconds timeout);

// The client an environment's packages use: its HTTPClient when that is one of ours,
// else a process-wide default with a 30-second limit.
std::shared_ptr<Client> ClientFor(const runtime::Env* env);

// "content-type" -> "Content-Type"; a name holding a byte outside the header-name
// characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace vorn::httpc
