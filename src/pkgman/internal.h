// Small helpers shared by the package manager's sources.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::pkgman {

inline bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
inline bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
inline std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// strerror's text in lower case, as file-system failures are reported.
std::string errnoText(int e);
std::string readFileText(const std::string& path, std::string* out);
// Reads the open `fd` to its end and closes it; `path` names it in errors.
std::string readAllAndClose(int fd, const std::string& path, std::string* out);
// Writes all `n` bytes to `fd`; `path` names it in errors.
std::string writeAll(int fd, const char* data, size_t n, const std::string& path);
// Joins the items with `sep` between them.
std::string joinStrings(const std::vector<std::string>& items, std::string_view sep);
// The entry names of a directory other than "." and "..", in byte order.
std::string sortedNames(const std::string& dir, std::vector<std::string>* names);
// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// Runs git with `args` (after the fixed safety options), capturing its output; false with
// the reason when it cannot start, fails or outlives the time limit.
bool runGit(const std::vector<std::string>& args, std::string* output, std::string* err,
            bool passStderr);

// The body of a catalog fetched over HTTP (15 s, at most 4 MiB).
std::string fetchCatalogURL(const std::string& url, std::string* body);
// Encoded JSON with "<", ">" and "&" written as \u escapes (they only occur in strings).
std::string escapeHTMLInJSON(std::string_view text);
// The outbound address guard's verdict on a URL (empty: allowed).
std::string checkURL(const std::string& url);

}  // namespace vorn::pkgman
