// The `http` package: client members (thin front ends over DoRequest), the response
// constructors it shares with `web`, and `serve`.
#include "runtime/prelude.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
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
    return httpc::DoRequest(env, method, a[0].String(), "", nullptr, optsAt(a, 1));
  };
}

// post, put, patch: the body's display form sent as JSON.
runtime::Builtin withBody(Env* env, const char* method, const char* usage) {
  return [env, method, usage](Args a) -> Outcome {
    if (a.empty()) return errRes(usage, "http");
    std::string body = a.size() > 1 ? a[1].String() : "";
    httpc::HeaderTable table = {{"Content-Type", "application/json"}};
    return httpc::DoRequest(env, method, a[0].String(), std::move(body), &table, optsAt(a, 2));
  };
}

Outcome getJSON(Env* env, Args a) {
  if (a.empty()) return errRes("http.get_json(url, opts?)", "http");
  Value res = httpc::DoRequest(env, "GET", a[0].String(), "", nullptr, optsAt(a, 1));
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
  std::string url = mapGetStr(o, "url", "");
  if (!o.IsMap() || url.empty()) return errRes("http.fetch: url required", "http");
  std::string method = mapGetStr(o, "method", "GET");
  std::string body = mapGetStr(o, "body", "");
  httpc::HeaderTable table;
  Value h;
  bool haveTable = mapGet(o, "headers", &h) && httpc::HeadersOf(h, &table);
  return httpc::DoRequest(env, method, std::move(url), std::move(body), haveTable ? &table : nullptr, o);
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
  return httpc::DoRequest(env, "POST", a[0].String(), "", nullptr, opts);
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
