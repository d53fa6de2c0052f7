/*
 * Drives Beast's request parser from a connection and maps how that ends to an answer status.
 * Bytes in the caller's buffer are parsed before the socket is read, and those the parser does not
 * consume stay there for the next call. A separate check on the parsed header tells whether the
 * body has a single, unambiguous length.
 */
#include "stdlib/web/server/http1.h"

#include "stdlib/web/server/web.h"

namespace vorn::stdlib::web {

namespace http = boost::beast::http;

int readRequestPart(Conn& c, RequestParser& p, std::string& buf, Clock::time_point deadline,
                    ReadUntil until) {
  auto done = [&p, until] {
    return until == ReadUntil::kHeader ? p.is_header_done() : p.is_done();
  };
  char chunk[16384];
  while (!done()) {
    if (!buf.empty()) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      // Needing more input is no failure: the rest stays in `buf` and the socket is read next.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec == http::error::header_limit) {
        return 431;
      } else if (ec == http::error::body_limit) {
        return 413;
      } else if (ec) {
        return 400;
      } else if (used > 0) {
        // The parser can stop at a boundary, such as the end of the header, with body bytes still
        // buffered, so it is fed again before any wait on the socket.
        continue;
      }
      if (done()) break;
    }
    std::string err;
    long got = c.ReadSome(chunk, sizeof chunk, deadline, &err);
    // A time-out earns a 408 only once part of a request has arrived; an idle connection is closed
    // silently.
    if (got < 0) return err == "i/o timeout" && p.got_some() ? 408 : -1;
    if (got == 0) {
      if (p.got_some() && p.is_header_done()) {
        boost::beast::error_code ec;
        // Only the parser knows whether the end of the stream completes the message or cuts it
        // short.
        p.put_eof(ec);
        if (!ec && done()) return 0;
      }
      return -1;
    }
    buf.append(chunk, static_cast<size_t>(got));
  }
  return 0;
}

bool framingSound(const RequestParser& p) {
  const auto& msg = p.get();
  bool coded = false, sized = false;
  int chunked = 0;
  // Declared outside the loop, as are the counters, so repeated Transfer-Encoding fields count as
  // one list. "gzip, chunked" ends with last = "chunked" and a count of 1, which passes; "chunked,
  // chunked" counts 2 and fails.
  std::string_view last;
  for (const auto& f : msg) {
    if (f.name() == http::field::content_length) sized = true;
    if (f.name() != http::field::transfer_encoding) continue;
    coded = true;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      last = item;
      if (equalFold(item, "chunked")) ++chunked;
    }
  }
  if (!coded) return true;
  // The parser must agree that the body is chunked: it alone delimits what is read.
  return !sized && msg.version() >= 11 && chunked == 1 && equalFold(last, "chunked") && p.chunked();
}

std::string_view refusalText(int status) {
  switch (status) {
    case 408:
      return "408 Request Timeout";
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

}  // namespace vorn::stdlib::web
