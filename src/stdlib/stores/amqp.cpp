// The `amqp` package: one connection and one channel per `connect`. rabbitmq-c is
// synchronous and not thread-safe, so one lock serialises every use of the connection,
// and a reader thread owns the incoming side: it serves heartbeats and hands each
// delivery to the queue of its consumer, whose own thread runs the script handler.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/dynlib.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/stores/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace amqppkg {

namespace {

constexpr amqp_channel_t kChannel = 1;
// The broker's factory-default account; VORN_AMQP_URL replaces the whole default.
constexpr std::string_view kDefaultURL = "amqp://guest:guest@127.0.0.1:5672/";

Value amqpErr(std::string_view message) { return errRes(message, "amqp"); }

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kPublishTimeout{10};
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr std::string_view kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

constexpr const char* kRabbitmqSoname = "librabbitmq.so.4";
// The library's amqp_empty_table and amqp_empty_bytes are data in the library itself;
// these equal values need no lookup.
constexpr amqp_table_t kEmptyTable{};
constexpr amqp_bytes_t kEmptyBytes{};

// rabbitmq-c is loaded on the first connect rather than linked, so scripts that never
// use AMQP do not pay for mapping it at start-up.
#define RABBITMQ_FUNCTIONS(X)       \
  X(amqp_basic_ack)                 \
  X(amqp_basic_consume)             \
  X(amqp_basic_nack)                \
  X(amqp_basic_publish)             \
  X(amqp_get_sockfd)                \
  X(amqp_channel_close)             \
  X(amqp_channel_open)              \
  X(amqp_connection_close)          \
  X(amqp_consume_message)           \
  X(amqp_default_connection_info)   \
  X(amqp_destroy_connection)        \
  X(amqp_destroy_envelope)          \
  X(amqp_error_string2)             \
  X(amqp_exchange_declare)          \
  X(amqp_get_rpc_reply)             \
  X(amqp_login)                     \
  X(amqp_maybe_release_buffers)     \
  X(amqp_new_connection)            \
  X(amqp_parse_url)                 \
  X(amqp_queue_bind)                \
  X(amqp_queue_declare)             \
  X(amqp_simple_wait_frame_noblock) \
  X(amqp_socket_open_noblock)       \
  X(amqp_tcp_socket_new)
struct RabbitmqApi {
  VORN_DYNLIB_FUNCTIONS(RABBITMQ_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

const RabbitmqApi& rmq() {
  // Never destroyed: connections released during exit still call through it.
  static RabbitmqApi& api = *new RabbitmqApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kRabbitmqSoname);
    VORN_DYNLIB_BIND(lib, api, RABBITMQ_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return rmq().amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
               std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len) + "\"";
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
               std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len) + "\"";
      }
      return "server error";
  }
  return "unknown error";
}

std::string bytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

struct Delivery {
  std::string body, exchange, routing_key, content_type;
  uint64_t tag = 0;
};

struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;  // guarded by mu
  bool closed = false;         // guarded by mu

  void Push(Delivery d) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(d));
    cv.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  bool Pop(Delivery* out) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return closed || !queue.empty(); });
    if (queue.empty()) return false;
    *out = std::move(queue.front());
    queue.pop_front();
    return true;
  }
};

class Connection {
 public:
  ~Connection() {
    Close();
    if (reader_.joinable()) reader_.join();
    rmq().amqp_destroy_connection(conn_);
  }

  // Dials, logs in and opens the channel; empty on success.
  std::string Open(const std::string& url) {
    std::string copy = url;
    amqp_connection_info info;
    rmq().amqp_default_connection_info(&info);
    if (rmq().amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) return "invalid AMQP URL";
    // A URL ending in "/" names the default virtual host "/".
    if (info.vhost == nullptr || *info.vhost == '\0') info.vhost = const_cast<char*>("/");
    conn_ = rmq().amqp_new_connection();
    amqp_socket_t* sock = rmq().amqp_tcp_socket_new(conn_);
    if (sock == nullptr) return "amqp: cannot create socket";
    timeval tv{30, 0};
    int rc = rmq().amqp_socket_open_noblock(sock, info.host, info.port, &tv);
    if (rc != AMQP_STATUS_OK) return std::string("dial: ") + rmq().amqp_error_string2(rc);
    amqp_rpc_reply_t r = rmq().amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN,
                                    info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return replyText(r);
    rmq().amqp_channel_open(conn_, kChannel);
    r = rmq().amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      rmq().amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      return replyText(r);
    }
    sockfd_ = rmq().amqp_get_sockfd(conn_);
    open_ = true;
    return "";
  }

  void StartReader() {
    reader_ = std::thread([this] { Read(); });
  }

  // Runs `fn` with the connection to itself; "channel is closed" once closed.
  template <typename F>
  std::string With(F fn) {
    waiting_.fetch_add(1);
    std::lock_guard lock(mu_);
    waiting_.fetch_sub(1);
    if (!open_) return std::string(kNotOpen);
    return fn(conn_);
  }

  // As With, but the wait for the connection and the run of `fn` end by `due`. The
  // client's writes have no time limit of their own: past `due` the reader shuts the
  // socket down, which ends a blocked write, and the connection, whose stream now
  // holds a partial frame, closes.
  template <typename F>
  std::string WithDeadline(Clock::time_point due, F fn) {
    waiting_.fetch_add(1);
    std::unique_lock lock(mu_, std::defer_lock);
    bool locked = lock.try_lock_until(due);
    waiting_.fetch_sub(1);
    if (!locked) return std::string(kDeadlineExceeded);
    if (!open_) return std::string(kNotOpen);
    {
      std::lock_guard dl(due_mu_);
      due_ = due;
    }
    std::string err = fn(conn_);
    bool cut;
    {
      std::lock_guard dl(due_mu_);
      due_ = Clock::time_point::max();
      cut = cut_;
    }
    if (cut || (!err.empty() && Clock::now() >= due)) {
      open_ = false;
      stop_.store(true);
      return std::string(kDeadlineExceeded);
    }
    return err;
  }

  void AddConsumer(const std::string& tag, std::shared_ptr<Consumer> c) {
    std::lock_guard lock(consumers_mu_);
    consumers_[tag] = std::move(c);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (open_) {
        open_ = false;
        rmq().amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
        rmq().amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      }
    }
    stop_.store(true);
    CloseConsumers();
  }

 private:
  void CloseConsumers() {
    std::lock_guard lock(consumers_mu_);
    for (auto& [tag, c] : consumers_) c->Close();
    consumers_.clear();
  }

  // Cuts off a call that holds the connection past its deadline.
  void CutOverdue() {
    std::lock_guard dl(due_mu_);
    if (!cut_ && Clock::now() >= due_) {
      shutdown(sockfd_, SHUT_RDWR);
      cut_ = true;
    }
  }

  void Read() {
    while (!stop_.load()) {
      // Script calls take the lock first; the reader waits its turn.
      while (waiting_.load() > 0 && !stop_.load()) {
        CutOverdue();
        std::this_thread::yield();
      }
      std::unique_lock lock(mu_, std::defer_lock);
      while (!stop_.load() && !lock.try_lock_for(std::chrono::milliseconds(20))) CutOverdue();
      if (!lock.owns_lock() || !open_) break;
      rmq().amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      timeval tv{0, 20'000};
      amqp_rpc_reply_t r = rmq().amqp_consume_message(conn_, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        Delivery d{bytesText(env.message.body), bytesText(env.exchange), bytesText(env.routing_key), "",
                   env.delivery_tag};
        if (env.message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
          d.content_type = bytesText(env.message.properties.content_type);
        }
        std::string tag = bytesText(env.consumer_tag);
        rmq().amqp_destroy_envelope(&env);
        lock.unlock();
        std::shared_ptr<Consumer> c;
        {
          std::lock_guard clock(consumers_mu_);
          if (auto it = consumers_.find(tag); it != consumers_.end()) c = it->second;
        }
        if (c != nullptr) c->Push(std::move(d));
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // Some other frame: a closing channel or connection ends everything, a
        // cancelled consumer ends its queue.
        amqp_frame_t frame;
        if (rmq().amqp_simple_wait_frame_noblock(conn_, &frame, &tv) != AMQP_STATUS_OK) continue;
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
            frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          open_ = false;
          break;
        }
        if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
          auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
          std::string tag = bytesText(m->consumer_tag);
          std::lock_guard clock(consumers_mu_);
          if (auto it = consumers_.find(tag); it != consumers_.end()) {
            it->second->Close();
            consumers_.erase(it);
          }
        }
        continue;
      }
      // The connection failed.
      open_ = false;
      break;
    }
    CloseConsumers();
  }

  amqp_connection_state_t conn_ = nullptr;
  int sockfd_ = -1;
  std::timed_mutex mu_;
  bool open_ = false;  // guarded by mu_
  std::mutex due_mu_;
  // When the call holding mu_ must end; guarded by due_mu_.
  Clock::time_point due_ = Clock::time_point::max();
  // The socket was shut down for an overdue call; guarded by due_mu_.
  bool cut_ = false;
  std::atomic<int> waiting_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex consumers_mu_;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;  // guarded by consumers_mu_
};

bool optBool(const Value& opts, std::string_view key, bool def) {
  Value v;
  if (mapGet(opts, key, &v) && v.IsBool()) return v.B();
  return def;
}

amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

Value messageValue(const std::shared_ptr<Connection>& conn, Delivery d, bool autoAck) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("data", runtime::Str(d.body));
  m.AsMap()->Set("exchange", runtime::Str(d.exchange));
  m.AsMap()->Set("routing_key", runtime::Str(d.routing_key));
  m.AsMap()->Set("content_type", runtime::Str(d.content_type));
  uint64_t tag = d.tag;
  m.AsMap()->Set("ack", runtime::MakeBuiltin("msg.ack", 0, [conn, tag, autoAck](Args) -> Outcome {
                   if (autoAck) return runtime::Ok(runtime::Unit());
                   std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
                     int rc = rmq().amqp_basic_ack(c, kChannel, tag, 0);
                     return rc == AMQP_STATUS_OK ? "" : rmq().amqp_error_string2(rc);
                   });
                   if (!err.empty()) return amqpErr(err);
                   return runtime::Ok(runtime::Unit());
                 }));
  m.AsMap()->Set("nack", runtime::MakeBuiltin("msg.nack", 1, [conn, tag, autoAck](Args a) -> Outcome {
                   bool requeue = !a.empty() && a[0].IsBool() ? a[0].B() : true;
                   if (autoAck) return runtime::Ok(runtime::Unit());
                   std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
                     int rc = rmq().amqp_basic_nack(c, kChannel, tag, 0, requeue ? 1 : 0);
                     return rc == AMQP_STATUS_OK ? "" : rmq().amqp_error_string2(rc);
                   });
                   if (!err.empty()) return amqpErr(err);
                   return runtime::Ok(runtime::Unit());
                 }));
  return m;
}

void member(const Value& m, std::string name, int arity, runtime::Builtin fn) {
  m.AsMap()->Set(name, runtime::MakeBuiltin("amqp." + name, arity, std::move(fn)));
}

Value wrapChannel(Env* env, std::shared_ptr<Connection> conn) {
  Value m = runtime::NewMap();
  member(m, "queue_declare", 2, [conn](Args a) -> Outcome {
    if (a.empty()) return amqpErr("ch.queue_declare(name)");
    if (holdsSecret(a[0])) return secretAsData("amqp");
    std::string name = a[0].String();
    Value opts = a.size() > 1 ? a[1] : Value();
    bool durable = optBool(opts, "durable", false);
    bool autoDelete = optBool(opts, "auto_delete", false);
    Value result;
    std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
      amqp_queue_declare_ok_t* ok =
          rmq().amqp_queue_declare(c, kChannel, bytesOf(name), 0, durable, 0, autoDelete, kEmptyTable);
      if (ok == nullptr) return replyText(rmq().amqp_get_rpc_reply(c));
      result = runtime::NewMap();
      result.AsMap()->Set("name", runtime::Str(bytesText(ok->queue)));
      result.AsMap()->Set("messages", runtime::Int(ok->message_count));
      result.AsMap()->Set("consumers", runtime::Int(ok->consumer_count));
      return "";
    });
    if (!err.empty()) return amqpErr(err);
    return runtime::Ok(result);
  });
  member(m, "exchange_declare", 3, [conn](Args a) -> Outcome {
    if (a.size() < 2) return amqpErr("ch.exchange_declare(name, kind)");
    if (holdsSecret(a.first(2))) return secretAsData("amqp");
    std::string name = a[0].String(), kind = a[1].String();
    bool durable = optBool(a.size() > 2 ? a[2] : Value(), "durable", true);
    std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
      if (rmq().amqp_exchange_declare(c, kChannel, bytesOf(name), bytesOf(kind), 0, durable, 0, 0, kEmptyTable) ==
          nullptr) {
        return replyText(rmq().amqp_get_rpc_reply(c));
      }
      return "";
    });
    if (!err.empty()) return amqpErr(err);
    return runtime::Ok(runtime::Unit());
  });
  member(m, "bind", 3, [conn](Args a) -> Outcome {
    if (a.size() < 3) return amqpErr("ch.bind(queue, exchange, key)");
    if (holdsSecret(a.first(3))) return secretAsData("amqp");
    std::string queue = a[0].String(), exchange = a[1].String(), key = a[2].String();
    std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
      if (rmq().amqp_queue_bind(c, kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(key), kEmptyTable) == nullptr) {
        return replyText(rmq().amqp_get_rpc_reply(c));
      }
      return "";
    });
    if (!err.empty()) return amqpErr(err);
    return runtime::Ok(runtime::Unit());
  });
  member(m, "publish", 4, [conn](Args a) -> Outcome {
    if (a.size() < 3) return amqpErr("ch.publish(exchange, routing_key, body)");
    std::string contentType = "text/plain";
    if (a.size() > 3) {
      std::string given = mapGetStr(a[3], "content_type", "");
      if (!given.empty()) contentType = given;
    }
    if (holdsSecret(a.first(3))) return secretAsData("amqp");
    std::string exchange = a[0].String(), key = a[1].String(), body = a[2].String();
    auto due = Clock::now() + kPublishTimeout;
    std::string err = conn->WithDeadline(due, [&](amqp_connection_state_t c) -> std::string {
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
      props.content_type = bytesOf(contentType);
      props.delivery_mode = 2;
      props.timestamp = static_cast<uint64_t>(std::time(nullptr));
      int rc = rmq().amqp_basic_publish(c, kChannel, bytesOf(exchange), bytesOf(key), 0, 0, &props, bytesOf(body));
      return rc == AMQP_STATUS_OK ? "" : rmq().amqp_error_string2(rc);
    });
    if (!err.empty()) return amqpErr(err);
    return runtime::Ok(runtime::Unit());
  });
  member(m, "consume", 3, [conn, env](Args a) -> Outcome {
    if (a.size() < 2) return amqpErr("ch.consume(queue, handler)");
    if (holdsSecret(a[0])) return secretAsData("amqp");
    std::string queue = a[0].String();
    if (!a[1].IsCallable()) return amqpErr("handler must be a function");
    if (env == nullptr || !env->Call) return amqpErr("runtime Call not configured");
    bool autoAck = optBool(a.size() > 2 ? a[2] : Value(), "auto_ack", false);
    auto consumer = std::make_shared<Consumer>();
    std::string err = conn->With([&](amqp_connection_state_t c) -> std::string {
      amqp_basic_consume_ok_t* ok =
          rmq().amqp_basic_consume(c, kChannel, bytesOf(queue), kEmptyBytes, 0, autoAck, 0, kEmptyTable);
      if (ok == nullptr) return replyText(rmq().amqp_get_rpc_reply(c));
      // Registered under the lock, before the reader can see a delivery for it.
      conn->AddConsumer(bytesText(ok->consumer_tag), consumer);
      return "";
    });
    if (!err.empty()) return amqpErr(err);
    Value handler = a[1];
    std::shared_ptr<Env> keep = env->shared_from_this();
    std::thread([conn, consumer, handler, keep, autoAck] {
      Delivery d;
      while (consumer->Pop(&d)) {
        Value msg = messageValue(conn, std::move(d), autoAck);
        keep->Call(handler, Args(&msg, 1));
      }
    }).detach();
    return runtime::Ok(runtime::Unit());
  });
  member(m, "close", 0, [conn](Args) -> Outcome {
    conn->Close();
    return runtime::Ok(runtime::Unit());
  });
  return m;
}

Outcome connect(Env* env, Args a) {
  ConnTarget target = a.empty() ? ConnTarget() : ConnTarget(a[0]);
  if (std::string url; target.text().empty()) {
    if (!getenv(env, "VORN_AMQP_URL", &url) || url.empty()) url = std::string(kDefaultURL);
    target = ConnTarget(std::move(url));
  }
  if (!rmq().error.empty()) return amqpErr(rmq().error);
  auto conn = std::make_shared<Connection>();
  std::string err = conn->Open(target.text());
  if (!err.empty()) return amqpErr(target.Scrub(err));
  conn->StartReader();
  return runtime::Ok(wrapChannel(env, std::move(conn)));
}

}  // namespace
}  // namespace amqppkg

Value packageAMQP(Env* env) {
  Value p = pkg();
  set(p, "connect", [env](Args a) { return amqppkg::connect(env, a); }, 1);
  return p;
}

}  // namespace vorn::stdlib
