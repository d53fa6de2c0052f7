// The `cluster` package: processes coordinating through a shared store. A store made
// by `store` is served by Redis directly, each operation atomic on the server (SET NX
// PX, compare-and-delete scripts, counting and expiry in one script) and its failures
// reported; any other map is used through its builtins as a store protocol.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"
#include "stdlib/stores/redis/redis.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace cluster {

namespace {

// Gives scripts locks, node registration, rate limits, counters and publishing over a shared
// store. storeOf wraps the store argument, as RedisStore when a Redis client stands behind the
// value and as MapStore otherwise, so the member code is the same for both. The handles returned
// by lock, counter and register capture the wrapped store and go on using it after the call. A
// registered node also has a detached heartbeat thread, which ends when the node is deregistered
// or its context is done.
constexpr std::chrono::milliseconds kCommandTimeout{10'000};
// Compare and delete must run as one step on the server: between a separate GET and DEL the key
// could expire and be taken by another owner, whose lock would then be deleted. Gives 1 when it
// deleted, 0 when the key is gone or held by another.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";
// The same owner check, then a new expiry of ARGV[2] seconds counted from now, not added to what
// is left.
constexpr std::string_view kExtendScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('expire', KEYS[1], ARGV[2]) else return 0 end";
// The first increment alone sets the expiry, so later requests do not push the end of the window
// back. With a window of 60 s, hits at 0 s and 50 s count 1 and 2, and one at 61 s starts again at
// 1.
constexpr std::string_view kWindowScript =
    "local n = redis.call('incr', KEYS[1]) if n == 1 then redis.call('expire', KEYS[1], ARGV[1]) end return n";

Value clusterErr(std::string_view message) { return errRes(message, "cluster"); }

// The operations every member works through. Each answers false with *err set when
// the store failed; the protocol store never fails.
class Store {
 public:
  virtual ~Store() = default;
  // ttl is in seconds; zero or less leaves the key without an expiry.
  virtual bool Set(const std::string& key, const std::string& value, int64_t ttl, std::string* err) = 0;
  // nullopt for an absent key.
  virtual bool Get(const std::string& key, std::optional<std::string>* out, std::string* err) = 0;
  virtual bool SetNX(const std::string& key, const std::string& value, int64_t ttl, bool* ok, std::string* err) = 0;
  virtual bool Incr(const std::string& key, int64_t* out, std::string* err) = 0;
  // Counts in a window: the count after the increment, the expiry set by the first.
  virtual bool IncrWindow(const std::string& key, int64_t window, int64_t* out, std::string* err) = 0;
  virtual bool Del(const std::string& key, std::string* err) = 0;
  // Deletes or re-times the key only while it holds `owner`.
  virtual bool DelIf(const std::string& key, const std::string& owner, bool* done, std::string* err) = 0;
  virtual bool ExpireIf(const std::string& key, const std::string& owner, int64_t secs, bool* done,
                        std::string* err) = 0;
  virtual bool SetAdd(const std::string& key, const std::string& member, std::string* err) = 0;
  virtual bool SetMembers(const std::string& key, std::vector<std::string>* out, std::string* err) = 0;
  virtual bool Publish(const std::string& channel, const std::string& message, std::string* err) = 0;
};

class RedisStore final : public Store {
 public:
  explicit RedisStore(std::shared_ptr<redis::Client> c) : c_(std::move(c)) {}

  bool Set(const std::string& key, const std::string& value, int64_t ttl, std::string* err) override {
    std::vector<std::string> cmd{"SET", key, value};
    if (ttl > 0) {
      cmd.push_back("EX");
      cmd.push_back(std::to_string(ttl));
    }
    redis::Reply r;
    return Do(cmd, &r, err);
  }
  bool Get(const std::string& key, std::optional<std::string>* out, std::string* err) override {
    redis::Reply r;
    if (!Do({"GET", key}, &r, err)) return false;
    // Nil is the server's answer for an absent key. An empty value arrives as a string and stays
    // distinct from it, unlike in MapStore.
    if (r.type == redis::Reply::Type::kNil) {
      out->reset();
    } else {
      *out = r.str;
    }
    return true;
  }
  bool SetNX(const std::string& key, const std::string& value, int64_t ttl, bool* ok, std::string* err) override {
    std::vector<std::string> cmd{"SET", key, value, "NX"};
    // The expiry travels in the same command, so a process that dies right after taking a lock
    // cannot leave it without one.
    if (ttl > 0) {
      cmd.push_back("EX");
      cmd.push_back(std::to_string(ttl));
    }
    redis::Reply r;
    if (!Do(cmd, &r, err)) return false;
    *ok = r.type != redis::Reply::Type::kNil;
    return true;
  }
  bool Incr(const std::string& key, int64_t* out, std::string* err) override {
    redis::Reply r;
    if (!Do({"INCR", key}, &r, err)) return false;
    *out = r.i;
    return true;
  }
  bool IncrWindow(const std::string& key, int64_t window, int64_t* out, std::string* err) override {
    redis::Reply r;
    if (!Do({"EVAL", std::string(kWindowScript), "1", key, std::to_string(window)}, &r, err)) return false;
    *out = r.i;
    return true;
  }
  bool Del(const std::string& key, std::string* err) override {
    redis::Reply r;
    return Do({"DEL", key}, &r, err);
  }
  bool DelIf(const std::string& key, const std::string& owner, bool* done, std::string* err) override {
    redis::Reply r;
    if (!Do({"EVAL", std::string(kReleaseScript), "1", key, owner}, &r, err)) return false;
    *done = r.i > 0;
    return true;
  }
  bool ExpireIf(const std::string& key, const std::string& owner, int64_t secs, bool* done,
                std::string* err) override {
    redis::Reply r;
    if (!Do({"EVAL", std::string(kExtendScript), "1", key, owner, std::to_string(secs)}, &r, err)) return false;
    *done = r.i > 0;
    return true;
  }
  bool SetAdd(const std::string& key, const std::string& member, std::string* err) override {
    redis::Reply r;
    return Do({"SADD", key, member}, &r, err);
  }
  bool SetMembers(const std::string& key, std::vector<std::string>* out, std::string* err) override {
    redis::Reply r;
    if (!Do({"SMEMBERS", key}, &r, err)) return false;
    for (const redis::Reply& e : r.elems) out->push_back(e.str);
    return true;
  }
  bool Publish(const std::string& channel, const std::string& message, std::string* err) override {
    redis::Reply r;
    return Do({"PUBLISH", channel, message}, &r, err);
  }

 private:
  // The Redis operations above all pass here, each with its own 10 s limit counted from the call.
  bool Do(const std::vector<std::string>& cmd, redis::Reply* r, std::string* err) {
    return c_->Do(cmd, redis::Deadline::In(kCommandTimeout), r, err);
  }
  std::shared_ptr<redis::Client> c_;
};

// A map of builtins, called directly; its failures turn into the protocol's defaults.
class MapStore final : public Store {
 public:
  explicit MapStore(Value m) : m_(std::move(m)) {}

  bool Set(const std::string& key, const std::string& value, int64_t ttl, std::string*) override {
    Call("set", {runtime::Str(key), runtime::Str(value)});
    if (ttl > 0) Call("expire", {runtime::Str(key), runtime::Int(ttl)});
    return true;
  }
  // A missing builtin, a failed call and an empty text all come out as an absent key. The builtin
  // may answer with the value itself or with an Ok result around it, which is unwrapped.
  bool Get(const std::string& key, std::optional<std::string>* out, std::string*) override {
    out->reset();
    std::optional<Value> v = Call("get", {runtime::Str(key)});
    if (!v) return true;
    std::string text = v->IsResult() && v->AsResult()->ok ? v->AsResult()->val.String() : v->String();
    if (!text.empty()) *out = text;
    return true;
  }
  // Only a boolean true counts as created, so a store that has no setnx or answers in another form
  // never grants a lock.
  bool SetNX(const std::string& key, const std::string& value, int64_t ttl, bool* ok, std::string*) override {
    std::optional<Value> v = Call("setnx", {runtime::Str(key), runtime::Str(value)});
    *ok = v && v->IsBool() && v->B();
    if (*ok && ttl > 0) Call("expire", {runtime::Str(key), runtime::Int(ttl)});
    return true;
  }
  // Gives 0 when incr is missing, fails or answers something that is no integer. rateLimit relies
  // on this: it reports a count of 0 as an error instead of letting the request through.
  bool Incr(const std::string& key, int64_t* out, std::string*) override {
    *out = 0;
    std::optional<Value> v = Call("incr", {runtime::Str(key)});
    std::string convErr;
    if (v && !runtime::AsInt(*v, out, &convErr)) *out = 0;
    return true;
  }
  bool IncrWindow(const std::string& key, int64_t window, int64_t* out, std::string* err) override {
    Incr(key, out, err);
    if (*out == 1) Call("expire", {runtime::Str(key), runtime::Int(window)});
    return true;
  }
  bool Del(const std::string& key, std::string*) override {
    Call("del", {runtime::Str(key)});
    return true;
  }
  bool DelIf(const std::string& key, const std::string& owner, bool* done, std::string* err) override {
    std::optional<std::string> holder;
    Get(key, &holder, err);
    *done = holder && *holder == owner;
    if (*done) Del(key, err);
    return true;
  }
  bool ExpireIf(const std::string& key, const std::string& owner, int64_t secs, bool* done,
                std::string* err) override {
    std::optional<std::string> holder;
    Get(key, &holder, err);
    *done = holder && *holder == owner;
    if (*done) Call("expire", {runtime::Str(key), runtime::Int(secs)});
    return true;
  }
  bool SetAdd(const std::string& key, const std::string& member, std::string*) override {
    Call("sadd", {runtime::Str(key), runtime::Str(member)});
    return true;
  }
  bool SetMembers(const std::string& key, std::vector<std::string>* out, std::string*) override {
    std::optional<Value> v = Call("smembers", {runtime::Str(key)});
    if (v && v->IsList()) {
      for (const Value& item : v->AsList()->Snapshot()) out->push_back(item.String());
    }
    return true;
  }
  bool Publish(const std::string& channel, const std::string& message, std::string*) override {
    Call("publish", {runtime::Str(channel), runtime::Str(message)});
    return true;
  }

 private:
  // Looks the builtin up by name each time and gives nullopt when the entry is absent, is not a
  // builtin or fails. The operations above turn that into their defaults or ignore it.
  std::optional<Value> Call(std::string_view name, std::vector<Value> args) {
    Value fn;
    if (!mapGet(m_, name, &fn) || !fn.IsBuiltin()) return std::nullopt;
    Outcome r = fn.AsBuiltin()->fn(args);
    if (!r.ok()) return std::nullopt;
    return r.value;
  }
  Value m_;
};

// Asks for a Redis client first, so that a store made by store gets the atomic commands although
// it is also a map whose builtins MapStore could call.
std::shared_ptr<Store> storeOf(const Value& v) {
  if (std::shared_ptr<redis::Client> c = redis::clientOf(v)) return std::make_shared<RedisStore>(std::move(c));
  return std::make_shared<MapStore>(v);
}

// The default also stands in for an option that is present but cannot be read as an integer.
int64_t optInt(const Value& opts, std::string_view key, int64_t def) {
  Value v;
  if (!mapGet(opts, key, &v)) return def;
  int64_t n = 0;
  std::string err;
  return runtime::AsInt(v, &n, &err) ? n : def;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through; as signed char
  // they would be negative and fall under the control range. A tab becomes \x09, and a double
  // quote gets a backslash in front.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Makes no connection of its own: it looks up connect in the environment's redis package and calls
// it, so without that package the answer is an error. The returned map starts with _url and then
// takes over the client's entries.
Outcome store(Env* env, Args a) {
  if (a.empty()) return clusterErr("cluster.store(redis_url)");
  ConnTarget target(a[0]);
  Value m = runtime::NewMap();
  m.AsMap()->Set("_url", runtime::Str(target.shown()));
  Value pkgRedis, connect;
  if (env == nullptr || !env->Get("redis", &pkgRedis) || !mapGet(pkgRedis, "connect", &connect) ||
      !connect.IsBuiltin()) {
    return clusterErr("cluster.store: the redis package is not available here");
  }
  // A Secret goes on as it is: the client unwraps it to connect.
  Value arg = target.secret() ? a[0] : runtime::Str(target.text());
  Outcome r = connect.AsBuiltin()->fn(Args(&arg, 1));
  if (!r.ok()) return clusterErr(target.Scrub(r.err->Message()));
  if (!r.value.IsResult() || !r.value.AsResult()->ok || !r.value.AsResult()->val.IsMap()) {
    Value msg;
    if (r.value.IsResult() && !r.value.AsResult()->ok && r.value.AsResult()->err.IsStruct() &&
        r.value.AsResult()->err.AsStruct()->Get("message", &msg)) {
      return clusterErr(target.Scrub(msg.String()));
    }
    return clusterErr("cluster.store: could not connect to " + target.shown());
  }
  const Value& client = r.value.AsResult()->val;
  for (const auto& [k, v] : client.AsMap()->Entries()) m.AsMap()->Set(k, v);
  return runtime::Ok(m);
}

// A fixed window that counts refused requests too: with max 3, the first three calls give true and
// the fourth, counted as 4, gives false, as do later ones until the key expires.
Outcome rateLimit(Args a) {
  if (a.size() < 4) return clusterErr("cluster.rate_limit(store, key, max, window_sec)");
  if (holdsSecret(a[1])) return secretAsData("cluster");
  std::string key = "vorn:ratelimit:" + a[1].String();
  int64_t max = 0, window = 0;
  std::string err;
  if (!runtime::AsInt(a[2], &max, &err)) max = 0;
  if (!runtime::AsInt(a[3], &window, &err)) window = 0;
  err.clear();
  int64_t count = 0;
  if (!storeOf(a[0])->IncrWindow(key, window, &count, &err)) return clusterErr(err);
  // A store that counted nothing cannot tell whether the request is within the limit.
  if (count <= 0) return clusterErr("cluster.rate_limit: the store did not count the request");
  return runtime::Ok(runtime::Bool(count <= max));
}

Outcome counter(Args a) {
  if (a.size() < 2) return clusterErr("cluster.counter(store, key)");
  if (holdsSecret(a[1])) return secretAsData("cluster");
  auto st = storeOf(a[0]);
  std::string key = "vorn:counter:" + a[1].String();
  Value m = runtime::NewMap();
  m.AsMap()->Set("incr", runtime::MakeBuiltin("counter.incr", 0, [st, key](Args) -> Outcome {
                   int64_t n = 0;
                   std::string err;
                   if (!st->Incr(key, &n, &err)) return clusterErr(err);
                   return runtime::Int(n);
                 }));
  m.AsMap()->Set("get", runtime::MakeBuiltin("counter.get", 0, [st, key](Args) -> Outcome {
                   std::optional<std::string> text;
                   std::string err;
                   if (!st->Get(key, &text, &err)) return clusterErr(err);
                   long long n = 0;
                   // An absent key and a text that starts with no number both read as 0. Only the
                   // leading number is taken, so 12abc would read as 12.
                   if (!text || std::sscanf(text->c_str(), "%lld", &n) != 1) n = 0;
                   return runtime::Int(n);
                 }));
  m.AsMap()->Set("reset", runtime::MakeBuiltin("counter.reset", 0, [st, key](Args) -> Outcome {
                   std::string err;
                   if (!st->Del(key, &err)) return clusterErr(err);
                   return runtime::Ok(runtime::Unit());
                 }));
  return runtime::Ok(m);
}

Outcome publish(Args a) {
  if (a.size() < 3) return clusterErr("cluster.publish(store, channel, message)");
  if (holdsSecret(a.subspan(1, 2))) return secretAsData("cluster");
  std::string err;
  if (!storeOf(a[0])->Publish(a[1].String(), a[2].String(), &err)) return clusterErr(err);
  return runtime::Ok(runtime::Unit());
}

// Tries SetNX about every 100 ms until it wins or wait_sec runs out. The stored value is the owner
// text, and release and extend act only while it still matches; their false tells the script that
// the lock has expired or passed to another owner. Callers that give the same owner text count as
// one holder.
Outcome lock(Args a) {
  if (a.size() < 2) return clusterErr("cluster.lock(store, key, opts?)");
  Value opts = a.size() > 2 ? a[2] : Value();
  Value ownerGiven;
  if (holdsSecret(a[1]) || (mapGet(opts, "owner", &ownerGiven) && holdsSecret(ownerGiven))) {
    return secretAsData("cluster");
  }
  std::string key = a[1].String();
  int64_t ttl = optInt(opts, "ttl_sec", 30);
  int64_t wait = optInt(opts, "wait_sec", 10);
  std::string owner = mapGetStr(opts, "owner", "");
  Value ownerVal;
  // Without an owner, or with null, the text is made from the clock in nanoseconds, since it has
  // to tell this holder from others.
  if (!mapGet(opts, "owner", &ownerVal) || ownerVal.IsNull()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    owner = "vorn-" + std::to_string(ns);
  }
  auto st = storeOf(a[0]);
  std::string full = "vorn:lock:" + key;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  bool got = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string err;
    if (!st->SetNX(full, owner, ttl, &got, &err)) return clusterErr(err);
    if (got) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!got) return clusterErr("lock " + quote(key) + " not acquired within " + std::to_string(wait) + "s");
  Value h = runtime::NewMap();
  h.AsMap()->Set("key", runtime::Str(key));
  h.AsMap()->Set("owner", runtime::Str(owner));
  h.AsMap()->Set("release", runtime::MakeBuiltin("lock.release", 0, [st, full, owner](Args) -> Outcome {
                   bool done = false;
                   std::string err;
                   if (!st->DelIf(full, owner, &done, &err)) return clusterErr(err);
                   return runtime::Ok(runtime::Bool(done));
                 }));
  h.AsMap()->Set("extend", runtime::MakeBuiltin("lock.extend", 1, [st, full, owner, ttl](Args x) -> Outcome {
                   int64_t secs = ttl;
                   std::string err;
                   // No argument, or one that is no integer, means the lock's original ttl. The
                   // new time replaces the remaining one: extending by 30 with 5 s left gives 30
                   // s, not 35.
                   if (!x.empty() && !runtime::AsInt(x[0], &secs, &err)) secs = ttl;
                   err.clear();
                   bool done = false;
                   if (!st->ExpireIf(full, owner, secs, &done, &err)) return clusterErr(err);
                   return runtime::Ok(runtime::Bool(done));
                 }));
  return runtime::Ok(h);
}

// A registered node's heartbeat: rewrites the record every period until stopped.
struct Node {
  // Held through shared_ptr by both the heartbeat thread and the deregister builtin, so the Node
  // outlives a handle the script has dropped. The other data members are set before the thread
  // starts and only read afterwards, which is why stopped alone needs mu.
  std::shared_ptr<Store> store;
  std::string key, data;
  int64_t ttl;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  std::shared_ptr<runtime::Context> envCtx;

  // Takes mu itself, so the caller must not hold it; Beat therefore calls it before locking.
  // Calling it again does no harm.
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }

  void Beat() {
    // Whole seconds: ttl 30 beats every 10 s and ttl 5 every second. The margin lets a beat fail
    // without the record expiring at once.
    const auto period = std::chrono::seconds(ttl / 3);
    // The wake is added before Done is checked; the other way round, a context that ended between
    // the two steps could be missed.
    uint64_t wake = envCtx->AddWake([this] { Stop(); });
    if (envCtx->Done()) Stop();
    std::unique_lock lock(mu);
    auto next = std::chrono::steady_clock::now() + period;
    // Ends as soon as stopped is set, even if that happened before the wait began. A false result
    // means that next has arrived and the record is due.
    while (!cv.wait_until(lock, next, [this] { return stopped; })) {
      // mu is free during the store call, which may be slow, so that Stop does not wait behind it.
      // The error of a failed write is dropped, and the next beat tries again.
      lock.unlock();
      std::string err;
      store->Set(key, data, ttl, &err);
      lock.lock();
      // Beats follow a fixed grid instead of drifting by the length of each write. With a 10 s
      // period, a write that ends 25 s after its due time makes the next beat due now, so one
      // follows at once instead of a burst of late ones.
      next = std::max(next + period, std::chrono::steady_clock::now());
    }
    lock.unlock();
    // The wake callback holds a bare this, so it has to go before the thread gives up its
    // reference to the Node.
    if (wake != 0) envCtx->RemoveWake(wake);
  }
};

// The record and the set entry are written before the heartbeat starts, so a store failure reaches
// the script and leaves no thread behind.
Outcome registerNode(Env* env, Args a) {
  if (a.size() < 2) return clusterErr("cluster.register(store, node_id, opts?)");
  Value opts = a.size() > 2 ? a[2] : Value();
  Value metaGiven;
  if (holdsSecret(a[1]) || (mapGet(opts, "metadata", &metaGiven) && holdsSecret(metaGiven))) {
    return secretAsData("cluster");
  }
  std::string id = a[1].String();
  int64_t ttl = optInt(opts, "ttl_sec", 30);
  // The heartbeat runs every ttl/3 whole seconds; below 3 it would never wait.
  if (ttl < 3) return clusterErr("cluster.register: ttl_sec must be at least 3");
  Value meta = runtime::NewMap();
  Value given;
  if (mapGet(opts, "metadata", &given) && given.IsMap()) {
    for (const auto& [k, v] : given.AsMap()->Entries()) meta.AsMap()->Set(k, runtime::Str(v.String()));
  }
  Value rec = runtime::NewMap();
  rec.AsMap()->Set("id", runtime::Str(id));
  rec.AsMap()->Set("metadata", meta);
  rec.AsMap()->Set("registered", runtime::Str(nowRFC3339()));
  std::string data, err;
  if (!jsonBytes(rec, &data, &err)) return clusterErr(err);
  auto node = std::make_shared<Node>();
  node->store = storeOf(a[0]);
  node->key = "vorn:node:" + id;
  node->data = data;
  node->ttl = ttl;
  node->envCtx = env != nullptr ? env->GetContext() : runtime::Context::Background();
  if (!node->store->Set(node->key, data, ttl, &err) || !node->store->SetAdd("vorn:nodes", id, &err)) {
    return clusterErr(err);
  }
  std::thread([node] { node->Beat(); }).detach();
  Value h = runtime::NewMap();
  h.AsMap()->Set("id", runtime::Str(id));
  h.AsMap()->Set("deregister", runtime::MakeBuiltin("node.deregister", 0, [node](Args) -> Outcome {
                   // Stopping comes first, because a heartbeat left running would write the record
                   // back at its next beat.
                   node->Stop();
                   std::string err;
                   if (!node->store->Del(node->key, &err)) return clusterErr(err);
                   return runtime::Ok(runtime::Unit());
                 }));
  return runtime::Ok(h);
}

// The records expire, but an id stays in the vorn:nodes set, and deregister removes only the
// record too. An id without a record is thus a node that is gone, and it is left out.
Outcome nodes(Args a) {
  if (a.empty()) return clusterErr("cluster.nodes(store)");
  auto st = storeOf(a[0]);
  std::vector<std::string> ids;
  std::string err;
  if (!st->SetMembers("vorn:nodes", &ids, &err)) return clusterErr(err);
  std::vector<Value> out;
  for (const std::string& id : ids) {
    std::optional<std::string> text;
    if (!st->Get("vorn:node:" + id, &text, &err)) return clusterErr(err);
    if (!text || text->empty()) continue;
    Value v;
    std::string perr;
    // A record that is not a JSON object still counts as a live node and appears as an empty map.
    if (!jsonParse(*text, &v, &perr) || !v.IsMap()) v = runtime::NewMap();
    out.push_back(v);
  }
  return runtime::Ok(runtime::List(std::move(out)));
}

}  // namespace
}  // namespace cluster

// Only store and register need env: the first finds the redis package through it, the second takes
// the context that ends its heartbeat.
Value packageCluster(Env* env) {
  Value p = pkg();
  set(p, "store", [env](Args a) { return cluster::store(env, a); }, 1);
  set(p, "lock", [](Args a) { return cluster::lock(a); }, 3);
  set(p, "register", [env](Args a) { return cluster::registerNode(env, a); }, 3);
  set(p, "nodes", [](Args a) { return cluster::nodes(a); }, 1);
  set(p, "rate_limit", [](Args a) { return cluster::rateLimit(a); }, 4);
  set(p, "counter", [](Args a) { return cluster::counter(a); }, 2);
  set(p, "publish", [](Args a) { return cluster::publish(a); }, 3);
  return p;
}

}  // namespace vorn::stdlib
