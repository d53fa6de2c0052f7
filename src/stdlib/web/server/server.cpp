// The HTTP/1.1 server behind `listen` and `http.serve`: one thread per connection
// (requests of one kept-alive connection served in turn), Beast's parser with size
// limits, the application's request pipeline (WebSocket, before hooks, static
// directories, routes) and a graceful stop on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/task.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/server/http1.h"
#include "stdlib/web/server/serve.h"

namespace vorn::stdlib::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr auto kHeaderTime = std::chrono::seconds(10);
constexpr auto kRequestTime = std::chrono::seconds(30);
constexpr auto kIdleTime = std::chrono::seconds(120);
constexpr auto kStopGrace = std::chrono::seconds(10);
// A response write fails once the client has taken none of it for this long.
constexpr auto kWriteStall = std::chrono::seconds(30);
// What a refused client may still send while its answer goes out.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// Request line and headers together.
constexpr uint32_t kHeaderLimit = 64 << 10;
constexpr uint64_t kBodyLimit = uint64_t{32} << 20;

struct ServerState {
  Site site;
  // Connection threads may outlive `listen`; they keep the environment their script
  // code runs in, as task threads do.
  std::shared_ptr<runtime::Env> env;
  int wake = -1;  // eventfd, readable once the server stops
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Conn*> conns;  // open connections, guarded by mu
  ~ServerState() {
    if (wake >= 0) ::close(wake);
  }
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, bool closeAfter, const std::atomic<bool>* stopping = nullptr,
             Clock::time_point deadline = Clock::time_point())
      : c_(c), head_(head), close_(closeAfter), stopping_(stopping), deadline_(deadline) {}

  bool WriteFull(int status, std::string_view body) override {
    status = Final(status);
    bool noBody = status == 204 || status == 304;
    if (!noBody && !body.empty() && !Has("Content-Type")) Set("Content-Type", sniffType(body));
    std::string out = Head(status, body.size());
    if (!noBody) {
      out += "Content-Length: ";
      out += std::to_string(body.size());
      out += "\r\n";
    }
    out += "\r\n";
    if (noBody || head_) return Send(out);
    // A small body joins the head in one packet; a large one goes out from where it
    // lies, never copied.
    if (body.size() <= kJoinLimit) {
      out.append(body);
      return Send(out);
    }
    return Send(out, body);
  }

  bool WriteSized(int status, uint64_t size,
                  const std::function<long(char*, size_t)>& read) override {
    status = Final(status);
    std::string out = Head(status);
    out += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!Send(out) || head_) return !failed_;
    char buf[64 << 10];
    while (size > 0) {
      long got = read(buf, std::min<uint64_t>(size, sizeof buf));
      if (got <= 0) {
        // The promised length cannot be kept: the connection has to end.
        failed_ = true;
        return false;
      }
      if (!Send(std::string_view(buf, static_cast<size_t>(got)))) return false;
      size -= static_cast<uint64_t>(got);
    }
    return true;
  }

  bool StartStream(int status) override {
    status = Final(status);
    std::string out = Head(status);
    chunked_ = !head_ && status != 204 && status != 304;
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return Send(out);
  }

  // Without a body to carry them, chunks end the stream.
  bool WriteChunk(std::string_view chunk) override {
    if (!chunked_) return false;
    char len[32];
    int n = std::snprintf(len, sizeof len, "%zx\r\n", chunk.size());
    std::string out(len, static_cast<size_t>(n));
    out.append(chunk);
    out += "\r\n";
    return Send(out);
  }

  void EndStream() override {
    if (chunked_) Send("0\r\n\r\n");
  }

  bool ClientGone() override { return c_.PeerClosed(); }

  bool failed() const { return failed_; }
  bool closes() const { return close_; }

 private:
  // An informational status cannot end an exchange: the client would wait for the
  // response that follows it. It is answered as 200.
  static int Final(int status) { return status < 200 ? 200 : status; }

  // The status line and headers, in a text with room for `extra` bytes more.
  std::string Head(int status, size_t extra = 0) {
    // A server told to stop while this request ran closes the connection after it.
    if (stopping_ != nullptr && stopping_->load()) close_ = true;
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    if (reason == "<unknown-status>") reason = "status code " + std::to_string(status);
    size_t size = 64 + reason.size() + extra;
    for (const auto& [k, v] : headers) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [k, v] : headers) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) continue;
      if (close_ && equalFold(k, "Connection")) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (close_) out += "Connection: close\r\n";
    return out;
  }

  bool Send(std::string_view data, std::string_view more = {}) {
    if (failed_) return false;
    std::string err;
    if (!c_.WriteAll(data, more, deadline_, &err, kWriteStall)) failed_ = true;
    return !failed_;
  }

  static constexpr size_t kJoinLimit = 16 << 10;

  Conn& c_;
  bool head_;
  bool close_;
  bool chunked_ = false;
  bool failed_ = false;
  const std::atomic<bool>* stopping_;
  Clock::time_point deadline_;
};

// Answers a request the server refused, then the connection closes.
void refuse(Conn& c, int status, std::string_view message) {
  ConnWriter w(c, false, true);
  writeError(w, status, message);
  c.Linger(Clock::now() + kLingerTime, kLingerBytes);
}

void serveWS(const std::shared_ptr<App>& app, const std::shared_ptr<Conn>& c, ResponseWriter& w,
             const Request& r) {
  Value handler;
  StrMap params;
  if (!app->FindWS(r.path, &handler, &params)) {
    writeError(w, 404, "404 page not found");
    return;
  }
  Value rec = buildRequest(r, "", &params);
  Value stop;
  runtime::HostErr raised;
  if (app->RunBefores(rec, &stop, &raised)) {
    logFailure(app->env, "web: before hook error", r, raised, stop);
    writeVornResponse(w, stop);
    return;
  }
  std::string err;
  std::shared_ptr<WSConn> ws = upgradeWebSocket(c, r, &err);
  if (!ws) {
    writeError(w, 400, err);
    return;
  }
  Value conn = newWSConnValue(ws, params, r);
  if (app->env->Call) {
    Value args[1] = {conn};
    app->env->Call(handler, args);
  }
  ws->Close();
}

void serveHTTP(const std::shared_ptr<App>& app, ResponseWriter& w, const Request& r,
               const std::string& body) {
  if (!app->env->Call) {
    writeError(w, 500, "runtime Call not configured");
    return;
  }
  Value stop;
  runtime::HostErr raised;
  // The hooks' record is built only for an application that has hooks.
  if (!app->Befores().empty() && app->RunBefores(buildRequest(r, body, nullptr), &stop, &raised)) {
    logFailure(app->env, "web: before hook error", r, raised, stop);
    writeVornResponse(w, stop);
    return;
  }
  for (const WebStatic& s : app->Statics()) {
    if (!s.prefix.empty() && r.path != s.prefix && !r.path.starts_with(s.prefix + "/")) continue;
    std::string rel = r.path;
    if (!s.prefix.empty()) {
      if (!r.rawPath.starts_with(s.prefix)) {
        writeError(w, 404, "404 page not found");
        return;
      }
      rel = r.path.substr(s.prefix.size());
      if (rel.empty()) rel = "/";
    }
    serveStatic(w, r, s.dir, rel);
    return;
  }
  Value handler;
  StrMap params;
  if (!app->FindRoute(r.method, r.path, &handler, &params)) {
    writeError(w, 404, "404 page not found");
    return;
  }
  Value args[1] = {buildRequest(r, body, &params)};
  Outcome out = app->env->Call(handler, args);
  // The handler's failure ends this request only.
  logFailure(app->env, "web: handler error", r, out.err, out.value);
  if (!out.ok()) {
    writeError(w, 500, out.err->Reason());
    return;
  }
  writeVornResponse(w, out.value);
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[64] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

void serveConn(std::shared_ptr<ServerState> st, int fd) {
  auto c = std::make_shared<Conn>(fd);
  {
    std::lock_guard lock(st->mu);
    st->conns.push_back(c.get());
  }
  const std::string remote = peerText(fd);
  std::string buf;
  // A new connection gets the header limit from its start, whether it sends a byte or
  // not; a kept-alive one may stay idle longer before its next request begins.
  Clock::time_point start = Clock::now();
  bool first = true;
  while (!st->stopping.load()) {
    if (buf.empty() &&
        !c->WaitReadable(st->wake, first ? start + kHeaderTime : Clock::now() + kIdleTime)) {
      break;
    }
    if (!first) start = Clock::now();
    first = false;
    RequestParser p;
    p.header_limit(kHeaderLimit);
    p.body_limit(kBodyLimit);
    if (int status = readRequestPart(*c, p, buf, start + kHeaderTime, ReadUntil::kHeader)) {
      if (status > 0) refuse(*c, status, refusalText(status));
      break;
    }
    if (!framingSound(p)) {
      refuse(*c, 400, refusalText(400));
      break;
    }
    const auto& msg = p.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) {
      std::string name = canonicalHeader(f.name_string());
      if (name == "Host") {
        if (r.host.empty()) r.host = std::string(f.value());
        continue;
      }
      auto it = std::find_if(r.headers.begin(), r.headers.end(),
                             [&](const auto& h) { return h.first == name; });
      if (it == r.headers.end()) {
        r.headers.push_back({name, {std::string(f.value())}});
      } else {
        it->second.emplace_back(f.value());
      }
    }
    r.remote = remote;
    if (!splitTarget(r.target, &r.path, &r.rawPath, &r.query)) {
      refuse(*c, 400, "400 Bad Request: invalid URL escape");
      break;
    }
    bool keepAlive = msg.keep_alive();
    if (st->site.upgrade && isWebSocketRequest(r)) {
      c->pending = std::move(buf);
      ConnWriter w(*c, false, true);
      st->site.upgrade(c, w, r);
      break;
    }
    if (equalFold(r.Header("Expect"), "100-continue")) {
      std::string err;
      c->WriteAll("HTTP/1.1 100 Continue\r\n\r\n", Clock::time_point(), &err);
    }
    p.eager(true);
    if (int status = readRequestPart(*c, p, buf, start + kRequestTime, ReadUntil::kWhole)) {
      if (status > 0) refuse(*c, status, refusalText(status));
      break;
    }
    std::string body = std::move(p.get().body());
    Clock::time_point writeBy;
    if (st->site.writeTime.count() > 0) writeBy = Clock::now() + st->site.writeTime;
    ConnWriter w(*c, r.method == "HEAD", !keepAlive, &st->stopping, writeBy);
    st->site.serve(w, r, body);
    if (w.closes() || w.failed()) break;
  }
  c->Shutdown();
  std::lock_guard lock(st->mu);
  std::erase(st->conns, c.get());
  st->cv.notify_all();
}

// The stop signals belong to a server while it runs; what handled them before (the
// default, or the signal package) gets them back once its signal set is gone.
class StopSignalsKept {
 public:
  StopSignalsKept() {
    ::sigaction(SIGINT, nullptr, &int_);
    ::sigaction(SIGTERM, nullptr, &term_);
  }
  ~StopSignalsKept() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGTERM, &term_, nullptr);
  }
  StopSignalsKept(const StopSignalsKept&) = delete;
  StopSignalsKept& operator=(const StopSignalsKept&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction term_ {};
};

}  // namespace

Value listenAndServe(const std::shared_ptr<App>& app, const std::string& addr) {
  if (!app->env->Call) return errWeb("web: runtime Call not configured");
  Site site;
  site.env = app->env;
  site.serve = [app](ResponseWriter& w, const Request& r, const std::string& body) {
    serveHTTP(app, w, r, body);
  };
  site.upgrade = [app](const std::shared_ptr<Conn>& c, ResponseWriter& w, const Request& r) {
    serveWS(app, c, w, r);
  };
  site.banner = true;
  return serveSite(site, addr);
}

Value serveSite(const Site& site, const std::string& addr) {
  auto failed = [&site](const std::string& message) { return errRes(message, site.kind); };
  if (site.banner && site.env->Stdout) {
    std::string shown = addr.starts_with(':') ? "127.0.0.1" + addr : addr;
    site.env->Stdout->Write("vorn web listening on http://" + shown + "\n");
  }

  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto fail = [&](const std::string& what, const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return failed("listen tcp " + addr + ": " + what + m);
  };
  asio::io_context io;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), 0);
  } else {
    tcp::resolver res(io);
    auto found = res.resolve(host, "", ec);
    if (ec || found.empty()) return fail("lookup " + host + ": ", ec);
    ep = found.begin()->endpoint();
  }
  int portNum = 0;
  for (char ch : port) {
    if (!std::isdigit(static_cast<unsigned char>(ch)) || portNum > 65535) {
      return failed("listen tcp " + addr + ": address " + port + ": invalid port");
    }
    portNum = portNum * 10 + (ch - '0');
  }
  if (portNum > 65535) return failed("listen tcp " + addr + ": address " + port + ": invalid port");
  ep.port(static_cast<unsigned short>(portNum));

  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) return fail("bind: ", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec);

  auto st = std::make_shared<ServerState>();
  st->site = site;
  st->env = site.env->weak_from_this().lock();
  st->wake = ::eventfd(0, EFD_CLOEXEC);
  if (st->wake < 0) return failed("listen tcp " + addr + ": eventfd failed");

  StopSignalsKept kept;
  asio::signal_set signals(io);
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) return fail("signals: ", ec);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    st->stopping.store(true);
    uint64_t one = 1;
    (void)!::write(st->wake, &one, sizeof one);
    boost::system::error_code ignore;
    acc.close(ignore);
  });
  std::function<void()> acceptNext = [&] {
    acc.async_accept([&](const boost::system::error_code& e, tcp::socket sock) {
      if (e) {
        if (st->stopping.load() || e == asio::error::operation_aborted) {
          signals.cancel();
          return;
        }
        // A transient failure (too many open files and the like): try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        acceptNext();
        return;
      }
      boost::system::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      int fd = sock.release(ignore);
      std::string err;
      if (fd >= 0 && !runtime::StartThread([st, fd] { serveConn(st, fd); }, &err)) ::close(fd);
      acceptNext();
    });
  };
  acceptNext();
  io.run();

  // Stopped by a signal: requests in flight may finish, within a bound; connections
  // still open then (streams, WebSockets) are cut so that their threads end.
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, kStopGrace, [&st] { return st->conns.empty(); })) {
    for (Conn* c : st->conns) c->Shutdown();
    st->cv.wait_for(lock, std::chrono::seconds(1), [&st] { return st->conns.empty(); });
  }
  return runtime::Ok(runtime::Unit());
}

}  // namespace vorn::stdlib::web
