// The `webrtc` package: a signalling hub that lets browser peers, each on a WebSocket
// connection, meet in named rooms and relay offers, answers, ICE candidates and free
// signals to each other as JSON text; plus a default list of STUN servers.
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/web/packages.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
using web::displayOf;

namespace {

using SendFn = std::function<void(const std::string&)>;
using Sender = std::shared_ptr<const SendFn>;

// Texts to send once the hub's lock is released, in order: a peer's send function may
// call back into the hub, and a slow peer must not hold up the others.
using Outbox = std::vector<std::pair<Sender, std::string>>;

// Call it with mu_ released. Each entry shares ownership of its send function, so a peer that
// leaves between the collecting and this loop still has a live function to be called, and may get
// one last text.
void deliver(const Outbox& out) {
  for (const auto& [to, text] : out) (*to)(text);
}

Value rtcErr(std::string_view m) { return errRes(m, "webrtc"); }

std::string encode(const Value& m) {
  std::string out, err;
  jsonBytes(m, &out, &err);
  return out;
}

Value obj(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value m = runtime::NewMap();
  for (const auto& [k, v] : kv) m.AsMap()->Set(k, v);
  return m;
}

// Keeps, per room, a map from peer id to that peer's send function. Each connection has its own
// Serve call, which holds the connection's id and room as locals; those two are either both empty
// or both set. A room exists only while it has a peer: Join creates it and adds the newcomer under
// one lock, and Leave erases it with its last peer.
class Hub {
 public:
  explicit Hub(runtime::Env* env) : env_(env) {}

  // Returns a copy made under the lock, in name order, so the caller can go through it while peers
  // come and go.
  std::vector<std::string> Rooms() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, peers] : rooms_) out.push_back(name);
    return out;
  }

  std::vector<std::string> Peers(const std::string& room) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Looked up with find, because rooms_[room] would create an empty room just by asking for one.
    auto it = rooms_.find(room);
    if (it != rooms_.end()) {
      for (const auto& [id, fn] : it->second) out.push_back(id);
    }
    return out;
  }

  // The signalling loop of one connection object.
  void Serve(const Value& conn) {
    if (!env_->Call) return;
    Value send, recv;
    if (!mapGet(conn, "send", &send) || !send.IsCallable()) return;
    mapGet(conn, "recv", &recv);
    runtime::Env* env = env_;
    // The captured `send` value is kept for as long as a room or an outbox holds this Sender. The
    // outcome of the call is dropped, so a failed send does not take the peer out of its room;
    // that happens when its own loop ends or it leaves or joins anew.
    Sender self = std::make_shared<const SendFn>([env, send](const std::string& text) {
      Value args[1] = {runtime::Str(text)};
      env->Call(send, args);
    });
    // Both empty means in no room. Join fills them in and Leave clears them; Relay and Broadcast
    // refuse while `room` is empty.
    std::string id, room;
    while (true) {
      Outcome r = env_->Call(recv, {});
      if (!r.ok()) break;
      Value v = r.value;
      // recv may hand back a plain value or a Result. A Result is unwrapped once, and a failed one
      // ends the loop just as a failed call does.
      if (v.IsResult()) {
        if (!v.AsResult()->ok) break;
        v = v.AsResult()->val;
      }
      std::string text = displayOf(v);
      size_t a = text.find_first_not_of(" \t\r\n");
      // Blank text is skipped without an answer. Past this point a character other than white
      // space exists, so the search for the last one below cannot fail: "\n{}\r\n" has its first
      // at 1 and its last at 2, which leaves two characters.
      if (a == std::string::npos) continue;
      text = text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
      Value msg;
      std::string err;
      // Lists, numbers and other JSON values that are neither map nor null get the same answer as
      // broken text, and the connection goes on. Null passes as an empty map, so it ends as an
      // unknown type.
      if (!jsonParse(text, &msg, &err) || !(msg.IsMap() || msg.IsNull())) {
        Error(*self, "invalid json");
        continue;
      }
      if (msg.IsNull()) msg = runtime::NewMap();
      Value t;
      // A missing `type`, or one that is not text, becomes "" and falls through to the unknown
      // type answer.
      std::string type = msg.AsMap()->Get("type", &t) && t.IsStr() ? std::string(t.S()) : "";
      if (type == "join") {
        Join(msg, self, &id, &room);
      } else if (type == "leave") {
        // Sent in no room, this changes nothing, but the "left" answer below still goes out.
        Leave(&id, &room);
        (*self)(encode(obj({{"type", runtime::Str("left")}})));
      } else if (type == "offer" || type == "answer" || type == "ice" || type == "signal") {
        // The four types share one path because the hub reads only `to` and passes the rest of the
        // message along.
        Relay(msg, *self, id, room);
      } else if (type == "broadcast") {
        Broadcast(msg, *self, id, room);
      } else {
        Error(*self, "unknown type: " + type);
      }
    }
    // Reached however the loop ended, so the others hear of a dropped connection too. After an
    // explicit leave both strings are empty and this does nothing.
    Leave(&id, &room);
  }

 private:
  // Missing members and members that are not text both read as "", so a join with {"room": 5}
  // lands in "default".
  static std::string textMember(const Value& msg, const char* key) {
    Value v;
    return msg.AsMap()->Get(key, &v) && v.IsStr() ? std::string(v.S()) : "";
  }

  void Error(const SendFn& self, const std::string& m) {
    self(encode(obj({{"message", runtime::Str(m)}, {"type", runtime::Str("error")}})));
  }

  // The old room is left first, which keeps a connection in one room at most. It also frees the
  // old id: joining the same room again under the same name needs no suffix unless another peer
  // takes it in between, though the others see peer-left and then peer-joined.
  void Join(const Value& msg, const Sender& self, std::string* id, std::string* room) {
    Leave(id, room);
    std::string r = textMember(msg, "room");
    if (r.empty()) r = "default";
    std::string me = textMember(msg, "peer");
    // Runs outside mu_, which is why seq_ is atomic.
    if (me.empty()) me = "peer-" + std::to_string(++seq_);
    std::vector<Value> others;
    Outbox out;
    {
      std::lock_guard lock(mu_);
      auto& peers = rooms_[r];
      // An id already taken gets a suffix, tried until one is free: a newcomer never
      // replaces another peer, not even one whose own id carries a suffix.
      for (std::string base = me; peers.count(me) != 0;) me = base + "-" + std::to_string(++seq_);
      // Built only now, since the note must carry the id the loop above settled on.
      std::string note =
          encode(obj({{"peer", runtime::Str(me)}, {"type", runtime::Str("peer-joined")}}));
      for (const auto& [pid, fn] : peers) {
        others.push_back(runtime::Str(pid));
        out.emplace_back(fn, note);
      }
      // Added after the loop over `peers`, so the newcomer is neither in its own list nor told of
      // its own arrival.
      peers[me] = self;
    }
    *id = me;
    *room = r;
    out.emplace_back(self, encode(obj({{"peer", runtime::Str(me)},
                                       {"room", runtime::Str(r)},
                                       {"type", runtime::Str("welcome")}})));
    // With nobody else in the room, `peers` is a default Value and not an empty list.
    out.emplace_back(self, encode(obj({{"peers", others.empty() ? Value() : runtime::List(others)},
                                       {"type", runtime::Str("peers")}})));
    deliver(out);
  }

  void Leave(std::string* id, std::string* room) {
    if (id->empty() || room->empty()) return;
    Outbox out;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(*room);
      if (it != rooms_.end()) {
        // Erased before the notes are collected, so the one leaving gets no peer-left about
        // itself.
        it->second.erase(*id);
        std::string note =
            encode(obj({{"peer", runtime::Str(*id)}, {"type", runtime::Str("peer-left")}}));
        for (const auto& [pid, fn] : it->second) out.emplace_back(fn, note);
        if (it->second.empty()) rooms_.erase(it);
      }
    }
    id->clear();
    room->clear();
    deliver(out);
  }

  void Relay(const Value& msg, const SendFn& self, const std::string& id, const std::string& room) {
    if (room.empty()) return Error(self, "join a room first");
    std::string to = textMember(msg, "to");
    if (to.empty()) return Error(self, "missing to");
    // The hub's own values replace whatever the sender put in `from` and `room`, so the receiver
    // sees the id that was registered at join.
    msg.AsMap()->Set("from", runtime::Str(id));
    msg.AsMap()->Set("room", runtime::Str(room));
    // Takes a share of the send function under the lock and calls it after release. Only the
    // sender's own room is searched, so an id in another room counts as not found.
    Sender target;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(room);
      if (it != rooms_.end()) {
        auto p = it->second.find(to);
        if (p != it->second.end()) target = p->second;
      }
    }
    if (!target) return Error(self, "peer not found: " + to);
    (*target)(encode(msg));
  }

  // Unlike Relay, builds a new message: only `payload` is taken over, and other members the sender
  // added are lost. The text is encoded once and used for each receiver, the sender left out.
  void Broadcast(const Value& msg, const SendFn& self, const std::string& id,
                 const std::string& room) {
    if (room.empty()) return Error(self, "join a room first");
    Value payload;
    msg.AsMap()->Get("payload", &payload);
    std::string text = encode(obj({{"from", runtime::Str(id)},
                                   {"payload", payload},
                                   {"room", runtime::Str(room)},
                                   {"type", runtime::Str("broadcast")}}));
    Outbox out;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(room);
      if (it == rooms_.end()) return;
      for (const auto& [pid, fn] : it->second) {
        if (pid != id) out.emplace_back(fn, text);
      }
    }
    deliver(out);
  }

  runtime::Env* env_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Sender>> rooms_;  // guarded by mu_
  // One counter for all rooms, used both for made-up ids and for suffixes, so numbers within a
  // room may have gaps.
  std::atomic<uint64_t> seq_{0};
};

// The builtin shares ownership of the hub, which lives on while any handler is held. A call lasts
// as long as the connection's message loop.
Value signalBuiltin(const std::shared_ptr<Hub>& hub) {
  return runtime::MakeBuiltin("webrtc.signal", 1, [hub](Args a) -> Outcome {
    if (a.empty()) return rtcErr("handler(conn)");
    hub->Serve(a[0]);
    return runtime::Ok(runtime::Unit());
  });
}

// Each call makes a separate hub, and peers of two hubs do not meet even in rooms of the same
// name. The four members share this one.
Value newHub(runtime::Env* env) {
  auto hub = std::make_shared<Hub>(env);
  Value m = runtime::NewMap();
  auto* mp = m.AsMap();
  mp->Set("handler", runtime::MakeBuiltin("webrtc.hub.handler", 0,
                                          [hub](Args) -> Outcome { return signalBuiltin(hub); }));
  // Calls the app's own `ws` member with the path and a fresh handler. Attaching one hub at
  // several paths lets their connections meet in the same rooms.
  mp->Set("attach", runtime::MakeBuiltin("webrtc.hub.attach", 2, [hub, env](Args a) -> Outcome {
            if (a.size() < 2) return rtcErr("hub.attach(app, path)");
            Value ws;
            if (!a[0].IsMap() || !a[0].AsMap()->Get("ws", &ws))
              return rtcErr("hub.attach: expected web.app()");
            if (!env->Call) return rtcErr("runtime Call not configured");
            Value args[2] = {runtime::Str(displayOf(a[1])), signalBuiltin(hub)};
            Outcome r = env->Call(ws, args);
            if (!r.ok()) return rtcErr(r.err->Message());
            return runtime::Ok(runtime::Unit());
          }));
  mp->Set("rooms", runtime::MakeBuiltin("webrtc.hub.rooms", 0,
                                        [hub](Args) -> Outcome { return strList(hub->Rooms()); }));
  mp->Set("peers", runtime::MakeBuiltin("webrtc.hub.peers", 1, [hub](Args a) -> Outcome {
            if (a.empty()) return rtcErr("hub.peers(room)");
            return strList(hub->Peers(displayOf(a[0])));
          }));
  return m;
}

}  // namespace

Value packageWebRTC(runtime::Env* env) {
  Value p = pkg();
  set(
      p, "hub", [env](Args) -> Outcome { return newHub(env); }, 0);
  set(
      p, "ice_servers",
      [](Args) -> Outcome {
        // Maps with a `urls` member, the shape a browser's RTCPeerConnection takes in its
        // iceServers list.
        return runtime::List({obj({{"urls", runtime::Str("stun:stun.l.google.com:19302")}}),
                              obj({{"urls", runtime::Str("stun:stun1.l.google.com:19302")}})});
      },
      0);
  return p;
}

}  // namespace vorn::stdlib
