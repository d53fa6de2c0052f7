// The pieces of the `mcp` package shared between its sources: the JSON-RPC records and
// their line framing, the two client transports and the stdio server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonrpc/framing.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::httpc {
class Client;
}

namespace vorn::stdlib::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kKind = "mcp";
// The longest reply a client reads, on either transport.
inline constexpr size_t kMaxReply = size_t{32} << 20;
// The longest request line the server reads, line end included: what the client may send.
inline constexpr size_t kMaxServerLine = kMaxReply;
// How long a client waits for one exchange.
inline constexpr std::chrono::milliseconds kExchangeLimit{30000};
// How long the event stream of the older HTTP transport may stay open: for as long as
// the client is used.
inline constexpr std::chrono::milliseconds kStreamLimit = std::chrono::hours(24 * 365);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// ---- Records ----

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}: the members in that order,
// the id left out when it is null (a notification) and the params when they are null.
std::string encodeRequest(const runtime::Value& id, std::string_view method,
                          const runtime::Value& params);
// A result reply and an error reply. An error about a request whose id could not be
// read has none: MCP ids are strings or numbers, and its peers reject a null one.
std::string encodeResult(const runtime::Value& id, const runtime::Value& result);
std::string encodeError(const runtime::Value& id, int code, std::string_view message);

// Finds the "id" member of a JSON object fed piece by piece, keeping no more of the text
// than that member: an error about a request too long or too broken to read can still
// name the request, so the client waiting on it hears at once.
class IDScanner {
 public:
  void Feed(std::string_view piece);
  // The id when a string or number was found at the object's top level, else null.
  runtime::Value ID() const;

 private:
  enum class Phase { kStart, kKey, kColon, kValue, kScalar, kAfter, kStop };
  void Byte(char c);
  void EndValue();

  Phase phase_ = Phase::kStart;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool keyIsID_ = false;
  std::string key_;    // the member name being read, quotes included, while short
  std::string value_;  // the id's text while it is read
  runtime::Value id_;
};

// What a record that arrives while a client waits for the reply to `id` is to it.
enum class Incoming {
  kReply,          // the reply: its id, or an error about a request the server could not read
  kServerRequest,  // a request of the server's, to be answered
  kOther,          // a notification, or a stale reply
};
Incoming classify(const runtime::Value& record, int64_t id);
// Whether a record's id is the request's: JSON numbers may come back as 2 or 2.0.
bool sameID(const runtime::Value& got, int64_t want);
// "30s", or "200ms" for a limit of no whole seconds.
std::string limitText(std::chrono::milliseconds d);
// The answer to a request of the server's: an empty result to "ping", else an error.
std::string answerServerRequest(const runtime::Value& request);

// The text as exactly one JSON value; false with the reader's message.
bool parseJSON(std::string_view text, runtime::Value* out, std::string* err);
// One line or body read as a JSON object; false with the reader's message.
bool decodeRecord(std::string_view text, runtime::Value* out, std::string* err);
// A script map of the entries, in their order.
runtime::Value mapOf(std::initializer_list<std::pair<std::string_view, runtime::Value>> entries);
// The JSON type name of a value read from JSON ("object", "array", "number", ...).
std::string jsonKind(const runtime::Value& v);

// ---- Clients ----

// Server-sent events read from a body piece by piece: a line ends at CRLF, LF or CR; a
// "data" field adds a line to the event, "event" names it, a blank line ends it; other
// fields and comments are skipped, and an event without data is no event.
class EventParser {
 public:
  // Called with each event's name ("message" when unnamed) and data; false stops.
  using Handler = std::function<bool(std::string_view type, std::string_view data)>;
  explicit EventParser(Handler h) : handler_(std::move(h)) {}

  // False when the handler stopped, or with `err` set when a line or an event passes
  // the reply cap.
  bool Feed(std::string_view piece, std::string* err);

 private:
  bool Line();

  Handler handler_;
  std::string line_;
  bool afterCR_ = false;
  bool started_ = false;  // past a leading byte-order mark
  std::string type_;
  std::string data_;
  bool hasData_ = false;
};

// One transport's request and reply. `call` gives the reply's result (null when the
// reply has none) or false with the error text.
class Client {
 public:
  virtual ~Client() = default;
  bool call(std::string_view method, const runtime::Value& params, runtime::Value* result,
            std::string* err);
  virtual void close() = 0;
  // The handshake: "initialize", then (over stdio) the initialized notification.
  bool initialize(std::string* err);

 protected:
  // Sends the request with `id` and gives its reply record, under mu_.
  virtual bool exchange(int64_t id, const std::string& request, runtime::Value* reply,
                        std::string* err) = 0;
  // Sends a notification, under mu_; failures are not reported.
  virtual void notify(const std::string& record) = 0;

  std::mutex mu_;
  std::atomic<int64_t> nextID_{0};
};

// A child process spoken to over its standard input and output. The child runs in a
// process group of its own, so that closing the client ends whatever it started too.
class StdioClient : public Client {
 public:
  ~StdioClient() override;
  // Starts the child; null with the error text when it cannot be started.
  static std::shared_ptr<StdioClient> Start(const std::string& command,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit, std::string* err);
  void close() override;

 protected:
  bool exchange(int64_t id, const std::string& request, runtime::Value* reply,
                std::string* err) override;
  void notify(const std::string& record) override;

 private:
  StdioClient(pid_t pid, int in, int out, std::chrono::milliseconds limit);
  // The reader's source: the child's output as it arrives, until deadline_.
  long readSome(char* buf, size_t cap, std::string* err);
  // Writes all of `data` before the deadline.
  bool send(std::string_view data, std::chrono::steady_clock::time_point deadline,
            std::string* err);
  // Reads one line of at most kMaxReply bytes before deadline_.
  bool readLine(std::string* line, std::string* err);

  const pid_t pid_;
  int in_;   // the write end of the child's standard input; -1 once closed
  int out_;  // the read end of its standard output; -1 once closed
  const std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;  // of the exchange under way
  jsonrpc::Reader reader_;
  std::string partial_;    // a line read in part when a wait ran out
  bool overlong_ = false;  // the line being read passed kMaxReply and is dropped
  bool closed_ = false;
  std::mutex lifeMu_;  // guards reaped_, so the pid is never signalled once reaped
  bool reaped_ = false;
};

class EventStream;

// A server over HTTP. It speaks the Streamable HTTP transport: each record is POSTed to
// base + "/mcp", the reply comes back as JSON or as an event stream, and a session the
// server opens is named in every later request. When the first POST is refused with a
// 4xx status, it speaks the older HTTP+SSE transport instead: the URL is an event stream
// whose "endpoint" event names where records are POSTed, and replies arrive on the stream.
class HTTPClient : public Client {
 public:
  HTTPClient(std::string baseURL, std::chrono::milliseconds limit);
  ~HTTPClient() override;
  // Ends the server's session, or the event stream; a client that holds neither has
  // nothing to close and goes on working.
  void close() override;

 protected:
  bool exchange(int64_t id, const std::string& request, runtime::Value* reply,
                std::string* err) override;
  void notify(const std::string& record) override;

 private:
  enum class Mode { kUnknown, kStreamable, kEvents };
  // One POST of the Streamable HTTP transport; `status` is the HTTP status, 0 when none.
  bool post(int64_t id, const std::string& request, runtime::Value* reply, std::string* err,
            long* status);
  // Sends a record that needs no reply; the outcome is not examined.
  void send(const std::string& record);
  bool postToStream(int64_t id, const std::string& request, runtime::Value* reply,
                    std::string* err);
  std::vector<std::pair<std::string, std::string>> headers() const;

  const std::string baseURL_;
  const std::chrono::milliseconds limit_;
  std::shared_ptr<httpc::Client> http_;
  // Ends whatever is under way when the client closes.
  const std::shared_ptr<runtime::Context> cancel_;
  Mode mode_ = Mode::kUnknown;
  std::string session_;  // Mcp-Session-Id, as the server gave it
  std::string version_;  // the protocol version the server agreed to
  std::mutex streamMu_;  // guards the pointer stream_, so close can stop it mid-exchange
  std::unique_ptr<EventStream> stream_;
  std::atomic<bool> holds_{false};  // a session or a stream is open
  bool closed_ = false;
};

// The stdio children of one environment: the ones still open are closed (killed and
// awaited) when the environment's `mcp` package goes away.
class Children {
 public:
  ~Children();
  void add(const std::shared_ptr<StdioClient>& c);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<StdioClient>> live_;
};

// ---- Server ----

struct ToolDef {
  std::string name;
  std::string desc;
  runtime::Value fn;
  // The declared schema as plain data, or the schema of any object when none was given:
  // what tools/list shows and what arguments are checked against.
  runtime::Value inputSchema;
};

// The reply line to one request line, empty when none is due.
std::string handleLine(runtime::Env* env, const std::vector<ToolDef>& tools, std::string_view line);
// Reads request lines from fd `in` and writes replies to fd `out` until input ends.
void serve(runtime::Env* env, const std::vector<ToolDef>& tools, int in, int out);
// Why `args` does not fit `schema`, empty when it does.
std::string checkArguments(const runtime::Value& schema, const runtime::Value& args);

// Writes all of `data` to fd, waiting for room until `deadline`; SIGPIPE is held back, so
// a closed reader gives an error instead of ending the process.
bool writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
              std::string* err);

}  // namespace vorn::stdlib::mcp
