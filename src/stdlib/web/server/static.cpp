// Static directories: files with content types, conditional and range requests,
// index files, generated listings, and the rule that nothing outside the directory
// (through "..", escapes or symbolic links) is ever served.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "stdlib/web/server/serve.h"

namespace vorn::stdlib::web {

namespace {

namespace fs = std::filesystem;

// Answers a request below a static prefix with a file, a directory's index or listing, a redirect
// or an error. serveStatic is the entry: it resolves the path on disk, checks that the result lies
// under the root and picks the branch. serveFile settles validators and ranges before it streams
// bytes, while serveListing builds its page in memory. Nothing is kept between requests, so root
// and file status are looked up anew each time. Headers have to be set on the writer before the
// call that sends the status line.
std::string typeByExtension(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".zip", "application/zip"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = lower(name.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

std::string httpDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Accepts just the form httpDate writes, with nothing after "GMT". On false `out` stays unset, so
// callers must test the result before they read it.
bool parseHttpDate(const std::string& s, time_t* out) {
  tm g{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  if (end == nullptr || *end != '\0') return false;
  *out = timegm(&g);
  return true;
}

std::string pathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // A plain char may be negative, which std::isalnum does not accept and which would index kHex
    // out of bounds. A space (0x20) becomes "%20".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) ||
        std::string_view("-_.~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// The query is carried over, so "/docs?x=1" leads to "/docs/?x=1". The location holds text from
// the client and is therefore escaped before it enters the HTML body.
void redirect(ResponseWriter& w, const Request& r, const std::string& to) {
  std::string loc = localLocation(to);
  if (!r.query.empty()) loc += "?" + r.query;
  w.Set("Location", loc);
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteFull(301, "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
}

// Parses a single "bytes=" range against `size`: 1 satisfiable, 0 ignore the header,
// -1 unsatisfiable.
int parseRange(const std::string& h, int64_t size, int64_t* from, int64_t* to) {
  if (!h.starts_with("bytes=")) return 0;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return 0;  // several ranges: send it whole
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, int64_t* v) {
    // Eighteen digits always fit in int64_t, so strtoll cannot overflow. Signs and spaces fail the
    // digit test.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return false;
    }
    *v = std::strtoll(s.c_str(), nullptr, 10);
    return true;
  };
  int64_t x, y;
  // No first position means the last `y` bytes: "bytes=-500" of 2000 gives 1500 to 1999. A suffix
  // longer than the file starts at 0.
  if (a.empty()) {
    if (!num(b, &y) || y == 0) return y == 0 && num(b, &y) ? -1 : 0;
    *from = std::max<int64_t>(0, size - y);
    *to = size - 1;
  } else {
    if (!num(a, &x)) return 0;
    // Positions count from 0, so "bytes=500-" of a 500-byte file has nothing to send.
    if (x >= size) return -1;
    *from = x;
    if (b.empty()) {
      *to = size - 1;
    } else {
      // An end before the start makes the header ignored, not unsatisfiable. An end past the file
      // is cut to its last byte.
      if (!num(b, &y) || y < x) return 0;
      *to = std::min(y, size - 1);
    }
  }
  // Only the suffix form gets here with an empty file; the other form has already returned -1,
  // since any start is >= 0.
  return size > 0 ? 1 : -1;
}

// `st` must describe `p`: validators, range bounds and the promised length all come from it, not
// from the opened stream.
void serveFile(ResponseWriter& w, const Request& r, const fs::path& p, const struct stat& st) {
  std::string type = typeByExtension(p.filename().string());
  std::string etag = "W/\"" + std::to_string(st.st_mtime) + "-" + std::to_string(st.st_size) + "\"";
  std::string modified = httpDate(st.st_mtime);
  w.Set("Last-Modified", modified);
  w.Set("Etag", etag);
  w.Set("Accept-Ranges", "bytes");
  std::string inm = r.Header("If-None-Match");
  time_t since;
  // If-None-Match decides alone when present; the date is consulted only without it. `since` is
  // read only after a successful parse.
  bool notModified =
      !inm.empty() ? (inm == etag || inm == "*")
                   : parseHttpDate(r.Header("If-Modified-Since"), &since) && st.st_mtime <= since;
  if (notModified && (r.method == "GET" || r.method == "HEAD")) {
    w.Del("Content-Type");
    w.WriteFull(304, "");
    return;
  }
  int64_t size = st.st_size;
  int64_t from = 0, to = size - 1;
  int status = 200;
  std::string range = r.Header("Range");
  std::string ifRange = r.Header("If-Range");
  // If-Range must equal one of the current validators exactly. Otherwise the client's partial copy
  // may be of another version, and the whole file is sent.
  if (!range.empty() && (ifRange.empty() || ifRange == etag || ifRange == modified)) {
    int k = parseRange(range, size, &from, &to);
    if (k < 0) {
      w.Set("Content-Range", "bytes */" + std::to_string(size));
      writeError(w, 416, "invalid range: failed to overlap");
      return;
    }
    if (k > 0) {
      status = 206;
      w.Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                 std::to_string(size));
    } else {
      // parseRange may have stored a start before it rejected the end: "bytes=5-2" leaves `from`
      // at 5.
      from = 0;
      to = size - 1;
    }
  }
  // The file goes out piece by piece: a large one never sits in memory whole.
  std::ifstream in(p, std::ios::binary);
  // This also catches a failed open: the stream is then already in a failed state, which seekg
  // leaves in place.
  in.seekg(from);
  if (!in) {
    writeError(w, 500, "500 Internal Server Error");
    return;
  }
  uint64_t n = size > 0 ? static_cast<uint64_t>(to - from + 1) : 0;
  if (type.empty()) {
    std::string head(std::min<uint64_t>(n, 512), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    type = sniffType(head);
    // A short read sets the fail bit, which would turn the seek and later reads into no-ops. The
    // seek returns to the range start so that the sniffed bytes are sent too.
    in.clear();
    in.seekg(from);
  }
  w.Set("Content-Type", type);
  // The reader returns 0 at end of file. If the file shrank after the stat, WriteSized in
  // ConnWriter then marks the connection failed, because the announced length cannot be met.
  w.WriteSized(status, n, [&in](char* buf, size_t cap) -> long {
    in.read(buf, static_cast<std::streamsize>(cap));
    return static_cast<long>(in.gcount());
  });
}

void serveListing(ResponseWriter& w, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code ec2;
    // A separate error code keeps one unreadable entry from ending the loop, which stops on `ec`.
    if (it->is_directory(ec2)) n += "/";
    names.push_back(n);
  }
  if (ec) {
    writeError(w, 500, "500 Internal Server Error");
    return;
  }
  std::sort(names.begin(), names.end());
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // pathEscape leaves "&" and "'" as they are, so its result still needs htmlEscape inside the
    // attribute.
    out += "<a href=\"" + htmlEscape(pathEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteFull(200, out);
}

// Takes the errno of the call that just failed, so no other call may come between. ENOTDIR arises
// when a path runs through a plain file, as in "/a.txt/b".
void statError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    writeError(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    writeError(w, 403, "403 Forbidden");
  } else {
    writeError(w, 500, "500 Internal Server Error");
  }
}

}  // namespace

void serveStatic(ResponseWriter& w, const Request& r, const std::string& dir,
                 const std::string& rel) {
  // No file name holds a NUL, and the system calls below would stop reading at it:
  // "/a.txt%00.png" must not become "/a.txt".
  if (rel.find('\0') != std::string::npos) {
    writeError(w, 404, "404 page not found");
    return;
  }
  // "/docs/index.html" leads to "/docs/", where the directory branch below serves the same file.
  if (rel.ends_with("/index.html")) {
    redirect(w, r, r.rawPath.substr(0, r.rawPath.size() - std::string("index.html").size()));
    return;
  }
  std::string name = cleanPath(rel);
  char rootBuf[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), rootBuf) == nullptr) {
    statError(w, errno);
    return;
  }
  std::string root = rootBuf;
  // The leading slash has to go: joining an absolute path with fs::path would replace the root
  // instead of extending it.
  fs::path full = fs::path(root) / name.substr(1);
  char realBuf[PATH_MAX];
  if (::realpath(full.c_str(), realBuf) == nullptr) {
    statError(w, errno);
    return;
  }
  // A symbolic link may point anywhere; only what resolves inside the root is served.
  std::string real = realBuf;
  // The added slash keeps "/srv/www2" from matching the root "/srv/www". The root "/" already ends
  // in one.
  if (real != root && !real.starts_with(root == "/" ? root : root + "/")) {
    writeError(w, 404, "404 page not found");
    return;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    statError(w, errno);
    return;
  }
  bool slash = rel.ends_with("/");
  if (S_ISDIR(st.st_mode)) {
    // Relative links need the slash: from "/docs", a link to "a.txt" would resolve to "/a.txt"
    // rather than "/docs/a.txt".
    if (!slash) {
      redirect(w, r, r.rawPath + "/");
      return;
    }
    fs::path index = fs::path(real) / "index.html";
    struct stat ist {};
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      // Checked here so that a permission failure is answered with 403; in serveFile a failed open
      // gives 500.
      if (::access(index.c_str(), R_OK) != 0) {
        statError(w, errno);
        return;
      }
      serveFile(w, r, index, ist);
      return;
    }
    if (::access(real.c_str(), R_OK) != 0) {
      statError(w, errno);
      return;
    }
    serveListing(w, real);
    return;
  }
  if (slash && rel != "/") {
    // All trailing slashes go at once, so "/a.txt//" needs a single redirect.
    std::string to = r.rawPath;
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    redirect(w, r, to);
    return;
  }
  if (::access(real.c_str(), R_OK) != 0) {
    statError(w, errno);
    return;
  }
  serveFile(w, r, real, st);
}

}  // namespace vorn::stdlib::web
