// One web application: its routes, before hooks, static directories, WebSocket routes
// and templates, and the pipeline every request passes through.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stdlib/web/server/template.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib::web {

struct RoutePart {
  std::string lit;
  std::string param;
};
std::vector<RoutePart> parsePattern(std::string_view pattern);

struct WebRoute {
  std::string method;  // upper case, or "*"
  std::string pattern;
  std::vector<RoutePart> parts;
  runtime::Value handler;
};

struct WebStatic {
  std::string prefix;  // "/x" without trailing slash; empty for the root
  std::string dir;
};

class App {
 public:
  explicit App(runtime::Env* env) : env(env) {}

  bool FindRoute(std::string_view method, std::string_view path, runtime::Value* handler,
                 StrMap* params) const;
  bool FindWS(std::string_view path, runtime::Value* handler, StrMap* params) const;
  std::vector<runtime::Value> Befores() const;
  std::vector<WebStatic> Statics() const;
  // Runs the before hooks with `rec`: true and the stop value when one stops it. With
  // `raised`, a hook's host error is given there and the stop value carries only its
  // reason, for an answer that goes to a client.
  bool RunBefores(const runtime::Value& rec, runtime::Value* stop,
                  runtime::HostErr* raised = nullptr) const;
  // The in-process run behind `handle`.
  runtime::Value Dispatch(std::string_view method, std::string_view target, std::string_view body,
                          const runtime::Value& headers) const;
  runtime::Value Render(std::string_view name, const runtime::Value& data);

  runtime::Env* const env;
  mutable std::shared_mutex mu;
  std::vector<WebRoute> routes;
  std::vector<WebStatic> statics;
  std::vector<WebRoute> wsRoutes;
  std::vector<runtime::Value> befores;
  std::string templateDir;
  std::shared_ptr<const TemplateSet> templates;
  // The application object, set before it is handed out; cleared by the registry.
  runtime::Value Self() const;
  runtime::Value self;  // guarded by mu
};

// Whether a hook's result stops the request, with the stop value.
bool middlewareResponse(const runtime::Value& result, runtime::Value* stop);

// Serves `app` on `addr` until a failure or a stop signal (server.cpp).
runtime::Value listenAndServe(const std::shared_ptr<App>& app, const std::string& addr);

}  // namespace vorn::stdlib::web
