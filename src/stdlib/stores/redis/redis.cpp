// The `redis` package: `connect` and the client object whose members each send one
// command, and subscriptions whose reader thread runs a script handler per message.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netsafe/netsafe.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/stores/packages.h"
#include "stdlib/stores/redis/redis.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace redis {

namespace {

// Bounds a whole command, including opening a connection when none is idle. BPop and Subscribe set
// deadlines of their own.
constexpr std::chrono::milliseconds kCommandTimeout{10'000};
constexpr std::chrono::milliseconds kPingTimeout{3'000};
constexpr std::chrono::milliseconds kSubscribeTimeout{5'000};

Value redisErr(std::string_view message) { return errRes(message, "redis"); }

// An argument as sent: its display text; a Secret is refused rather than sent as "***".
bool argText(const Value& v, std::string* out, Value* errOut) {
  if (holdsSecret(v)) {
    *errOut = secretAsData("redis");
    return false;
  }
  *out = v.String();
  return true;
}

// Works recursively, so nested arrays become nested lists. Status and bulk text share the default
// case. An error inside an array also lands there and becomes plain text, since Client::Do turns
// only a top-level error into a failure.
Value replyValue(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kInt:
      return runtime::Int(r.i);
    case Reply::Type::kNil:
      return Value();
    case Reply::Type::kArray: {
      std::vector<Value> items;
      for (const Reply& e : r.elems) items.push_back(replyValue(e));
      return runtime::List(std::move(items));
    }
    default:
      return runtime::Str(r.str);
  }
}

// Shared by the reader thread and the `close` builtin, so the connection lives until both have let
// go of it. `closed` is atomic because one thread sets it while the other reads it.
struct Subscription {
  std::unique_ptr<Connection> conn;
  std::atomic<bool> closed{false};
};

// Checks script arguments and converts replies for the members of a client object, which share one
// Handle and through it one Client. `env_` is a raw pointer that is not owned, so Subscribe takes
// a shared reference before it hands work to a thread.
class Handle {
 public:
  explicit Handle(std::shared_ptr<Client> c, Env* env) : client_(std::move(c)), env_(env) {}

  // Sends a command built from the arguments under the 10 s deadline.
  Outcome Command(std::vector<std::string> cmd, Reply* r) {
    std::string err;
    // A null Value means success, which is why callers pass the outcome on unchanged when
    // `o.value` is not null. An error reply from the server takes the failure path too, since Do
    // reports it as false.
    if (!client_->Do(cmd, Deadline::In(kCommandTimeout), r, &err)) return redisErr(err);
    return Value();
  }

  // Sends exactly `need` arguments and ignores further ones. `kind` picks the result: 0 converts
  // the reply, with nil as null, 1 replaces it with unit, and other values return its integer. For
  // example, `r.lpush("q", "x")` arrives with need 2 and kind 2, sends LPUSH q x and yields the
  // number in the reply.
  Outcome Simple(std::string_view name, Args a, size_t need, std::string_view usage, int kind) {
    if (a.size() < need) return redisErr(usage);
    std::vector<std::string> cmd{std::string(name)};
    for (size_t i = 0; i < need; i++) {
      std::string t;
      Value e;
      if (!argText(a[i], &t, &e)) return e;
      cmd.push_back(std::move(t));
    }
    Reply r;
    Outcome o = Command(std::move(cmd), &r);
    if (!o.value.IsNull()) return o;
    switch (kind) {
      case 0:  // value or null
        return runtime::Ok(replyValue(r));
      case 1:  // unit
        return runtime::Ok(runtime::Unit());
      default:  // integer
        return runtime::Ok(runtime::Int(r.i));
    }
  }

  Outcome Set(Args a) {
    if (a.size() < 2) return redisErr("r.set(key, value, ttl_sec?)");
    std::string k, v;
    Value e;
    if (!argText(a[0], &k, &e) || !argText(a[1], &v, &e)) return e;
    std::vector<std::string> cmd{"SET", k, v};
    int64_t ttl = 0;
    std::string convErr;
    // EX is sent only for an integer above zero: `r.set("k", "v", 60)` becomes SET k v EX 60,
    // while a ttl of 0 sends plain SET k v.
    if (a.size() > 2 && runtime::AsInt(a[2], &ttl, &convErr) && ttl > 0) {
      cmd.push_back("EX");
      cmd.push_back(std::to_string(ttl));
    }
    Reply r;
    Outcome o = Command(std::move(cmd), &r);
    if (!o.value.IsNull()) return o;
    return runtime::Ok(runtime::Unit());
  }

  Outcome Del(Args a) {
    if (a.empty()) return redisErr("r.del(key...)");
    // One Secret among the keys refuses the whole call, so no key is deleted.
    if (holdsSecret(a)) return secretAsData("redis");
    std::vector<std::string> cmd{"DEL"};
    for (const Value& v : a) cmd.push_back(v.String());
    Reply r;
    Outcome o = Command(std::move(cmd), &r);
    if (!o.value.IsNull()) return o;
    return runtime::Ok(runtime::Int(r.i));
  }

  Outcome Exists(Args a) {
    // Without a key the answer is false and the server is not asked.
    if (a.empty()) return runtime::Ok(runtime::Bool(false));
    if (holdsSecret(a[0])) return secretAsData("redis");
    Reply r;
    Outcome o = Command({"EXISTS", a[0].String()}, &r);
    if (!o.value.IsNull()) return o;
    return runtime::Ok(runtime::Bool(r.i > 0));
  }

  Outcome HGetAll(Args a) {
    if (a.empty()) return redisErr("r.hgetall(key)");
    if (holdsSecret(a[0])) return secretAsData("redis");
    Reply r;
    Outcome o = Command({"HGETALL", a[0].String()}, &r);
    if (!o.value.IsNull()) return o;
    Value m = runtime::NewMap();
    // HGETALL answers with a flat array of alternating fields and values, so [a, 1, b, 2] becomes
    // {a: 1, b: 2}. Testing i + 1 keeps the loop inside the array even if its length is odd.
    for (size_t i = 0; i + 1 < r.elems.size(); i += 2) m.AsMap()->Set(r.elems[i].str, runtime::Str(r.elems[i + 1].str));
    return runtime::Ok(m);
  }

  // Scripts give the timeout first but the command takes it last: `r.brpop(5, "a", "b")` sends
  // BRPOP a b 5. Do is called directly instead of through Command, whose 10 s deadline would cut
  // longer waits short. A popped item comes back as a list of key and value, and a wait that ran
  // out as null.
  Outcome BPop(std::string_view name, Args a) {
    std::string lower = name == "BRPOP" ? "brpop" : "blpop";
    if (a.size() < 2) return redisErr("r." + lower + "(timeout_sec, key...)");
    int64_t timeout = 0;
    std::string convErr;
    if (!runtime::AsInt(a[0], &timeout, &convErr)) return redisErr(lower + " timeout seconds");
    if (timeout < 0) return redisErr(lower + " timeout seconds");
    if (holdsSecret(a.subspan(1))) return secretAsData("redis");
    std::vector<std::string> cmd{std::string(name)};
    for (size_t i = 1; i < a.size(); i++) cmd.push_back(a[i].String());
    cmd.push_back(std::to_string(timeout));
    // A wait without limit (0) has no client deadline either; only the end of the
    // script's context ends it, and that connection is then dropped.
    Deadline dl;
    if (timeout > 0) {
      // The five extra seconds let the server's own nil reply arrive before the client gives up,
      // so a 30 s wait gets a 35 s deadline. With equal limits the client could time out first,
      // which would turn a normal null into an error and cost the connection.
      dl = Deadline::In(std::chrono::seconds(timeout) + std::chrono::seconds(5));
    } else {
      dl.ctx = env_ != nullptr ? env_->GetContext() : runtime::Context::Background();
    }
    Reply r;
    std::string err;
    if (!client_->Do(cmd, dl, &r, &err)) return redisErr(err);
    if (r.type == Reply::Type::kNil) return runtime::Ok(Value());
    return runtime::Ok(replyValue(r));
  }

  // Opens a connection of its own instead of taking one from the client, because pushed messages
  // would mix with the replies to other commands. The client does not track that connection, so
  // closing the client leaves a running subscription alone; the `close` in the returned map ends
  // it.
  Outcome Subscribe(Args a) {
    if (a.size() < 2) return redisErr("r.subscribe(channel, handler)");
    if (!a[1].IsCallable()) return redisErr("handler must be a function");
    if (env_ == nullptr || !env_->Call) return redisErr("runtime Call not configured");
    if (holdsSecret(a[0])) return secretAsData("redis");
    std::string channel = a[0].String();
    auto sub = std::make_shared<Subscription>();
    std::string err;
    Deadline dl = Deadline::In(kSubscribeTimeout);
    // Do makes this check for ordinary commands, but opening a connection directly bypasses it.
    if (client_->Closed()) return redisErr("redis: client is closed");
    sub->conn = Connection::Open(client_->config(), dl, &err);
    if (sub->conn == nullptr) return redisErr(err);
    // The server's confirmation is awaited, so a refused subscription is an Err.
    Reply r;
    if (!sub->conn->Send({{"SUBSCRIBE", channel}}, dl, &err) || !sub->conn->Read(&r, dl, &err)) {
      return redisErr(err);
    }
    if (r.type == Reply::Type::kError) return redisErr(r.str);
    Value handler = a[1];
    // The detached thread can outlast this call, so it holds a shared reference to the
    // environment. shared_from_this requires that a shared_ptr already owns the Env.
    std::shared_ptr<Env> keep = env_->shared_from_this();
    std::thread([sub, handler, keep] {
      Deadline forever;
      for (;;) {
        Reply m;
        std::string why;
        // Read fails when the connection is lost or when `close` shuts it down, and either ends
        // the thread. The flag also keeps a message that was still buffered at closing from
        // reaching the handler.
        if (!sub->conn->Read(&m, forever, &why) || sub->closed.load()) break;
        // A message frame is an array of "message", the channel and the payload; frames of another
        // shape are skipped.
        if (m.type != Reply::Type::kArray || m.elems.size() != 3 || m.elems[0].str != "message") continue;
        Value msg = runtime::NewMap();
        msg.AsMap()->Set("channel", runtime::Str(m.elems[1].str));
        msg.AsMap()->Set("data", runtime::Str(m.elems[2].str));
        keep->Call(handler, Args(&msg, 1));
      }
    }).detach();
    Value h = runtime::NewMap();
    h.AsMap()->Set("close", runtime::MakeBuiltin("sub.close", 0, [sub](Args) -> Outcome {
                     // Only the call that flips the flag shuts the connection down, so closing
                     // twice does no more than closing once. The flag is set first, so the reader
                     // sees it when Shutdown wakes it.
                     if (!sub->closed.exchange(true)) sub->conn->Shutdown();
                     return runtime::Ok(runtime::Unit());
                   }));
    h.AsMap()->Set("channel", runtime::Str(channel));
    return runtime::Ok(h);
  }

  Outcome Close() {
    std::string err = client_->Close();
    if (!err.empty()) return redisErr(err);
    return runtime::Ok(runtime::Unit());
  }

  const std::shared_ptr<Client>& client() const { return client_; }

  Outcome Ping() {
    Reply r;
    std::string err;
    if (!client_->Do({"PING"}, Deadline::In(kCommandTimeout), &r, &err)) return redisErr(err);
    return runtime::Ok(runtime::Bool(true));
  }

 private:
  std::shared_ptr<Client> client_;
  Env* env_;
};

// Every member of a client object. A named callable, so that `cluster` can find the
// client behind a store made from this package's client object.
struct RedisMember {
  std::shared_ptr<Handle> h;
  std::function<Outcome(Handle&, Args)> fn;
  Outcome operator()(Args a) const { return fn(*h, a); }
};

// The builtin must hold a RedisMember itself. Wrapping it in another lambda would change the
// stored type, and the lookup in clientOf would no longer find it.
void member(const Value& m, std::string name, int arity, std::shared_ptr<Handle> h,
            std::function<Outcome(Handle&, Args)> fn) {
  m.AsMap()->Set(name, runtime::MakeBuiltin("redis." + name, arity, RedisMember{std::move(h), std::move(fn)}));
}

// Each member keeps a shared reference to the Handle, so the client lives as long as any one of
// them, even a member taken out of the map.
Value wrapRedis(std::shared_ptr<Handle> h) {
  Value m = runtime::NewMap();
  member(m, "get", 1, h, [](Handle& h, Args a) { return h.Simple("GET", a, 1, "r.get(key)", 0); });
  member(m, "set", 3, h, [](Handle& h, Args a) { return h.Set(a); });
  member(m, "del", -1, h, [](Handle& h, Args a) { return h.Del(a); });
  member(m, "exists", 1, h, [](Handle& h, Args a) { return h.Exists(a); });
  member(m, "hset", 3, h, [](Handle& h, Args a) { return h.Simple("HSET", a, 3, "r.hset(key, field, value)", 1); });
  member(m, "hget", 2, h, [](Handle& h, Args a) { return h.Simple("HGET", a, 2, "r.hget(key, field)", 0); });
  member(m, "hgetall", 1, h, [](Handle& h, Args a) { return h.HGetAll(a); });
  member(m, "lpush", 2, h, [](Handle& h, Args a) { return h.Simple("LPUSH", a, 2, "r.lpush(key, value)", 2); });
  member(m, "rpop", 1, h, [](Handle& h, Args a) { return h.Simple("RPOP", a, 1, "r.rpop(key)", 0); });
  member(m, "publish", 2, h, [](Handle& h, Args a) { return h.Simple("PUBLISH", a, 2, "r.publish(channel, message)", 2); });
  member(m, "brpop", -1, h, [](Handle& h, Args a) { return h.BPop("BRPOP", a); });
  member(m, "blpop", -1, h, [](Handle& h, Args a) { return h.BPop("BLPOP", a); });
  member(m, "subscribe", 2, h, [](Handle& h, Args a) { return h.Subscribe(a); });
  member(m, "incr", 1, h, [](Handle& h, Args a) { return h.Simple("INCR", a, 1, "r.incr(key)", 2); });
  member(m, "close", 0, h, [](Handle& h, Args) { return h.Close(); });
  member(m, "ping", 0, h, [](Handle& h, Args) { return h.Ping(); });
  return m;
}

// Sends a PING before returning, so a wrong address or password is an Err from `connect` and not
// from the first command. The connection opened for it stays idle in the client and serves that
// first command.
Outcome connect(Env* env, Args a) {
  ConnTarget target = a.empty() ? ConnTarget() : ConnTarget(a[0]);
  if (target.text().empty()) target = ConnTarget(std::string("redis://127.0.0.1:6379/0"));
  const std::string& text = target.text();
  Config cfg;
  std::string err;
  if (!parseURL(text, &cfg, &err)) {
    // parseURL also fails on text without a scheme, so only text containing "://" is reported as a
    // bad URL. Anything else is tried as host and port.
    if (text.find("://") != std::string::npos) return redisErr(target.Scrub(err));
    // A plain "host:port" address; an IPv6 host is written in brackets ("[::1]:6379").
    cfg = Config();
    std::string port;
    if (text.starts_with("[")) {
      if (!netsafe::SplitHostPort(text, &cfg.host, &port)) port.clear();
    } else {
      // "db1:6380" gives host db1 and port 6380. Without a colon, `colon` is npos, so the whole
      // text becomes the host and the port stays empty, which leads to the error below.
      size_t colon = text.rfind(':');
      cfg.host = text.substr(0, colon);
      if (colon != std::string::npos) port = text.substr(colon + 1);
    }
    // -1 marks a port that is missing, not a number or outside 1 to 65535.
    cfg.port = -1;
    if (!port.empty()) {
      int64_t p = 0;
      std::string convErr;
      if (runtime::AsInt(runtime::Str(port), &p, &convErr) && p > 0 && p < 65536) {
        cfg.port = static_cast<int>(p);
      }
    }
    if (cfg.port < 0) {
      return redisErr("dial tcp " + target.shown() + ": missing or invalid port in address");
    }
  }
  if (a.size() > 1) {
    // The fallback of -1 marks an absent option, so an explicit db of 0 still overrides the number
    // from the URL. An empty password, in contrast, leaves the one from the URL in place.
    int64_t db = mapGetInt(a[1], "db", -1);
    if (db >= 0) cfg.db = db;
    std::string pw;
    Value pv;
    if (mapGet(a[1], "password", &pv) && !pv.IsNull()) pw = SecretString(pv);
    if (!pw.empty()) cfg.password = pw;
  }
  auto client = std::make_shared<Client>(cfg);
  Reply r;
  Deadline dl = Deadline::In(kPingTimeout);
  if (!client->Do({"PING"}, dl, &r, &err)) {
    client->Close();
    // The error can quote the target, so it passes through Scrub and hideCredential before the
    // script sees it.
    return redisErr(hideCredential(target.Scrub(err), cfg.password));
  }
  return runtime::Ok(wrapRedis(std::make_shared<Handle>(std::move(client), env)));
}

}  // namespace

std::shared_ptr<Client> clientOf(const Value& obj) {
  Value ping;
  if (!mapGet(obj, "ping", &ping) || !ping.IsBuiltin()) return nullptr;
  // `target` matches the exact stored type, so a `ping` builtin made elsewhere yields null even
  // though its name fits.
  const RedisMember* m = ping.AsBuiltin()->fn.target<RedisMember>();
  return m == nullptr ? nullptr : m->h->client();
}

}  // namespace redis

// `connect` captures `env` as a raw pointer, so the environment must outlive the function built
// here.
Value packageRedis(Env* env) {
  Value p = pkg();
  set(p, "connect", [env](Args a) { return redis::connect(env, a); }, 2);
  return p;
}

}  // namespace vorn::stdlib
