// The web packages: the web server (`web`), the HTTP client and `http.serve`, URLs,
// GraphQL, the WebSocket client (`ws`) and the WebRTC signalling hub.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageGraphQL(runtime::Env* env);
runtime::Value packageHTTP(runtime::Env* env);
runtime::Value packageURL();
runtime::Value packageWS(runtime::Env* env);
runtime::Value packageWeb(runtime::Env* env);
runtime::Value packageWebRTC(runtime::Env* env);

}  // namespace vorn::stdlib
