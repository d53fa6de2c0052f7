// URL parsing, writing and reference resolution; see url.h.
#include "netsafe/url.h"

#include <algorithm>
#include <cstdio>

#include "runtime/quote.h"

namespace vorn::netsafe {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns -1 for anything but a hex digit; UnescapeURL tests for that before it combines two
// digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the escaping rules for every part of a URL. EscapeURL uses them to write, validEncoded to
// accept text as written, and UnescapeURL to decide which ASCII characters a host may contain, so
// a change here affects both parsing and output.
bool shouldEscape(char c, Escape mode) {
  if (isAlnum(c)) return false;
  if (mode == Escape::kHost) {
    // Colons and brackets stay plain because the host field keeps its port and IPv6 brackets.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Escape::kPath:
          // In a whole path only '?' would be misread, as the start of the query; '/' remains the
          // separator.
          return c == '?';
        case Escape::kPathSegment:
          // Within one segment a '/' is data and has to be escaped, or it would split the segment
          // in two.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Escape::kUserPassword:
          // These characters would end the user information or separate the name from the
          // password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Escape::kQueryComponent:
          // In a query '&', '=' and '+' have meanings of their own, so the whole group is escaped.
          return true;
        case Escape::kFragment:
          return false;
        case Escape::kHost:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Escape::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Whether s is already a valid escaped form in `mode` (kept as written when it is).
bool validEncoded(std::string_view s, Escape mode) {
  // '%' is accepted without looking at the digits behind it; EscapedPath and EscapedFragment find
  // a broken escape when they decode the text afterwards.
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool hasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without the cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The text includes its colon: "", ":" and ":80" are valid, "80" and ":8a" are not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseHost(std::string_view host, std::string* out, std::string* err) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      *err = "missing ']' in host";
      return false;
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      *err = "invalid port " + runtime::QuoteString(colonPort) + " after host";
      return false;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      *err = "invalid port " + runtime::QuoteString(colonPort) + " after host";
      return false;
    }
  }
  // The port and the brackets stay in the result; URL::Hostname and URL::Port take them apart
  // later.
  return UnescapeURL(host, Escape::kHost, out, err);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      // A '%' passes here, and UnescapeURL then checks the escape itself. '@' passes because
      // parseAuthority splits at the last one.
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parseAuthority(std::string_view authority, URL* u, std::string* err) {
  // In "a@b@host" the last '@' divides, so the user is "a@b" and the host is "host".
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostPart, &u->host, err)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *err = "net/url: invalid userinfo";
    return false;
  }
  u->has_user = true;
  size_t colon = userinfo.find(':');
  // Without a colon the length is npos, so substr returns the whole text as the user name.
  if (!UnescapeURL(userinfo.substr(0, colon), Escape::kUserPassword, &u->user, err)) return false;
  if (colon != std::string_view::npos) {
    // Tells "user:@host", with an empty password, from "user@host", so that URL::String can write
    // the colon back.
    u->has_password = true;
    if (!UnescapeURL(userinfo.substr(colon + 1), Escape::kUserPassword, &u->password, err)) {
      return false;
    }
  }
  return true;
}

bool setPath(URL* u, std::string_view p, std::string* err) {
  if (!UnescapeURL(p, Escape::kPath, &u->path, err)) return false;
  // raw_path is kept only when encoding the decoded path would give other text. "/a%20b" encodes
  // back to itself and needs none; "/a%2Fb" decodes to "/a/b", which encodes as "/a/b", so the
  // original is stored.
  u->raw_path = EscapeURL(u->path, Escape::kPath) == p ? "" : std::string(p);
  return true;
}

// Everything after the fragment is split off.
bool parseNoFragment(std::string_view raw, URL* u, std::string* err) {
  if (hasCTL(raw)) {
    *err = "net/url: invalid control character in URL";
    return false;
  }
  if (raw == "*") {
    u->path = "*";
    return true;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return false;
      }
      u->scheme = std::string(raw.substr(0, i));
      std::transform(u->scheme.begin(), u->scheme.end(), u->scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone '?' at the end is an empty query, remembered in force_query so that it is written back.
  // "/a?b?" has two, so it takes the other branch and gives the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading slash, as in "mailto:a", the remainder is opaque and is not
    // split into host and path.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return true;
    }
    // Text such as "1a:b" has no valid scheme, yet the colon would make it look like one, so it is
    // refused. "./a:b" passes because its first segment is ".".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      *err = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // For "//h/p" the authority is "h" and the path keeps its slash, "/p".
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (!parseAuthority(authority, u, err)) return false;
  } else if (!u->scheme.empty() && !rest.empty() && rest[0] == '/') {
    // Records that "file:/x" had no "//", so that URL::String does not add it.
    u->omit_host = true;
  }
  return setPath(u, rest, err);
}

// Joins ref to base and removes "." and ".." segments. An empty ref keeps base as it is, which
// URL::Resolve uses to tidy a single path.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    // A relative ref replaces what follows the last slash of base: "/a/b" with "c" gives "/a/c".
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  // While true, the next segment is appended without a separator, because dst already ends in the
  // slash it needs.
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // There is no segment left to remove, so a surplus ".." stays at the root: "/../c" gives
      // "/c".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path that ends in a dot segment names a directory: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // The empty segment before a leading slash leaves dst with two slashes. "/a/../c" grows to
  // "//a", falls back to "/", becomes "//c" and ends here as "/c".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string EscapeURL(std::string_view s, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!shouldEscape(c, mode)) {
      out += c;
    } else if (c == ' ' && mode == Escape::kQueryComponent) {
      // Only a query writes a space as '+', and UnescapeURL turns it back only in that mode;
      // elsewhere a space becomes %20.
      out += '+';
    } else {
      // The byte must be unsigned for the shift to give an index from 0 to 15. 0xC3 gives C and 3,
      // so "%C3".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool UnescapeURL(std::string_view s, Escape mode, std::string* out, std::string* err) {
  // The result is built apart, so *out is unchanged when an escape or a character is refused.
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        *err = "invalid URL escape " + runtime::QuoteString(s.substr(i, 3));
        return false;
      }
      // A host may carry escapes only for bytes outside ASCII.
      if (mode == Escape::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        *err = "invalid URL escape " + runtime::QuoteString(s.substr(i, 3));
        return false;
      }
      r += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      // Steps over the two digits; the loop itself steps over the '%'.
      i += 2;
      continue;
    }
    // Bytes outside ASCII may stand in a host as they are. An ASCII character must be one that
    // shouldEscape leaves plain, so a space is refused.
    if (mode == Escape::kHost && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      *err = "invalid character " + runtime::QuoteString(std::string_view(&s[i], 1)) + " in host name";
      return false;
    }
    r += (c == '+' && mode == Escape::kQueryComponent) ? ' ' : c;
  }
  *out = std::move(r);
  return true;
}

bool ParseURL(std::string_view text, URL* out, std::string* err) {
  URL u;
  std::string reason;
  size_t hash = text.find('#');
  // The fragment comes off first, so a '?' or ':' inside it is never taken for a query or a
  // scheme. With no '#' this is the whole text.
  std::string_view rest = text.substr(0, hash);
  bool ok = parseNoFragment(rest, &u, &reason);
  if (ok && hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    ok = UnescapeURL(frag, Escape::kFragment, &u.fragment, &reason);
    // Follows the same rule as raw_path in setPath: stored only when the default encoding differs
    // from what was written.
    if (ok) u.raw_fragment = EscapeURL(u.fragment, Escape::kFragment) == frag ? "" : std::string(frag);
  }
  if (!ok) {
    *err = "parse " + runtime::QuoteString(text) + ": " + reason;
    return false;
  }
  *out = std::move(u);
  return true;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  // Without a colon the length is npos and the whole host is returned.
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // A last colon inside the brackets belongs to the address: "[::1]" has no port.
    if (close == std::string_view::npos || colon < close) return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // raw_path is only a hint: it is used when it still decodes to path. After path alone is changed
  // the two disagree and the new path is encoded instead.
  if (!raw_path.empty() && validEncoded(raw_path, Escape::kPath)) {
    std::string p, err;
    if (UnescapeURL(raw_path, Escape::kPath, &p, &err) && p == path) return raw_path;
  }
  // The default encoding would turn this special path into "%2A".
  if (path == "*") return "*";
  return EscapeURL(path, Escape::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Escape::kFragment)) {
    std::string f, err;
    if (UnescapeURL(raw_fragment, Escape::kFragment, &f, &err) && f == fragment) {
      return raw_fragment;
    }
  }
  return EscapeURL(fragment, Escape::kFragment);
}

std::string URL::RequestURI() const {
  std::string r = opaque;
  if (r.empty()) {
    r = EscapedPath();
    if (r.empty()) r = "/";
  } else if (r.substr(0, 2) == "//") {
    r = scheme + ":" + r;
  }
  if (force_query || !raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      // This case writes "file:/x" without slashes for a host, matching the flag set in
      // parseNoFragment.
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) buf += "//";
        if (has_user) {
          buf += EscapeURL(user, Escape::kUserPassword);
          if (has_password) buf += ":" + EscapeURL(password, Escape::kUserPassword);
          buf += "@";
        }
        if (!host.empty()) buf += EscapeURL(host, Escape::kHost);
      }
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host name: "h" and "p" give "h/p".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      // Written alone, "a:b" would be read back as scheme "a"; "./a:b" stays a path.
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

URL URL::Resolve(const URL& ref) const {
  // Starts from a copy of ref, so its query and fragment stand unless a case below replaces them.
  URL u = ref;
  std::string err;
  if (ref.scheme.empty()) u.scheme = scheme;
  // A reference with its own scheme, host or user takes nothing more from the base; only its dot
  // segments are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    setPath(&u, resolvePath(ref.EscapedPath(), ""), &err);
    return u;
  }
  if (!ref.opaque.empty()) {
    u.has_user = u.has_password = false;
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  // A reference such as "#x" keeps the base's query, and an empty one its fragment too. A bare "?"
  // sets force_query and so counts as an empty query of its own.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.raw_fragment = raw_fragment;
    }
  }
  // An opaque base has no path to resolve against, so its opaque part is taken over whole.
  if (ref.path.empty() && !opaque.empty()) {
    u.opaque = opaque;
    u.has_user = u.has_password = false;
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  u.host = host;
  u.has_user = has_user;
  u.user = user;
  u.has_password = has_password;
  u.password = password;
  // The paths are joined in escaped form, so an encoded "%2F" is not mistaken for a separator.
  // "/a/b" with "../c" becomes "/a/../c" and then "/c".
  setPath(&u, resolvePath(EscapedPath(), ref.EscapedPath()), &err);
  return u;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces and pieces with a ';' are skipped, and so are those with a broken escape below;
    // the remaining pairs are still returned.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first '=' divides: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty value.
    // Decoding comes after splitting, so an encoded '&' or '=' stays part of the data.
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string key, value, err;
    if (!UnescapeURL(k, Escape::kQueryComponent, &key, &err)) continue;
    if (!UnescapeURL(v, Escape::kQueryComponent, &value, &err)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorts its own copy of the pairs. The stable sort keeps repeated keys in their given order:
  // b=1, a=2, b=0 becomes "a=2&b=1&b=0".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // The first pair writes at least '=', so a non-empty out marks a later pair even when the key
    // is empty.
    if (!out.empty()) out += '&';
    out += EscapeURL(k, Escape::kQueryComponent);
    out += '=';
    out += EscapeURL(v, Escape::kQueryComponent);
  }
  return out;
}

}  // namespace vorn::netsafe
