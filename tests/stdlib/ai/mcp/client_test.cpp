// The stdio client's time limit, its matching of replies by id after a timeout, and the
// reaping of children: behaviours whose limits scripts cannot shorten. And the event
// parser of the HTTP transports across every split of its input, which a network does
// not choose on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/value.h"
#include "stdlib/ai/mcp/mcp.h"

namespace vorn::stdlib::mcp {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<StdioClient> shell(const std::string& script, std::chrono::milliseconds limit) {
  std::string err;
  auto c = StdioClient::Start("sh", {"-c", script}, limit, &err);
  EXPECT_NE(c, nullptr) << err;
  return c;
}

// A file for the child to write its pid to.
class PidFile {
 public:
  PidFile() {
    char tmpl[] = "/tmp/vorn-mcp-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
  }
  ~PidFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  pid_t Read() const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(path_);
      long pid = 0;
      if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string path_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(StdioClientTest, SilentServerTimesOut) {
  auto c = shell("while read line; do :; done", 200ms);
  std::string err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->initialize(&err));
  EXPECT_EQ(err, "timeout: no reply from the server within 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  c->close();
}

TEST(StdioClientTest, LateReplyIsSkippedByTheNextCall) {
  // The first reply comes after the first call gave up, split across that call's time
  // limit; the second call must take its own reply, not the stale one.
  auto c = shell(
      "read a; sleep 0.6; printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"res'; sleep 0.6;"
      "echo 'ult\":\"first\"}'; read b; echo "
      "'{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"second\"}';"
      "sleep 5",
      1000ms);
  runtime::Value result;
  std::string err;
  EXPECT_FALSE(c->call("one", runtime::NewMap(), &result, &err));
  EXPECT_EQ(err, "timeout: no reply from the server within 1s");
  EXPECT_TRUE(c->call("two", runtime::NewMap(), &result, &err)) << err;
  EXPECT_EQ(result.String(), "second");
}

TEST(StdioClientTest, CloseKillsTheChildAndItsGroup) {
  PidFile f;
  auto c = shell("sleep 30 & echo $! > " + f.path() + "; wait", 1000ms);
  pid_t grandchild = f.Read();
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  c->close();
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(ChildrenTest, OpenChildrenEndWithTheirOwner) {
  PidFile f;
  auto children = std::make_unique<Children>();
  auto c = shell("echo $$ > " + f.path() + "; exec sleep 30", 1000ms);
  children->add(c);
  pid_t pid = f.Read();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  children.reset();
  // Reaped, not only killed: the pid no longer names even a zombie.
  EXPECT_FALSE(alive(pid));
  std::string err;
  runtime::Value result;
  EXPECT_FALSE(c->call("x", runtime::NewMap(), &result, &err));
  EXPECT_EQ(err, "mcp client is closed");
}

using Events = std::vector<std::pair<std::string, std::string>>;

// The events of `text` fed in two pieces split at `at`.
Events parseSplit(std::string_view text, size_t at) {
  Events got;
  EventParser p([&got](std::string_view type, std::string_view data) {
    got.emplace_back(type, data);
    return true;
  });
  std::string err;
  EXPECT_TRUE(p.Feed(text.substr(0, at), &err)) << err;
  EXPECT_TRUE(p.Feed(text.substr(at), &err)) << err;
  return got;
}

TEST(EventParserTest, EventsWhereverTheInputIsSplit) {
  struct Case {
    std::string text;
    Events want;
  };
  const std::vector<Case> cases = {
      {"data: a\n\n", {{"message", "a"}}},
      {"data: a\r\n\r\n", {{"message", "a"}}},
      {"data: a\r\r", {{"message", "a"}}},
      {"\xEF\xBB\xBF" "event: endpoint\ndata: /m?s=1\n\n", {{"endpoint", "/m?s=1"}}},
      // Several data lines join with line feeds; only one space after the colon goes.
      {"data:{\"a\":\r\ndata:  1}\r\n\r\n", {{"message", "{\"a\":\n 1}"}}},
      // Comments, unknown fields and events without data give nothing; the name of an
      // event does not outlive it.
      {": hi\nid: 7\nretry: 10\n\nevent: x\n\ndata\n\n", {{"message", ""}}},
      {"event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      // An event the input ends inside is not dispatched.
      {"data: 1\n\ndata: 2\n", {{"message", "1"}}},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= c.text.size(); ++at) {
      EXPECT_EQ(parseSplit(c.text, at), c.want) << c.text << " split at " << at;
    }
  }
}

TEST(EventParserTest, HandlerStopsAndCapHolds) {
  int seen = 0;
  EventParser stop([&seen](std::string_view, std::string_view) { return ++seen < 2; });
  std::string err;
  EXPECT_FALSE(stop.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", &err));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(err, "");

  EventParser big([](std::string_view, std::string_view) { return true; });
  const std::string half(kMaxReply / 2, 'x');
  EXPECT_TRUE(big.Feed("data: " + half + "\n", &err));
  EXPECT_FALSE(big.Feed("data: " + half + "\n", &err));
  EXPECT_EQ(err, "reply event exceeds 33554432 bytes");
}

}  // namespace
}  // namespace vorn::stdlib::mcp
