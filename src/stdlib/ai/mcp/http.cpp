// The MCP client over HTTP, through the address-guarded HTTP client. It speaks the
// Streamable HTTP transport, and falls back to the older HTTP+SSE transport for a server
// that refuses the first POST. Replies are matched by id on both, as over stdio.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "netsafe/url.h"
#include "stdlib/ai/mcp/mcp.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"

namespace vorn::stdlib::mcp {

using runtime::Value;
using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isEventStream(std::string_view contentType) {
  return lower(contentType).rfind("text/event-stream", 0) == 0;
}

std::string tooLarge(std::string_view what) {
  return std::string(what) + " exceeds " + std::to_string(kMaxReply) + " bytes";
}

// A refusal's body as it is shown in an error: its start, on one line.
std::string snippet(std::string_view body) {
  std::string out(body.substr(0, 200));
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The body of a POST's reply, as it arrives: JSON is kept whole; an event stream is read
// event by event, so the reply is taken when it comes (the stream may stay open after
// it), and requests of the server's on the way are answered.
class ReplyBody {
 public:
  ReplyBody(int64_t id, std::function<void(const Value&)> answer)
      : id_(id),
        answer_(std::move(answer)),
        events_([this](std::string_view type, std::string_view data) { return Event(type, data); }) {}

  // False stops the transfer.
  bool Feed(std::string_view piece) {
    if (form_ == Form::kUndecided) {
      const size_t first = piece.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        form_ = piece[first] == '{' || piece[first] == '[' ? Form::kJSON : Form::kEvents;
      }
    }
    if (!overflow_ && body_.size() + piece.size() > kMaxReply) {
      overflow_ = true;
      body_.clear();
    }
    if (!overflow_) body_.append(piece);
    if (form_ == Form::kJSON) return !overflow_;
    if (form_ == Form::kEvents) return events_.Feed(piece, &err_);
    return true;
  }

  // After the transfer: the reply, or false with why there is none.
  bool Reply(const httpc::Response& resp, Value* reply, std::string* err) {
    if (found_) {
      *reply = std::move(reply_);
      return true;
    }
    if (!err_.empty()) {
      *err = err_;
      return false;
    }
    if (overflow_) {
      *err = tooLarge("reply body");
      return false;
    }
    if (form_ == Form::kEvents && isEventStream(resp.Header("Content-Type"))) {
      *err = "the event stream ended without a reply to request " + std::to_string(id_);
      return false;
    }
    if (!decodeRecord(body_, reply, err)) return false;
    Value got;
    if (mapGet(*reply, "id", &got) && !got.IsNull() && !sameID(got, id_)) {
      *err = "reply id " + got.String() + " does not match request id " + std::to_string(id_);
      return false;
    }
    return true;
  }

 private:
  enum class Form { kUndecided, kJSON, kEvents };

  bool Event(std::string_view type, std::string_view data) {
    if (type != "message" || isBlank(data)) return true;
    Value record;
    if (!decodeRecord(data, &record, &err_)) return false;
    switch (classify(record, id_)) {
      case Incoming::kReply:
        reply_ = std::move(record);
        found_ = true;
        return false;
      case Incoming::kServerRequest:
        answer_(record);
        return true;
      case Incoming::kOther:
        return true;
    }
    return true;
  }

  const int64_t id_;
  std::function<void(const Value&)> answer_;
  Form form_ = Form::kUndecided;
  std::string body_;
  bool overflow_ = false;
  EventParser events_;
  std::string err_;
  bool found_ = false;
  Value reply_;
};

// Host and port, the port defaulted by the scheme.
std::string origin(const netsafe::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + lower(u.Hostname()) + ":" + port;
}

}  // namespace

bool EventParser::Feed(std::string_view piece, std::string* err) {
  while (!piece.empty()) {
    if (afterCR_) {
      afterCR_ = false;
      if (piece.front() == '\n') {
        piece.remove_prefix(1);
        continue;
      }
    }
    const size_t end = piece.find_first_of("\r\n");
    line_.append(piece.substr(0, end));
    if (line_.size() + data_.size() > kMaxReply) {
      *err = tooLarge("reply event");
      return false;
    }
    if (end == std::string_view::npos) break;
    afterCR_ = piece[end] == '\r';
    piece.remove_prefix(end + 1);
    if (!Line()) return false;
  }
  return true;
}

bool EventParser::Line() {
  std::string_view line = line_;
  if (!started_) {
    started_ = true;
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  bool go = true;
  if (line.empty()) {
    if (hasData_) {
      data_.pop_back();  // the line feed after the last data line
      go = handler_(type_.empty() ? "message" : type_, data_);
    }
    type_.clear();
    data_.clear();
    hasData_ = false;
  } else if (line.front() != ':') {
    const size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      type_ = value;
    } else if (field == "data") {
      data_.append(value);
      data_ += '\n';
      hasData_ = true;
    }
  }
  line_.clear();
  return go;
}

// The event stream of the HTTP+SSE transport. A thread of its own reads it: the
// "endpoint" event names where records are posted; replies are queued for the waiting
// call, requests of the server's are answered, notifications are dropped.
class EventStream {
 public:
  EventStream(std::shared_ptr<httpc::Client> http, std::string url)
      : http_(std::move(http)),
        long_(std::make_shared<httpc::Client>(kStreamLimit)),
        url_(std::move(url)),
        stop_(runtime::Context::WithCancel()) {
    reader_ = std::thread([this] { Run(); });
  }

  ~EventStream() {
    Stop();
    reader_.join();
  }

  // Ends the stream; waiting calls return at once.
  void Stop() {
    stop_->Cancel();
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Waits for the endpoint event; false with why when the stream ended first.
  // `*answered` tells whether the URL answered as an event stream at all.
  bool Open(Clock::time_point deadline, bool* answered, std::string* err) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return !endpoint_.empty() || ended_ || stopped_; });
    *answered = answered_;
    if (!endpoint_.empty()) return true;
    *err = ended_ ? why_ : "no endpoint event on the server's event stream";
    return false;
  }

  // Where records are posted, once Open has succeeded.
  std::string Endpoint() {
    std::lock_guard<std::mutex> g(mu_);
    return endpoint_;
  }

  // The next record for the client, or false with why none came before the deadline.
  bool Next(Clock::time_point deadline, std::chrono::milliseconds limit, Value* record,
            std::string* err) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return !inbox_.empty() || ended_ || stopped_; });
    if (!inbox_.empty()) {
      Item item = std::move(inbox_.front());
      inbox_.pop_front();
      *err = std::move(item.err);
      *record = std::move(item.record);
      return err->empty();
    }
    *err = stopped_ ? "mcp client is closed"
           : ended_ ? why_
                    : "timeout: no reply from the server within " + limitText(limit);
    return false;
  }

 private:
  struct Item {
    Value record;
    std::string err;  // the reader's message when the event was not a record
  };

  void Run() {
    long status = 0;
    std::string failure;
    EventParser events([&](std::string_view type, std::string_view data) {
      return Event(type, data, &failure);
    });
    httpc::Request req;
    req.url = url_;
    req.headers = {{"Accept", "text/event-stream"}};
    req.ctx = stop_;
    req.on_status = [&status](long s) { status = s; };
    req.on_body = [&](std::string_view piece) {
      if (status < 200 || status >= 300) return false;
      {
        std::lock_guard<std::mutex> g(mu_);
        answered_ = true;
      }
      return events.Feed(piece, &failure);
    };
    httpc::Response resp = long_->Do(req);
    std::string why = failure;
    if (why.empty() && !resp.ok()) why = resp.error;
    if (why.empty() && (resp.status < 200 || resp.status >= 300)) {
      why = "Get " + runtime::QuoteString(url_) + ": status " + std::to_string(resp.status);
    }
    if (why.empty()) why = "the server's event stream ended";
    {
      std::lock_guard<std::mutex> g(mu_);
      ended_ = true;
      why_ = std::move(why);
    }
    cv_.notify_all();
  }

  bool Event(std::string_view type, std::string_view data, std::string* failure) {
    if (type == "endpoint") {
      std::string to;
      if (!Resolve(data, &to, failure)) return false;
      {
        std::lock_guard<std::mutex> g(mu_);
        endpoint_ = std::move(to);
      }
      cv_.notify_all();
      return true;
    }
    if (type != "message" || isBlank(data)) return true;
    Item item;
    if (decodeRecord(data, &item.record, &item.err)) {
      Value id;
      const bool hasID = mapGet(item.record, "id", &id) && !id.IsNull();
      if (item.record.AsMap()->Has("method")) {
        if (hasID) Answer(answerServerRequest(item.record));
        return true;
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      inbox_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // The endpoint against the stream's URL. It must be on the same origin: records
  // carry the script's tool arguments, which go nowhere the script did not name.
  bool Resolve(std::string_view text, std::string* to, std::string* err) {
    netsafe::URL base;
    netsafe::URL ref;
    if (!netsafe::ParseURL(url_, &base, err)) return false;
    if (!netsafe::ParseURL(std::string(text), &ref, err)) return false;
    netsafe::URL target = base.Resolve(ref);
    *to = target.String();
    if (origin(target) != origin(base)) {
      *err = "the event stream's endpoint " + runtime::QuoteString(*to) +
             " is not on the server's origin";
      return false;
    }
    return true;
  }

  void Answer(const std::string& record) {
    httpc::Request req;
    req.method = "POST";
    req.url = Endpoint();
    req.body = record;
    req.headers = {{"Content-Type", "application/json"}};
    req.ctx = stop_;
    http_->Do(req);
  }

  std::shared_ptr<httpc::Client> http_;  // posts
  std::shared_ptr<httpc::Client> long_;  // the stream, which outlives any one exchange
  const std::string url_;
  const std::shared_ptr<runtime::Context> stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_;     // guarded by mu_
  std::deque<Item> inbox_;   // guarded by mu_
  bool ended_ = false;       // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
  bool answered_ = false;    // guarded by mu_: a 2xx body came
  std::string why_;          // guarded by mu_: why the stream ended
  std::thread reader_;
};

HTTPClient::HTTPClient(std::string baseURL, std::chrono::milliseconds limit)
    : baseURL_(std::move(baseURL)),
      limit_(limit),
      http_(std::make_shared<httpc::Client>(limit)),
      cancel_(runtime::Context::WithCancel()) {}

HTTPClient::~HTTPClient() = default;

std::vector<std::pair<std::string, std::string>> HTTPClient::headers() const {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!session_.empty()) h.emplace_back("Mcp-Session-Id", session_);
  if (!version_.empty()) h.emplace_back("Mcp-Protocol-Version", version_);
  return h;
}

bool HTTPClient::post(int64_t id, const std::string& request, Value* reply, std::string* err,
                      long* status) {
  ReplyBody body(id, [this](const Value& r) { send(answerServerRequest(r)); });
  httpc::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/mcp";
  req.body = request;
  req.headers = headers();
  req.ctx = cancel_;
  req.on_body = [&body](std::string_view piece) { return body.Feed(piece); };
  httpc::Response resp = http_->Do(req);
  *status = resp.status;
  if (!resp.ok()) {
    *err = resp.error;
    return false;
  }
  if (std::string sid = resp.Header("Mcp-Session-Id"); !sid.empty()) session_ = std::move(sid);
  return body.Reply(resp, reply, err);
}

void HTTPClient::send(const std::string& record) {
  httpc::Request req;
  req.method = "POST";
  req.body = record;
  req.ctx = cancel_;
  if (mode_ == Mode::kEvents) {
    req.url = stream_->Endpoint();
    req.headers = {{"Content-Type", "application/json"}};
  } else {
    req.url = baseURL_ + "/mcp";
    req.headers = headers();
  }
  http_->Do(req);
}

bool HTTPClient::postToStream(int64_t id, const std::string& request, Value* reply,
                              std::string* err) {
  const auto deadline = Clock::now() + limit_;
  httpc::Request req;
  req.method = "POST";
  req.url = stream_->Endpoint();
  req.body = request;
  req.headers = {{"Content-Type", "application/json"}};
  req.ctx = cancel_;
  httpc::Response resp = http_->Do(req);
  if (!resp.ok()) {
    *err = resp.error;
    return false;
  }
  if (resp.status < 200 || resp.status >= 300) {
    // The reply will not come over the stream: the refusal is the answer.
    if (decodeRecord(resp.body, reply, err) && classify(*reply, id) == Incoming::kReply) {
      return true;
    }
    *err = "Post " + runtime::QuoteString(req.url) + ": status " + std::to_string(resp.status);
    if (std::string said = snippet(resp.body); !said.empty()) *err += ": " + said;
    return false;
  }
  while (true) {
    Value record;
    if (!stream_->Next(deadline, limit_, &record, err)) return false;
    if (classify(record, id) == Incoming::kReply) {
      *reply = std::move(record);
      return true;
    }
  }
}

bool HTTPClient::exchange(int64_t id, const std::string& request, Value* reply,
                          std::string* err) {
  if (closed_) {
    *err = "mcp client is closed";
    return false;
  }
  if (mode_ == Mode::kEvents) return postToStream(id, request, reply, err);
  long status = 0;
  const bool ok = post(id, request, reply, err, &status);
  if (mode_ == Mode::kUnknown) {
    // The first exchange is the handshake. A server that refuses it with a 4xx status
    // may be one of the older transport, whose URL is its event stream.
    if (status >= 400 && status < 500) {
      auto stream = std::make_unique<EventStream>(http_, baseURL_);
      std::string why;
      bool answered = false;
      if (stream->Open(Clock::now() + limit_, &answered, &why)) {
        {
          std::lock_guard<std::mutex> g(streamMu_);
          stream_ = std::move(stream);
        }
        mode_ = Mode::kEvents;
        holds_ = true;
        return postToStream(id, request, reply, err);
      }
      // A URL that did answer as a stream says best what went wrong.
      if (answered) {
        *err = why;
        return false;
      }
    }
    mode_ = Mode::kStreamable;
    Value result;
    if (ok && mapGet(*reply, "result", &result)) version_ = mapGetStr(result, "protocolVersion", "");
  }
  if (!session_.empty()) holds_ = true;
  return ok;
}

void HTTPClient::notify(const std::string& record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) send(record);
}

void HTTPClient::close() {
  if (!holds_) return;
  // Whatever is under way ends first, so closing does not wait out a slow exchange.
  cancel_->Cancel();
  {
    std::lock_guard<std::mutex> g(streamMu_);
    if (stream_) stream_->Stop();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (mode_ == Mode::kStreamable) {
    httpc::Request req;
    req.method = "DELETE";
    req.url = baseURL_ + "/mcp";
    req.headers = headers();
    http_->Do(req);
  }
  std::unique_ptr<EventStream> stream;
  {
    std::lock_guard<std::mutex> g(streamMu_);
    stream = std::move(stream_);
  }
}

}  // namespace vorn::stdlib::mcp
