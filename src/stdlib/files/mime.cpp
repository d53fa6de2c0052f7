// The `mime` package: the media type of an extension and the usual extension of a
// media type, from the package's own tables first and then the process-wide registry,
// which the built-in rows and the system's MIME databases fill once.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leading and trailing white space goes. When the text is all spaces, b runs up to e and the
// result is empty, and the b < e tests keep both loops inside the text.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The bare type ("type/subtype", lower case) of a media type text, or "" when it is none.
std::string bareType(std::string_view t) {
  // Parameters are cut before trimming, so "Text/HTML ; charset=utf-8" becomes "text/html".
  // Without a ';', find returns npos and substr keeps the whole text.
  std::string s = lower(trim(t.substr(0, t.find(';'))));
  size_t slash = s.find('/');
  // Both sides of the slash must have at least one character: "/html" and "text/" both give "".
  if (slash == std::string::npos || slash == 0 || slash + 1 == s.size()) return "";
  auto token = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the first slash is exempt from the token test. '/' is not a token character, so "a/b/c"
    // is rejected here.
    if (i != slash && !token(s[i])) return "";
  }
  return s;
}

// Two maps kept in step by Add: extension to full media type, and bare type to the set of its
// extensions. The constructor fills them and the public lookups are const, so readers take no
// lock.
class Registry {
 public:
  static Registry& Get() {
    // C++ runs this initializer once even when threads race to it. The object is never deleted, so
    // it stays usable while other statics are being destroyed at exit.
    static Registry* r = new Registry();
    return *r;
  }

  bool ByExt(const std::string& ext, std::string* out) const {
    auto it = types_.find(ext);
    // The exact spelling is tried first because database rows keep their own case; ".PNG" then
    // falls back to ".png".
    if (it == types_.end()) it = types_.find(lower(ext));
    if (it == types_.end()) return false;
    *out = it->second;
    return true;
  }

  std::string ExtOf(const std::string& bare) const {
    auto it = exts_.find(bare);
    // The set is ordered, so the answer is the first extension alphabetically. With the built-in
    // rows alone, "image/jpeg" gives ".jpeg", ahead of ".jpg".
    return it == exts_.end() || it->second.empty() ? "" : *it->second.begin();
  }

 private:
  Registry() {
    const std::pair<const char*, const char*> builtIn[] = {
        {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"}, {".webp", "image/webp"}, {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& [ext, type] : builtIn) Add(ext, type, true);
    // The second globs2 file is tried only if the first cannot be opened, and the mime.types files
    // only if neither can. Those are all read in turn, and a later row overrides an earlier one.
    if (!LoadGlobs("/usr/local/share/mime/globs2") && !LoadGlobs("/usr/share/mime/globs2")) {
      for (const char* f : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                            "/etc/httpd/conf/mime.types"}) {
        LoadTypes(f);
      }
    }
  }

  static std::string withCharset(const std::string& type) {
    // A text type without a charset gets UTF-8, so "text/plain" becomes "text/plain;
    // charset=utf-8". Types that already name a charset, and types outside text/, pass through
    // unchanged.
    if (type.starts_with("text/") && lower(type).find("charset") == std::string::npos) {
      return type + "; charset=utf-8";
    }
    return type;
  }

  void Add(const std::string& ext, const std::string& type, bool replace) {
    // With replace false the first row for an extension wins, which keeps the built-in types ahead
    // of the globs2 rows.
    if (!replace && types_.count(ext) > 0) return;
    types_[ext] = type;
    std::string bare = bareType(type);
    if (!bare.empty()) exts_[bare].insert(ext);
  }

  bool LoadGlobs(const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, ':')) f.push_back(part);
      // A row is split at colons as weight, type and glob: "50:image/png:*.png" gives f[1]
      // "image/png" and f[2] "*.png". Rows with fewer parts are skipped.
      if (f.size() < 3) continue;
      const std::string& glob = f[2];
      // Only a plain "*.ext" can serve as a map key. A further wildcard after the first two
      // characters, as in "*.[ch]", drops the row.
      if (!glob.starts_with("*.") || glob.find_first_of("*?[", 2) != std::string::npos) continue;
      Add(glob.substr(1), withCharset(f[1]), false);
    }
    return true;
  }

  void LoadTypes(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Text after '#' is dropped first, so a comment line becomes empty and fails the read of the
      // type below.
      line = line.substr(0, line.find('#'));
      std::stringstream ss(line);
      std::string type;
      if (!(ss >> type)) continue;
      std::string ext;
      while (ss >> ext) Add("." + ext, withCharset(type), true);
    }
  }

  std::map<std::string, std::string> types_;
  std::map<std::string, std::set<std::string>> exts_;
};

std::string byExt(const std::string& text) {
  std::string ext;
  // Text that starts with a dot is taken whole as the extension. Otherwise only the part after the
  // last slash counts, so "a.d/readme" has no extension and gets the octet-stream default.
  if (text.starts_with(".")) {
    ext = text;
  } else {
    std::string last = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    size_t dot = last.rfind('.');
    if (dot != std::string::npos) ext = last.substr(dot);
  }
  if (ext.empty()) return "application/octet-stream";
  static const std::map<std::string, std::string> kOwn = {
      {".md", "text/markdown"}, {".csv", "text/csv"}, {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".svg", "image/svg+xml"}, {".yml", "application/yaml"},
      {".yaml", "application/yaml"}, {".json", "application/json"}, {".jsonl", "application/x-ndjson"},
      {".toml", "application/toml"}, {".vorn", "text/x-vorn"}, {".kelt", "text/x-vorn"},
  };
  // This table wins over the registry, so ".md" gives "text/markdown" without a charset whatever
  // the system's databases say.
  auto it = kOwn.find(lower(ext));
  if (it != kOwn.end()) return it->second;
  std::string type;
  if (Registry::Get().ByExt(ext, &type)) return type;
  return "application/octet-stream";
}

std::string extOf(const std::string& text) {
  std::string t = trim(std::string_view(text).substr(0, text.find(';')));
  static const std::map<std::string, std::string> kOwn = {
      {"text/html", ".html"}, {"text/x-vorn", ".vorn"}, {"application/json", ".json"}, {"application/toml", ".toml"},
  };
  // These rows settle types for which the registry's alphabetical choice would differ: "text/html"
  // gives ".html" here, whereas the built-in registry rows alone would give ".htm".
  auto it = kOwn.find(lower(t));
  if (it != kOwn.end()) return it->second;
  std::string bare = bareType(t);
  if (bare.empty()) return "";
  return Registry::Get().ExtOf(bare);
}

}  // namespace

Value packageMIME() {
  Value p = pkg();
  set(p, "by_ext", [](Args a) -> Outcome {
    // A call without arguments gets the same default as an unknown extension, so by_ext does not
    // report an error of its own.
    return runtime::Str(a.empty() ? "application/octet-stream" : byExt(a[0].String()));
  }, 1);
  set(p, "ext", [](Args a) -> Outcome { return runtime::Str(a.empty() ? "" : extOf(a[0].String())); }, 1);
  return p;
}

}  // namespace vorn::stdlib
