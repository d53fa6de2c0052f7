// The parts of request serving split over files: static directories and the
// WebSocket handshake.
#pragma once

#include <memory>
#include <string>

#include "stdlib/web/server/app.h"
#include "stdlib/web/server/conn.h"

namespace vorn::stdlib::web {

// Serves `rel` (the decoded path below the static prefix, "/" for its root) from
// `dir`; `relRaw` is the same path still encoded.
void serveStatic(ResponseWriter& w, const Request& r, const std::string& dir,
                 const std::string& rel);

bool isWebSocketRequest(const Request& r);
// Answers the handshake on `c` and gives the connection; null with the failure.
std::shared_ptr<WSConn> upgradeWebSocket(const std::shared_ptr<Conn>& c, const Request& r,
                                         std::string* err);

}  // namespace vorn::stdlib::web
