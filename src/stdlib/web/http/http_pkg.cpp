// The `http` package: client members (thin front ends over DoRequest), the response
// constructors it shares with `web`, and `serve`.
#include "runtime/prelude.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/http/request.h"
#include "stdlib/web/http/serve.h"
#include "stdlib/web/packages.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

Value optsAt(Args a, size_t i) { return a.size() > i ? a[i] : Value(); }

// get, delete: no body, no header table.
runtime::Builtin bodyless(Env* env, const char* method, const char* usage) {
  return [env, method, usage](Args a) -> Outcome {
    if (a.empty()) return errRes(usage, "http");
    return httpc::DoRequest(env, method, ConnTarget(a[0]), "", nullptr, optsAt(a, 1));
  };
}

// post, put, patch: the body's display form sent as JSON.
runtime::Builtin withBody(Env* env, const char* method, const char* usage) {
  return [env, method, usage](Args a) -> Outcome {
    if (a.empty()) return errRes(usage, "http");
    if (a.size() > 1 && holdsSecret(a[1])) return secretAsData("http");
    std::string body = a.size() > 1 ? a[1].String() : "";
    httpc::HeaderTable table = {{"Content-Type", "application/json"}};
    return httpc::DoRequest(env, method, ConnTarget(a[0]), std::move(body), &table, optsAt(a, 2));
  };
}

Outcome getJSON(Env* env, Args a) {
  if (a.empty()) return errRes("http.get_json(url, opts?)", "http");
  Value res = httpc::DoRequest(env, "GET", ConnTarget(a[0]), "", nullptr, optsAt(a, 1));
  runtime::ResultObj* r = res.AsResult();
  if (!r->ok) return res;
  Value resp = r->val;
  Value status, body;
  if (resp.IsStruct()) {
    resp.AsStruct()->Get("status", &status);
    resp.AsStruct()->Get("body", &body);
  }
  int64_t code = 0;
  std::string err;
  if (runtime::AsInt(status, &code, &err) && (code < 200 || code > 299)) {
    return errRes("http.get_json: HTTP " + std::to_string(code), "http");
  }
  Value decoded;
  if (!jsonParse(body.String(), &decoded, &err)) return errRes("http.get_json: " + err, "http");
  return runtime::Ok(decoded);
}

Outcome fetch(Env* env, Args a) {
  if (a.empty()) return errRes("http.fetch needs opts map", "http");
  const Value& o = a[0];
  Value given;
  ConnTarget url = mapGet(o, "url", &given) && !given.IsNull() ? ConnTarget(given) : ConnTarget();
  if (!o.IsMap() || url.text().empty()) return errRes("http.fetch: url required", "http");
  Value v;
  if ((mapGet(o, "method", &v) && holdsSecret(v)) || (mapGet(o, "body", &v) && holdsSecret(v))) {
    return secretAsData("http");
  }
  std::string method = mapGetStr(o, "method", "GET");
  std::string body = mapGetStr(o, "body", "");
  return httpc::DoRequest(env, method, url, std::move(body), nullptr, o);
}

Outcome postForm(Env* env, Args a) {
  if (a.size() < 2 || !a[1].IsMap()) return errRes("http.post_form(url, form, opts?)", "http");
  Value opts;
  if (a.size() > 2 && a[2].IsMap()) {
    opts = a[2];
  } else {
    opts = runtime::NewMap();
  }
  opts.AsMap()->Set("form", a[1]);
  return httpc::DoRequest(env, "POST", ConnTarget(a[0]), "", nullptr, opts);
}

}  // namespace

Value packageHTTP(Env* env) {
  Value p = pkg();
  set(p, "get", bodyless(env, "GET", "http.get needs url"), 2);
  set(p, "get_json", [env](Args a) { return getJSON(env, a); }, 2);
  set(p, "post", withBody(env, "POST", "http.post needs url"), 3);
  set(p, "put", withBody(env, "PUT", "http.put(url, body?)"), 3);
  set(p, "patch", withBody(env, "PATCH", "http.patch(url, body?)"), 3);
  set(p, "delete", bodyless(env, "DELETE", "http.delete(url)"), 2);
  set(p, "fetch", [env](Args a) { return fetch(env, a); }, 1);
  set(p, "post_form", [env](Args a) { return postForm(env, a); }, 3);
  set(p, "text", web::httpText, 2);
  set(p, "json", [](Args a) { return web::httpJSON(a, "http"); }, 2);
  set(p, "serve", [env](Args a) { return httpc::Serve(env, a); }, 2);
  return p;
}

}  // namespace vorn::stdlib
