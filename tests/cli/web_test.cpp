// The web server driven from outside: a script serving on 127.0.0.1, raw HTTP edge
// cases over sockets and curl, WebSocket framing, event streams and the graceful stop;
// `http.serve` on the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "process.h"
#include "sockets.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Returns fewer than `want` bytes when the peer closes or recv fails, so callers have to check the
// size. Each recv is capped at what is still missing: with 2 wanted, at most 2 bytes leave the
// socket and the rest of a WebSocket frame stays there for the next call.
std::string readN(int s, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::recv(s, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads a response head up to the blank line.
std::string readHead(int s) {
  // Reading one byte at a time is slow but takes nothing past the blank line, so a body or the
  // first WebSocket frame is still in the socket for readN or readFrame. If the connection ends
  // early, the part received so far is returned.
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

// Runs `cmd` through the system shell and returns its standard output. The exit status is dropped
// and a failed popen gives an empty string, so failures show up only in the callers' checks on the
// text. Arguments with spaces need their own quotes inside `cmd`.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The raw string begins with a line break, so its first line is empty and `/boom` stands on the
// script's 8th line and `/query` on its 9th. The log test expects `:8:` and `:9`, so lines added
// above these routes change what it must look for. `gone` links routes across requests: the
// functions spawned by `/feed` and `/quiet` put the outcome of their sends in it, and `/gone`
// answers with that text.
const char kApp[] = R"(
fn lookup() { return Err(Error.new("no such table: users", "db")) }

fn main {
    app := web.app()
    gone := channel(1)
    app.get("/", fn(req) { return "hello" })
    app.get("/boom", fn(req) { return 1 / 0 })
    app.get("/query", fn(req) { return lookup()? })
    app.get("/big", fn(req) { return str.repeat("x", 24000000) })
    app.get("/names", fn(req) {
        return {"body": "x", "headers": {"X:a": "1", "X b": "2", "X\tc": "3", "X@d": "4", "X-Good": "5"}}
    })
    app.get("/status/:code", fn(req) { return {"status": req.params["code"], "body": "x"} })
    app.get("/slow", fn(req) {
        time.sleep(1)
        return "slow done"
    })
    app.post("/echo", fn(req) { return "got ${len(req.body)}" })
    app.get("/inject", fn(req) {
        return {"body": "x", "headers": {"X-Ok": "yes", "X-Bad": "a\r\nSet-Cookie: evil=1"}, "cookies": ["c=1", "d=2\nx"]}
    })
    app.get("/events", fn(req) { return web.sse(["one", "two\nlines", {"event": "tick", "data": 3}]) })
    app.get("/feed", fn(req) {
        ch := web.sse_channel()
        spawn(fn() {
            for i in range(100000) {
                r := ch.send("event $i")
                if r != unit {
                    send(gone, r.error.message)
                    return
                }
            }
        })
        return ch.response
    })
    app.get("/quiet", fn(req) {
        ch := web.sse_channel()
        spawn(fn() {
            time.sleep(1.5)
            r := ch.send("late")
            if r == unit { send(gone, "sent") } else { send(gone, r.error.message) }
        })
        return ch.response
    })
    app.get("/gone", fn(req) { return recv(gone).unwrap() })
    app.get("/req/:id", fn(req) {
        return web.json({"htmx": req.htmx, "q": req.query_map, "agent": req.headers["X-Agent"], "id": req.params["id"]})
    })
    app.get("/plain-stream", fn(req) { return {"stream": [1, 2, 3]} })
    app.get("/bad-stream", fn(req) { return {"stream": 5} })
    app.before(fn(req) {
        origin := req.headers["Origin"]
        if req.path == "/ws" && origin != null && origin != "http://good.test" {
            return {"status": 403, "body": "origin refused"}
        }
        return null
    })
    app.ws("/ws", fn(c) {
        mut m := c.recv()
        while m.ok {
            c.send("echo:" + m.unwrap())
            m = c.recv()
        }
    })
    app.static("/files", "ROOT/site")
    println(app.listen(":PORT"))
}
)";

// A served script in its own directory, killed when the test ends.
class ServedScript : public ::testing::Test {
 protected:
  // The child goes first, since it runs in and serves from the directory that is then removed.
  // `child_` is null in tests that have already waited for the process or replaced it.
  void TearDown() override {
    if (child_) child_->Kill();
    fs::remove_all(dir_);
  }

  // A fresh directory for the test; `kind` names it.
  void MakeDir(const std::string& kind) {
    // The process id and the test's name keep tests that run at the same time in separate
    // directories. A leftover of the same name is removed before the new one is made, so files of
    // an earlier run can't change a listing.
    dir_ = fs::temp_directory_path() /
           ("vorn-" + kind + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // For tests that go through curl; the raw helpers take the path alone.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One raw request on a fresh connection; the answer as sent.
  std::string raw(const std::string& request) const {
    // The answer is taken to end where the server closes the connection. A request therefore has
    // to ask for `Connection: close` or be one that the server refuses and closes; otherwise the
    // read lasts as long as the server keeps the connection alive. A failed connect gives an empty
    // string, which no status check accepts.
    int s = Dial(port_);
    if (s < 0) return "";
    SendAll(s, request);
    std::string out = ReadAll(s);
    ::close(s);
    return out;
  }
  // `extra` holds whole header lines, each with its own `\r\n`, because it is placed straight
  // before the Connection line. The path is sent exactly as given, without any normalising or
  // encoding.
  std::string get(const std::string& path, const std::string& extra = "") const {
    return raw("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "Connection: close\r\n\r\n");
  }

  // Serves `script` (its ROOT and PORT replaced) as `name` in the test's directory, once
  // it has said where it listens and accepts connections.
  void Start(std::string script, const std::string& name) {
    // The script must contain both ROOT and PORT: replace throws when find returns npos. Just the
    // first occurrence of each is replaced, so neither word may appear earlier in the script for
    // another purpose.
    port_ = FreePort();
    script.replace(script.find("ROOT"), 4, dir_.string());
    script.replace(script.find("PORT"), 4, std::to_string(port_));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child starts and reads it.
    std::ofstream(dir_ / name) << script;
    child_ = std::make_unique<Child>(RunSpec{{(dir_ / name).string()}, dir_.string(), {}, ""});
    // A failed assertion here returns from Start alone, and the calling SetUp carries on.
    // GoogleTest then skips the test body because a fatal failure was recorded.
    ASSERT_TRUE(child_->ReadUntil(
        [](const std::string& out, const std::string&) {
          return out.find("vorn web listening on") != std::string::npos;
        },
        milliseconds(20000)))
        << child_->err();
    // The printed line alone does not prove that connections are accepted, so this dials up to 200
    // times with 10 ms between tries, about two seconds in all. Running out of tries is not
    // reported here; the first request of the test fails instead.
    for (int i = 0; i < 200; ++i) {
      int s = Dial(port_);
      if (s >= 0) {
        ::close(s);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  fs::path dir_;
  // Chosen afresh for each test, so it means nothing before the fixture has started its script.
  int port_ = 0;
  // Null before the script is started and again after a test resets it; a test that has waited for
  // the process to exit resets it so that TearDown has nothing left to kill.
  std::unique_ptr<Child> child_;
};

// Serves kApp over a small file tree. `secret` lies beside `site`, the static root, so a path that
// climbs out of the root has a real file to reach and a leak shows up as its text.
class WebServer : public ServedScript {
 protected:
  void SetUp() override {
    MakeDir("web");
    fs::create_directories(dir_ / "site" / "sub");
    fs::create_directories(dir_ / "secret");
    std::ofstream(dir_ / "site" / "a.txt") << "0123456789";
    std::ofstream(dir_ / "site" / "sub" / "index.html") << "<h1>index</h1>";
    std::ofstream(dir_ / "secret" / "key.txt") << "top secret";
    fs::create_directories(dir_ / "site" / "list");
    // The angle brackets need percent-encoding in a link and entity escapes in HTML text, so the
    // listing test can tell the two apart.
    std::ofstream(dir_ / "site" / "list" / "b<1>.txt") << "b";
    // A link inside the root whose target is outside it: the request path looks harmless, and only
    // resolving the link shows that it leaves the root.
    fs::create_symlink(dir_ / "secret" / "key.txt", dir_ / "site" / "link.txt");
    Start(kApp, "app.vorn");
    // The comparison is exact, so any other output at startup fails every test of this fixture.
    // The script listens on `:PORT` without a host, yet the address shown is 127.0.0.1.
    EXPECT_EQ(child_->out(),
              "vorn web listening on http://127.0.0.1:" + std::to_string(port_) + "\n");
  }
};

// Without a line break find returns npos and the whole string comes back, so an empty answer
// simply compares unequal to any status line.
std::string firstLine(const std::string& s) { return s.substr(0, s.find("\r\n")); }

TEST_F(WebServer, AnswersWithStatusHeadersAndBody) {
  std::string r = get("/");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\nhello"));
  EXPECT_EQ(firstLine(get("/missing")), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(get("/missing").ends_with("404 page not found\n"));
  EXPECT_EQ(firstLine(get("/status/201")), "HTTP/1.1 201 Created");
  // The route hands the path text on as the status. 150 is answered as 200, 799 keeps its number
  // with a made-up reason phrase, and 1000, which has four digits, turns into a 500.
  EXPECT_EQ(firstLine(get("/status/150")), "HTTP/1.1 200 OK");
  EXPECT_EQ(firstLine(get("/status/799")), "HTTP/1.1 799 status code 799");
  std::string bad = get("/status/1000");
  EXPECT_EQ(firstLine(bad), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(bad.ends_with("\r\n\r\ninvalid HTTP response status")) << bad;
  std::string empty = get("/status/204");
  EXPECT_EQ(firstLine(empty), "HTTP/1.1 204 No Content");
  // The handler does return the body "x" for this status too; an answer that ends at the blank
  // line shows that it was left out for 204.
  EXPECT_TRUE(empty.ends_with("\r\n\r\n"));
  // HEAD meets only routes registered for it; static files answer it without a body.
  EXPECT_EQ(firstLine(raw("HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  // The length given is that of the ten-byte file, although no byte of it follows the head.
  std::string head = raw("HEAD /files/a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.ends_with("Content-Length: 10\r\n\r\n")) << head;
}

// `hx-request` is sent in lower case to show that header names match without regard to case. `a`
// is given twice, and the query map keeps the first value, "1".
TEST_F(WebServer, RequestRecordCarriesHeadersQueryParamsAndHtmx) {
  // The JSON text has its keys in sorted order.
  std::string r =
      get("/req/7?a=1&a=2&b=x", "hx-request: true\r\nHX-Target: #main\r\nX-Agent: t1\r\n");
  EXPECT_TRUE(r.ends_with(
      "\r\n\r\n{\"agent\":\"t1\",\"htmx\":{\"boosted\":false,\"current_url\":\"\","
      "\"history_restore\":false,\"prompt\":\"\",\"request\":true,\"target\":\"#main\","
      "\"trigger\":\"\",\"trigger_name\":\"\"},\"id\":\"7\",\"q\":{\"a\":\"1\",\"b\":\"x\"}}"))
      << r;
  // Without htmx headers every htmx field is at its default.
  r = get("/req/8");
  EXPECT_TRUE(
      r.ends_with("\r\n\r\n{\"agent\":null,\"htmx\":{\"boosted\":false,\"current_url\":\"\","
                  "\"history_restore\":false,\"prompt\":\"\",\"request\":false,\"target\":\"\","
                  "\"trigger\":\"\",\"trigger_name\":\"\"},\"id\":\"8\",\"q\":{}}"))
      << r;
}

// Both requests go out in one write before any answer is read, so the server has to keep the bytes
// left over from the first as the start of the second. The second asks for the close that lets
// raw() return.
TEST_F(WebServer, KeepsConnectionsAliveAcrossRequests) {
  std::string r = raw(
      "GET / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  size_t first = r.find("hello");
  ASSERT_NE(first, std::string::npos);
  // The search resumes 5 characters on, just past the first "hello", so a single answer can't be
  // counted twice.
  EXPECT_NE(r.find("hello", first + 5), std::string::npos);
}

// The same failure has two forms: the client gets the message without script path or line, and
// stderr gets it with method, path and place. For the record passed on by `?`, the client sees
// `at: null` while the log fills in `at`.
TEST_F(WebServer, HandlerErrorsGoToTheLogWithTheirPlaceAndToTheClientWithout) {
  std::string r = get("/boom");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\ndivision by zero\n")) << r;
  // An Err passed on by `?` keeps its record form, without the place it passed.
  r = get("/query");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(
      r.ends_with("\r\n\r\nError{message: no such table: users, kind: db, code: null, "
                  "cause: null, at: null}\n"))
      << r;
  // A failed handler must not take the server down with it.
  EXPECT_TRUE(get("/").ends_with("hello"));
  const std::string script = (dir_ / "app.vorn").string();
  // The log comes through another pipe than the answers, so it may arrive after them; waiting up
  // to five seconds avoids a race. Both entries must be present at the same time for the condition
  // to hold.
  EXPECT_TRUE(child_->ReadUntil(
      [&](const std::string&, const std::string& err) {
        return err.find("web: handler error: GET /boom: " + script + ":8: division by zero\n") !=
                   std::string::npos &&
               err.find(
                   "web: handler error: GET /query: Error{message: no such table: users, "
                   "kind: db, code: null, cause: null, at: " +
                   script + ":9") != std::string::npos;
      },
      milliseconds(5000)))
      << child_->err();
}

// A value with a line break would start a header line of its own, here a Set-Cookie. The whole
// header or cookie is dropped rather than cut at the break, which is why neither "X-Bad" nor "d=2"
// may appear, while the entries next to them are still sent.
TEST_F(WebServer, RefusesHeaderLinesWithLineBreaks) {
  std::string r = get("/inject");
  EXPECT_NE(r.find("X-Ok: yes\r\n"), std::string::npos);
  EXPECT_EQ(r.find("X-Bad"), std::string::npos);
  EXPECT_EQ(r.find("evil"), std::string::npos);
  EXPECT_NE(r.find("Set-Cookie: c=1\r\n"), std::string::npos);
  EXPECT_EQ(r.find("d=2"), std::string::npos);
}

TEST_F(WebServer, HeaderNamesThatAreNoTokensAreDropped) {
  std::string r = get("/names");
  // The `+ 2` keeps the line break that ends the last header, so the search for "\r\nX-Good:
  // 5\r\n" also works when that header comes last.
  std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nX-Good: 5\r\n"), std::string::npos) << head;
  // Several patterns cover one bad name in different shapes: "X:a" must not appear as written,
  // with a space after its first colon, or as just its tail "a: 1".
  for (const char* bad : {"\r\nX:", "\r\nX: a", "a: 1", "X b", "X\tc", "X@d"}) {
    EXPECT_EQ(head.find(bad), std::string::npos) << bad << "\n" << head;
  }
}

// Requests whose body could be delimited two ways are refused and their connection
// closed, so that what follows them is never read as a request of its own.
const char* const kSmuggled[] = {
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
    "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
};
// A complete request that asks for no close. If the server read on after a refusal, this would be
// answered with a 201, and that second status line gives it away.
const char kSmuggledTail[] = "GET /status/201 HTTP/1.1\r\nHost: t\r\n\r\n";

// Moves on by one character after each match, so overlapping matches are counted as well.
int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The trailing space in "HTTP/1.1 " makes it match status lines, so a count of 1 means that
// exactly one answer came back and the tail sent behind the request was not served.
void expectRefusedAlone(const std::string& r, const std::string& request) {
  EXPECT_EQ(firstLine(r), "HTTP/1.1 400 Bad Request") << request;
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  EXPECT_EQ(count(r, "HTTP/1.1 "), 1) << request << "\n" << r;
}

TEST_F(WebServer, RefusesRequestsWhoseLengthIsAmbiguous) {
  // `req` and the tail are both character arrays, so one of them has to become a std::string
  // before they can be joined.
  for (const char* req : kSmuggled) expectRefusedAlone(raw(req + std::string(kSmuggledTail)), req);
  // A chunked body alone is read as such, and the next request on the connection follows.
  std::string r = raw(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /status/201 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("got 3"), std::string::npos) << r;
  EXPECT_NE(r.find("HTTP/1.1 201 Created"), std::string::npos) << r;
}

// The descriptors the server process holds.
int openFiles(pid_t pid) {
  // Reads the Linux `/proc` directory of the process. An error ends the loop with the count so
  // far, so a process that has gone gives 0 instead of an exception.
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until `pid` holds `want` descriptors; false after `limit`.
bool waitOpenFiles(pid_t pid, int want, std::chrono::seconds limit) {
  // Polls every 50 ms for exactly `want`, not for at least that many, so the test must hold no
  // other connection to the server while it waits.
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(50))) {
    if (openFiles(pid) == want) return true;
  }
  return false;
}

// The count once it has stayed the same for a moment (connections just closed by the
// client may still be closing in the server).
int settledOpenFiles(pid_t pid) {
  // Takes two equal readings 100 ms apart as settled. After 100 rounds, about ten seconds, it
  // gives up and returns the last reading even if the count is still moving.
  int last = openFiles(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    int now = openFiles(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

TEST_F(WebServer, AClientThatStopsReadingIsCut) {
  // One full request first, so that whatever the server opens while serving it is already part of
  // the count taken next.
  EXPECT_TRUE(get("/").ends_with("hello"));
  // The connection of that request may still be closing in the server. Counting it in the baseline
  // would make both `before + 1` and `before` below one too high, and the waits would then miss.
  const int before = settledOpenFiles(child_->pid());
  // Opened by hand instead of through Dial because the receive buffer has to be set before connect
  // to bound the window offered to the server. With so small a buffer, the 24,000,000-byte answer
  // can't drain into the kernel and the server's writes stall.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SendAll(s, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // The connection is served, then given up once the client has taken nothing for a
  // while; nothing of the 24 MB answer is read meanwhile.
  ASSERT_TRUE(waitOpenFiles(child_->pid(), before + 1, std::chrono::seconds(10)));
  // The client's end is still open here, so the count can fall back to `before` only because the
  // server closed its side.
  EXPECT_TRUE(waitOpenFiles(child_->pid(), before, std::chrono::seconds(60)));
  ::close(s);
  EXPECT_TRUE(get("/").ends_with("hello"));
}

TEST_F(WebServer, CapsHeaderAndBodySizes) {
  // Used both as a header value and as the path: the request line counts towards the size of the
  // head, and both are answered with 431.
  std::string big(70000, 'a');
  EXPECT_EQ(firstLine(get("/", "X-Big: " + big + "\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(firstLine(get("/" + big)), "HTTP/1.1 431 Request Header Fields Too Large");
  // 40,000,000 bytes are announced and three are sent, so the 413 has to come from the declared
  // length and not from reading the body to its end.
  std::string r = raw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40000000\r\n\r\nabc");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 413 Payload Too Large");
  r = raw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(r.ends_with("got 3")) << r;
}

TEST_F(WebServer, ServesRangesAndConditionalRequests) {
  std::string out = shell("curl -s -i -H 'Range: bytes=2-4' " + url("/files/a.txt"));
  EXPECT_EQ(firstLine(out), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(out.find("Content-Range: bytes 2-4/10\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n234"));
  out = shell("curl -s -i -H 'Range: bytes=-3' " + url("/files/a.txt"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n789"));
  out = shell("curl -s -i -H 'Range: bytes=50-' " + url("/files/a.txt"));
  EXPECT_EQ(firstLine(out), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_NE(out.find("Content-Range: bytes */10\r\n"), std::string::npos);

  out = shell("curl -s -i " + url("/files/a.txt"));
  size_t at = out.find("Etag: ");
  ASSERT_NE(at, std::string::npos);
  // "Etag: " is 6 characters long, so the value starts at `at + 6` and its length is the position
  // of the line end minus that. "Last-Modified: ", with 15 characters, is cut the same way below.
  std::string etag = out.substr(at + 6, out.find("\r\n", at) - at - 6);
  at = out.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  std::string modified = out.substr(at + 15, out.find("\r\n", at) - at - 15);
  // The single quotes keep the shell from removing the double quotes that are part of the tag.
  out = shell("curl -s -i -H 'If-None-Match: " + etag + "' " + url("/files/a.txt"));
  EXPECT_EQ(firstLine(out), "HTTP/1.1 304 Not Modified");
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
  out = shell("curl -s -i -H 'If-Modified-Since: " + modified + "' " + url("/files/a.txt"));
  EXPECT_EQ(firstLine(out), "HTTP/1.1 304 Not Modified");
  // A date long before the file was written means that it has changed since, so the full file is
  // sent again.
  out = shell("curl -s -i -H 'If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " +
              url("/files/a.txt"));
  EXPECT_EQ(firstLine(out), "HTTP/1.1 200 OK");
}

// Each page has one address: a directory without its slash, a directory's index.html and a file
// with a trailing slash are all redirected to the plain form. Relative links in a listing depend
// on the slash.
TEST_F(WebServer, StaticDirectoriesIndexesAndListings) {
  std::string r = get("/files/sub");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 301 Moved Permanently");
  EXPECT_NE(r.find("Location: /files/sub/\r\n"), std::string::npos);
  EXPECT_TRUE(get("/files/sub/").ends_with("<h1>index</h1>"));
  EXPECT_NE(get("/files/sub/index.html").find("Location: /files/sub/\r\n"), std::string::npos);
  EXPECT_NE(get("/files/a.txt/").find("Location: /files/a.txt\r\n"), std::string::npos);
  r = get("/files/list/");
  // The name `b<1>.txt` is percent-encoded in the link and escaped as HTML in the visible text.
  EXPECT_NE(r.find("<a href=\"b%3C1%3E.txt\">b&lt;1&gt;.txt</a>"), std::string::npos) << r;
  EXPECT_NE(get("/files/a.txt").find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // Written while the server is running, so it also shows that files are looked up per request.
  // With no extension to go by, the type comes from the content, and the leading blanks do not
  // hide the tag.
  std::ofstream(dir_ / "site" / "page") << "  <p>no extension</p>";
  EXPECT_NE(get("/files/page").find("Content-Type: text/html; charset=utf-8"), std::string::npos);
}

TEST_F(WebServer, ServesLargeFilesWhole) {
  // 20 << 20 is 20,971,520 bytes, the length expected in the header. The first byte of each
  // 4096-byte block gets a letter that moves on from block to block, so blocks that are lost or
  // swapped with a neighbour change the text.
  std::string big(20 << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::ofstream(dir_ / "site" / "big.bin", std::ios::binary) << big;
  std::string r = get("/files/big.bin");
  size_t at = r.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.find("Content-Length: 20971520\r\n"), std::string::npos);
  // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both 20 MB strings on failure.
  EXPECT_TRUE(r.substr(at + 4) == big);
  // The offset is 10 below the size, so the last ten bytes are expected: a check that ranges also
  // work deep in a large file.
  r = get("/files/big.bin", "Range: bytes=20971510-\r\n");
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + big.substr(20971510)));
}

// Sent through the raw helper because curl would resolve the `..` segments itself before sending.
// The list climbs out with plain dots, encoded dots, an encoded slash and a link, and each is
// answered just like a file that does not exist.
TEST_F(WebServer, StaticFilesNeverLeaveTheirRoot) {
  for (const char* path :
       {"/files/../secret/key.txt", "/files/%2e%2e/secret/key.txt", "/files/..%2fsecret/key.txt",
        "/files/link.txt", "/files/sub/../../secret/key.txt"}) {
    std::string r = get(path);
    EXPECT_EQ(r.find("top secret"), std::string::npos) << path;
    EXPECT_EQ(firstLine(r), "HTTP/1.1 404 Not Found") << path;
  }
}

// The list runs out, so the response ends and curl returns. A line break inside an event becomes a
// second `data:` line, since a bare break would end the field, and a map gives an `event:` line
// before its data.
TEST_F(WebServer, StreamsServerSentEvents) {
  std::string out = shell("curl -s -N -i " + url("/events"));
  EXPECT_NE(out.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("data: one\n\ndata: two\ndata: lines\n\nevent: tick\ndata: 3\n\n"))
      << out;
}

TEST_F(WebServer, SendToADepartedEventClientFails) {
  int s = Dial(port_);
  SendAll(s, "GET /feed HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(readHead(s).find("200 OK"), std::string::npos);
  // Takes some events first, so the client leaves in the middle of a running stream and not before
  // it has begun.
  readN(s, 100);
  ::close(s);
  // This request waits until the sender in `/feed` hits its error and passes the message on
  // through the channel. That sender stops after 100,000 events, far more than it should need to
  // notice the closed connection.
  std::string gone = get("/gone");
  EXPECT_TRUE(gone.ends_with("sse: client disconnected")) << gone;
}

// The stream's first send comes after 1.5 seconds, long after the client has closed. That send has
// to fail already, so the server must notice the close while it has nothing to write; otherwise
// `/gone` would answer "sent".
TEST_F(WebServer, QuietEventStreamNoticesItsClientLeaving) {
  int s = Dial(port_);
  SendAll(s, "GET /quiet HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(readHead(s).find("200 OK"), std::string::npos);
  ::close(s);
  EXPECT_TRUE(get("/gone").ends_with("sse: client disconnected"));
}

// A masked client frame.
std::string frame(uint8_t op, const std::string& payload, bool fin = true) {
  // Lengths below 126 fit in the second byte; longer ones put 126 there and the size in two bytes,
  // high byte first. A final text frame of 300 bytes starts 0x81 0xFE 0x01 0x2C. The eight-byte
  // form is not written, so payloads must stay below 65,536 bytes.
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  // The protocol requires client frames to be masked, which the 0x80 in the length byte announces.
  // A fixed key is enough here and keeps the frames the same on every run.
  const unsigned char key[4] = {1, 2, 3, 4};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes: in "hi", 'h' (0x68) is combined with 1 to give 0x69 and 'i'
  // (0x69) with 2 to give 0x6B. The receiver undoes it with the same operation.
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// Reads one server frame: opcode and payload.
std::pair<int, std::string> readFrame(int s) {
  // Server frames carry no mask, so the payload follows the length directly. An opcode of -1 means
  // the connection ended before a whole header came. The final bit is not returned, and the
  // eight-byte length form is not decoded.
  std::string h = readN(s, 2);
  if (h.size() < 2) return {-1, ""};
  size_t n = static_cast<unsigned char>(h[1]) & 0x7f;
  if (n == 126) {
    std::string e = readN(s, 2);
    // A 305-byte reply arrives as 0x01 0x31, that is 256 + 49.
    n = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
  }
  return {static_cast<unsigned char>(h[0]) & 0x0f, readN(s, n)};
}

// Stops after the last header without the blank line, so a test can add headers of its own; each
// user has to append the closing "\r\n". The mixed-case `WebSocket` and the list in `Connection`
// check that both are matched leniently. The key is the sample from RFC 6455, whose accept value
// is known in advance.
const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST_F(WebServer, WebSocketHandshakeFramesAndClose) {
  int s = Dial(port_);
  SendAll(s, std::string(kUpgrade) + "\r\n");
  std::string head = readHead(s);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  SendAll(s, frame(1, "hi"));
  EXPECT_EQ(readFrame(s), std::make_pair(1, std::string("echo:hi")));
  // A ping is answered by the server itself with a pong, opcode 10, and the same payload. Had it
  // reached the script's loop, the reply would read "echo:abc".
  SendAll(s, frame(9, "abc"));
  EXPECT_EQ(readFrame(s), std::make_pair(10, std::string("abc")));
  // 300 bytes are past the 125 that fit in the short form, so the two-byte length is used on the
  // way in and, with "echo:" in front, on the way back.
  std::string big(300, 'x');
  SendAll(s, frame(1, big));
  EXPECT_EQ(readFrame(s), std::make_pair(1, "echo:" + big));
  // Only the first fragment carries the text opcode; the others are continuations with opcode 0,
  // and the last sets the final bit. The single reply shows that the script received one joined
  // message.
  SendAll(s, frame(1, "frag-", false) + frame(0, "one", false) + frame(0, "-two"));
  EXPECT_EQ(readFrame(s), std::make_pair(1, std::string("echo:frag-one-two")));
  // 0x03 0xE8 is 1000, the code for a normal close. The server returns the same code and then ends
  // the connection, so nothing more can be read.
  SendAll(s, frame(8, std::string("\x03\xe8", 2)));
  EXPECT_EQ(readFrame(s), std::make_pair(8, std::string("\x03\xe8", 2)));
  EXPECT_EQ(ReadAll(s), "");
  ::close(s);
}

// Binary stays binary: an echo that is not valid UTF-8 goes back in a binary frame, and
// a text frame that is not valid UTF-8 ends the connection with 1007.
TEST_F(WebServer, WebSocketTextIsValidUTF8) {
  int s = Dial(port_);
  SendAll(s, std::string(kUpgrade) + "\r\n");
  readHead(s);
  // The byte 0xFA never occurs in UTF-8, so the reply can't be a text frame.
  SendAll(s, frame(2, "\x01\x02\x03\xfa"));
  EXPECT_EQ(readFrame(s), std::make_pair(2, std::string("echo:\x01\x02\x03\xfa")));
  // Also sent as binary, but the echo is valid UTF-8 and returns as text: the kind of the reply
  // follows from its content and not from the frame that came in.
  SendAll(s, frame(2, "caf\xc3\xa9"));
  EXPECT_EQ(readFrame(s), std::make_pair(1, std::string("echo:caf\xc3\xa9")));
  // 0xE2 opens a three-byte character and "(" can't continue it. The two are split over fragments,
  // so the check has to run across the whole message. 0x03 0xEF is 1007.
  SendAll(s, frame(1, "ok\xe2", false) + frame(0, "("));
  EXPECT_EQ(readFrame(s), std::make_pair(8, std::string("\x03\xef", 2)));
  EXPECT_EQ(ReadAll(s), "");
  ::close(s);
}

TEST_F(WebServer, WebSocketRefusals) {
  // The script's `before` hook turns this origin away, so hooks run ahead of the upgrade and their
  // answer is sent as plain HTTP.
  EXPECT_EQ(firstLine(raw(std::string(kUpgrade) + "Origin: http://evil.test\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  // `kUpgrade + 3` skips the letters "GET", which turns the same handshake into a POST.
  std::string r = raw(std::string("POST") + (kUpgrade + 3) + "\r\n");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(r.ends_with("websocket: GET required\n"));
  // `/` has a plain GET route but no WebSocket one, and an upgrade request is not handed to the
  // plain route.
  r =
      raw("GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: x\r\n\r\n");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 404 Not Found");
  r = raw("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_TRUE(r.ends_with("websocket: missing Sec-WebSocket-Key\n"));
}

TEST_F(WebServer, SlowAndSilentClientsTimeOut) {
  // One client sends half a request, the other nothing at all: both get the header
  // limit, not the longer limit of a kept-alive connection between requests.
  int slow = Dial(port_);
  int silent = Dial(port_);
  SendAll(slow, "GET / HTTP/1.1\r\nHost: t\r\n");
  // Taken after both connections are open. The sockets are read one after the other, but their
  // limits run side by side, so waiting for both still fits in the 15 seconds.
  auto start = std::chrono::steady_clock::now();
  std::string r = ReadAll(slow);
  std::string quiet = ReadAll(silent);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(slow);
  ::close(silent);
  EXPECT_EQ(firstLine(r), "HTTP/1.1 408 Request Timeout");
  // No request was begun, so there is nothing to answer: the connection is closed without a 408.
  EXPECT_EQ(quiet, "");
  EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(WebServer, StopsGracefullyOnSigterm) {
  int s = Dial(port_);
  SendAll(s, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // The handler sleeps for one second, so after 300 ms the request is being served when the signal
  // arrives.
  std::this_thread::sleep_for(milliseconds(300));
  // Opened before the signal and never used; it must be closed without an answer and must not hold
  // up the stop.
  int idle = Dial(port_);
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  std::string r = ReadAll(s);
  ::close(s);
  EXPECT_EQ(firstLine(r), "HTTP/1.1 200 OK");
  // The request did not ask for a close: the server adds it because it is stopping.
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("slow done"));
  EXPECT_EQ(ReadAll(idle), "");
  ::close(idle);
  // The handler's `listen` call returns to the script, which prints its result and ends by itself,
  // hence the exit code 0 and "Ok(unit)".
  RunResult res = child_->Wait(milliseconds(15000));
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Ok(unit)"), std::string::npos) << res.out;
  // The listening socket is gone too, so a new connection is refused.
  EXPECT_LT(Dial(port_), 0);
  child_.reset();
}

TEST_F(WebServer, GivesTheStopSignalsBackAfterStopping) {
  // This test needs a script that goes on after `listen` returns, so the fixture's server is ended
  // first.
  child_->Kill();
  child_.reset();
  int port = FreePort();
  // The script listens for signals before the server takes them over, and clears what was recorded
  // once the server has stopped. The loop then waits up to 400 times 0.05 seconds, about 20
  // seconds, for a new TERM before it gives up and prints false.
  std::string script =
      "fn main {\n"
      "    signal.listen()\n"
      "    println(web.app().listen(\"127.0.0.1:" +
      std::to_string(port) +
      "\"))\n"
      "    signal.reset()\n"
      "    println(\"stopped\")\n"
      "    mut n := 0\n"
      "    while !signal.received(\"TERM\") && n < 400 {\n"
      "        time.sleep(0.05)\n"
      "        n = n + 1\n"
      "    }\n"
      "    println(signal.received(\"TERM\"))\n"
      "}\n";
  std::ofstream(dir_ / "signals.vorn") << script;
  Child c(RunSpec{{(dir_ / "signals.vorn").string()}, dir_.string(), {}, ""});
  ASSERT_TRUE(
      c.ReadUntil([](const std::string& out,
                     const std::string&) { return out.find("listening") != std::string::npos; },
                  milliseconds(20000)));
  for (int i = 0; i < 200 && Dial(port) < 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ::kill(c.pid(), SIGTERM);
  // "stopped" is printed after `signal.reset()`. Sending the second signal any earlier could let
  // the server take it or the reset wipe it, and the script would then wait in vain.
  ASSERT_TRUE(
      c.ReadUntil([](const std::string& out,
                     const std::string&) { return out.find("stopped") != std::string::npos; },
                  milliseconds(20000)));
  // The second signal reaches the signal package again instead of ending the process.
  ::kill(c.pid(), SIGTERM);
  RunResult r = c.Wait(milliseconds(20000));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.ends_with("Ok(unit)\nstopped\ntrue\n")) << r.out;
}

// The fixture's server still holds the port. The second script prints its listening line before
// the bind fails, and the failure reaches it as an Err value instead of ending it.
TEST_F(WebServer, SecondListenOnABusyPortFails) {
  std::string script =
      "fn main { println(web.app().listen(\"127.0.0.1:" + std::to_string(port_) + "\")) }\n";
  std::ofstream(dir_ / "busy.vorn") << script;
  RunResult r = RunVorn(RunSpec{{(dir_ / "busy.vorn").string()}, dir_.string(), {}, ""});
  EXPECT_EQ(r.out,
            "vorn web listening on http://127.0.0.1:" + std::to_string(port_) +
                "\nErr(Error{message: listen tcp 127.0.0.1:" + std::to_string(port_) +
                ": bind: address already in use, kind: web, code: null, cause: null, at: null})\n");
}

// A static directory at "/", behind a hook that turns away text files.
const char kRootApp[] = R"(
fn main {
    app := web.app()
    app.before(fn(req) {
        if req.path == "/hook-boom" { return 1 / 0 }
        if str.ends_with(req.path, ".txt") { return {"status": 403, "body": "no text files"} }
        return null
    })
    app.static("/", "ROOT/site")
    println(app.listen("127.0.0.1:PORT"))
}
)";

// With the static root at "/", the whole request path is mapped onto files, so redirects are built
// from text the client chose.
class StaticRoot : public ServedScript {
 protected:
  void SetUp() override {
    MakeDir("root");
    fs::create_directories(dir_ / "site" / "sub");
    std::ofstream(dir_ / "site" / "a.txt") << "text file";
    std::ofstream(dir_ / "site" / "sub" / "index.html") << "<h1>sub</h1>";
    Start(kRootApp, "root.vorn");
  }
};

TEST_F(StaticRoot, RedirectsNeverLeaveTheSite) {
  // Each of these would redirect to "//evil.example/..." or "/\\evil.example/...", which
  // browsers read as another host.
  for (const char* path :
       {"//evil.example/index.html", "/\\evil.example/index.html", "//evil.example/..",
        "/\\/evil.example/sub/index.html", "///evil.example/sub", "//sub/index.html", "//sub"}) {
    std::string r = get(path);
    std::string status = firstLine(r);
    // Either status will do, since what counts is where a redirect leads. A 404 carries no
    // Location and passes on to the next path.
    EXPECT_TRUE(status == "HTTP/1.1 301 Moved Permanently" || status == "HTTP/1.1 404 Not Found")
        << path << "\n"
        << r;
    size_t at = r.find("\r\nLocation: ");
    if (at == std::string::npos) continue;
    // "\r\nLocation: " is 12 characters long. The search for the line end starts at `at + 2`
    // because the match itself begins with a line break.
    std::string location = r.substr(at + 12, r.find("\r\n", at + 2) - at - 12);
    // The second character is read below, so a shorter value has to stop the test here.
    ASSERT_GE(location.size(), 2u) << path;
    EXPECT_EQ(location[0], '/') << path << " -> " << location;
    EXPECT_NE(location[1], '/') << path << " -> " << location;
    EXPECT_NE(location[1], '\\') << path << " -> " << location;
  }
  EXPECT_NE(get("//sub").find("\r\nLocation: /sub/\r\n"), std::string::npos);
  EXPECT_NE(get("/sub").find("\r\nLocation: /sub/\r\n"), std::string::npos);
  EXPECT_TRUE(get("/sub/").ends_with("<h1>sub</h1>"));
}

TEST_F(StaticRoot, AnEncodedNulNeverNamesAFile) {
  // Shows that the hook does refuse the file under its real name; without this the paths below
  // would prove nothing.
  EXPECT_EQ(firstLine(get("/a.txt")), "HTTP/1.1 403 Forbidden");
  // "/a.txt%00.png" does not end in ".txt", so the hook lets it pass. If the decoded name were
  // then handed on as a C string, it would end at the NUL and open a.txt after all.
  for (const char* path : {"/a.txt%00.png", "/a.txt%00", "/sub/%00/index.html"}) {
    std::string r = get(path);
    std::string status = firstLine(r);
    EXPECT_TRUE(status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 400 Bad Request")
        << path << "\n"
        << r;
    EXPECT_EQ(r.find("text file"), std::string::npos) << path;
  }
}

TEST_F(StaticRoot, AHookThatFailsIsLoggedWithItsPlace) {
  std::string r = get("/hook-boom");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 500 Internal Server Error");
  // Unlike a failing handler, whose message is sent as plain text, a failing hook answers with the
  // whole error record. Its `at` stays null for the client and the place goes to the log.
  EXPECT_TRUE(
      r.ends_with("\r\n\r\nError{message: division by zero, kind: web, code: null, "
                  "cause: null, at: null}\n"))
      << r;
  // The `:5:` counts the empty first line of the raw string, so adding lines above the
  // `/hook-boom` check in kRootApp changes it.
  const std::string want =
      "web: before hook error: GET /hook-boom: " + (dir_ / "root.vorn").string() +
      ":5: division by zero\n";
  EXPECT_TRUE(
      child_->ReadUntil([&](const std::string&,
                            const std::string& err) { return err.find(want) != std::string::npos; },
                        milliseconds(5000)))
      << child_->err();
}

// `http.serve`: one handler for every request, on the same server.
const char kServe[] = R"(
fn main {
    println(http.serve("127.0.0.1:PORT", fn(req) {
        if req.path == "/boom" { return 1 / 0 }
        if req.path == "/fail" { return Err(Error.new("disk full", "fs")) }
        if req.path == "/echo" {
            return http.json(201, {"method": req.method, "path": req.path, "query": req.query_map,
                "body": req.body, "params": req.params, "form": req.form, "cookies": req.cookies,
                "host": req.host, "local": str.starts_with(req.remote, "127.0.0.1:")})
        }
        if req.path == "/headers" {
            return {"status": "202", "body": "h", "type": "text/x",
                "headers": {"x-one": "1", "X-Bad": "a\nb"}, "cookies": ["c=1", "d=2\nx"]}
        }
        if req.path == "/events" { return {"stream": ["a", {"event": "tick", "data": 1}], "sse": true} }
        if req.path == "/missing" { return http.text(404, "no such thing") }
        return "hello"
    }))
}
)";

// Does the work of Start itself, because its script has no ROOT to replace and prints no line to
// wait for.
class HttpServe : public ServedScript {
 protected:
  void SetUp() override {
    MakeDir("serve");
    port_ = FreePort();
    std::string script = kServe;
    script.replace(script.find("PORT"), 4, std::to_string(port_));
    std::ofstream(dir_ / "serve.vorn") << script;
    child_ = std::make_unique<Child>(RunSpec{{(dir_ / "serve.vorn").string()}, dir_.string(), {}, ""});
    // Nothing is printed while it listens: wait until it accepts.
    int s = -1;
    // Up to 2000 tries with 10 ms between them, about 20 seconds. This is the one sign that the
    // script has started, so a failure is reported with the child's error output.
    for (int i = 0; i < 2000 && s < 0; ++i) {
      s = Dial(port_);
      if (s < 0) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GE(s, 0) << child_->err();
    ::close(s);
  }
};

TEST_F(HttpServe, AnswersEveryPathThroughTheHandler) {
  // Compares whole answers, so the order of the headers is checked along with their values.
  // `x-one` comes out as `X-One`, the status given as the text "202" is accepted, and the header
  // and cookie with line breaks are missing. Chunk sizes are hexadecimal: the second event is 12 +
  // 8 + 1 = 21 bytes long, written as 15.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 5\r\n\r\nhello"},
      {"/anything/else", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\nContent-Length: 13\r\n\r\nno such thing"},
      {"/headers", "HTTP/1.1 202 Accepted\r\nX-One: 1\r\nSet-Cookie: c=1\r\n"
                   "Content-Type: text/x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nh"},
      {"/fail", "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 71\r\n\r\n"
                "Error{message: disk full, kind: fs, code: null, cause: null, at: null}\n"},
      {"/events", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n"
                  "15\r\nevent: tick\ndata: 1\n\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.path), c.want) << c.path;
}

TEST_F(HttpServe, HandsTheRequestRecordToTheHandler) {
  std::string body = "a=1&b=two";
  std::string r = raw("POST /echo?q=x%20y HTTP/1.1\r\nHost: example.test\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nCookie: s=abc\r\n"
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(firstLine(r), "HTTP/1.1 201 Created");
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with(
      "\r\n\r\n{\"body\":\"a=1\\u0026b=two\",\"cookies\":{\"s\":\"abc\"},\"form\":{\"a\":\"1\",\"b\":\"two\","
      "\"q\":\"x y\"},\"host\":\"example.test\",\"local\":true,\"method\":\"POST\",\"params\":{},"
      "\"path\":\"/echo\",\"query\":{\"q\":\"x y\"}}"))
      << r;
}

TEST_F(HttpServe, RedirectsUncleanPathsBeforeTheHandler) {
  // Paths are decoded, cleaned and encoded again: in "/a/%2E%2E/d%20e" the encoded dots remove
  // "/a", and the space returns as %20. The query is carried over unchanged.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/a/../b", "/b"},
      {"/a//b/?x=1", "/a/b/?x=1"},
      {"/./c", "/c"},
      {"/a/%2E%2E/d%20e", "/d%20e"},
  };
  for (const Case& c : cases) {
    std::string r = get(c.target);
    EXPECT_EQ(firstLine(r), "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_NE(r.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << r;
  }
  // A trailing slash counts as clean, so there is no redirect. The handler compares with "/echo"
  // exactly, so this falls through to the "hello" answer with 200 instead of the 201 of `/echo`.
  EXPECT_EQ(firstLine(get("/echo/")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServe, AFailingHandlerAnswers500AndServingGoesOn) {
  std::string r = get("/boom");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\ndivision by zero\n")) << r;
  EXPECT_TRUE(get("/").ends_with("\r\n\r\nhello"));
  // The place is the 4th line of kServe, counting its empty first line. The log prefix is `http:`
  // here, where the app's is `web:`.
  const std::string want = "http: handler error: GET /boom: " + (dir_ / "serve.vorn").string() +
                           ":4: division by zero\n";
  EXPECT_TRUE(
      child_->ReadUntil([&](const std::string&,
                            const std::string& err) { return err.find(want) != std::string::npos; },
                        milliseconds(5000)))
      << child_->err();
}

TEST_F(HttpServe, RefusesRequestsWhoseLengthIsAmbiguous) {
  // The same list as for the app, since both kinds of serving have to agree on where a request
  // ends.
  for (const char* req : kSmuggled) expectRefusedAlone(raw(req + std::string(kSmuggledTail)), req);
}

// The upgrade headers are ignored and the request is answered like any other GET. The connection
// stays open, so the test reads exactly the five bytes announced instead of waiting for the end.
TEST_F(HttpServe, TakesNoWebSocketUpgrade) {
  int s = Dial(port_);
  SendAll(s, std::string(kUpgrade) + "\r\n");
  std::string head = readHead(s);
  EXPECT_EQ(firstLine(head), "HTTP/1.1 200 OK");
  EXPECT_TRUE(head.ends_with("Content-Length: 5\r\n\r\n")) << head;
  EXPECT_EQ(readN(s, 5), "hello");
  ::close(s);
}

TEST_F(HttpServe, RefusesABodyOverTheLimitInsteadOfCuttingIt) {
  // 41,943,040 is 40 times 1024 times 1024. No body follows, so the refusal rests on the declared
  // length alone.
  std::string r = raw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 41943040\r\n\r\n");
  EXPECT_EQ(firstLine(r), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(r.ends_with("413 Request Entity Too Large\n"));
}

TEST_F(HttpServe, ABusyPortAndAStopSignalGiveHttpErrors) {
  std::string script =
      "fn main { println(http.serve(\"127.0.0.1:" + std::to_string(port_) +
      "\", fn(req) { return \"x\" })) }\n";
  std::ofstream(dir_ / "busy.vorn") << script;
  RunResult busy = RunVorn(RunSpec{{(dir_ / "busy.vorn").string()}, dir_.string(), {}, ""});
  // No listening line comes first here, so the error is the whole output, and its kind is `http`
  // instead of `web`.
  EXPECT_EQ(busy.out, "Err(Error{message: listen tcp 127.0.0.1:" + std::to_string(port_) +
                          ": bind: address already in use, kind: http, code: null, cause: null, "
                          "at: null})\n");
  // After a stop signal `http.serve` returns an Err saying that the server closed, where the app's
  // `listen` returns Ok(unit). The script still ends normally, with exit code 0.
  ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
  RunResult stopped = child_->Wait(milliseconds(15000));
  child_.reset();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out,
            "Err(Error{message: http: Server closed, kind: http, code: null, cause: null, at: "
            "null})\n");
}

}  // namespace
}  // namespace vorn::clitest
