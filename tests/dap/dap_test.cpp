/*
 * Drives the debug adapter's message loop through a real pipe, as an editor would, and checks its
 * replies and events as JSON. Adapter runs the loop on a second thread: requests go down the pipe,
 * and the frames coming back gather in a locked buffer that the test thread parses one at a time.
 * Messages skipped during a wait are queued, because a reply and an event may come in either
 * order. Most sessions launch a script, set breakpoints and send configurationDone before they
 * wait for events. Requests are sent in two envelopes, JSON-RPC and the protocol's own, whose
 * answers differ in places.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dap/dap.h"
#include "vorn/vorn.h"

namespace vorn::dap {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives the loop a way to build a program's environment on the streams it passes in, which is how
// printed text can come back as "output" events.
Host TestHost() {
  Host h;
  h.MakeEnv = [](const std::string& path, std::shared_ptr<runtime::OutStream> out,
                 std::shared_ptr<runtime::OutStream> err) {
    Options o;
    o.Stdout = std::move(out);
    o.Stderr = std::move(err);
    // The script's path is the one argument, so a program that prints len(args) shows 1.
    o.Args = {path};
    return New(std::move(o)).SharedEnv();
  };
  return h;
}

// The adapter's loop on a thread of its own, fed through a pipe; what it writes is
// collected and read back frame by frame.
class Adapter {
 public:
  // Checks the pipe with EXPECT, since the ASSERT macros contain a return that a constructor does
  // not allow.
  explicit Adapter(const std::string& program = "", Host host = TestHost()) {
    EXPECT_EQ(::pipe(in_), 0);
    // program and host are copied into the thread, as the constructor's arguments may be gone
    // before the loop reads them. The members it reaches through this are set up before the
    // constructor's body starts.
    loop_ = std::thread([this, program, host] {
      jsonrpc::Reader r = jsonrpc::Reader::FromFd(in_[0]);
      jsonrpc::Error err = Run(r, writer_, program, host);
      // Taken only after Run has returned: writer_ locks the same mutex for each write, so holding
      // it during Run would block the loop on itself.
      std::lock_guard<std::mutex> lock(mu_);
      result_ = err;
      // Set under the same lock as result_, so whoever sees finished_ also sees the final error.
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~Adapter() {
    // Closing the write end gives the loop end of input, which ends it if it is still reading;
    // without that the join could wait forever. The read end is closed only after the join,
    // because the loop uses it until then.
    Close();
    loop_.join();
    ::close(in_[0]);
  }

  // Frames the body as given and does not check it, so tests can also send text that is not JSON.
  // The length is in bytes, not characters.
  void SendRaw(const std::string& body) {
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A partial write counts as a failure. ASSERT returns from this function only, so the calling
    // test carries on.
    ASSERT_EQ(::write(in_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // Ids count up from 1 and are shared with SendProtocol, so a reply can be found by the returned
  // number. Bodies passed straight to SendRaw do not advance the count.
  int Send(const std::string& method, const json& params = json::object()) {
    ++id_;
    SendRaw(json{{"jsonrpc", "2.0"}, {"id", id_}, {"method", method}, {"params", params}}.dump());
    return id_;
  }
  // A request in the protocol's own shape.
  int SendProtocol(const std::string& command, const json& args = nullptr) {
    ++id_;
    json msg = {{"seq", id_}, {"type", "request"}, {"command", command}};
    // A null args leaves the "arguments" member out altogether instead of sending it as null.
    if (!args.is_null()) msg["arguments"] = args;
    SendRaw(msg.dump());
    return id_;
  }
  json ProtocolRequest(const std::string& command, const json& args = nullptr) {
    return Response(SendProtocol(command, args));
  }
  // The next message, waiting at most a few seconds; null when none came.
  json Next() {
    // Reads straight from the buffer and does not look at backlog_, so tests that call it see the
    // messages in the order they were written.
    std::unique_lock<std::mutex> lock(mu_);
    json msg;
    // The predicate does the work: under the lock, Parse fills msg and moves past the frame. It is
    // tried before the first wait, so a frame already there is returned at once. On a timeout msg
    // is still null.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return Parse(&msg); });
    return msg;
  }
  // Messages up to and including the first that matches.
  // Messages up to and including the first that matches; those read before it that do
  // not match stay queued for later calls (an event may overtake the response of the
  // request that caused it).
  json Until(const std::function<bool(const json&)>& match, std::vector<json>* seen = nullptr) {
    // Messages skipped by earlier calls are searched first, oldest first; otherwise an event that
    // came ahead of a reply would be missed.
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (match(*it)) {
        json m = *it;
        // seen gets what was queued before the match, and those messages stay queued. This has to
        // come before the erase, which invalidates the iterator.
        if (seen != nullptr) seen->insert(seen->end(), backlog_.begin(), it);
        backlog_.erase(it);
        return m;
      }
    }
    // Nothing queued matched, so all of it counts as read before the message still to come.
    if (seen != nullptr) seen->insert(seen->end(), backlog_.begin(), backlog_.end());
    while (true) {
      json m = Next();
      // Null means that nothing arrived in time; it is passed on to the caller, which would
      // otherwise be kept in this loop.
      if (m.is_null()) return m;
      if (match(m)) return m;
      backlog_.push_back(m);
      if (seen != nullptr) seen->push_back(m);
    }
  }

  json Response(int id) {
    // request_seq repeats the number of the request, so replies to other requests are passed over
    // and kept.
    return Until([id](const json& m) { return m["type"] == "response" && m["request_seq"] == id; });
  }
  json Request(const std::string& method, const json& params = json::object()) {
    return Response(Send(method, params));
  }
  // Finds the next event of this name. seen, when given, receives the messages passed over on the
  // way, in order; they can still be fetched by later calls.
  json Event(const std::string& name, std::vector<json>* seen = nullptr) {
    return Until([&](const json& m) { return m["type"] == "event" && m["event"] == name; }, seen);
  }
  void Close() {
    // The -1 keeps the destructor from closing the descriptor again after a test has closed it; by
    // then the number could belong to another open file.
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Waits for the loop to end and gives its error text.
  std::optional<std::string> Result() {
    // An empty optional means the loop had not ended after ten seconds. Tests compare with an
    // optional holding "", so a hang and an error text both fail.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_; })) return std::nullopt;
    return result_.text;
  }
  // Starts a launched program with the given breakpoints.
  void Start(const std::string& path, const std::vector<int>& lines, bool stopOnEntry = false) {
    // Sends the steps in the order an editor does. configurationDone comes last because it lets
    // the program run, and breakpoints sent later could miss their lines. On return the program
    // may already have stopped or ended, so callers wait for an event next.
    Request("initialize");
    Event("initialized");
    ASSERT_EQ(Request("launch", {{"program", path}, {"stopOnEntry", stopOnEntry}})["success"], true);
    json bps = json::array();
    for (int l : lines) bps.push_back({{"line", l}});
    Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", bps}});
    Request("configurationDone");
  }

 private:
  bool Parse(json* msg) {
    // Called with mu_ held. Takes one whole frame from pos_ on, or returns false and changes
    // nothing, so the wait in Next can try again when more bytes arrive.
    size_t sep = out_.find("\r\n\r\n", pos_);
    if (sep == std::string::npos) return false;
    // 16 is the length of "Content-Length: ". For "Content-Length: 25" followed by the blank line,
    // sep lies 18 past pos_, so two characters, "25", are read as the size. This relies on that
    // header being the only one.
    size_t n = std::stoul(out_.substr(pos_ + 16, sep - pos_ - 16));
    // The header may arrive before its body; pos_ stays put until all n bytes after the 4-byte
    // separator are there.
    if (out_.size() < sep + 4 + n) return false;
    *msg = json::parse(out_.substr(sep + 4, n));
    pos_ = sep + 4 + n;
    return true;
  }

  int in_[2] = {-1, -1};
  int id_ = 0;
  // Touched by the test's thread alone, so it needs no lock.
  std::deque<json> backlog_;
  // Guards out_, pos_, finished_ and result_, which the adapter's side and the test share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  size_t pos_ = 0;
  // Appends the bytes as they come and wakes the waiting test. A piece need not be a whole frame,
  // since Parse finds the borders.
  jsonrpc::Writer writer_{[this](std::string_view d, std::string*) {
    std::lock_guard<std::mutex> lock(mu_);
    out_.append(d);
    cv_.notify_all();
    return true;
  }};
  bool finished_ = false;
  jsonrpc::Error result_;
  std::thread loop_;
};

class DapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // scripts.
    dir_ = fs::temp_directory_path() / ("dap-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs after the test body, whose Adapter objects have by then joined their loops, so the
  // scripts are not removed under a running session.
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary and closes at the end of its statement, so the text is on disk
  // before the path is returned. A name used twice is overwritten.
  std::string Script(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

// Breakpoints and expected positions use the line numbers noted at the right, so a line added or
// removed here shifts them. s is there for a value shown masked, and __hidden for a local left out
// of the variables list.
const char* kProgram =
    "type Secret {\n"             // 1
    "    key: str\n"               // 2
    "}\n"                          // 3
    "\n"                           // 4
    "fn add(a, b) {\n"             // 5
    "    c := a + b\n"             // 6
    "    return c\n"               // 7
    "}\n"                          // 8
    "\n"                           // 9
    "fn main() {\n"                // 10
    "    n := 42\n"                // 11
    "    xs := [1, 2, 3]\n"        // 12
    "    m := {\"k\": \"v\"}\n"    // 13
    "    s := Secret { key: \"hidden\" }\n"  // 14
    "    __hidden := 1\n"          // 15
    "    r := add(n, 1)\n"         // 16
    "    println(r, xs, m, s, __hidden)\n"  // 17
    "}\n";

// Covers the JSON-RPC envelope: each reply carries the protocol's members and also "jsonrpc" and
// the id as it was sent.
TEST_F(DapTest, Envelope) {
  Adapter a;
  a.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  json r = a.Next();
  EXPECT_EQ(r["type"], "response");
  EXPECT_EQ(r["request_seq"], 1);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["command"], "initialize");
  // seq numbers the messages the adapter sends, replies and events together, so this reply is 1
  // and the event after it is 2. request_seq comes from the request's id instead.
  EXPECT_EQ(r["seq"], 1);
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["jsonrpc"], "2.0");
  EXPECT_EQ(r["body"].size(), 9u);
  EXPECT_EQ(r["body"]["supportsConfigurationDoneRequest"], true);
  EXPECT_EQ(r["body"]["supportTerminateDebuggee"], true);
  EXPECT_EQ(r["body"]["supportsStepBack"], false);
  json e = a.Next();
  EXPECT_EQ(e, json({{"jsonrpc", "2.0"}, {"type", "event"}, {"seq", 2}, {"event", "initialized"}, {"body", json::object()}}));

  struct Case {
    std::string body;
    json requestSeq;
    json id;
  };
  // request_seq has to be a number: the id "7" gives 7, while "seven" cannot be read as one and
  // gives 0. The id itself comes back with its type unchanged. A command the adapter does not know
  // succeeds as long as it has an id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"7","method":"custom"})", 7, "7"},
      {R"({"jsonrpc":"2.0","id":"seven","method":"custom"})", 0, "seven"},
      {R"({"jsonrpc":"2.0","id":9,"method":"threads"})", 9, 9},
  };
  for (const Case& c : cases) {
    a.SendRaw(c.body);
    json m = a.Next();
    EXPECT_EQ(m["request_seq"], c.requestSeq) << c.body;
    EXPECT_EQ(m["id"], c.id) << c.body;
    EXPECT_EQ(m["success"], true);
  }
  // Nothing for a command outside the table without an id, nor for a body that is not
  // a request: the next reply is the one to the request after them.
  a.SendRaw(R"({"jsonrpc":"2.0","method":"custom"})");
  a.SendRaw("not json");
  a.SendRaw(R"({"jsonrpc":"2.0","id":3,"method":"threads"})");
  json t = a.Next();
  // A reply to either message before it would have been read here first and would not carry a 3.
  EXPECT_EQ(t["request_seq"], 3);
  EXPECT_EQ(t["body"], json::parse(R"({"threads":[{"id":1,"name":"main"}]})"));
  a.Close();
  EXPECT_EQ(a.Result(), std::optional<std::string>(""));
}

// Collects the top-level names only; comparing them as a set shows up extra members as well as
// absent ones.
std::set<std::string> Keys(const json& msg) {
  std::set<std::string> keys;
  for (const auto& [k, v] : msg.items()) keys.insert(k);
  return keys;
}

// The exact members of a successful reply in the protocol's envelope. A failed one also has
// "message".
const std::set<std::string> kResponseKeys = {"seq", "type", "request_seq", "success", "command", "body"};
const std::set<std::string> kEventKeys = {"seq", "type", "event", "body"};

// Requests without "jsonrpc" or "id" get answers without them, which the comparisons of whole key
// sets check.
TEST_F(DapTest, ProtocolShapedRequests) {
  Adapter a;
  a.SendRaw(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"vorn"}})");
  json r = a.Next();
  EXPECT_EQ(Keys(r), kResponseKeys);
  EXPECT_EQ(r["seq"], 1);
  EXPECT_EQ(r["request_seq"], 1);
  EXPECT_EQ(r["command"], "initialize");
  EXPECT_EQ(r["body"].size(), 9u);
  json e = a.Next();
  EXPECT_EQ(e, json({{"seq", 2}, {"type", "event"}, {"event", "initialized"}, {"body", json::object()}}));

  // Messages that are not requests get no reply; the next reply answers the request
  // after them.
  a.SendRaw(R"({"seq":2,"type":"event","event":"x","command":"threads"})");
  a.SendRaw(R"({"seq":3,"type":"response","request_seq":1,"command":"threads"})");
  struct Case {
    std::string body;
    std::string command;
    bool success;
    json bodyValue;
  };
  // The failed launch leaves the session open for the requests after it. terminate has to stay
  // last, because it ends the loop.
  const std::vector<Case> cases = {
      {R"({"seq":4,"type":"request","command":"threads"})", "threads", true,
       json::parse(R"({"threads":[{"id":1,"name":"main"}]})")},
      {R"({"seq":5,"type":"request","command":"launch","arguments":{}})", "launch", false,
       json::parse(R"({"error":{"id":1,"format":"launch: missing program","showUser":true}})")},
      {R"({"seq":6,"type":"request","command":"custom"})", "custom", true, json::object()},
      {R"({"seq":7,"type":"request","command":"terminate"})", "terminate", true, json::object()},
  };
  // The initialize reply and the event used up 1 and 2. The replies must be numbered 3 to 6
  // without a gap, so they also show that nothing was sent for the two ignored messages.
  int64_t seq = 2;
  for (const Case& c : cases) {
    a.SendRaw(c.body);
    json m = a.Next();
    const int64_t sent = json::parse(c.body)["seq"];
    EXPECT_EQ(m["request_seq"], sent) << c.body;
    EXPECT_EQ(m["command"], c.command) << c.body;
    EXPECT_EQ(m["success"], c.success) << c.body;
    EXPECT_EQ(m["body"], c.bodyValue) << c.body;
    EXPECT_EQ(m["seq"], ++seq) << c.body;
    std::set<std::string> keys = kResponseKeys;
    if (!c.success) {
      keys.insert("message");
      EXPECT_EQ(m["message"], "launch: missing program");
    }
    EXPECT_EQ(Keys(m), keys) << c.body;
  }
  // Close is not called first: terminate ends the loop by itself.
  EXPECT_EQ(a.Result(), std::optional<std::string>(""));
}

TEST_F(DapTest, ProtocolSessionCountsLinesAsTheClientDoes) {
  const std::string path = Script("add.vorn",
                                  "fn add(a, b) {\n"     // 1
                                  "    c := a + b\n"     // 2
                                  "    return c\n"       // 3
                                  "}\n"                  // 4
                                  "\n"                   // 5
                                  "fn main() {\n"        // 6
                                  "    n := add(1, 2)\n" // 7
                                  "    m := add(n, 3)\n" // 8
                                  "    say(n, m)\n"      // 9
                                  "}\n");
  Adapter a;
  // With both flags false, lines and columns are counted from 0 in both directions. The sessions
  // that leave them out count from 1.
  a.ProtocolRequest("initialize", {{"adapterID", "vorn"}, {"linesStartAt1", false}, {"columnsStartAt1", false}});
  EXPECT_EQ(Keys(a.Event("initialized")), kEventKeys);
  a.ProtocolRequest("launch", {{"program", path}, {"stopOnEntry", true}});
  a.ProtocolRequest("configurationDone");
  // Lines from 0: the client's line 6 is the seventh.
  auto where = [&]() {
    // Renders the stack as "name:line:column " for each frame, innermost first, so two frames read
    // "add:1:0 main:7:0 ".
    json st = a.ProtocolRequest("stackTrace", {{"threadId", 1}})["body"];
    std::string out;
    for (const json& f : st["stackFrames"]) {
      out += f["name"].get<std::string>() + ":" + std::to_string(f["line"].get<int>()) + ":" +
             std::to_string(f["column"].get<int>()) + " ";
    }
    return out;
  };
  json entry = a.Event("stopped");
  EXPECT_EQ(Keys(entry), kEventKeys);
  // In this envelope the stop on entry has a reason of its own; StopOnEntryStepAndContinueAgain
  // gets "step" for the same stop through JSON-RPC.
  EXPECT_EQ(entry["body"]["reason"], "entry");
  EXPECT_EQ(where(), "main:6:0 ");
  struct Step {
    std::string command;
    std::string at;
  };
  // Each step starts where the one before it stopped, so the order matters. Positions count from
  // 0: "add:1:0" is the second line of the script. stepOut lands on main:7 again because the
  // assignment to m is still to be finished there.
  const std::vector<Step> steps = {
      {"next", "main:7:0 "},             // over the call of add on line 7
      {"stepIn", "add:1:0 main:7:0 "},   // into the call on line 8
      {"next", "add:2:0 main:7:0 "},
      {"stepOut", "main:7:0 "},          // back on the line that called it
      {"next", "main:8:0 "},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(a.ProtocolRequest(s.command, {{"threadId", 1}})["command"], s.command);
    // The reply to a step does not tell that the program has stopped again, so the stack is asked
    // for only after the event.
    EXPECT_EQ(a.Event("stopped")["body"]["reason"], "step") << s.command;
    EXPECT_EQ(where(), s.at) << s.command;
    if (s.command == "stepIn") {
      // A window of the stack, with the total of all frames.
      json window = a.ProtocolRequest("stackTrace", {{"threadId", 1}, {"startFrame", 1}, {"levels", 1}})["body"];
      EXPECT_EQ(window["totalFrames"], 2);
      ASSERT_EQ(window["stackFrames"].size(), 1u);
      // Frame ids count from 1 over the whole stack, not within the window: startFrame 1 skips
      // add, which has id 1, and returns main as 2.
      EXPECT_EQ(window["stackFrames"][0]["id"], 2);
    }
  }
  // Breakpoints count from 0 too: line 1 here is "c := a + b".
  json bp = a.ProtocolRequest("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 1}}}}});
  EXPECT_EQ(bp["body"]["breakpoints"][0]["line"], 1);
  // add is not called again from here, so the new breakpoint is not reached and the program runs
  // to its end.
  a.ProtocolRequest("continue", {{"threadId", 1}});
  std::vector<json> seen;
  ASSERT_FALSE(a.Event("terminated", &seen).is_null());
  // Under the protocol the program exits before the session ends, and nothing the
  // adapter sends carries members of another envelope.
  std::vector<std::string> events;
  for (const json& m : seen) {
    events.push_back(m["event"]);
    EXPECT_EQ(Keys(m), kEventKeys);
  }
  // terminated is the event waited for, so it is not in the list. Through JSON-RPC the order is
  // the other way round, with terminated ahead of exited.
  EXPECT_EQ(events, (std::vector<std::string>{"output", "exited"}));
}

TEST_F(DapTest, LaunchFailures) {
  const std::string broken = Script("broken.vorn", "fn main( {\n");
  const std::string nomain = Script("nomain.vorn", "fn helper() {\n}\n");
  struct Case {
    json params;
    std::string prefix;
  };
  // The prefix tells at which stage the launch failed: its arguments, reading the file, parsing,
  // or compiling, here a script without main. Only the prefix is compared; the rest is the detail
  // of the failure.
  const std::vector<Case> cases = {
      {json::object(), "launch: missing program"},
      {{{"program", broken}}, "parse: "},
      {{{"program", (dir_ / "missing.vorn").string()}}, "open " + (dir_ / "missing.vorn").string() + ": "},
      {{{"program", nomain}}, "compile: "},
  };
  for (const Case& c : cases) {
    Adapter a;
    json r = a.Request("launch", c.params);
    EXPECT_EQ(r["success"], false);
    // Through JSON-RPC a failed request is answered with the command "error", while the protocol's
    // envelope keeps "launch".
    EXPECT_EQ(r["command"], "error");
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.prefix)) << r["message"];
    EXPECT_EQ(r["body"]["error"]["id"], 1);
    EXPECT_EQ(r["body"]["error"]["format"], r["message"]);
    EXPECT_EQ(r["body"]["error"]["showUser"], true);
  }
  Adapter a;
  // A source that is not an object and a line that is not a number are both answered with an error
  // for the whole request.
  EXPECT_EQ(a.Request("setBreakpoints", {{"source", "x"}})["message"], "bad setBreakpoints params");
  EXPECT_EQ(a.Request("setBreakpoints", {{"breakpoints", {{{"line", "3"}}}}})["message"], "bad setBreakpoints params");
}

TEST_F(DapTest, BreakpointsStackVariablesAndEvaluate) {
  const std::string path = Script("prog.vorn", kProgram);
  Adapter a;
  a.Request("initialize");
  // Before a launch there is nothing to look names up in, so the answer is "undefined: " and the
  // expression with its outer spaces removed. The request does not fail.
  json before = a.Request("evaluate", {{"expression", "  n "}});
  EXPECT_EQ(before["body"], json({{"result", "undefined: n"}, {"variablesReference", 0}}));
  EXPECT_EQ(a.Request("launch", {{"program", path}})["success"], true);
  json bp = a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 3}}, {{"line", 7}}}}});
  EXPECT_EQ(bp["body"]["breakpoints"],
            json::parse(R"([{"id":1,"verified":true,"line":3},{"id":2,"verified":true,"line":7}])"));
  // Replacing the source's breakpoints leaves only line 6.
  a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 6}}}}});
  a.Request("configurationDone");
  json stopped = a.Event("stopped");
  EXPECT_EQ(stopped["body"], json({{"reason", "breakpoint"}, {"threadId", 1}, {"allThreadsStopped", true}}));

  json st = a.Request("stackTrace", {{"threadId", 1}});
  ASSERT_EQ(st["body"]["totalFrames"], 2);
  json f = st["body"]["stackFrames"];
  EXPECT_EQ(f[0], json({{"id", 1}, {"name", "add"}, {"line", 6}, {"column", 1},
                        {"source", {{"name", "prog.vorn"}, {"path", path}}}}));
  EXPECT_EQ(f[1]["id"], 2);
  EXPECT_EQ(f[1]["name"], "main");
  EXPECT_EQ(f[1]["line"], 16);

  EXPECT_EQ(a.Request("scopes", {{"frameId", 2}})["body"],
            json::parse(R"({"scopes":[{"name":"Locals","variablesReference":1,"expensive":false}]})"));
  json vars = a.Request("variables", {{"variablesReference", 1}})["body"]["variables"];
  ASSERT_GE(vars.size(), 2u);
  EXPECT_EQ(vars[0], json({{"name", "a"}, {"value", "42"}, {"type", "int"}, {"variablesReference", 0}}));
  EXPECT_EQ(vars[1]["name"], "b");
  EXPECT_EQ(a.Request("variables", {{"variablesReference", 2}})["body"]["variables"], json::array());

  a.Request("continue");
  // main has no breakpoint: the program runs to its end.
  std::vector<json> seen;
  json exited = a.Event("exited", &seen);
  EXPECT_EQ(exited["body"], json({{"exitCode", 0}}));
  bool printed = false;
  for (const json& m : seen) {
    if (m["event"] == "output" && m["body"]["category"] == "stdout") printed = true;
    EXPECT_NE(m["event"], "stopped");
  }
  EXPECT_TRUE(printed);
}

TEST_F(DapTest, EvaluateAtThePause) {
  const std::string path = Script("prog.vorn", kProgram);
  Adapter a;
  a.Start(path, {17});
  ASSERT_FALSE(a.Event("stopped").is_null());
  struct Case {
    std::string expr;
    json result;
    json type;
  };
  // Spaces around the expression and inside the brackets are ignored. An index past the end, a
  // negative index, a member of a string and an unknown name each give "undefined: " and the
  // expression, as does a field of s, whose value is masked. A null type means the reply must have
  // no "type" member.
  const std::vector<Case> cases = {
      {"n", "42", "int"},
      {" xs[0]", "1", "int"},
      {"xs[ 2 ]", "3", "int"},
      {"xs[3]", "undefined: xs[3]", nullptr},
      {"xs[-1]", "undefined: xs[-1]", nullptr},
      {"m.k", "v", "str"},
      {"s.key", "undefined: s.key", nullptr},
      {"m.k.x", "undefined: m.k.x", nullptr},
      {"nope", "undefined: nope", nullptr},
  };
  for (const Case& c : cases) {
    json b = a.Request("evaluate", {{"expression", c.expr}})["body"];
    EXPECT_EQ(b["result"], c.result) << c.expr;
    EXPECT_EQ(b["variablesReference"], 0);
    if (c.type.is_null()) {
      EXPECT_FALSE(b.contains("type")) << c.expr;
    } else {
      EXPECT_EQ(b["type"], c.type) << c.expr;
    }
  }
  json vars = a.Request("variables", {{"variablesReference", 1}})["body"]["variables"];
  std::vector<std::string> names;
  for (const json& v : vars) {
    names.push_back(v["name"]);
    if (v["name"] == "s") {
      EXPECT_EQ(v["value"], "***");
    }
  }
  // The list comes in alphabetical order, not in order of declaration, and leaves out __hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"m", "n", "r", "s", "xs"}));
  // Sent while the program is paused; the loop has to end without the program being resumed first.
  a.Request("disconnect");
  EXPECT_EQ(a.Result(), std::optional<std::string>(""));
}

TEST_F(DapTest, StopOnEntryStepAndContinueAgain) {
  const std::string path = Script("loop.vorn",
                                   "fn main() {\n    mut i := 0\n    while i < 3 {\n        i = i + 1\n    }\n    say(i)\n}\n");
  Adapter a;
  a.Start(path, {}, true);
  json s = a.Event("stopped");
  EXPECT_EQ(s["body"]["reason"], "step");
  EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["name"], "main");
  json next = a.Request("next");
  EXPECT_EQ(next["command"], "next");
  EXPECT_EQ(next["body"], json::object());
  EXPECT_EQ(a.Event("stopped")["body"]["reason"], "step");
  a.Request("setBreakpoints", {{"source", {{"path", "loop.vorn"}}}, {"breakpoints", {{{"line", 4}}}}});
  EXPECT_EQ(a.Request("stepIn")["command"], "stepIn");
  a.Event("stopped");
  // One step is one line: from the loop's condition into its body.
  EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["line"], 4);
  // Breakpoints set by a relative path match the file through its base name.
  a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 4}}}}});
  int hits = 0;
  a.Request("continue");
  while (true) {
    std::vector<json> seen;
    json m = a.Until([](const json& m) { return m["event"] == "stopped" || m["event"] == "exited"; }, &seen);
    ASSERT_FALSE(m.is_null());
    if (m["event"] == "exited") break;
    EXPECT_EQ(m["body"]["reason"], "breakpoint");
    EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["line"], 4);
    ++hits;
    a.Request("continue");
  }
  // The passes with i at 1 and 2 still to come when the step stopped in the first.
  EXPECT_EQ(hits, 2);
}

TEST_F(DapTest, BreakpointsBeforeLaunchAreKept) {
  // An editor may send them as soon as "initialized" arrives, before its launch request.
  const std::string path = Script("p.vorn", "fn main() {\n    say(1)\n}\n");
  Adapter a;
  json r = a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 2}}}}});
  EXPECT_EQ(r["body"]["breakpoints"][0]["verified"], true);
  // No initialize was sent in this session; launch does not depend on it.
  a.Request("launch", {{"program", path}});
  a.Request("configurationDone");
  json stopped = a.Event("stopped");
  EXPECT_EQ(stopped["body"]["reason"], "breakpoint");
  EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["line"], 2);
  a.Request("continue");
  EXPECT_EQ(a.Event("exited")["body"]["exitCode"], 0);
}

TEST_F(DapTest, ConfigurationDoneBeforeLaunchStartsAtLaunch) {
  const std::string path = Script("p.vorn", "fn main() {\n    say(1)\n}\n");
  Adapter a;
  a.Request("configurationDone");
  // The earlier configurationDone is remembered, so the program starts as soon as it is launched.
  a.Request("launch", {{"program", path}});
  std::vector<json> seen;
  ASSERT_FALSE(a.Event("exited", &seen).is_null());
  // The program may print before the reply to launch has been read. Until queues such an event and
  // puts queued messages into seen first, so the output is at the front either way.
  EXPECT_EQ(seen.front()["body"]["output"], "1\n");
}

TEST_F(DapTest, BreakpointsOutsideTheSourceAreRefused) {
  const std::string path = Script("p.vorn", "fn main() {\n    say(1)\n    say(2)\n}\n");
  Adapter a;
  a.Request("launch", {{"program", path}});
  json bps = a.Request("setBreakpoints", {{"source", {{"path", path}}},
                                          {"breakpoints", {{{"line", 0}}, {{"line", 3}}, {{"line", 5}}, {{"line", 99}}}}})
                 ["body"]["breakpoints"];
  // A refused line still gets an entry and an id, in the order of the request. The script has 4
  // lines: 5 is just past the end, as the final line break does not start another, and 0 lies
  // before the first.
  ASSERT_EQ(bps.size(), 4u);
  EXPECT_EQ(bps[0], json({{"id", 1}, {"verified", false}, {"line", 0}, {"message", "p.vorn has no line 0 (it has 4)"}}));
  EXPECT_EQ(bps[1], json({{"id", 2}, {"verified", true}, {"line", 3}}));
  EXPECT_EQ(bps[2]["verified"], false);
  EXPECT_EQ(bps[3]["message"], "p.vorn has no line 99 (it has 4)");
  a.Request("configurationDone");
  EXPECT_EQ(a.Event("stopped")["body"]["reason"], "breakpoint");
  EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["line"], 3);
}

TEST_F(DapTest, FailuresExitCodesAndOutput) {
  struct Case {
    std::string src;
    int code;
    std::vector<std::string> events;  // after configurationDone's response up to "exited"
  };
  // A failed run ends with code 1, cli.exit passes on its own number, and a normal end gives 0.
  const std::vector<Case> cases = {
      {"fn main() {\n    x := [1]\n    say(x[5])\n}\n", 1, {"output", "terminated"}},
      {"use cli\n\nfn main() {\n    say(\"bye\")\n    cli.exit(3)\n}\n", 3, {"output", "terminated"}},
      {"fn main() {\n    xs := map([1, 2], fn(x) { x * 2 })\n    say(xs, len(args))\n}\n", 0,
       {"output", "terminated"}},
  };
  for (const Case& c : cases) {
    const std::string path = Script("f.vorn", c.src);
    Adapter a;
    a.Start(path, {});
    json failure;
    if (c.code == 1) {
      // The program stops where it failed, its locals still there to look at, and ends
      // when it is resumed.
      failure = a.Event("stopped");
      EXPECT_EQ(failure["body"]["reason"], "exception");
      EXPECT_EQ(a.Request("stackTrace")["body"]["stackFrames"][0]["line"], 3);
      EXPECT_EQ(a.Request("evaluate", {{"expression", "x"}})["body"]["result"], "[1]");
      // A failed program does not go on from here; resuming it lets it end, and only then do its
      // last events come.
      a.Request("continue");
    }
    std::vector<json> seen;
    json exited = a.Event("exited", &seen);
    ASSERT_FALSE(exited.is_null()) << c.src;
    EXPECT_EQ(exited["body"]["exitCode"], c.code) << c.src;
    std::vector<std::string> events;
    for (const json& m : seen) {
      if (m["type"] == "event") events.push_back(m["event"]);
    }
    EXPECT_EQ(events, c.events) << c.src;
    if (c.code == 1) {
      // The error is sent once more as output on stderr, with the same text as in the "stopped"
      // event and a line break added.
      EXPECT_EQ(seen[0]["body"]["category"], "stderr");
      EXPECT_EQ(seen[0]["body"]["output"], failure["body"]["text"].get<std::string>() + "\n");
    }
    if (c.code == 0) {
      // The 1 is the length of args, which holds just the script's path as TestHost set it.
      EXPECT_EQ(seen[0]["body"]["output"], "[2, 4] 1\n");
    }
  }
}

TEST_F(DapTest, DisconnectAndTerminate) {
  const std::string path = Script("p.vorn", "fn main() {\n    say(1)\n    say(2)\n}\n");
  for (const std::string cmd : {"disconnect", "terminate"}) {
    Adapter a;
    a.Start(path, {2});
    ASSERT_FALSE(a.Event("stopped").is_null());
    json r = a.Request(cmd);
    // Through JSON-RPC both commands are answered as "disconnect"; the protocol's envelope answers
    // terminate under its own name.
    EXPECT_EQ(r["command"], "disconnect");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(a.Result(), std::optional<std::string>(""));
  }
  Adapter a;
  a.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // End of input without a disconnect also ends the loop, and it does not count as an error.
  a.Close();
  EXPECT_EQ(a.Result(), std::optional<std::string>(""));
}

// Breakpoints change while the program runs on its own thread (run under TSan).
TEST_F(DapTest, BreakpointsChangeWhileRunning) {
  const std::string path = Script("spin.vorn",
                                  "fn main() {\n    mut i := 0\n    while i < 200000 {\n        i = i + 1\n    }\n"
                                  "    say(i)\n}\n");
  Adapter a;
  a.Start(path, {});
  for (int k = 0; k < 50; ++k) {
    a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 100 + k}}}}});
  }
  a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", {{{"line", 4}}}}});
  json m = a.Until([](const json& m) { return m["event"] == "stopped" || m["event"] == "exited"; });
  if (m["event"] == "stopped") {
    a.Request("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", json::array()}});
    a.Request("continue");
    EXPECT_EQ(a.Event("exited")["body"]["exitCode"], 0);
  }
  a.Request("disconnect");
  EXPECT_EQ(a.Result(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace vorn::dap
