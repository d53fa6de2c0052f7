// Reading HTTP/1.1 requests off a connection with Beast's parser, shared by the web
// server and the package registry: deadlines, size limits, and the refusal of requests
// whose body could be delimited two ways.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "stdlib/web/server/conn.h"

namespace vorn::stdlib::web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

enum class ReadUntil { kHeader, kWhole };

// Feeds bytes from `c` (those left in `buf` first) to `p` until the header or the whole
// request is in, within `deadline`. 0 when it is; otherwise the status to answer before
// the connection closes (400, 408, 413, 431), or -1 to close without an answer.
int readRequestPart(Conn& c, RequestParser& p, std::string& buf, Clock::time_point deadline,
                    ReadUntil until);

// Whether the body's length is told one way only. A Transfer-Encoding must end in one
// "chunked" and come without Content-Length, in HTTP/1.1; a server before us that reads
// such a request otherwise would see a different request boundary than we do.
bool framingSound(const RequestParser& p);

// "400 Bad Request" and the like, for the refusals above.
std::string_view refusalText(int status);

}  // namespace vorn::stdlib::web
