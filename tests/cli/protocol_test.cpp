// The language server and the debug adapter driven over pipes as an editor drives
// them: `vorn lsp` through every method, `vorn debug --dap` through a whole session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::clitest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A child speaking length-prefixed JSON on its standard input and output.
class Peer {
 public:
  // Each side closes the pipe ends that belong to the other. If the child kept in[1], it would
  // hold its own input open and CloseInput could not bring it the end of input.
  explicit Peer(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // execv takes pointers to non-const char but does not write through them, so the casts are
      // allowed; args outlives the call.
      std::vector<char*> argv{const_cast<char*>(VORN_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VORN_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // A test that stops early, before Wait, still leaves no process behind: the child is killed and
  // reaped here.
  ~Peer() {
    CloseInput();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  void Send(const json& msg) {
    // The length counts the bytes of the dumped text, not its characters, which is what the header
    // has to state.
    const std::string body = msg.dump();
    SendRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void SendRaw(const std::string& bytes) {
    // gtest allows the ASSERT macros only in functions that return void, so a short write fails
    // the test here and nothing is returned.
    ASSERT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next frame, or null after a few seconds without one or at the end of output.
  json Next() {
    // One deadline covers the whole call, so a frame that arrives in many small pieces does not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (true) {
      size_t sep = buf_.find("\r\n\r\n");
      if (sep != std::string::npos) {
        const std::string header = buf_.substr(0, sep);
        EXPECT_TRUE(header.starts_with("Content-Length: ")) << header;
        // The prefix is 16 characters long. For "Content-Length: 38" the separator is at 18, the
        // body starts at 22, and the frame is complete once the buffer holds 60 bytes.
        size_t n = std::stoul(header.substr(16));
        if (buf_.size() >= sep + 4 + n) {
          json m = json::parse(buf_.substr(sep + 4, n));
          // Only this frame is removed; the start of a following one may have come in the same
          // read and stays for the next call.
          buf_.erase(0, sep + 4 + n);
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // End of output and a read error both give null, even with part of a frame in the buffer.
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Messages up to and including the first that matches; those read before it that do
  // not match stay queued for later calls (an event may overtake the response of the
  // request that caused it).
  json Until(const std::function<bool(const json&)>& match, std::vector<json>* seen = nullptr) {
    // Queued messages are older than those in the pipe, so they are searched first to keep the
    // order of arrival.
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (match(*it)) {
        json m = *it;
        // The messages before the match are copied, not removed, so a later call can report them
        // in its own list again.
        if (seen != nullptr) seen->insert(seen->end(), backlog_.begin(), it);
        backlog_.erase(it);
        return m;
      }
    }
    if (seen != nullptr) seen->insert(seen->end(), backlog_.begin(), backlog_.end());
    while (true) {
      json m = Next();
      // Null means that no message matched in time; what was read meanwhile stays in the queue.
      if (m.is_null()) return m;
      if (match(m)) return m;
      backlog_.push_back(m);
      if (seen != nullptr) seen->push_back(m);
    }
  }

  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    // The -1 keeps the destructor from closing the descriptor a second time.
    to_ = -1;
  }
  // This blocks without a limit, so the child must already have a reason to end, such as an exit
  // request, a bad frame or closed input.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Bytes that were read but not yet taken as a frame; Wait reads nothing more into it.
  const std::string& rest() const { return buf_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  // Filled and searched by Until alone. Next goes straight to the pipe and passes over what is
  // queued here.
  std::deque<json> backlog_;
  bool reaped_ = false;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart; tests of one process reuse the name,
    // since TearDown removes the directory after each.
    dir_ = fs::temp_directory_path() / ("vorn-protocol-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

json Req(int id, const std::string& method, const json& params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST_F(ProtocolTest, LanguageServerEveryMethod) {
  const std::string uri = "file://" + (dir_ / "main.vorn").string();
  const std::string text =
      "use str\n\nfn helper(x) {\n    return x\n}\n\nfn main() {\n    s := str.upper(\"a\")\n    n := helper(1)\n"
      "    say(s, n)\n    json.parse(\"1\")\n}\n";
  Peer lsp({"lsp"});
  int id = 0;
  auto call = [&](const std::string& method, const json& params) {
    lsp.Send(Req(++id, method, params));
    // Notifications carry no id, so its presence is tested before it is compared; they stay queued
    // while the response is awaited.
    return lsp.Until([&](const json& m) { return m.contains("id") && m["id"] == id; });
  };
  auto at = [&](int line, int ch) {
    return json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", ch}}}};
  };
  json init = call("initialize", {{"rootUri", "file://" + dir_.string()}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "vorn-lsp");
  lsp.Send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
  lsp.Send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didOpen"},
            {"params", {{"textDocument", {{"uri", uri}, {"languageId", "vorn"}, {"version", 1}, {"text", text}}}}}});
  // A notification has no response, so the diagnostics that follow it are read with Next. Left
  // unread, they would be taken for the answer to the next change.
  json diags = lsp.Next();
  EXPECT_EQ(diags["method"], "textDocument/publishDiagnostics");
  // A change without a range replaces the whole text. The added "fn (" does not parse, so the
  // diagnostics must not be empty.
  lsp.Send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didChange"},
            {"params", {{"textDocument", {{"uri", uri}}}, {"contentChanges", {{{"text", text + "fn (\n"}}}}}}});
  diags = lsp.Next();
  EXPECT_FALSE(diags["params"]["diagnostics"].empty());
  // The sound text is put back, as the positions used below refer to it.
  lsp.Send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didChange"},
            {"params", {{"textDocument", {{"uri", uri}}}, {"contentChanges", {{{"text", text}}}}}}});
  EXPECT_TRUE(lsp.Next()["params"]["diagnostics"].is_array());
  lsp.Send({{"jsonrpc", "2.0"}, {"method", "textDocument/didSave"}, {"params", {{"textDocument", {{"uri", uri}}}}}});

  EXPECT_EQ(call("textDocument/hover", at(7, 14))["result"]["contents"]["value"], "**str.upper(s) -> str**\n\nupper case");
  EXPECT_FALSE(call("textDocument/completion", at(7, 13))["result"].empty());
  EXPECT_EQ(call("textDocument/signatureHelp", at(7, 19))["result"]["signatures"][0]["label"], "str.upper(s) -> str");
  EXPECT_EQ(call("textDocument/definition", at(8, 10))["result"]["range"]["start"]["line"], 2);
  EXPECT_EQ(call("textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}})["result"].size(), 2u);
  EXPECT_TRUE(call("textDocument/formatting", {{"textDocument", {{"uri", uri}}}, {"options", {{"tabSize", 4}}}})["result"].is_array());
  EXPECT_EQ(call("textDocument/references", at(8, 10))["result"].size(), 2u);
  EXPECT_EQ(call("textDocument/documentHighlight", at(8, 10))["result"].size(), 2u);
  // The cursor is at 10, inside the word, while the range starts at 9 where `helper` begins.
  EXPECT_EQ(call("textDocument/prepareRename", at(8, 10))["result"]["range"]["start"]["character"], 9);
  json renameParams = at(8, 10);
  renameParams["newName"] = "aid";
  json rename = call("textDocument/rename", renameParams);
  EXPECT_EQ(rename["result"]["changes"][uri].size(), 2u);
  // The range spans the whole call json.parse("1"), columns 4 to 19. The text has `use str` but no
  // `use json`, which is why the second action is offered.
  json actions = call("textDocument/codeAction",
                      {{"textDocument", {{"uri", uri}}},
                       {"range", {{"start", {{"line", 10}, {"character", 4}}}, {"end", {{"line", 10}, {"character", 19}}}}},
                       {"context", {{"diagnostics", json::array()}}}});
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(actions["result"].size(), 2u);
  EXPECT_EQ(actions["result"][0]["title"], "Extract function");
  EXPECT_EQ(actions["result"][1]["title"], "Add `use json`");
  EXPECT_TRUE(call("workspace/symbol", {{"query", ""}})["result"].is_null());
  lsp.Send({{"jsonrpc", "2.0"}, {"method", "textDocument/didClose"}, {"params", {{"textDocument", {{"uri", uri}}}}}});
  // An empty list on closing clears what an editor still shows for the file.
  EXPECT_EQ(lsp.Next()["params"]["diagnostics"], json::array());
  EXPECT_TRUE(call("shutdown", nullptr)["result"].is_null());
  lsp.Send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  EXPECT_EQ(lsp.Wait(), 0);
}

TEST_F(ProtocolTest, LanguageServerFramingFailure) {
  // A frame the server cannot read ends it with status 1; the end of input between
  // frames ends it with 0.
  Peer broken({"lsp"});
  // The input stays open here, so it is the unreadable length that ends the server, not the end of
  // input.
  broken.SendRaw("Content-Length: x\r\n\r\n");
  EXPECT_EQ(broken.Wait(), 1);
  Peer ended({"lsp"});
  ended.Send(Req(1, "shutdown", nullptr));
  EXPECT_EQ(ended.Next()["id"], 1);
  ended.CloseInput();
  EXPECT_EQ(ended.Wait(), 0);
}

TEST_F(ProtocolTest, DebugAdapterSession) {
  const fs::path script = dir_ / "prog.vorn";
  std::ofstream(script) << "fn add(a, b) {\n    c := a + b\n    return c\n}\n\nfn main() {\n    xs := [1, 2, 3]\n"
                           "    println(\"hello\")\n    n := add(40, 2)\n    say(n, map(xs, fn(x) { x * 2 }))\n}\n";
  Peer dap({"debug", "--dap", script.string()});
  int id = 0;
  auto call = [&](const std::string& method, const json& params, std::vector<json>* seen = nullptr) {
    dap.Send(Req(++id, method, params));
    // The type is tested first, since an event has no request_seq to compare.
    return dap.Until([&](const json& m) { return m["type"] == "response" && m["request_seq"] == id; }, seen);
  };
  auto event = [&](const std::string& name, std::vector<json>* seen = nullptr) {
    return dap.Until([&](const json& m) { return m["type"] == "event" && m["event"] == name; }, seen);
  };
  EXPECT_EQ(call("initialize", {{"adapterID", "vorn"}})["command"], "initialize");
  EXPECT_EQ(event("initialized")["type"], "event");
  EXPECT_EQ(call("launch", json::object())["success"], true);  // the path from the command line
  json bp = call("setBreakpoints", {{"source", {{"path", script.string()}}}, {"breakpoints", {{{"line", 2}}}}});
  EXPECT_EQ(bp["body"]["breakpoints"][0]["verified"], true);
  call("configurationDone", json::object());
  std::vector<json> seen;
  json stopped = event("stopped", &seen);
  EXPECT_EQ(stopped["body"]["reason"], "breakpoint");
  ASSERT_FALSE(seen.empty());
  // The output has to be the last message before the stop, so the program's text is passed on
  // before the stop is announced.
  EXPECT_EQ(seen.back()["body"], json({{"category", "stdout"}, {"output", "hello\n"}}));
  json st = call("stackTrace", {{"threadId", 1}});
  EXPECT_EQ(st["body"]["stackFrames"][0]["name"], "add");
  EXPECT_EQ(st["body"]["stackFrames"][1]["name"], "main");
  EXPECT_EQ(call("threads", json::object())["body"]["threads"][0]["name"], "main");
  EXPECT_EQ(call("scopes", {{"frameId", 1}})["body"]["scopes"][0]["name"], "Locals");
  json vars = call("variables", {{"variablesReference", 1}})["body"]["variables"];
  ASSERT_GE(vars.size(), 2u);
  EXPECT_EQ(vars[0]["name"], "a");
  EXPECT_EQ(vars[0]["value"], "40");
  EXPECT_EQ(call("evaluate", {{"expression", "b"}})["body"]["result"], "2");
  EXPECT_EQ(call("next", {{"threadId", 1}})["command"], "next");
  EXPECT_EQ(event("stopped")["body"]["reason"], "step");
  // An empty list removes the breakpoint, so the program runs to its end after `continue`.
  call("setBreakpoints", {{"source", {{"path", script.string()}}}, {"breakpoints", json::array()}});
  call("continue", {{"threadId", 1}});
  seen.clear();
  // The list also takes in messages queued by earlier calls, so output that came before the
  // response to `continue` is not missed.
  event("terminated", &seen);
  bool sawResult = false;
  for (const json& m : seen) {
    // add(40, 2) gives 42 and the map doubles 1, 2, 3.
    if (m["event"] == "output" && m["body"]["output"] == "42 [2, 4, 6]\n") sawResult = true;
  }
  EXPECT_TRUE(sawResult);
  EXPECT_EQ(event("exited")["body"]["exitCode"], 0);
  EXPECT_EQ(call("disconnect", json::object())["command"], "disconnect");
  EXPECT_EQ(dap.Wait(), 0);
  // No stray bytes came along with the last frame that was read.
  EXPECT_TRUE(dap.rest().empty());
}

// One frame of about 120 KB whose params, or id, nest 60,000 arrays deep: each server
// refuses it and goes on serving.
TEST_F(ProtocolTest, DeepJsonNeverCrashesAServer) {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // The nested text is framed by hand, so the test itself does not build or dump such a deep
  // value.
  auto frame = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const fs::path script = dir_ / "p.vorn";
  std::ofstream(script) << "fn main() {\n    say(1)\n}\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lsp"}, std::vector<std::string>{"debug", "--dap", script.string()}}) {
    SCOPED_TRACE(args[0]);
    Peer peer(args);
    const bool lsp = args[0] == "lsp";
    peer.SendRaw(frame(R"({"jsonrpc":"2.0","id":1,"method":"threads","params":)" + deep + "}"));
    // With the id itself too deep there is no plain id to give back, so only the refusal is
    // checked for this frame.
    peer.SendRaw(frame(R"({"jsonrpc":"2.0","method":"threads","id":)" + deep + "}"));
    if (!lsp) {
      // The adapter's own protocol shape, too deep in its arguments.
      peer.SendRaw(frame(R"({"seq":7,"type":"request","command":"threads","arguments":)" + deep + "}"));
    }
    peer.Send(Req(2, lsp ? "shutdown" : "threads", nullptr));
    auto answers = [&](int id) {
      // The language server answers with the request's id, the adapter with request_seq.
      return [id, lsp](const json& m) { return lsp ? m["id"] == id : m["request_seq"] == id; };
    };
    if (lsp) {
      // The refusals come in the order of the frames, and the first keeps id 1, which stood
      // outside the deep part.
      EXPECT_EQ(peer.Next(), json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"exceeded max depth"}})"));
      EXPECT_EQ(peer.Next()["error"]["message"], "exceeded max depth");
    } else {
      json first = peer.Next();
      EXPECT_EQ(first["id"], 1);
      EXPECT_EQ(first["success"], false);
      EXPECT_EQ(first["message"], "exceeded max depth");
      json second = peer.Next();
      EXPECT_EQ(second["success"], false);
      EXPECT_EQ(second["message"], "exceeded max depth");
      json third = peer.Next();
      EXPECT_EQ(third["request_seq"], 7);
      EXPECT_EQ(third["command"], "threads");
      EXPECT_EQ(third["success"], false);
      EXPECT_EQ(third["message"], "exceeded max depth");
    }
    // An answer to request 2 shows that the server went on after the refusals.
    EXPECT_FALSE(peer.Until(answers(2)).is_null());
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(ProtocolTest, DebugUsage) {
  Peer bad({"debug", "--bogus"});
  // If the flag were accepted, the closed input would end the session instead of leaving Wait to
  // hang.
  bad.CloseInput();
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace vorn::clitest
