// The `nats` package: one connection per `connect`, publishing, requests, plain and
// queue subscriptions whose handlers run on the client's delivery threads through the
// call hook, and replies from inside a handler. Subjects and queue names are checked
// before they reach the wire, so a script's text cannot add protocol commands.
#include <nats/nats.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

namespace natspkg {

namespace {

constexpr const char* kNatsSoname = "libnats.so.3.4";

// The NATS client is loaded on the first connect rather than linked: mapping it costs
// every run of vorn milliseconds of start-up.
#define NATS_FUNCTIONS(X)          \
  X(natsConnection_Close)          \
  X(natsConnection_Connect)        \
  X(natsConnection_Destroy)        \
  X(natsConnection_FlushTimeout)   \
  X(natsConnection_Publish)        \
  X(natsConnection_QueueSubscribe) \
  X(natsConnection_Request)        \
  X(natsConnection_Status)         \
  X(natsConnection_Subscribe)      \
  X(natsMsg_Destroy)               \
  X(natsMsg_GetData)               \
  X(natsMsg_GetDataLength)         \
  X(natsMsg_GetReply)              \
  X(natsMsg_GetSubject)            \
  X(natsOptions_Create)            \
  X(natsOptions_Destroy)           \
  X(natsOptions_SetName)           \
  X(natsOptions_SetTimeout)        \
  X(natsOptions_SetToken)          \
  X(natsOptions_SetURL)            \
  X(natsOptions_SetUserInfo)       \
  X(natsStatus_GetText)            \
  X(natsSubscription_Destroy)      \
  X(natsSubscription_Drain)        \
  X(natsSubscription_Unsubscribe)  \
  X(nats_GetLastError)
// The same macro list declares these pointers and binds them in nl(), so a client function must be
// added to NATS_FUNCTIONS before anything here can call it.
struct NatsApi {
  VORN_DYNLIB_FUNCTIONS(NATS_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

// Loads the library on the first call and returns the same table from then on. A failed load is
// remembered in error and not retried. connect is the one place that reads error; the other
// callers work on a connection that connect made after that check, so they use the pointers
// directly.
const NatsApi& nl() {
  // Never destroyed: objects released during exit still call through it.
  static NatsApi& api = *new NatsApi;
  static std::once_flag once;
  // Scripts and delivery threads can both get here; call_once makes late arrivals wait until
  // binding has finished, so none sees a half-filled table.
  std::call_once(once, [] {
    runtime::DynLib lib(kNatsSoname);
    VORN_DYNLIB_BIND(lib, api, NATS_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

constexpr int64_t kConnectTimeoutMs = 5000;
constexpr int64_t kDefaultWaitMs = 2000;

// Failures go back to the script as error results tagged "nats".
Value natsErr(std::string_view message) { return errRes(message, "nats"); }

std::string statusText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nl().nats_GetLastError(&last);
  // The client remembers its last error along with the status it belonged to. The detail is used
  // only when that status equals s; otherwise it may describe an earlier, unrelated failure, and
  // the generic text for s is returned.
  if (last == s && detail != nullptr && *detail != '\0') return detail;
  return nl().natsStatus_GetText(s);
}

// A subject or queue name: non-empty, no white space or control characters (which
// would end or split a protocol line) and no empty token.
bool validName(std::string_view s, bool subject) {
  if (s.empty()) return false;
  // Bytes are read as unsigned so that UTF-8 bytes of 0x80 and above pass; as signed chars they
  // would be negative and fail the `<= ' '` test.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  // Queue names are not split into tokens, so "a..b" is accepted as a queue but refused as a
  // subject, as are ".a" and "a.". Wildcards pass here because subscriptions may use them; publish
  // and request refuse them separately.
  if (!subject) return true;
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

// The message repeats the subject, so callers test holdsSecret before they get here.
Value badSubject(std::string_view s) {
  return natsErr("nats: invalid subject: \"" + std::string(s) + "\"");
}

// Shared by the builtins of wrapNATS, each msg.respond closure and each Delivery, so nc stays
// valid for as long as one of them can still use it.
struct Conn {
  natsConnection* nc = nullptr;
  // Guards the list alone. nc is set once, in connect, before the object is shared, and is then
  // read without the lock.
  std::mutex mu;
  // Handlers stay alive as long as the connection: the client may deliver to them
  // until their subscription ends.
  std::vector<std::shared_ptr<struct Delivery>> deliveries;  // guarded by mu
  ~Conn() {
    // nc is still null when connect gave up before the client produced a handle.
    if (nc != nullptr) {
      nl().natsConnection_Close(nc);
      nl().natsConnection_Destroy(nc);
    }
  }
};

// One subscription: its handler and the client's subscription, kept by the connection
// so that dropping the script's subscription object does not end the subscription.
struct Delivery {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Env> env;
  Value handler;
  natsSubscription* sub = nullptr;
  ~Delivery() { nl().natsSubscription_Destroy(sub); }
};

// Publishes to the reply subject taken from the message. That subject is empty when the sender
// asked for no answer, and the script then gets an error instead of a publish to nowhere.
Value publishReply(const std::shared_ptr<Conn>& conn, const std::string& reply, Args a) {
  if (a.empty()) return natsErr("msg.respond(data)");
  if (reply.empty()) return natsErr("no reply subject");
  if (holdsSecret(a[0])) return secretAsData("nats");
  std::string data = a[0].String();
  natsStatus s = nl().natsConnection_Publish(conn->nc, reply.c_str(), data.data(),
                                             static_cast<int>(data.size()));
  if (s != NATS_OK) return natsErr(statusText(s));
  return runtime::Ok(runtime::Unit());
}

// Turns a client message into the map a handler receives. The caller destroys msg straight
// afterwards, so the respond closure holds its own copy of the reply subject and must not hold
// msg.
Value natsMsgValue(const std::shared_ptr<Conn>& conn, natsMsg* msg) {
  Value m = runtime::NewMap();
  const char* data = nl().natsMsg_GetData(msg);
  int len = nl().natsMsg_GetDataLength(msg);
  const char* reply = nl().natsMsg_GetReply(msg);
  std::string replyText = reply != nullptr ? reply : "";
  m.AsMap()->Set("subject", runtime::Str(nl().natsMsg_GetSubject(msg)));
  // The length comes from the client, not from a terminator, so a payload with zero bytes inside
  // arrives whole.
  m.AsMap()->Set("data", runtime::Str(std::string_view(data != nullptr ? data : "",
                                                       static_cast<size_t>(len))));
  m.AsMap()->Set("reply", runtime::Str(replyText));
  m.AsMap()->Set("respond",
                 runtime::MakeBuiltin("msg.respond", 1, [conn, replyText](Args a) -> Outcome {
                   return publishReply(conn, replyText, a);
                 }));
  return m;
}

// Runs on a client delivery thread. closure is the raw Delivery pointer given to the client in
// subscribe; it carries no reference, so the entry in conn->deliveries is what keeps it valid.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* d = static_cast<Delivery*>(closure);
  Value m = natsMsgValue(d->conn, msg);
  // The callback owns the message. It is released before the handler runs, so a slow handler does
  // not keep it in memory.
  nl().natsMsg_Destroy(msg);
  d->env->Call(d->handler, Args(&m, 1));
}

Value wrapNATSSub(std::shared_ptr<Delivery> d, const std::string& subject) {
  Value m = runtime::NewMap();
  // Neither this nor drain removes the Delivery from the connection's list, so a callback still in
  // progress keeps a valid closure.
  m.AsMap()->Set("unsubscribe", runtime::MakeBuiltin("sub.unsubscribe", 0, [d](Args) -> Outcome {
                   natsStatus s = nl().natsSubscription_Unsubscribe(d->sub);
                   if (s != NATS_OK) return natsErr(statusText(s));
                   return runtime::Ok(runtime::Unit());
                 }));
  m.AsMap()->Set("drain", runtime::MakeBuiltin("sub.drain", 0, [d](Args) -> Outcome {
                   // Unlike unsubscribe, drain lets messages already received reach the handler
                   // before the subscription ends.
                   natsStatus s = nl().natsSubscription_Drain(d->sub);
                   if (s != NATS_OK) return natsErr(statusText(s));
                   return runtime::Ok(runtime::Unit());
                 }));
  m.AsMap()->Set("subject", runtime::Str(subject));
  return m;
}

// Shared by subscribe and queue_subscribe; a null queue means a plain subscription. Both callers
// have already checked that the handler is callable and that env can call it.
Outcome subscribe(const std::shared_ptr<Conn>& conn, Env* env, const std::string& subject,
                  const std::string* queue, const Value& handler) {
  if (!validName(subject, true)) return badSubject(subject);
  if (queue != nullptr && !validName(*queue, false))
    return natsErr("nats: invalid queue name: \"" + *queue + "\"");
  auto d = std::make_shared<Delivery>();
  // conn, env and handler are filled in before the client call, because a message may arrive on
  // another thread before that call returns.
  d->conn = conn;
  d->env = env->shared_from_this();
  d->handler = handler;
  natsStatus s =
      queue == nullptr
          ? nl().natsConnection_Subscribe(&d->sub, conn->nc, subject.c_str(), onMessage, d.get())
          : nl().natsConnection_QueueSubscribe(&d->sub, conn->nc, subject.c_str(), queue->c_str(),
                                               onMessage, d.get());
  if (s != NATS_OK) return natsErr(statusText(s));
  {
    // Until this point the local d keeps the Delivery alive. The lock is needed because handlers
    // on delivery threads may subscribe too.
    std::lock_guard lock(conn->mu);
    conn->deliveries.push_back(d);
  }
  return runtime::Ok(wrapNATSSub(std::move(d), subject));
}

// Converts an optional argument in seconds to milliseconds: 3 gives 3000, while a missing or
// non-integer argument gives 2000. For 0, request passes true and gets 2000, whereas flush passes
// false and gets 0.
int64_t waitMs(Args a, size_t index, bool nonPositiveDefault) {
  if (a.size() <= index) return kDefaultWaitMs;
  int64_t secs = 0;
  std::string err;
  if (!runtime::AsInt(a[index], &secs, &err)) return kDefaultWaitMs;
  if (nonPositiveDefault && secs <= 0) return kDefaultWaitMs;
  // The cap keeps the multiplication in range: 2^40 * 1000 is about 1.1e15, far below the int64_t
  // limit of about 9.2e18.
  if (secs > int64_t{1} << 40) secs = int64_t{1} << 40;
  return secs * 1000;
}

// Stores fn under its short name and labels it with the prefix, so "publish" becomes the builtin
// "nats.publish".
void member(const Value& m, std::string name, int arity, runtime::Builtin fn) {
  m.AsMap()->Set(name, runtime::MakeBuiltin("nats." + name, arity, std::move(fn)));
}

Value wrapNATS(Env* env, std::shared_ptr<Conn> conn) {
  Value m = runtime::NewMap();
  member(m, "publish", 2, [conn](Args a) -> Outcome {
    if (a.size() < 2) return natsErr("nc.publish(subject, data)");
    // Tested before the subject is converted to text, since badSubject would otherwise print it.
    if (holdsSecret(a.first(2))) return secretAsData("nats");
    std::string subject = a[0].String();
    // A message must go to one concrete subject: "orders.new" passes, while "orders.*" is fit only
    // for a subscription.
    if (!validName(subject, true) || subject.find_first_of("*>") != std::string::npos)
      return badSubject(subject);
    std::string data = a[1].String();
    natsStatus s = nl().natsConnection_Publish(conn->nc, subject.c_str(), data.data(),
                                               static_cast<int>(data.size()));
    if (s != NATS_OK) return natsErr(statusText(s));
    return runtime::Ok(runtime::Unit());
  });
  member(m, "request", 3, [conn](Args a) -> Outcome {
    if (a.size() < 2) return natsErr("nc.request(subject, data, timeout_sec?)");
    if (holdsSecret(a.first(2))) return secretAsData("nats");
    std::string subject = a[0].String();
    if (!validName(subject, true) || subject.find_first_of("*>") != std::string::npos)
      return badSubject(subject);
    std::string data = a[1].String();
    natsMsg* reply = nullptr;
    // Blocks the calling thread until a reply arrives or the wait runs out.
    natsStatus s = nl().natsConnection_Request(&reply, conn->nc, subject.c_str(), data.data(),
                                               static_cast<int>(data.size()), waitMs(a, 2, true));
    if (s != NATS_OK) return natsErr(statusText(s));
    // The payload is copied out before the message that owns the bytes is destroyed.
    std::string payload(nl().natsMsg_GetData(reply) != nullptr ? nl().natsMsg_GetData(reply) : "",
                        static_cast<size_t>(nl().natsMsg_GetDataLength(reply)));
    nl().natsMsg_Destroy(reply);
    return runtime::Ok(runtime::Str(payload));
  });
  member(m, "subscribe", 2, [conn, env](Args a) -> Outcome {
    if (a.size() < 2) return natsErr("nc.subscribe(subject, handler)");
    if (holdsSecret(a[0])) return secretAsData("nats");
    std::string subject = a[0].String();
    if (!a[1].IsCallable()) return natsErr("handler must be a function");
    if (env == nullptr || !env->Call) return natsErr("runtime Call not configured");
    return subscribe(conn, env, subject, nullptr, a[1]);
  });
  member(m, "queue_subscribe", 3, [conn, env](Args a) -> Outcome {
    if (a.size() < 3) return natsErr("nc.queue_subscribe(subject, queue, handler)");
    if (env == nullptr || !env->Call) return natsErr("runtime Call not configured");
    // A handler that cannot run would swallow the group's messages routed here.
    if (!a[2].IsCallable()) return natsErr("handler must be a function");
    if (holdsSecret(a.first(2))) return secretAsData("nats");
    std::string subject = a[0].String();
    std::string queue = a[1].String();
    return subscribe(conn, env, subject, &queue, a[2]);
  });
  member(m, "flush", 1, [conn](Args a) -> Outcome {
    natsStatus s = nl().natsConnection_FlushTimeout(conn->nc, waitMs(a, 0, false));
    if (s != NATS_OK) return natsErr(statusText(s));
    return runtime::Ok(runtime::Unit());
  });
  member(m, "close", 0, [conn](Args) -> Outcome {
    // Closes without destroying: the handle stays allocated until ~Conn, so later calls through
    // this map get an error status rather than a dangling pointer.
    nl().natsConnection_Close(conn->nc);
    return runtime::Ok(runtime::Unit());
  });
  member(m, "connected", 0, [conn](Args) -> Outcome {
    // Returns a bare boolean, not a result wrapped in Ok as the other members do.
    return runtime::Bool(nl().natsConnection_Status(conn->nc) == NATS_CONN_STATUS_CONNECTED);
  });
  return m;
}

// An option's text; a Secret gives its value.
std::string optText(const Value& opts, std::string_view key) {
  Value v;
  if (!mapGet(opts, key, &v) || v.IsNull()) return "";
  return SecretString(v);
}

Outcome connect(Env* env, Args a) {
  ConnTarget target = a.empty() ? ConnTarget() : ConnTarget(a[0]);
  // Covers both a missing argument and an empty one.
  if (target.text().empty()) target = ConnTarget(std::string("nats://127.0.0.1:4222"));
  if (!nl().error.empty()) return natsErr(nl().error);
  natsOptions* opts = nullptr;
  if (nl().natsOptions_Create(&opts) != NATS_OK) return natsErr("nats: out of memory");
  // Frees the options on every return path; the client works from its own copy once connected.
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> held(opts, nl().natsOptions_Destroy);
  // Each later step runs only while s is NATS_OK, so the first failure skips the rest and reaches
  // the one error path below, which hides credentials.
  natsStatus s = nl().natsOptions_SetURL(opts, target.text().c_str());
  if (s == NATS_OK) s = nl().natsOptions_SetName(opts, "vorn");
  if (s == NATS_OK) s = nl().natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  // Declared outside the block so that the error path can still remove them from the message.
  std::string token, password;
  if (s == NATS_OK && a.size() > 1) {
    token = optText(a[1], "token");
    if (!token.empty()) s = nl().natsOptions_SetToken(opts, token.c_str());
    std::string user = optText(a[1], "user");
    // The password is read only when a user is given; on its own it is ignored.
    if (s == NATS_OK && !user.empty()) {
      password = optText(a[1], "password");
      s = nl().natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
    }
  }
  auto conn = std::make_shared<Conn>();
  if (s == NATS_OK) s = nl().natsConnection_Connect(&conn->nc, opts);
  if (s != NATS_OK) {
    // Neither the URL's credentials nor the options' ever reach an error.
    std::string text = target.Scrub(statusText(s));
    return natsErr(hideCredential(hideCredential(text, token), password));
  }
  return runtime::Ok(wrapNATS(env, std::move(conn)));
}

}  // namespace
}  // namespace natspkg

// Building the package does not touch the client library; that waits until a script calls connect.
Value packageNATS(Env* env) {
  Value p = pkg();
  set(
      p, "connect", [env](Args a) { return natspkg::connect(env, a); }, 2);
  return p;
}

}  // namespace vorn::stdlib
