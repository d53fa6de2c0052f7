// Version texts and the constraints dependencies put on them.
#include <charconv>
#include <tuple>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

// Returns an empty string on success and the error text otherwise; the outputs are written only on
// success. Missing parts stay 0 and any suffix is cut, so "v1.2-rc1" gives 1, 2, 0.
std::string ParseSemver(std::string_view text, int64_t* major, int64_t* minor, int64_t* patch) {
  std::string s = trim(text);
  if (startsWith(s, "v")) s.erase(0, 1);
  if (size_t cut = s.find_first_of("-+"); cut != std::string::npos) s.resize(cut);
  const std::string bad = "bad semver " + runtime::QuoteString(s);
  int64_t parts[3] = {0, 0, 0};
  size_t start = 0;
  int n = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view group =
        std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (n == 3 || group.empty()) return bad;
    for (char c : group) {
      // std::from_chars stops quietly at the first non-digit, so without this test "1x" would
      // parse as 1.
      if (c < '0' || c > '9') return bad;
    }
    auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), parts[n]);
    if (ec != std::errc()) return bad;
    n++;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  *major = parts[0];
  *minor = parts[1];
  *patch = parts[2];
  return "";
}

bool MatchConstraint(std::string_view version, std::string_view constraintIn) {
  const std::string c = trim(constraintIn);
  if (c.empty() || c == "*") return true;
  int64_t v[3];
  if (!ParseSemver(version, &v[0], &v[1], &v[2]).empty()) {
    // A version that does not parse, such as "main", can match only by its text, with or without a
    // leading "v".
    return version == c || version == "v" + c;
  }
  std::string op;
  std::string rest = c;
  if (c[0] == '^' || c[0] == '~') {
    op = c.substr(0, 1);
    rest = c.substr(1);
  } else if (startsWith(c, ">=") || startsWith(c, "==")) {
    op = c.substr(0, 2);
    rest = c.substr(2);
  }
  int64_t x[3];
  if (!ParseSemver(rest, &x[0], &x[1], &x[2]).empty()) return version == c;
  auto vt = std::tie(v[0], v[1], v[2]);
  auto xt = std::tie(x[0], x[1], x[2]);
  // Tuples compare left to right: ^1.2.3 takes 1.9.0 but not 2.0.0, and ~1.2.3 takes 1.2.9 but not
  // 1.3.0.
  if (op == "^") return v[0] == x[0] && vt >= xt;
  if (op == "~") return v[0] == x[0] && v[1] == x[1] && vt >= xt;
  if (op == ">=") return vt >= xt;
  return vt == xt;
}

bool looksLikeVersionConstraint(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty() || t == "*") return true;
  // Only the prefix counts here; what follows the operator is not parsed.
  if (t[0] == '^' || t[0] == '~' || startsWith(t, ">=") || startsWith(t, "==")) return true;
  int64_t a, b, c;
  return ParseSemver(t, &a, &b, &c).empty();
}

}  // namespace vorn::pkgman
