// The `graphql` package: one GraphQL operation as a JSON POST over the guarded client.
#include "runtime/prelude.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/json_plain.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/http/client.h"
#include "stdlib/web/http/request.h"
#include "stdlib/web/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr size_t kShownBody = 200;

Value gqlErr(std::string_view msg) { return errRes(msg, "graphql"); }

// The body trimmed and cut to its first 200 bytes with an ellipsis.
std::string truncBody(std::string_view s) {
  // A body of nothing but white space has no first character to find and gives an empty string.
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
  if (t.size() > kShownBody) t = t.substr(0, kShownBody) + "\xe2\x80\xa6";
  return t;
}

// Serves all three functions of the package. On success the decoded object is returned whole, with
// `data` and any `errors` still inside it.
Value request(Env* env, Args a) {
  if (a.size() < 2) return gqlErr("graphql.query(url, query, variables?, opts?)");
  ConnTarget url(a[0]);
  Value vars, opts;
  if (a.size() >= 4) {
    vars = a[2];
    opts = a[3];
  } else if (a.size() == 3) {
    // With three arguments the last may be either kind: a map with a `headers` key is taken as
    // options, everything else as variables. Options holding just a `token` therefore have to be
    // the fourth argument.
    if (a[2].IsMap() && a[2].AsMap()->Has("headers")) {
      opts = a[2];
    } else {
      vars = a[2];
    }
  }
  // Query and variables go out as plain JSON, so a secret in either stops the call before anything
  // is sent.
  if (holdsSecret(a[1]) || holdsSecret(vars)) return secretAsData("graphql");
  Value body = runtime::NewMap();
  body.AsMap()->Set("query", runtime::Str(a[1].String()));
  // Converted first, so that 2.0 goes out as 2.
  if (!vars.IsNull()) body.AsMap()->Set("variables", goToValue(valueToGo(vars)));
  httpc::HeaderTable headers = {{"Content-Type", "application/json"}};
  std::vector<std::string> credentials;
  if (opts.IsMap()) {
    Value v;
    // Both spellings are checked before either is read as text. `operation` wins when both are
    // non-empty.
    for (std::string_view key : {"operation", "operationName"}) {
      if (mapGet(opts, key, &v) && holdsSecret(v)) return secretAsData("graphql");
    }
    std::string op = mapGetStr(opts, "operation", "");
    if (op.empty()) op = mapGetStr(opts, "operationName", "");
    if (!op.empty()) body.AsMap()->Set("operationName", runtime::Str(op));
    httpc::HeaderTable extra;
    std::string err;
    if (mapGet(opts, "headers", &v) && httpc::HeadersOf(v, &extra, &credentials, &err)) {
      for (auto& kv : extra) headers.push_back(std::move(kv));
    }
    // `err` stays empty when there is no `headers` entry, so this fires just when HeadersOf
    // reported a problem.
    if (!err.empty()) return gqlErr(err);
    std::string token = mapGet(opts, "token", &v) && !v.IsNull() ? SecretString(v) : "";
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  }
  httpc::Request req;
  std::string err;
  if (!jsonBytes(body, &req.body, &err)) return gqlErr(err);
  req.method = "POST";
  req.url = url.text();
  req.url_secret = url.secret();
  httpc::SetHeaders(std::move(headers), &req);
  req.credential_headers = std::move(credentials);
  req.ctx = env->GetContext();
  httpc::Response r = httpc::ClientFor(env)->Do(req);
  // Tested ahead of ok() because Send fills `error` for an oversized body too; this keeps the
  // method and URL out of the message.
  if (r.too_large) return gqlErr("response body too large");
  if (!r.ok()) return gqlErr(r.error);
  if (r.status >= 300) return gqlErr("HTTP " + std::to_string(r.status) + ": " + truncBody(r.body));
  Plain answer;
  if (!DecodeJSON(r.body, &answer, &err)) return gqlErr(err);
  if (!answer.Is<Plain::Map>()) {
    return gqlErr("json: cannot unmarshal " +
                  std::string(answer.Is<Plain::List>() ? "array" : "value") + " into an object");
  }
  const Plain::Map& obj = answer.As<Plain::Map>();
  auto errors = obj.find("errors");
  auto data = obj.find("data");
  // Errors fail the call only when there is no data: {"data": null, "errors": [...]} is an error,
  // whereas {"data": {"a": 1}, "errors": [...]} is returned as Ok for the script to inspect.
  if (errors != obj.end() && !errors->second.IsNull() && (data == obj.end() || data->second.IsNull())) {
    return gqlErr(httpc::FmtSprint(errors->second));
  }
  return runtime::Ok(goToValue(answer));
}

}  // namespace

Value packageGraphQL(Env* env) {
  Value p = pkg();
  // The closure keeps the bare `env` pointer, so the package must not be called after that Env is
  // gone.
  auto fn = [env](Args a) -> Outcome { return request(env, a); };
  set(p, "query", fn, 4);
  set(p, "mutation", fn, 4);
  set(p, "request", fn, 4);
  return p;
}

}  // namespace vorn::stdlib
