/*
 * Checks how the HTTP client ends a request that gets no answer, and which error text and kind
 * each ending gives. The waiting tests aim at a local listener that never replies, so a cancelled
 * context, the client's limit or the request's own timeout has to finish them. Some tests call the
 * client directly and read the response; others go through DoRequest, with the context set on an
 * Env, and unpack the failed result. The last two pin plain text helpers.
 */
#include "stdlib/web/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "runtime/env.h"
#include "stdlib/web/http/request.h"

namespace vorn::httpc {
namespace {

using std::chrono::milliseconds;

// A listening socket on 127.0.0.1 that never answers: requests to it wait until
// something else ends them.
class Silent {
 public:
  // The port in sa stays 0, so the system picks a free one; getsockname must run after bind to
  // learn which. Nothing calls accept: the kernel completes connections into the backlog, and the
  // client then waits for a reply.
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  }
  ~Silent() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// Takes a failed result apart: returns its message and writes its kind through the pointer, which
// must not be null.
std::string messageOf(const runtime::Value& res, std::string* kind) {
  runtime::ResultObj* r = res.AsResult();
  EXPECT_FALSE(r->ok);
  runtime::Value msg, k;
  r->err.AsStruct()->Get("message", &msg);
  r->err.AsStruct()->Get("kind", &k);
  *kind = k.String();
  return msg.String();
}

TEST(Client, CancellationEndsAWaitingRequest) {
  Silent server;
  Client client(milliseconds(20000));
  Request req;
  req.url = server.url();
  req.ctx = runtime::Context::WithCancel();
  // The 200 ms pause gives Do, called on the main thread, time to reach its wait before the cancel
  // lands.
  std::thread canceller([ctx = req.ctx] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Response r = client.Do(req);
  canceller.join();
  EXPECT_EQ(r.error, "Get \"" + server.url() + "\": context canceled");
  // Five seconds is far below the client's own 20 second limit, so a pass shows that the cancel
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Client, ClientLimitEndsARequest) {
  Silent server;
  Client client(milliseconds(300));
  Request req;
  req.url = server.url();
  Response r = client.Do(req);
  EXPECT_EQ(r.error, "Get \"" + server.url() + "\": context deadline exceeded (Client.Timeout exceeded)");
  EXPECT_FALSE(r.deadline);
  // A request's own, shorter deadline is reported as the deadline.
  req.timeout = milliseconds(100);
  r = client.Do(req);
  EXPECT_TRUE(r.deadline);
}

TEST(DoRequest, EndedContextGivesCancel) {
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  auto ctx = runtime::Context::WithCancel();
  // Cancelled before the call, so the outcome does not depend on what listens on the port.
  ctx->Cancel();
  env->SetContext(ctx);
  std::string kind;
  EXPECT_EQ(
      messageOf(DoRequest(env.get(), "GET", stdlib::ConnTarget(std::string("http://127.0.0.1:9/")),
                          "", nullptr, runtime::Value()),
                &kind),
      "context canceled");
  EXPECT_EQ(kind, "cancel");
}

TEST(DoRequest, ContextEndingDuringBackOffGivesCancel) {
  Silent server;
  std::shared_ptr<runtime::Env> env = runtime::NewEnv();
  // The first try times out near 100 ms and the retry pause would last until about 1100 ms, so the
  // context ends at 400 ms, inside the pause.
  env->SetContext(runtime::Context::WithTimeout(milliseconds(400)));
  runtime::Value opts = runtime::NewMap();
  opts.AsMap()->Set("retries", runtime::Int(3));
  opts.AsMap()->Set("timeout_ms", runtime::Int(100));
  opts.AsMap()->Set("retry_ms", runtime::Int(1000));
  std::string kind;
  EXPECT_EQ(
      messageOf(DoRequest(env.get(), "GET", stdlib::ConnTarget(server.url()), "", nullptr, opts),
                &kind),
      "context deadline exceeded");
  EXPECT_EQ(kind, "cancel");
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(FmtSprint, Forms) {
  using stdlib::Plain;
  EXPECT_EQ(FmtSprint(Plain::Null()), "<nil>");
  EXPECT_EQ(FmtSprint(Plain::F64(1e6)), "1e+06");
  EXPECT_EQ(FmtSprint(Plain::F64(2.5)), "2.5");
  EXPECT_EQ(FmtSprint(Plain::ListOf({Plain::Int(1), Plain::Text("a"), Plain::Bool(true)})), "[1 a true]");
  Plain::Map m;
  m["b"] = Plain::Int(2);
  m["a"] = Plain::ListOf({Plain::Text("x")});
  // Keys print in sorted order, although b was set first.
  EXPECT_EQ(FmtSprint(Plain::MapOf(m)), "map[a:[x] b:2]");
}

}  // namespace
}  // namespace vorn::httpc
