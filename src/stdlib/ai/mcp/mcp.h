// The pieces of the `mcp` package shared between its sources: the JSON-RPC records and
// their line framing, the two client transports and the stdio server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
// The longest request line the server reads, line end included.
inline constexpr size_t kMaxServerLine = 65536;
// The longest reply a client reads, on either transport.
inline constexpr size_t kMaxReply = size_t{32} << 20;
// How long a client waits for one exchange.
inline constexpr std::chrono::milliseconds kExchangeLimit{30000};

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
// A result reply and an error reply. A null id is written as null: the reply to a
// request whose id could not be read.
std::string encodeResult(const runtime::Value& id, const runtime::Value& result);
std::string encodeError(const runtime::Value& id, int code, std::string_view message);

// The text as exactly one JSON value; false with the reader's message.
bool parseJSON(std::string_view text, runtime::Value* out, std::string* err);
// One line or body read as a JSON object; false with the reader's message.
bool decodeRecord(std::string_view text, runtime::Value* out, std::string* err);
// A script map of the entries, in their order.
runtime::Value mapOf(std::initializer_list<std::pair<std::string_view, runtime::Value>> entries);
// The JSON type name of a value read from JSON ("object", "array", "number", ...).
std::string jsonKind(const runtime::Value& v);

// ---- Clients ----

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
  // Answers a request the server sent while we wait for a reply.
  void answerServer(const runtime::Value& record);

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

// A server reached by one HTTP POST per request to base + "/mcp".
class HTTPClient : public Client {
 public:
  HTTPClient(std::string baseURL, std::chrono::milliseconds limit);
  ~HTTPClient() override;
  void close() override {}

 protected:
  bool exchange(int64_t id, const std::string& request, runtime::Value* reply,
                std::string* err) override;
  void notify(const std::string&) override {}

 private:
  std::string baseURL_;
  std::shared_ptr<httpc::Client> http_;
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
