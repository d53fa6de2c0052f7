// The `mlinfer` package: JSON calls to model-serving endpoints (generic, ONNX Runtime
// server, Triton/KServe v2, the Hugging Face inference API and small task-shaped
// calls), each one synchronous HTTP exchange whose JSON reply comes back as values.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netsafe/url.h"
#include "stdlib/ai/inference/common.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/http/client.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHFDefaultBase = "https://api-inference.huggingface.co";
// An error reply is quoted up to this many bytes.
constexpr size_t kErrorExcerpt = 4096;
constexpr std::chrono::seconds kHealthTimeout{5};
constexpr std::chrono::seconds kListTimeout{10};

Value mlErr(std::string_view msg) { return errRes(msg, "mlinfer"); }

// The first argument, a base URL (a Secret's text is used, never shown), without its
// trailing slashes, and `path` after it.
ConnTarget baseOf(Args a, std::string_view path) {
  ConnTarget given(a[0]);
  std::string base = given.text();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ConnTarget(base + std::string(path), given.secret());
}

// Empty when the URL may be called, else the refusal.
std::string validateInferenceURL(std::string_view url) {
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(url, &u, &err) || u.scheme.empty() || u.host.empty()) {
    return "inference URL must be an absolute HTTP(S) URL";
  }
  if (u.scheme != "http" && u.scheme != "https") return "inference URL must use http or https";
  return "";
}

// A model name as path segments: each segment escaped, and the dot segments written
// escaped so a name cannot climb out of the path it is put in. With keepSlash false the
// whole name is one segment.
std::string escapeModel(std::string_view model, bool keepSlash) {
  auto segment = [](std::string_view s) {
    if (s == ".") return std::string("%2E");
    if (s == "..") return std::string("%2E%2E");
    return netsafe::EscapeURL(s, netsafe::Escape::kPathSegment);
  };
  if (!keepSlash) return segment(model);
  std::string out;
  for (size_t start = 0;;) {
    size_t slash = model.find('/', start);
    out += segment(model.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

Headers jsonHeaders() { return {{"Content-Type", "application/json"}}; }

// Adds "Authorization: Bearer <api_key>" when opts is a map with a non-null api_key.
void bearerFromOpts(const Value& opts, Headers* h) {
  Value key;
  if (mapGet(opts, "api_key", &key) && !key.IsNull()) {
    inference::setHeader(h, "Authorization", "Bearer " + SecretString(key));
  }
}

// The reply of a finished exchange: JSON for a 2xx status, else the status error.
Outcome finishReply(const httpc::Response& resp) {
  if (resp.status < 200 || resp.status > 299) {
    std::string body = resp.body;
    if (body.size() > kErrorExcerpt) body = body.substr(0, kErrorExcerpt) + "\u2026";
    return mlErr("inference HTTP " + std::to_string(resp.status) + ": " + body);
  }
  Plain decoded;
  std::string err;
  if (!inference::decodeReply(resp.body, &decoded, &err)) {
    return mlErr("inference response was not valid JSON: " + err);
  }
  return runtime::Ok(goToValue(decoded));
}

// The failure of an exchange that got no usable reply, under `prefix`.
Outcome exchangeFailure(const httpc::Response& resp, std::string_view prefix, const ConnTarget& url) {
  if (resp.too_large) {
    return mlErr("inference response: response exceeds " + std::to_string(httpc::kMaxBody >> 20) + " MiB");
  }
  return mlErr(std::string(prefix) + url.Scrub(resp.error));
}

Outcome doInferenceRequest(const ConnTarget& url, const Value& body, const Headers& headers,
                           std::chrono::seconds timeout) {
  if (std::string refusal = validateInferenceURL(url.text()); !refusal.empty()) return mlErr(refusal);
  httpc::Request req;
  req.method = "POST";
  req.url = url.text();
  std::string err;
  if (!jsonBytes(body, &req.body, &err)) return mlErr("inference request JSON: " + err);
  req.headers = headers;
  req.timeout = timeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  if (!resp.ok()) return exchangeFailure(resp, "inference request: ", url);
  return finishReply(resp);
}

Outcome checkHealth(const ConnTarget& url) {
  if (!validateInferenceURL(url.text()).empty()) return runtime::Ok(runtime::Bool(false));
  httpc::Request req;
  req.url = url.text();
  req.timeout = kHealthTimeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  return runtime::Ok(runtime::Bool(resp.ok() && resp.status == 200));
}

Outcome doGet(const ConnTarget& url) {
  if (std::string refusal = validateInferenceURL(url.text()); !refusal.empty()) return mlErr(refusal);
  httpc::Request req;
  req.url = url.text();
  req.timeout = kListTimeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  if (!resp.ok()) return exchangeFailure(resp, "", url);
  return finishReply(resp);
}

Outcome predict(Args a) {
  if (a.size() < 2) return mlErr("mlinfer.predict(url, input, opts?)");
  if (holdsSecret(a[1])) return secretAsData("mlinfer");
  Headers headers = jsonHeaders();
  std::chrono::seconds timeout{30};
  if (a.size() > 2 && a[2].IsMap()) {
    const Value& opts = a[2];
    Value t;
    int64_t secs = 0;
    std::string err;
    if (mapGet(opts, "timeout", &t) && runtime::AsInt(t, &secs, &err)) {
      if (secs < 1 || secs > 3600) return mlErr("timeout must be between 1 and 3600 seconds");
      timeout = std::chrono::seconds(secs);
    }
    Value extra;
    if (mapGet(opts, "headers", &extra) && extra.IsMap()) {
      for (const auto& [k, v] : extra.AsMap()->Entries()) {
        // A header given as a Secret delivers a credential; one inside another value is data.
        if (holdsSecret(v) && !isSecret(v)) return secretAsData("mlinfer");
        inference::setHeader(&headers, k.S(), SecretString(v));
      }
    }
    bearerFromOpts(opts, &headers);
  }
  return doInferenceRequest(ConnTarget(a[0]), goToValue(valueToGo(a[1])), headers, timeout);
}

// The input map of onnx and triton; false with the member's message.
bool modelInput(const Value& v, std::string_view member, Plain::Map* out, Outcome* fail) {
  std::string err;
  if (asMap(v, out, &err)) return true;
  *fail = mlErr("mlinfer." + std::string(member) + " input must be a map");
  return false;
}

Outcome onnx(Args a) {
  if (a.size() < 3) return mlErr("mlinfer.onnx(base_url, model, input)");
  if (holdsSecret(a.subspan(1, 2))) return secretAsData("mlinfer");
  std::string model = a[1].String();
  if (model.empty()) return mlErr("mlinfer.onnx requires a model");
  Plain::Map input;
  Outcome fail;
  if (!modelInput(a[2], "onnx", &input, &fail)) return fail;
  ConnTarget url = baseOf(a, "/v1/models/" + escapeModel(model, false) + "/infer");
  return doInferenceRequest(url, goToValue(Plain::MapOf(std::move(input))), jsonHeaders(), std::chrono::seconds(30));
}

Outcome triton(Args a) {
  if (a.size() < 3) return mlErr("mlinfer.triton(base_url, model, input)");
  if (holdsSecret(a.subspan(1, 2))) return secretAsData("mlinfer");
  std::string model = a[1].String();
  if (model.empty()) return mlErr("mlinfer.triton requires a model");
  Plain::Map input;
  Outcome fail;
  if (!modelInput(a[2], "triton", &input, &fail)) return fail;
  Plain body = Plain::MapOf(std::move(input));
  if (!body.As<Plain::Map>().contains("inputs")) {
    body = Plain::MapOf({{"inputs", Plain::ListOf({std::move(body)})}});
  }
  ConnTarget url = baseOf(a, "/v2/models/" + escapeModel(model, true) + "/infer");
  return doInferenceRequest(url, goToValue(std::move(body)), jsonHeaders(), std::chrono::seconds(30));
}

Outcome hf(Env* env, Args a) {
  if (a.size() < 2) return mlErr("mlinfer.hf(model, input, opts?)");
  if (holdsSecret(a.first(2))) return secretAsData("mlinfer");
  std::string model = a[0].String();
  if (model.empty()) return mlErr("mlinfer.hf requires a model");
  std::string key, found;
  if (getenv(env, "HF_API_KEY", &found)) key = found;
  if (getenv(env, "HUGGINGFACE_API_KEY", &found)) key = found;
  Value opt;
  if (a.size() > 2 && mapGet(a[2], "api_key", &opt) && !opt.IsNull()) key = SecretString(opt);
  Headers headers = jsonHeaders();
  if (!key.empty()) inference::setHeader(&headers, "Authorization", "Bearer " + key);
  Value body;
  if (a[1].IsMap()) {
    Plain::Map m;
    std::string err;
    asMap(a[1], &m, &err);
    body = goToValue(Plain::MapOf(std::move(m)));
  } else {
    body = runtime::NewMap();
    body.AsMap()->Set("inputs", runtime::Str(a[1].String()));
  }
  // The endpoint is a host setting so that tests can stand in for the service.
  ConnTarget url(inference::serviceBase("VORN_HF_INFERENCE_URL", kHFDefaultBase) + "/models/" +
                 escapeModel(model, true));
  return doInferenceRequest(url, body, headers, std::chrono::seconds(60));
}

// A one-member object {key: display form of v}.
Value textBody(std::string_view key, const Value& v) {
  Value body = runtime::NewMap();
  body.AsMap()->Set(key, runtime::Str(v.String()));
  return body;
}

Outcome classify(Args a) {
  if (a.size() < 2) return mlErr("mlinfer.classify(url, text)");
  if (holdsSecret(a[1])) return secretAsData("mlinfer");
  Headers headers = jsonHeaders();
  if (a.size() > 2) bearerFromOpts(a[2], &headers);
  return doInferenceRequest(ConnTarget(a[0]), textBody("text", a[1]), headers, std::chrono::seconds(15));
}

Outcome embed(Args a) {
  if (a.size() < 2) return mlErr("mlinfer.embed(url, text)");
  Value model;
  if (holdsSecret(a[1]) || (a.size() > 2 && mapGet(a[2], "model", &model) && holdsSecret(model))) {
    return secretAsData("mlinfer");
  }
  Headers headers = jsonHeaders();
  Value body = textBody("input", a[1]);
  if (a.size() > 2) {
    bearerFromOpts(a[2], &headers);
    if (mapGet(a[2], "model", &model) && !model.IsNull()) body.AsMap()->Set("model", runtime::Str(model.String()));
  }
  return doInferenceRequest(ConnTarget(a[0]), body, headers, std::chrono::seconds(15));
}

Outcome detect(Args a) {
  if (a.size() < 2) return mlErr("mlinfer.detect(url, image_url)");
  if (holdsSecret(a[1])) return secretAsData("mlinfer");
  return doInferenceRequest(ConnTarget(a[0]), textBody("image", a[1]), jsonHeaders(), std::chrono::seconds(30));
}

Outcome batch(Args a) {
  if (a.size() < 2) return mlErr("mlinfer.batch(url, [inputs])");
  if (!a[1].IsList()) return mlErr("inputs must be a list");
  if (holdsSecret(a[1])) return secretAsData("mlinfer");
  Plain::List items;
  for (const Value& v : a[1].AsList()->Snapshot()) items.push_back(valueToGo(v));
  Value body = goToValue(Plain::MapOf({{"inputs", Plain::ListOf(std::move(items))}}));
  return doInferenceRequest(ConnTarget(a[0]), body, jsonHeaders(), std::chrono::seconds(60));
}

// A member whose one argument is a base URL: `get` of `path` below it.
runtime::Builtin baseMember(std::string usage, std::string path, Outcome (*get)(const ConnTarget&)) {
  return [usage = std::move(usage), path = std::move(path), get](Args a) -> Outcome {
    if (a.empty()) return mlErr(usage);
    return get(baseOf(a, path));
  };
}

}  // namespace

Value packageMLInfer(Env* env) {
  Value p = pkg();
  set(p, "predict", predict, 3);
  set(p, "onnx", onnx, 4);
  set(p, "onnx_health", baseMember("mlinfer.onnx_health(base_url)", "/health", checkHealth), 1);
  set(p, "onnx_models", baseMember("mlinfer.onnx_models(base_url)", "/v1/models", doGet), 1);
  set(p, "triton", triton, 4);
  set(p, "triton_health", baseMember("mlinfer.triton_health(base_url)", "/v2/health/ready", checkHealth), 1);
  set(p, "triton_models", baseMember("mlinfer.triton_models(base_url)", "/v2/models", doGet), 1);
  set(p, "hf", [env](Args a) { return hf(env, a); }, 3);
  set(p, "classify", classify, 3);
  set(p, "embed", embed, 3);
  set(p, "detect", detect, 3);
  set(p, "batch", batch, 3);
  return p;
}

}  // namespace vorn::stdlib
