// The request record and its readers: query and URL-encoded fields, multipart bodies,
// the Cookie header and the htmx request headers, and the `web` members that read
// fields back out of a record.
#include <algorithm>
#include <cctype>

#include "stdlib/common/helpers.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib::web {

using runtime::Value;

namespace {

// Parts are counted before their headers are read, so unnamed ones count too. Part 1025 ends the
// parse, and the fields gathered before it stay.
constexpr size_t kMaxParts = 1024;
// 8 << 20 is 8388608 bytes. A longer part is cut to this length, not refused, and the recorded
// `size` is the cut length.
constexpr size_t kMaxPartBytes = 8 << 20;

// The -1 for a character that is not a hex digit is what lets `unescape` tell a broken escape from
// the digit 0.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Appends one value under `name` to the form maps.
void addField(FormParts& fp, const std::string& name, std::string_view value) {
  // `form` ends up with the latest value of a name while `form_all` collects them in order: a=1
  // then a=2 leaves form a = 2 and form_all a = [1, 2].
  fp.form.AsMap()->Set(name, runtime::Str(value));
  Value list;
  if (fp.formAll.AsMap()->Get(name, &list) && list.IsList()) {
    // The list is extended in place and not stored again, so this relies on `Get` handing out the
    // list object the map holds.
    list.AsList()->Push(runtime::Str(value));
  } else {
    fp.formAll.AsMap()->Set(name, runtime::List({runtime::Str(value)}));
  }
}

void addFields(FormParts& fp, const Fields& fields) {
  for (const auto& [name, values] : fields) {
    for (const auto& v : values) addField(fp, name, v);
  }
}

// A header value of the form word; key=value; ... (a media type or a content
// disposition); false when it does not parse.
bool parseParams(std::string_view s, std::string* type, StrMap* params) {
  size_t semi = s.find(';');
  *type = lower(trim(s.substr(0, semi)));
  if (type->empty()) return false;
  while (semi != std::string_view::npos) {
    // `semi` is always an offset into the current `s`, so each branch below must set both
    // together. A quoted value moves `s` past its closing quote first, which keeps a ";" inside
    // the quotes from ending the parameter: in name="a;b"; x=1 the value is a;b.
    s.remove_prefix(semi + 1);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
      // A trailing ";" followed only by white space is accepted; leftover text with no "=" fails
      // the whole value. By then `type` and earlier parameters are already filled in, so callers
      // must look at the result first.
      if (!trim(s).empty()) return false;
      break;
    }
    std::string key = lower(trim(s.substr(0, eq)));
    std::string_view rest = trim(s.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is dropped and the character after it kept as is, so \" adds a quote to the
        // value instead of closing it.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      // The loop ran off the end, so the closing quote is missing.
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
      semi = rest.find(';');
      s = rest;
    } else {
      semi = rest.find(';');
      val = std::string(trim(rest.substr(0, semi)));
      s = rest;
    }
    (*params)[key] = val;
  }
  return true;
}

bool parseMediaType(std::string_view s, std::string* type, StrMap* params) {
  return parseParams(s, type, params) && type->find('/') != std::string::npos;
}

// Reads a multipart body part by part into `fp`; stops at the first damage.
void readMultipart(std::string_view body, const std::string& boundary, FormParts& fp) {
  const std::string delim = "--" + boundary;
  // Text ahead of the first delimiter is skipped. From here on `pos` stands just after a delimiter
  // at the top of each round, which is what the test for the closing "--" needs.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return;
  pos += delim.size();
  size_t count = 0;
  while (true) {
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    // The rest of the delimiter line.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return;
    pos = eol + 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    size_t next;
    std::string_view head;
    // A blank line straight after the delimiter means the part has no headers. `headEnd` is set
    // back by 2 so that the shared `headEnd + 4` below lands just past that blank line: with pos =
    // 50, headEnd = 48 and the content starts at 52. Without this case the search for the double
    // line break could run on into the content.
    if (body.substr(pos, 2) == "\r\n") {
      head = {};
      headEnd = pos - 2;
    } else if (headEnd == std::string_view::npos) {
      return;
    } else {
      head = body.substr(pos, headEnd - pos);
    }
    size_t contentStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is matched here and left
    // out of the content. A part with no delimiter after it is dropped, while the parts before it
    // remain.
    next = body.find("\r\n" + delim, contentStart);
    if (next == std::string_view::npos) return;
    if (++count > kMaxParts) return;
    std::string_view content = body.substr(contentStart, next - contentStart);
    // `pos` moves on before the headers are judged, because the `continue` for an unusable part
    // would otherwise read the same part again.
    pos = next + 2 + delim.size();

    std::string name, filename, ctype;
    bool formData = false;
    size_t at = 0;
    while (at <= head.size()) {
      size_t e = head.find("\r\n", at);
      std::string_view line = head.substr(at, e == std::string_view::npos ? head.npos : e - at);
      // Setting `at` one past the end stops the loop after the last line. An empty head still gets
      // one round, with an empty line that has no colon.
      at = e == std::string_view::npos ? head.size() + 1 : e + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view val = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        std::string disp;
        StrMap params;
        if (parseParams(val, &disp, &params) && disp == "form-data") {
          formData = true;
          // Indexing yields an empty string for a missing parameter: without a name the part is
          // skipped below, and without a filename it is a plain field.
          name = params["name"];
          filename = params["filename"];
        }
      } else if (key == "content-type") {
        ctype = std::string(val);
      }
    }
    if (!formData || name.empty()) continue;
    if (content.size() > kMaxPartBytes) content = content.substr(0, kMaxPartBytes);
    // Only the last path segment of a client's filename is kept, so docs/a.txt becomes a.txt. If
    // nothing is left, as with docs/, the part is handled as a plain field.
    size_t slash = filename.find_last_of("/\\");
    if (slash != std::string::npos) filename = filename.substr(slash + 1);
    if (!filename.empty()) {
      Value rec = runtime::NewMap();
      rec.AsMap()->Set("filename", runtime::Str(filename));
      rec.AsMap()->Set("content_type", runtime::Str(ctype));
      rec.AsMap()->Set("size", runtime::Int(static_cast<int64_t>(content.size())));
      rec.AsMap()->Set("body", runtime::Str(content));
      fp.files.AsMap()->Set(name, rec);
      // An upload also shows up as a form field holding its filename, so `form_all` lists the
      // filenames of several uploads under one name, while `files` keeps the last record.
      addField(fp, name, filename);
    } else {
      addField(fp, name, content);
    }
  }
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: `std::tolower` is undefined for negative values, which a plain char above
  // 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // ASCII case folding, as the C locale's tolower does, without a call per byte.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Upper-cases the first letter and each one after a "-", and lower-cases the others: x-FOO-bar
// becomes X-Foo-Bar. The response writer relies on this form when it compares a script's header
// name with "Content-Type".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Refuses control bytes, among them CR, LF and tab, since a line break in a value would start a
// new header line. Bytes from 128 up pass because the test is made on the unsigned value, and an
// empty string passes too.
bool headerSafe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

bool headerNameSafe(std::string_view s) {
  // A token: a ":" would move the rest of the name into the value, white space or a
  // control byte would break the header line.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Replaces the whole run of leading slashes and backslashes with one "/", because browsers take a
// location such as //host/x as another host. Here it becomes /host/x, and an empty path becomes
// "/".
std::string localLocation(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  return "/" + std::string(path.substr(i));
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, vs] : headers) {
    // An entry with no values is passed over and the search goes on. A missing header and an empty
    // one both give "".
    if (equalFold(k, name) && !vs.empty()) return vs.front();
  }
  return "";
}

// Decodes %XX escapes, and "+" as a space only when `plus` is set, which suits queries but not
// paths. "%41" gives 4 << 4 | 1 = 65, the letter A. On a broken or cut-off escape it returns false
// with `out` holding the text decoded so far.
bool unescape(std::string_view s, bool plus, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Groups values by decoded name, in order of first appearance: a=1&b&a=2 gives a: [1, 2] and b:
// [""]. A pair that holds a ";" or a broken escape is left out and the rest are kept. `bad` is
// only ever set to true, so the caller must start it at false.
Fields parseQuery(std::string_view raw, bool* bad) {
  Fields out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      *bad = true;
      continue;
    }
    size_t eq = pair.find('=');
    std::string name, value;
    if (!unescape(pair.substr(0, eq), true, &name) ||
        (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, &value))) {
      *bad = true;
      continue;
    }
    // Names are compared after decoding, so "a" and "%61" share one entry.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& f) { return f.first == name; });
    if (it == out.end()) {
      out.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }
  return out;
}

std::string percentEscape(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  // The space is kept through the first pass so that it can become "+" afterwards. A literal "+"
  // is already %2B by then, so the two stay apart: "a b+c" gives a+b%2Bc.
  std::string out = percentEscape(s, "-_.~ ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

bool splitTarget(std::string_view target, std::string* path, std::string* rawPath,
                 std::string* query) {
  // The fragment goes first, so a "?" inside it is not taken for the start of the query.
  size_t frag = target.find('#');
  if (frag != std::string_view::npos) target = target.substr(0, frag);
  size_t q = target.find('?');
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  std::string_view p = target.substr(0, q);
  // An absolute target (http://host/path) carries its path after the authority.
  size_t scheme = p.find("://");
  if (scheme != std::string_view::npos && p.find('/') > scheme) {
    size_t slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  *rawPath = std::string(p);
  // `rawPath` and `query` are already set, still escaped, when decoding the path fails.
  return unescape(p, false, path);
}

// Resolves "." and "..", drops empty segments and the trailing slash: /a/./b/../c/ becomes /a/c. A
// ".." with nothing left to remove is ignored, and the result starts with "/" even for empty
// input.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

FormParts parseFormParts(std::string_view body, std::string_view contentType, const Fields* query) {
  FormParts fp{runtime::NewMap(), runtime::NewMap(), runtime::NewMap()};
  // Query fields go in before body fields, so a body value wins in `form` and comes later in
  // `form_all`.
  if (query != nullptr) addFields(fp, *query);
  std::string type;
  StrMap params;
  if (parseMediaType(contentType, &type, &params) && type == "multipart/form-data") {
    const std::string& boundary = params["boundary"];
    if (!boundary.empty() && !body.empty()) readMultipart(body, boundary, fp);
    // A multipart body is never retried as URL-encoded, even when its boundary is missing.
    return fp;
  }
  // A body whose content type is empty or has no "/" is also read as URL-encoded; one sent as
  // application/json adds no fields.
  bool urlencoded =
      lower(contentType).find("application/x-www-form-urlencoded") != std::string::npos ||
      (!body.empty() && (contentType.empty() || contentType.find('/') == std::string_view::npos));
  if (urlencoded) {
    bool bad = false;
    Fields f = parseQuery(body, &bad);
    // One bad pair discards the whole body's fields: a=1&b=%zz adds neither. The fields from the
    // query stay.
    if (!bad) addFields(fp, f);
  }
  return fp;
}

// Splits at ";" and then at the first "=", so "a=1; b=x=y; c" gives a = 1 and b = x=y, and c is
// skipped. Values are trimmed but not unescaped.
Value cookieMapFromHeader(std::string_view header) {
  Value m = runtime::NewMap();
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view piece = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    m.AsMap()->Set(trim(piece.substr(0, eq)), runtime::Str(trim(piece.substr(eq + 1))));
  }
  return m;
}

namespace {

// The keys of the request record and its htmx map, made once: every request's maps
// share their strings.
struct RecordKeys {
  MapKey method{"method"}, path{"path"}, query{"query"}, body{"body"}, host{"host"},
      remote{"remote"}, params{"params"}, queryMap{"query_map"}, headers{"headers"}, form{"form"},
      formAll{"form_all"}, files{"files"}, cookies{"cookies"}, htmx{"htmx"};
  MapKey request{"request"}, boosted{"boosted"}, historyRestore{"history_restore"},
      target{"target"}, trigger{"trigger"}, triggerName{"trigger_name"}, currentURL{"current_url"},
      prompt{"prompt"};
};

const RecordKeys& recordKeys() {
  // Never destroyed: records may outlive static destruction.
  static const RecordKeys& k = *new RecordKeys;
  return k;
}

// Sets a key known only now in a map no other thread sees yet, keeping the first value.
void setFirst(runtime::MapObj* m, std::string_view key, Value v) {
  if (m->FindUnlocked(key) == nullptr)
    m->SetUnlocked(runtime::Str(key), runtime::MapObj::Hash(key), std::move(v));
}

}  // namespace

// `get` must return an empty string for an absent header, which then reads as false or "". The map
// thus has the same eight keys whether or not htmx sent the request.
Value htmxFromHeaders(const std::function<std::string(std::string_view)>& get) {
  const RecordKeys& k = recordKeys();
  Value m = runtime::NewMap();
  auto* mp = m.AsMap();
  mp->ReserveUnlocked(8);
  setNew(mp, k.request, runtime::Bool(equalFold(get("HX-Request"), "true")));
  setNew(mp, k.boosted, runtime::Bool(equalFold(get("HX-Boosted"), "true")));
  setNew(mp, k.historyRestore, runtime::Bool(equalFold(get("HX-History-Restore-Request"), "true")));
  setNew(mp, k.target, runtime::Str(get("HX-Target")));
  setNew(mp, k.trigger, runtime::Str(get("HX-Trigger")));
  setNew(mp, k.triggerName, runtime::Str(get("HX-Trigger-Name")));
  setNew(mp, k.currentURL, runtime::Str(get("HX-Current-URL")));
  setNew(mp, k.prompt, runtime::Str(get("HX-Prompt")));
  return m;
}

Value stringMapValue(const StrMap& m) {
  Value v = runtime::NewMap();
  v.AsMap()->ReserveUnlocked(m.size());
  for (const auto& [k, val] : m) setFirst(v.AsMap(), k, runtime::Str(val));
  return v;
}

Value buildRequest(const Request& r, std::string_view body, const StrMap* params) {
  const RecordKeys& k = recordKeys();
  Value rec = runtime::NewMap();
  auto* m = rec.AsMap();
  // Matches the fourteen keys set below; adjust it when a key is added.
  m->ReserveUnlocked(14);
  setNew(m, k.method, runtime::Str(r.method));
  setNew(m, k.path, runtime::Str(r.path));
  setNew(m, k.query, runtime::Str(r.query));
  setNew(m, k.body, runtime::Str(body));
  setNew(m, k.host, runtime::Str(r.host));
  setNew(m, k.remote, runtime::Str(r.remote));
  setNew(m, k.params, params != nullptr ? stringMapValue(*params) : runtime::NewMap());
  bool bad = false;
  // `bad` is not looked at here: malformed query pairs are missing from the record, and the
  // request still goes through.
  Fields query = parseQuery(r.query, &bad);
  Value qm = runtime::NewMap();
  qm.AsMap()->ReserveUnlocked(query.size());
  // `query_map` keeps the first value where `form` keeps the last: for ?a=1&a=2, query_map a is 1
  // and form a is 2. `front()` is valid because `parseQuery` creates each entry with a value.
  for (const auto& [name, vs] : query) setFirst(qm.AsMap(), name, runtime::Str(vs.front()));
  setNew(m, k.queryMap, qm);
  Value hm = runtime::NewMap();
  hm.AsMap()->ReserveUnlocked(r.headers.size());
  for (const auto& [name, vs] : r.headers) {
    // Unlike the query's lists, a header's list may be empty here, and `front()` on it would be
    // undefined.
    if (!vs.empty()) setFirst(hm.AsMap(), name, runtime::Str(vs.front()));
  }
  setNew(m, k.headers, hm);
  FormParts fp = parseFormParts(body, r.Header("Content-Type"), &query);
  setNew(m, k.form, fp.form);
  setNew(m, k.formAll, fp.formAll);
  setNew(m, k.files, fp.files);
  setNew(m, k.cookies, cookieMapFromHeader(r.Header("Cookie")));
  // Most requests carry no htmx header: then none is looked for.
  bool htmx = false;
  for (const auto& h : r.headers)
    htmx = htmx || (h.first.size() > 3 && equalFold(h.first.substr(0, 3), "hx-"));
  setNew(m, k.htmx, htmxFromHeaders([&r, htmx](std::string_view n) {
           return htmx ? r.Header(n) : std::string();
         }));
  return rec;
}

// Escapes both kinds of quote as well, so the result also fits inside a quoted attribute. Each
// input character is replaced once, so the "&" of an added entity is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // HTML does not allow a NUL character, so the Unicode replacement character stands in its
        // place.
        out += "\uFFFD";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string displayOf(const Value& v) { return v.IsStr() ? std::string(v.S()) : v.String(); }

}  // namespace vorn::stdlib::web
