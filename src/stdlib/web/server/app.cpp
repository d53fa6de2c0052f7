// The web application object: route patterns and lookup, registration members, before
// hooks, template rendering and the in-process `handle`.
#include "stdlib/web/server/app.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vorn::stdlib::web {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// The segments of a cleaned path; none for the root.
std::vector<std::string_view> segments(std::string_view clean) {
  std::vector<std::string_view> segs;
  while (!clean.empty()) {
    size_t slash = clean.find('/');
    std::string_view seg = clean.substr(0, slash);
    clean = slash == std::string_view::npos ? std::string_view() : clean.substr(slash + 1);
    if (!seg.empty()) segs.push_back(seg);
  }
  return segs;
}

}  // namespace

std::vector<RoutePart> parsePattern(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  std::string clean = cleanPath("/" + std::string(pattern));
  std::vector<RoutePart> parts;
  for (std::string_view seg : segments(clean)) {
    RoutePart p;
    if (seg.front() == ':') {
      p.param = seg.substr(1);
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      p.param = seg.substr(1, seg.size() - 2);
    } else {
      p.lit = seg;
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

namespace {

// A request path cleaned and split once for matching against every route.
struct SplitPath {
  explicit SplitPath(std::string_view path) : clean(cleanPath(path)), segs(segments(clean)) {}
  SplitPath(const SplitPath&) = delete;
  SplitPath& operator=(const SplitPath&) = delete;
  std::string clean;
  std::vector<std::string_view> segs;  // views into `clean`
};

bool matchSplit(const std::vector<RoutePart>& parts, const SplitPath& path, StrMap* params) {
  params->clear();
  if (parts.empty()) return path.clean == "/";
  const std::vector<std::string_view>& segs = path.segs;
  if (segs.size() != parts.size()) return false;
  StrMap got;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].param.empty()) {
      if (parts[i].lit != segs[i]) return false;
    } else {
      got[parts[i].param] = std::string(segs[i]);
    }
  }
  *params = std::move(got);
  return true;
}

}  // namespace

bool App::FindRoute(std::string_view method, std::string_view path, Value* handler,
                    StrMap* params) const {
  std::string m(method);
  std::transform(m.begin(), m.end(), m.begin(), ::toupper);
  const SplitPath split(path);
  std::shared_lock lock(mu);
  for (const auto& r : routes) {
    if (r.method != m && r.method != "*") continue;
    if (matchSplit(r.parts, split, params)) {
      *handler = r.handler;
      return true;
    }
  }
  return false;
}

bool App::FindWS(std::string_view path, Value* handler, StrMap* params) const {
  const SplitPath split(path);
  std::shared_lock lock(mu);
  for (const auto& r : wsRoutes) {
    if (matchSplit(r.parts, split, params)) {
      *handler = r.handler;
      return true;
    }
  }
  return false;
}

std::vector<Value> App::Befores() const {
  std::shared_lock lock(mu);
  return befores;
}

std::vector<WebStatic> App::Statics() const {
  std::shared_lock lock(mu);
  return statics;
}

bool middlewareResponse(const Value& result, Value* stop) {
  Value v = result;
  if (v.IsResult()) {
    if (!v.AsResult()->ok) {
      *stop = v;
      return true;
    }
    v = v.AsResult()->val;
  }
  if (v.IsStr()) {
    *stop = respMap(200, v.S(), "text/html; charset=utf-8");
    return true;
  }
  if (v.IsMap()) {
    for (const char* k : {"status", "body", "type", "headers", "cookies"}) {
      if (v.AsMap()->Has(k)) {
        *stop = v;
        return true;
      }
    }
  }
  return false;
}

bool App::RunBefores(const Value& rec, Value* stop, runtime::HostErr* raised) const {
  if (env == nullptr || !env->Call) return false;
  for (const Value& hook : Befores()) {
    Value args[1] = {rec};
    Outcome r = env->Call(hook, args);
    if (!r.ok()) {
      if (raised != nullptr) *raised = r.err;
      *stop = errWeb(raised != nullptr ? r.err->Reason() : r.err->Message());
      return true;
    }
    if (middlewareResponse(r.value, stop)) return true;
  }
  return false;
}

Value App::Dispatch(std::string_view method, std::string_view target, std::string_view body,
                    const Value& headers) const {
  std::string path, rawPath, query;
  if (!splitTarget(target, &path, &rawPath, &query)) {
    return errWeb("invalid request path: " + std::string(target));
  }
  Value handler;
  StrMap params;
  if (!FindRoute(method, path, &handler, &params)) {
    return respMap(404, "not found", "text/plain; charset=utf-8");
  }
  auto header = [&headers](std::string_view name) {
    if (headers.IsMap()) {
      for (const auto& [k, v] : headers.AsMap()->Entries()) {
        if (equalFold(k.S(), name)) return displayOf(v);
      }
    }
    return std::string();
  };
  Value rec = runtime::NewMap();
  auto* m = rec.AsMap();
  m->Set("method", runtime::Str(method));
  m->Set("path", runtime::Str(path));
  m->Set("query", runtime::Str(query));
  m->Set("body", runtime::Str(body));
  m->Set("params", stringMapValue(params));
  m->Set("headers", headers.IsMap() ? headers : runtime::NewMap());
  bool bad = false;
  Fields q = parseQuery(query, &bad);
  Value qm = runtime::NewMap();
  for (const auto& [k, vs] : q) qm.AsMap()->Set(k, runtime::Str(vs.front()));
  m->Set("query_map", qm);
  FormParts fp = parseFormParts(body, header("Content-Type"), &q);
  m->Set("form", fp.form);
  m->Set("form_all", fp.formAll);
  m->Set("files", fp.files);
  m->Set("cookies", cookieMapFromHeader(header("Cookie")));
  m->Set("htmx", htmxFromHeaders(header));
  if (env == nullptr || !env->Call) return errWeb("runtime Call not configured");
  Value stop;
  if (RunBefores(rec, &stop)) return stop;
  Value args[1] = {rec};
  Outcome r = env->Call(handler, args);
  if (!r.ok()) return errWeb(r.err->Message());
  return r.value;
}

Value App::Render(std::string_view name, const Value& data) {
  std::string dir;
  std::shared_ptr<const TemplateSet> set;
  {
    std::shared_lock lock(mu);
    dir = templateDir;
    set = templates;
  }
  if (!set && !dir.empty()) {
    std::string err;
    if (!TemplateSet::ParseDir(dir, &set, &err)) {
      namespace fs = std::filesystem;
      std::string file(name);
      if (!file.ends_with(".html")) file += ".html";
      std::error_code ec;
      fs::path root = fs::weakly_canonical(dir, ec);
      fs::path full = fs::weakly_canonical(fs::path(dir) / file, ec);
      auto rel = full.lexically_relative(root);
      if (!ec && !rel.empty() && *rel.begin() != "..") {
        std::ifstream in(full, std::ios::binary);
        std::stringstream ss;
        if (in && (ss << in.rdbuf())) {
          return respMap(200, ss.str(), "text/html; charset=utf-8");
        }
      }
      return errWeb(err);
    }
    std::unique_lock lock(mu);
    templates = set;
  }
  if (!set) return errWeb("no templates loaded — app.templates(dir)");
  Plain plain = valueToGo(data);
  std::string out, err, err2;
  if (!set->Execute(std::string(name), plain, &out, &err) &&
      !set->Execute(std::string(name) + ".html", plain, &out, &err2)) {
    return errWeb(err);
  }
  return respMap(200, out, "text/html; charset=utf-8");
}

namespace {

Outcome addRoute(const std::shared_ptr<App>& app, std::string method, Args a, size_t at, bool ws) {
  WebRoute r;
  r.method = std::move(method);
  r.pattern = displayOf(a[at]);
  r.parts = parsePattern(r.pattern);
  r.handler = a[at + 1];
  std::unique_lock lock(app->mu);
  (ws ? app->wsRoutes : app->routes).push_back(std::move(r));
  return runtime::Unit();
}

}  // namespace

Value App::Self() const {
  std::shared_lock lock(mu);
  return self;
}

AppRegistry::~AppRegistry() {
  std::vector<Value> selves;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : apps_) {
      if (auto app = weak.lock()) {
        std::unique_lock appLock(app->mu);
        selves.push_back(std::move(app->self));
        app->self = Value();
      }
    }
  }
  // The objects are released outside every lock: that may free the applications.
}

void AppRegistry::Add(const std::shared_ptr<App>& app) {
  std::lock_guard lock(mu_);
  std::erase_if(apps_, [](const auto& w) { return w.expired(); });
  apps_.push_back(app);
}

Value newWebApp(runtime::Env* env, AppRegistry* registry) {
  auto app = std::make_shared<App>(env);
  Value self = runtime::NewMap();
  auto* m = self.AsMap();
  auto method = [&](const char* key, const char* verb) {
    std::string usage = std::string("app.") + key + "(path, handler)";
    m->Set(key, runtime::MakeBuiltin(std::string("web.app.") + key, 2,
                                     [app, usage, verb](Args a) -> Outcome {
                                       if (a.size() < 2) return errWeb(usage);
                                       if (!a[1].IsCallable()) {
                                         return errWeb("handler must be a function");
                                       }
                                       return addRoute(app, verb, a, 0, false);
                                     }));
  };
  method("get", "GET");
  method("post", "POST");
  method("put", "PUT");
  method("delete", "DELETE");
  method("patch", "PATCH");
  m->Set("route", runtime::MakeBuiltin("web.app.route", 3, [app](Args a) -> Outcome {
           if (a.size() < 3) return errWeb("app.route(method, path, handler)");
           if (!a[2].IsCallable()) return errWeb("handler must be a function");
           std::string verb = displayOf(a[0]);
           std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
           return addRoute(app, verb, a, 1, false);
         }));
  m->Set("static", runtime::MakeBuiltin("web.app.static", 2, [app](Args a) -> Outcome {
           if (a.size() < 2) return errWeb("app.static(prefix, dir)");
           std::string prefix = displayOf(a[0]);
           if (prefix.empty() || prefix.front() != '/') prefix = "/" + prefix;
           while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
           std::unique_lock lock(app->mu);
           app->statics.push_back({prefix, displayOf(a[1])});
           return app->self;
         }));
  m->Set("templates", runtime::MakeBuiltin("web.app.templates", 1, [app](Args a) -> Outcome {
           if (a.empty()) return errWeb("app.templates(dir)");
           std::string dir = displayOf(a[0]);
           std::shared_ptr<const TemplateSet> set;
           std::string err;
           if (!TemplateSet::ParseDir(dir, &set, &err)) set = nullptr;
           std::unique_lock lock(app->mu);
           app->templateDir = dir;
           app->templates = set;
           return app->self;
         }));
  m->Set("render", runtime::MakeBuiltin("web.app.render", 2, [app](Args a) -> Outcome {
           if (a.empty()) return errWeb("app.render(name, data?)");
           return app->Render(displayOf(a[0]), a.size() > 1 ? a[1] : Value());
         }));
  m->Set("ws", runtime::MakeBuiltin("web.app.ws", 2, [app](Args a) -> Outcome {
           if (a.size() < 2) return errWeb("app.ws(path, handler)");
           if (!a[1].IsCallable()) return errWeb("app.ws: handler must be a function");
           addRoute(app, "", a, 0, true);
           return app->Self();
         }));
  m->Set("before", runtime::MakeBuiltin("web.app.before", 1, [app](Args a) -> Outcome {
           if (a.empty()) return errWeb("app.before(fn)");
           if (!a[0].IsCallable()) return errWeb("app.before: need function");
           std::unique_lock lock(app->mu);
           app->befores.push_back(a[0]);
           return app->self;
         }));
  auto listen = [app](Args a) -> Outcome {
    std::string addr = a.empty() ? "" : displayOf(a[0]);
    if (addr.empty()) addr = ":8080";
    return listenAndServe(app, addr);
  };
  m->Set("listen", runtime::MakeBuiltin("web.app.listen", 1, listen));
  m->Set("run", runtime::MakeBuiltin("web.app.run", 1, listen));
  m->Set("handle", runtime::MakeBuiltin("web.app.handle", -1, [app](Args a) -> Outcome {
           std::string method = a.empty() ? "GET" : displayOf(a[0]);
           std::transform(method.begin(), method.end(), method.begin(), ::toupper);
           std::string path = a.size() > 1 ? displayOf(a[1]) : "/";
           std::string body = a.size() > 2 ? displayOf(a[2]) : "";
           Value headers;
           if (a.size() > 3 && a[3].IsMap()) {
             headers = runtime::NewMap();
             for (const auto& [k, v] : a[3].AsMap()->Entries()) {
               headers.AsMap()->Set(k, runtime::Str(displayOf(v)));
             }
           }
           return app->Dispatch(method, path, body, headers);
         }));
  app->self = self;
  registry->Add(app);
  return self;
}

}  // namespace vorn::stdlib::web
