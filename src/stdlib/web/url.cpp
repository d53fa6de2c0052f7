// The `url` package: parsing, building, joining and escaping URLs and query strings over
// the shared URL syntax. Pure functions; no network.
#include <map>

#include "netsafe/url.h"
#include "runtime/prelude.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/web/packages.h"

namespace vorn::stdlib {

using netsafe::Escape;
using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

Value urlErr(std::string_view msg) { return errRes(msg, "url"); }

// Gives back a map of the parts inside Ok. build and join answer with the bare URL text on success
// instead, so a script unwraps the one and not the others.
Value parseMember(Args a) {
  if (a.empty()) return urlErr("url.parse(s)");
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(a[0].String(), &u, &err)) return urlErr(err);
  Value m = runtime::NewMap();
  auto* mp = m.AsMap();
  mp->Set("scheme", runtime::Str(u.scheme));
  mp->Set("host", runtime::Str(u.Hostname()));
  mp->Set("port", runtime::Str(u.Port()));
  mp->Set("path", runtime::Str(u.path));
  mp->Set("query", runtime::Str(u.raw_query));
  mp->Set("fragment", runtime::Str(u.fragment));
  mp->Set("raw", runtime::Str(u.String()));
  mp->Set("user", runtime::Str(u.user));
  // The key is present only when has_password is set, so an empty password can be told from none.
  // `user` gets no such test and is there even when empty.
  if (u.has_password) mp->Set("password", runtime::Str(u.password));
  Value params = runtime::NewMap();
  // A repeated name keeps its first value here: a=1&a=2 gives params.a as "1". The full list
  // survives only in the raw text under `query`.
  for (auto& [k, v] : netsafe::ParseQuery(u.raw_query)) {
    if (!params.AsMap()->Has(k)) params.AsMap()->Set(k, runtime::Str(v));
  }
  mp->Set("params", params);
  return runtime::Ok(m);
}

// A text part of a build map: present and not null, by its display form.
std::string part(const Value& m, std::string_view key, std::string_view def) {
  return mapGetStr(m, key, def);
}

// The argument must be a map, since AsMap() is used unchecked; both callers test IsMap() first.
// Values go in by their String() form, so numbers are accepted too.
std::vector<std::pair<std::string, std::string>> mapPairs(const Value& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m.AsMap()->Entries()) out.emplace_back(std::string(k.S()), v.String());
  return out;
}

Value build(Args a) {
  if (a.empty() || !a[0].IsMap()) return urlErr("url.build({scheme,host,path,...})");
  const Value& m = a[0];
  netsafe::URL u;
  u.scheme = part(m, "scheme", "https");
  std::string host = part(m, "host", "");
  std::string port = part(m, "port", "");
  // Host "h" with port "81" becomes "h:81". A port without a host is dropped.
  if (!host.empty()) u.host = port.empty() ? host : host + ":" + port;
  std::string user = part(m, "user", "");
  std::string password = part(m, "password", "");
  // A password counts only next to a user, and an empty one is the same as none.
  if (!user.empty()) {
    u.has_user = true;
    u.user = user;
    u.has_password = !password.empty();
    u.password = password;
  }
  u.path = part(m, "path", "");
  u.fragment = part(m, "fragment", "");
  std::string query = part(m, "query", "");
  Value params;
  // Query text, when not empty, is used as it stands and `params` is then ignored; the two are not
  // merged.
  if (!query.empty()) {
    u.raw_query = query;
  } else if (mapGet(m, "params", &params) && params.IsMap()) {
    u.raw_query = netsafe::EncodeQuery(mapPairs(params));
  }
  return runtime::Str(u.String());
}

// With one argument only a map yields pairs; any other single value gives empty text, not an
// error.
Value encodeQuery(Args a) {
  if (a.size() == 1) {
    if (!a[0].IsMap()) return runtime::Str("");
    return runtime::Str(netsafe::EncodeQuery(mapPairs(a[0])));
  }
  // Pairs of arguments; a key given twice keeps its last value.
  std::map<std::string, std::string> last;
  // The bound i + 1 drops a last key that has no value: arguments a, 1, b leave only a=1. With no
  // arguments the loop does not run.
  for (size_t i = 0; i + 1 < a.size(); i += 2) last[a[i].String()] = a[i + 1].String();
  return runtime::Str(netsafe::EncodeQuery({last.begin(), last.end()}));
}

// Backs both url.unescape and url.path_unescape, which differ in mode and usage text. The result
// is wrapped in Ok because decoding can fail; the escape members have no failure to report and
// return bare text.
Value unescape(Args a, Escape mode, const char* usage) {
  if (a.empty()) return urlErr(usage);
  std::string out, err;
  if (!netsafe::UnescapeURL(a[0].String(), mode, &out, &err)) return urlErr(err);
  return runtime::Ok(runtime::Str(out));
}

Value join(Args a) {
  if (a.size() < 2) return urlErr("url.join(base, ref)");
  netsafe::URL base, ref;
  std::string err;
  if (!netsafe::ParseURL(a[0].String(), &base, &err)) return urlErr(err);
  if (!netsafe::ParseURL(a[1].String(), &ref, &err)) return urlErr(err);
  return runtime::Str(base.Resolve(ref).String());
}

// For each key of the map, all old pairs of that name go and one new pair is added at the end.
// With a=1&b=2&a=3 and {a: 9} the list handed to EncodeQuery is b=2, a=9. If the second argument
// is no map, the URL's own query is just encoded again.
Value mergeQuery(Args a) {
  if (a.size() < 2) return urlErr("url.merge_query(base, params)");
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(a[0].String(), &u, &err)) return urlErr(err);
  std::vector<std::pair<std::string, std::string>> pairs = netsafe::ParseQuery(u.raw_query);
  if (a[1].IsMap()) {
    for (const auto& [k, v] : a[1].AsMap()->Entries()) {
      std::string key(k.S());
      std::erase_if(pairs, [&](const auto& kv) { return kv.first == key; });
      pairs.emplace_back(key, v.String());
    }
  }
  u.raw_query = netsafe::EncodeQuery(std::move(pairs));
  u.force_query = false;
  return runtime::Str(u.String());
}

}  // namespace

Value packageURL() {
  Value p = pkg();
  set(p, "parse", [](Args a) -> Outcome { return parseMember(a); }, 1);
  set(p, "build", [](Args a) -> Outcome { return build(a); }, 1);
  set(p, "encode_query", [](Args a) -> Outcome { return encodeQuery(a); }, -1);
  set(p, "escape", [](Args a) -> Outcome {
    // A missing argument gives empty text here, where the unescape members answer with a usage
    // error.
    return runtime::Str(a.empty() ? "" : netsafe::EscapeURL(a[0].String(), Escape::kQueryComponent));
  }, 1);
  set(p, "unescape", [](Args a) -> Outcome { return unescape(a, Escape::kQueryComponent, "url.unescape(s)"); }, 1);
  set(p, "join", [](Args a) -> Outcome { return join(a); }, 2);
  set(p, "path_escape", [](Args a) -> Outcome {
    return runtime::Str(a.empty() ? "" : netsafe::EscapeURL(a[0].String(), Escape::kPathSegment));
  }, 1);
  set(p, "merge_query", [](Args a) -> Outcome { return mergeQuery(a); }, 2);
  set(p, "path_unescape", [](Args a) -> Outcome {
    return unescape(a, Escape::kPathSegment, "url.path_unescape(s)");
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
