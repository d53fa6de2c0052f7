// The generic URL syntax (RFC 3986) as every network client of the system reads and
// writes it: the guard vets what this parser finds, the HTTP and WebSocket clients dial
// it, and the `url` package shows it to scripts. Percent escapes are decoded into the
// parts and written back by the escape class of each part.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::netsafe {

enum class Escape { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest after "scheme:" when it does not begin with "/"
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // host and port as written (brackets kept), decoded
  std::string path;  // decoded
  std::string raw_path;  // the path as written when its escaping differs from the default
  bool force_query = false;  // a lone "?" at the end
  bool omit_host = false;    // "scheme:/path": written back without "//"
  std::string raw_query;
  std::string fragment;  // decoded
  std::string raw_fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, empty when none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query as sent in a request line ("/" for an empty path).
  std::string RequestURI() const;
  // The URL written back out.
  std::string String() const;
  // The reference resolved against this URL (RFC 3986 section 5.2).
  URL Resolve(const URL& ref) const;
};

// Parses a URL; false with the message "parse \"<text>\": <reason>" in *err.
bool ParseURL(std::string_view text, URL* out, std::string* err);

std::string EscapeURL(std::string_view s, Escape mode);
// False with "invalid URL escape \"%..\"" (or the host's reason) in *err.
bool UnescapeURL(std::string_view s, Escape mode, std::string* out, std::string* err);

// Query strings: the pairs in order of appearance (bad pieces skipped), and the
// encoding of key-sorted pairs ("k=v&..."; values of one key keep their order).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);


}  // namespace vorn::netsafe
