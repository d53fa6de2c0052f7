// Streamed chat replies: one task per stream reads the server-sent events (or asks the
// host hook) and feeds a 32-slot queue that the script's iterator drains. Dropping the
// iterator cancels the task's request, so an abandoned stream ends its task and its
// connection instead of waiting forever on a full queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/iter.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/http/client.h"
#include "stdlib/common/json.h"
#include "stdlib/ai/llm/llm.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::llm {

using runtime::Env;
using runtime::Value;

namespace {

// Bounds the memory of a stream whose reader is slow: the 33rd Push waits until Pop frees a slot.
constexpr size_t kQueueSlots = 32;
constexpr size_t kLineStart = 64 << 10;
// A line may hold 1 MiB at most, its newline included. Without a cap, a server that sends no
// newline would make the buffer grow without end.
constexpr size_t kLineMax = 1 << 20;

std::atomic<int> gTasks{0};

Value event(std::string_view kind, std::string_view key = {}, std::string_view text = {}) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("kind", runtime::Str(kind));
  if (!key.empty()) m.AsMap()->Set(key, runtime::Str(text));
  return m;
}

// The queue between the stream's task and the iterator.
class EventQueue {
 public:
  // Waits for a free slot; false once the reader of the queue has gone.
  bool Push(Value v) {
    std::unique_lock lock(mu_);
    // Abandon must be part of the condition, or a task blocked on a full queue would wait forever
    // once the iterator is gone.
    cv_.wait(lock, [&] { return q_.size() < kQueueSlots || abandoned_; });
    if (abandoned_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Queued events survive this: Pop keeps handing them out and returns false only when the queue
  // is empty as well.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Pop(Value* out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    *out = std::move(q_.front());
    q_.pop_front();
    // Writer and reader share one condition variable, so each change to the queue wakes both sides
    // and each tests its own condition again.
    cv_.notify_all();
    return true;
  }
  // Called by the reading side when it goes away. Waiting events are dropped at once and later
  // pushes fail.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Value> q_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Owned jointly by the task and the iterator, so whichever ends last frees it.
struct Stream {
  EventQueue q;
  // The request's own context: ends with the environment's or when the iterator goes.
  std::shared_ptr<runtime::Context> ctx = runtime::Context::WithCancel();
};

class StreamIter final : public runtime::IterObj {
 public:
  explicit StreamIter(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~StreamIter() override {
    // Both steps are needed: Abandon frees a task blocked in Push, and Cancel ends a request still
    // waiting on the network.
    s_->q.Abandon();
    s_->ctx->Cancel();
  }
  bool Next(Value* out) override { return s_->q.Pop(out); }

 private:
  std::shared_ptr<Stream> s_;
};

// Splits a body into trimmed SSE payloads and hands each to a parser.
class SSEReader {
 public:
  enum class Form { kOpenAI, kAnthropic };
  SSEReader(Form form, EventQueue* q) : form_(form), q_(q) { line_.reserve(kLineStart); }

  // False to stop reading (end marker, reader gone, or a line over the cap).
  bool Feed(std::string_view piece) {
    // Pieces may break anywhere, so text after the last newline waits in `line_`. The pieces
    // `data: {"a"` and `:1}` plus a newline give one call to Line with the joined text.
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      // Tested before appending, so `line_` never grows past the cap. The error itself is reported
      // later by Finish.
      if (line_.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kLineMax) {
        failed_ = "bufio.Scanner: token too long";
        return false;
      }
      line_.append(part);
      if (nl == std::string_view::npos) return true;
      piece.remove_prefix(nl + 1);
      bool go = Line(line_);
      line_.clear();
      if (!go) return false;
    }
    return true;
  }

  // After the body ended (readErr empty) or failed: the closing events.
  void Finish(const std::string& readErr) {
    // The closing event has been sent already, or there is no reader left to take one.
    if (ended_ || gone_) return;
    // A body may end without a final newline, so the rest of `line_` is handled as a last line.
    // After a failure it is left out, because it may be cut in the middle.
    if (failed_.empty() && readErr.empty() && !line_.empty() && !Line(line_)) return;
    if (ended_ || gone_) return;
    std::string err = !failed_.empty() ? failed_ : readErr;
    if (!err.empty()) {
      Put(event("error", "error", err));
    } else {
      Put(event("done"));
    }
  }

  // True when the reader itself asked to stop, which lets the caller tell that apart from a broken
  // connection.
  bool Ended() const { return ended_ || gone_ || !failed_.empty(); }

 private:
  // Remembers in `gone_` that the reader has left, so that Finish adds nothing more.
  bool Put(Value v) {
    if (!q_->Push(std::move(v))) gone_ = true;
    return !gone_;
  }

  static std::string_view trim(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
  }

  bool Line(std::string_view raw) {
    std::string_view line = trim(raw);
    // Blank lines, comments and fields such as "event:" are skipped; they do not end the stream.
    if (line.empty() || line.front() == ':' || !line.starts_with("data:")) return true;
    std::string_view payload = trim(line.substr(5));
    return form_ == Form::kOpenAI ? OpenAI(payload) : Anthropic(payload);
  }

  // Returns false only at the end marker or when the iterator is gone. Chunks that do not parse,
  // or that have no choices or no text, are skipped and reading goes on.
  bool OpenAI(std::string_view payload) {
    if (payload == "[DONE]") {
      Put(event("done"));
      ended_ = true;
      return false;
    }
    Value chunk, choices, delta, content;
    std::string err;
    if (!jsonParse(payload, &chunk, &err) || !mapGet(chunk, "choices", &choices) || !choices.IsList() ||
        choices.AsList()->Len() == 0) {
      return true;
    }
    if (mapGet(choices.AsList()->Snapshot()[0], "delta", &delta) && mapGet(delta, "content", &content) &&
        content.IsStr() && !content.S().empty()) {
      return Put(event("text", "text", content.S()));
    }
    return true;
  }

  // The event type is taken from the JSON object itself, which is why Line can ignore the "event:"
  // lines.
  bool Anthropic(std::string_view payload) {
    if (payload.empty() || payload == "[DONE]") return true;
    Value obj, type, delta, text, error, msg;
    std::string err;
    if (!jsonParse(payload, &obj, &err) || !obj.IsMap()) return true;
    std::string t = mapGet(obj, "type", &type) && type.IsStr() ? std::string(type.S()) : "";
    if (t == "content_block_delta") {
      if (mapGet(obj, "delta", &delta) && delta.IsMap() && mapGet(delta, "text", &text) && text.IsStr() &&
          !text.S().empty()) {
        return Put(event("text", "text", text.S()));
      }
    } else if (t == "message_stop") {
      Put(event("done"));
      ended_ = true;
      return false;
    } else if (t == "error") {
      std::string m = "anthropic stream error";
      if (mapGet(obj, "error", &error) && error.IsMap() && mapGet(error, "message", &msg) && msg.IsStr() &&
          !msg.S().empty()) {
        m = std::string(msg.S());
      }
      // An error object is followed by "done", while an error reported by Finish stands alone.
      // Setting `ended_` keeps Finish from adding a second closing event.
      if (Put(event("error", "error", m))) Put(event("done"));
      ended_ = true;
      return false;
    }
    return true;
  }

  Form form_;
  EventQueue* q_;
  // The part of a line received so far, kept between calls to Feed.
  std::string line_;
  std::string failed_;
  bool ended_ = false;  // an end marker or an error object was seen
  bool gone_ = false;   // the iterator was dropped
};

// Runs `fn` on a task of its own, counted while it runs; false when no thread could be
// started.
template <typename F>
bool startTask(F fn) {
  // Counted before the thread exists, so streamTasksRunning cannot miss a task that is just
  // starting. The handler below takes the count back if the start fails.
  gTasks.fetch_add(1);
  try {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      gTasks.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    gTasks.fetch_sub(1);
    return false;
  }
  return true;
}

constexpr std::string_view kNoTask = "llm stream: cannot start a reader task";

std::shared_ptr<httpc::Client> streamClient() {
  // Long replies may take as long as they need; only the context ends them early.
  static const std::shared_ptr<httpc::Client> kClient = httpc::SafeHTTPClient(std::chrono::hours(24 * 365));
  return kClient;
}

// Replays a complete reply from the hook as a stream, so scripts see the same kinds of events as
// from a server.
void hookTask(const runtime::LLMHook& hook, const std::shared_ptr<Stream>& s, const std::string& body) {
  runtime::LLMReply r = hook(body);
  if (r.err) {
    s->q.Push(event("error", "error", r.err->Message()));
  } else {
    bool alive = true;
    // Cuts the text into pieces of up to 8 bytes, so a 20-byte reply becomes events of 8, 8 and 4
    // bytes. The loop stops early once the iterator is gone.
    for (size_t i = 0; alive && i < r.text.size(); i += 8) {
      alive = s->q.Push(event("text", "text", std::string_view(r.text).substr(i, 8)));
    }
    if (alive) s->q.Push(event("done"));
  }
  s->q.Close();
}

// What the starting thread learns from the reader task: that the stream began, or why not.
struct Start {
  std::mutex mu;
  std::condition_variable cv;
  // Set under `mu` exactly when the waiting caller may go on: on a success status, or after the
  // request has ended.
  bool known = false;
  std::string err;
  // Start of the body of an error reply, at most 2048 bytes, kept for the error message.
  std::string errBody;
};

}  // namespace

int streamTasksRunning() { return gTasks.load(); }

// Blocks until the server has answered with a status or the request has failed. Failures up to
// then come back through *err; later ones reach the script as "error" events.
bool chatStreamIter(Env* env, const Value& opts, const std::vector<Value>& msgs, Value* iter, std::string* err) {
  auto s = std::make_shared<Stream>();
  // The hook path does not read `opts` and does not wait for the reply, so even an error from the
  // hook arrives as an event.
  if (env->LLMDo) {
    Value body = runtime::NewMap();
    body.AsMap()->Set("messages", runtime::List(msgs));
    body.AsMap()->Set("model", runtime::Str("mock"));
    body.AsMap()->Set("stream", runtime::Bool(true));
    std::string bytes;
    if (!jsonBytes(body, &bytes, err)) return false;
    if (!startTask([hook = env->LLMDo, s, bytes = std::move(bytes)] { hookTask(hook, s, bytes); })) {
      *err = kNoTask;
      return false;
    }
    *iter = runtime::MakeIter(runtime::MakeRef<StreamIter>(s));
    return true;
  }
  ConnTarget target = baseURLOf(opts, kOpenAIBase);
  const std::string& base = target.text();
  Value k;
  std::string key = mapGet(opts, "api_key", &k) && !k.IsNull() ? SecretString(k) : "";
  // Has to pass before the key is put into a header below.
  if (std::string refusal = guardLLMEnvKey(env, base, key); !refusal.empty()) {
    *err = target.Scrub(refusal);
    return false;
  }
  std::string model = mapGetStr(opts, "model", kDefaultModel);
  // The address counts as well, so a base that contains "anthropic" gets the Anthropic format even
  // when no provider is given.
  bool anthropic =
      mapGetStr(opts, "provider", "") == "anthropic" || lowerASCII(base).find("anthropic") != std::string::npos;

  Value body = runtime::NewMap();
  auto req = std::make_shared<httpc::Request>();
  req->method = "POST";
  req->headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  if (anthropic) {
    std::string system;
    std::vector<Value> turns;
    // Anthropic takes the system text as a separate field, so it is split from the turns here.
    messagesToAnthropic(msgs, &system, &turns);
    body.AsMap()->Set("model", runtime::Str(model));
    body.AsMap()->Set("max_tokens", runtime::Int(4096));
    body.AsMap()->Set("messages", runtime::List(std::move(turns)));
    body.AsMap()->Set("stream", runtime::Bool(true));
    if (!system.empty()) body.AsMap()->Set("system", runtime::Str(system));
    req->url = anthropicURL(base);
    req->headers.emplace_back("x-api-key", key);
    req->headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    body.AsMap()->Set("model", runtime::Str(model));
    body.AsMap()->Set("messages", runtime::List(msgs));
    body.AsMap()->Set("stream", runtime::Bool(true));
    req->url = trimSlashes(base) + "/chat/completions";
    // Without a key the header is left out, which suits local servers that ask for none.
    if (!key.empty()) req->headers.emplace_back("Authorization", "Bearer " + key);
  }
  if (!jsonBytes(body, &req->body, err)) return false;
  req->ctx = s->ctx;

  // The environment's context reaches the request through the stream's own.
  std::shared_ptr<runtime::Context> envCtx = env->GetContext();
  auto start = std::make_shared<Start>();
  // Captures shared pointers and copies, because the task is detached and may outlive this call.
  bool started = startTask([s, req, start, envCtx, anthropic, target] {
    // A weak handle, so the callback registered with the environment does not keep the stream's
    // context alive.
    std::weak_ptr<runtime::Context> weak = s->ctx;
    uint64_t wake = envCtx->AddWake([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
    // Covers an environment that ended before the wake was added, in which case the callback might
    // not run.
    if (envCtx->Done()) s->ctx->Cancel();
    SSEReader reader(anthropic ? SSEReader::Form::kAnthropic : SSEReader::Form::kOpenAI, &s->q);
    size_t seen = 0;
    bool capped = false;
    bool streaming = false;
    // Both callbacks refer to locals of this task, so `req` must not be sent again after the task
    // ends.
    req->on_status = [&](long status) {
      std::lock_guard lock(start->mu);
      // For a status of 300 or more the caller stays blocked, because the error text still has to
      // be read from the body.
      start->known = status < 300;
      streaming = status < 300;
      if (start->known) start->cv.notify_all();
    };
    req->on_body = [&](std::string_view piece) {
      if (!streaming) {
        // Takes only what still fits: with 1500 bytes stored, a 1000-byte piece adds 548 and the
        // download stops.
        start->errBody.append(piece.substr(0, 2048 - std::min<size_t>(2048, start->errBody.size())));
        return start->errBody.size() < 2048;
      }
      // A stream that reaches the size limit is cut there. `capped` then makes it close with
      // "done" instead of a read error.
      if (seen + piece.size() > httpc::kMaxBody) {
        piece = piece.substr(0, httpc::kMaxBody - seen);
        capped = true;
      }
      seen += piece.size();
      return reader.Feed(piece) && !capped;
    };
    httpc::Response resp = streamClient()->Do(*req);
    // The wake is removed as soon as the request is over, since nothing is left to cancel.
    envCtx->RemoveWake(wake);
    bool began;
    {
      // If the stream never began, the caller is still waiting, so each path here must end with
      // `known` set.
      std::lock_guard lock(start->mu);
      began = streaming;
      if (!began) {
        if (!resp.ok()) {
          start->err = target.Scrub(resp.error);
        } else if (resp.status >= 300) {
          std::string text = start->errBody.empty() ? resp.body.substr(0, 2048) : start->errBody;
          start->err = "llm stream http " + std::to_string(resp.status) + ": " + excerpt(text, 200);
        } else {
          began = true;  // a success with an empty body
        }
        start->known = true;
        start->cv.notify_all();
      }
    }
    if (began) {
      // When the reader or the cap stopped the download, the error in `resp` may only reflect that
      // stop, so it is not passed on.
      reader.Finish(reader.Ended() || capped || resp.ok() ? "" : target.Scrub(resp.error));
    }
    // Needed on failures too: without it an iterator would wait in Pop forever after the last
    // event.
    s->q.Close();
  });
  if (!started) {
    *err = kNoTask;
    return false;
  }
  std::unique_lock lock(start->mu);
  // The task may already be queueing events while this thread waits. They stay in the queue until
  // the iterator exists.
  start->cv.wait(lock, [&] { return start->known; });
  // No iterator is made in this case; the stream is freed once the task lets go of it.
  if (!start->err.empty()) {
    *err = start->err;
    return false;
  }
  *iter = runtime::MakeIter(runtime::MakeRef<StreamIter>(s));
  return true;
}

}  // namespace vorn::stdlib::llm
