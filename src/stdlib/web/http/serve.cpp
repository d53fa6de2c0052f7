// `http.serve`: every request of the web server handed to one script function, with
// no routes, hooks, static files or WebSocket upgrades.
#include "stdlib/web/http/serve.h"

#include "stdlib/common/helpers.h"
#include "stdlib/web/server/web.h"

namespace vorn::httpc {

namespace web = stdlib::web;
using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;
using stdlib::errRes;

namespace {

constexpr auto kWriteTime = std::chrono::seconds(60);

// The path a request should have been sent to: its lexical clean, keeping a trailing
// slash; equal to `path` when that is clean already.
std::string cleanTarget(const std::string& path) {
  std::string clean = web::cleanPath(path);
  if (path.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

// A decoded path escaped for a Location header: "/" and the characters a path may
// hold as they are stay.
std::string escapePath(std::string_view path) {
  return web::percentEscape(path, "/-._~!$&'()*+,;=:@");
}

void redirect(web::ResponseWriter& w, const std::string& location) {
  w.Set("Location", location);
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteFull(301, "<a href=\"" + web::htmlEscape(location) + "\">Moved Permanently</a>.\n");
}

}  // namespace

Outcome Serve(Env* env, Args a) {
  if (a.size() < 2) return errRes("http.serve(addr, handler)", "http");
  Value handler = a[1];
  if (!handler.IsCallable()) return errRes("http.serve: handler must be a function", "http");
  if (!env->Call) return errRes("http.serve: runtime Call not configured", "http");
  std::string addr = a[0].String();
  if (addr.empty()) addr = ":80";
  web::Site site;
  site.env = env;
  site.kind = "http";
  site.writeTime = kWriteTime;
  site.serve = [env, handler](web::ResponseWriter& w, const web::Request& r,
                              const std::string& body) {
    std::string clean = cleanTarget(r.path);
    if (clean != r.path) {
      redirect(w, web::localLocation(escapePath(clean)) + (r.query.empty() ? "" : "?" + r.query));
      return;
    }
    Value args[1] = {web::buildRequest(r, body, nullptr)};
    Outcome out = env->Call(handler, args);
    web::logFailure(env, "http: handler error", r, out.err, out.value);
    if (!out.ok()) {
      web::writeError(w, 500, out.err->Reason());
      return;
    }
    web::writeVornResponse(w, out.value);
  };
  Value res = web::serveSite(site, addr);
  // Stopped by a signal: the server is gone all the same.
  if (res.AsResult()->ok) return errRes("http: Server closed", "http");
  return res;
}

}  // namespace vorn::httpc
