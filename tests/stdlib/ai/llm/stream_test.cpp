/*
 * Checks that a chat stream's background task ends and its connection closes once the reader loses
 * interest. A test obtains an iterator through start, reads one event so the stream is known to be
 * running, then drops the iterator or cancels the context. After that tasksEnd polls the count of
 * running tasks, and the server's flag shows whether the client hung up. Iterators that are to be
 * dropped live in an inner block, so they are gone before the waiting begins.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/env.h"
#include "runtime/iter.h"
#include "stdlib/common/helpers.h"
#include "stdlib/ai/llm/llm.h"

namespace vorn::stdlib::llm {
namespace {

using runtime::Value;

// One SSE connection on 127.0.0.1: after the headers it either sends text chunks
// without end, or one chunk and then nothing. Finishes once the client has closed.
class SSEServer {
 public:
  explicit SSEServer(bool endless) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The port was left at zero, so the kernel picked a free one; getsockname reads it back for
    // the URL.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/v1";
    // Started last, when the socket is listening and the members Serve uses are initialised.
    thread_ = std::thread([this, endless] { Serve(endless); });
  }
  ~SSEServer() {
    // Blocks until Serve returns, which takes a client that connected and went away; fd_ stays
    // open until then because Serve accepts on it.
    thread_.join();
    ::close(fd_);
  }
  const std::string& base() const { return base_; }
  bool clientClosed() const { return closed_.load(); }

 private:
  void Serve(bool endless) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"tick\"}}]}\n\n";
    if (endless) {
      // Once the client has closed, send fails and ends the loop; MSG_NOSIGNAL gives an error
      // return instead of a SIGPIPE that would kill the test process.
      while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // Sends nothing more, and recv returns 0 when the client closes.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    closed_ = true;
    ::close(c);
  }

  int fd_;
  std::string base_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

Value options(const std::string& base) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("base_url", runtime::Str(base));
  m.AsMap()->Set("model", runtime::Str("m"));
  m.AsMap()->Set("api_key", runtime::Str(""));
  return m;
}

std::vector<Value> oneMessage() { return {chatMessage("user", "hi")}; }

// Waits up to 10 s for every stream task to end.
bool tasksEnd() {
  for (int i = 0; i < 1000 && streamTasksRunning() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return streamTasksRunning() == 0;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void.
runtime::Ref<runtime::IterObj> start(runtime::Env* env, const std::string& base) {
  Value iter;
  std::string err;
  EXPECT_TRUE(chatStreamIter(env, options(base), oneMessage(), &iter, &err)) << err;
  runtime::Ref<runtime::IterObj> it;
  EXPECT_TRUE(runtime::AsIter(iter, &it, &err)) << err;
  return it;
}

TEST(LLMStream, DroppedWhileTheServerKeepsSendingEndsTaskAndConnection) {
  auto env = runtime::NewEnv();
  SSEServer server(true);
  {
    runtime::Ref<runtime::IterObj> it = start(env.get(), server.base());
    Value ev;
    ASSERT_TRUE(it->Next(&ev));
    EXPECT_EQ(mapGetStr(ev, "text", ""), "tick");
    // The reader now fills the queue and waits on it; dropping the iterator must wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(tasksEnd());
  // The server notices the hang-up on its own thread, so allow it up to 5 s.
  for (int i = 0; i < 500 && !server.clientClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server.clientClosed());
}

TEST(LLMStream, DroppedWhileTheServerIsSilentEndsTaskAndConnection) {
  auto env = runtime::NewEnv();
  SSEServer server(false);
  {
    runtime::Ref<runtime::IterObj> it = start(env.get(), server.base());
    Value ev;
    ASSERT_TRUE(it->Next(&ev));
  }
  // No further bytes will arrive to wake the reader, so dropping the iterator has to end the wait
  // by itself.
  EXPECT_TRUE(tasksEnd());
  for (int i = 0; i < 500 && !server.clientClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server.clientClosed());
}

TEST(LLMStream, CancelledContextEndsTheStreamWithAnError) {
  auto env = runtime::NewEnv();
  auto ctx = runtime::Context::WithCancel();
  env->SetContext(ctx);
  SSEServer server(false);
  runtime::Ref<runtime::IterObj> it = start(env.get(), server.base());
  Value ev;
  ASSERT_TRUE(it->Next(&ev));
  ctx->Cancel();
  // Cancelling still yields one event, of kind error; only the Next after it reports the end.
  ASSERT_TRUE(it->Next(&ev));
  EXPECT_EQ(mapGetStr(ev, "kind", ""), "error");
  EXPECT_FALSE(it->Next(&ev));
  EXPECT_TRUE(tasksEnd());
}

TEST(LLMStream, DroppedHookStreamEndsItsTask) {
  auto env = runtime::NewEnv();
  env->LLMDo = [](std::string_view) {
    runtime::LLMReply r;
    r.text = std::string(8 * 200, 'x');  // far more pieces than the queue holds
    return r;
  };
  {
    runtime::Ref<runtime::IterObj> it = start(env.get(), "unused");
    Value ev;
    ASSERT_TRUE(it->Next(&ev));
    // The 1600 characters come in pieces of eight, so one read leaves 199 of 200 pending at the
    // drop.
    EXPECT_EQ(mapGetStr(ev, "text", ""), "xxxxxxxx");
  }
  EXPECT_TRUE(tasksEnd());
}

}  // namespace
}  // namespace vorn::stdlib::llm
