// The script response convention: turning a handler's value into an HTTP response
// (status, headers, cookies, body, or a stream with server-sent-event framing).
#include "diag/diag.h"
#include "runtime/errors.h"
#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/web/server/sse.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib::web {

using runtime::Value;

namespace {

// One "data:" line per line of the text: a bare line break inside a data field would
// end the field and lose the rest of the event.
std::string dataLines(std::string_view text) {
  std::string out = "data: ";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out.push_back(c);
    }
  }
  return out + "\n\n";
}

bool mapHas(const Value& m, std::string_view key, Value* out) {
  return m.IsMap() && m.AsMap()->Get(key, out);
}

// An Err payload as a client may see it: an `Error` record, and each record in its
// causes, without `at`, which names the program's file and line.
Value withoutPlaces(const Value& e, int depth = 0) {
  if (!runtime::IsError(e)) return e;
  auto fields = e.AsStruct()->FieldsSnapshot();
  for (auto& [name, v] : fields) {
    if (name == "at") v = Value();
    // A cause chain this deep is cut rather than walked further.
    if (name == "cause") v = depth < 64 ? withoutPlaces(v, depth + 1) : Value();
  }
  return runtime::Struct("Error", std::move(fields), e.AsStruct()->OrderSnapshot());
}

}  // namespace

void ResponseWriter::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::Add(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

bool ResponseWriter::Has(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  w.WriteFull(status, body);
}

std::string sniffType(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && body[i] == '<') return "text/html; charset=utf-8";
  for (unsigned char c : body.substr(0, 512)) {
    if (c < 9 || (c > 13 && c < 32 && c != 27)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Value respMap(int64_t status, std::string_view body, std::string_view type) {
  // Never destroyed: responses may outlive static destruction.
  static const MapKey& statusKey = *new MapKey("status");
  static const MapKey& bodyKey = *new MapKey("body");
  static const MapKey& typeKey = *new MapKey("type");
  Value m = runtime::NewMap();
  runtime::MapObj* map = m.AsMap();
  map->ReserveUnlocked(3);
  setNew(map, statusKey, runtime::Int(status));
  setNew(map, bodyKey, runtime::Str(body));
  setNew(map, typeKey, runtime::Str(type));
  return m;
}

Value errWeb(std::string_view message) { return errRes(message, "web"); }

void logFailure(runtime::Env* env, std::string_view what, const Request& r,
                const runtime::HostErr& raised, const Value& result) {
  if (env == nullptr || !env->Stderr) return;
  std::string text;
  if (raised) {
    text = raised->Message();
  } else if (result.IsResult() && !result.AsResult()->ok) {
    text = displayOf(result.AsResult()->err);
  } else {
    return;
  }
  // The path as sent: its decoded form could hold line breaks and forge log lines.
  env->Stderr->Write(std::string(what) + ": " + r.method + " " + r.rawPath + ": " + text + "\n");
}

std::string formatSSEChunk(const Value& item, bool sse) {
  if (!sse) return displayOf(item);
  if (item.IsStr()) {
    std::string s(item.S());
    if (s.starts_with("data:") || s.starts_with("event:")) {
      if (!s.ends_with("\n")) s.push_back('\n');
      if (!s.ends_with("\n\n")) s.push_back('\n');
      return s;
    }
    return dataLines(s);
  }
  if (item.IsMap()) {
    Value kind;
    if (item.AsMap()->Get("kind", &kind) && kind.IsStr()) {
      if (kind.S() == "done") return "data: [DONE]\n\n";
      if (kind.S() == "text") return dataLines(mapGetStr(item, "text", ""));
      if (kind.S() == "error")
        return "event: error\n" + dataLines(mapGetStr(item, "error", "error"));
    }
    std::string out;
    Value ev;
    if (item.AsMap()->Get("event", &ev)) {
      std::string e = displayOf(ev);
      if (!e.empty()) out = "event: " + e + "\n";
    }
    Value data;
    return out + dataLines(item.AsMap()->Get("data", &data) ? displayOf(data) : item.String());
  }
  return dataLines(displayOf(item));
}

void writeVornResponse(ResponseWriter& w, const Value& value) {
  Value v = value;
  if (v.IsResult()) {
    if (!v.AsResult()->ok) {
      writeError(w, 500, displayOf(withoutPlaces(v.AsResult()->err)));
      return;
    }
    v = v.AsResult()->val;
  }
  int64_t status = 200;
  std::string type = "text/plain; charset=utf-8";
  // A map's own display text is its body only when it names none. A text body is sent
  // from the value itself: a large one is never copied.
  Value x;
  Value bodyValue = v.IsMap() && mapHas(v, "body", &x) ? x : v;
  std::string bodyText;
  std::string_view body;
  if (bodyValue.IsStr()) {
    body = bodyValue.S();
  } else {
    bodyText = bodyValue.String();
    body = bodyText;
  }
  bool streams = false, sse = false;
  Value stream;
  bool typeFromHeaders = false;
  if (v.IsMap()) {
    if (mapHas(v, "status", &x)) {
      int64_t s;
      std::string err;
      if (runtime::AsInt(x, &s, &err)) status = s;
    }
    if (mapHas(v, "type", &x)) type = displayOf(x);
    if (mapHas(v, "headers", &x) && x.IsMap()) {
      for (const auto& [k, hv] : x.AsMap()->Entries()) {
        std::string name(k.S());
        std::string val = displayOf(hv);
        if (!headerNameSafe(name) || !headerSafe(val)) continue;
        if (equalFold(name, "Set-Cookie")) {
          w.Add("Set-Cookie", val);
        } else {
          std::string canon = canonicalHeader(name);
          if (canon == "Content-Type") typeFromHeaders = true;
          w.Set(canon, val);
        }
      }
    }
    if (mapHas(v, "cookies", &x)) {
      auto addCookie = [&w](const std::string& c) {
        if (!c.empty() && headerSafe(c)) w.Add("Set-Cookie", c);
      };
      if (x.IsStr()) {
        addCookie(std::string(x.S()));
      } else if (x.IsList()) {
        for (const Value& c : x.AsList()->Snapshot()) addCookie(displayOf(c));
      }
    }
    if (mapHas(v, "stream", &stream)) streams = true;
    if (mapHas(v, "sse", &x)) sse = x.IsTruthy();
    if (streams && !sse && type.find("text/event-stream") != std::string::npos) sse = true;
  }
  if (status < 100 || status > 999) {
    status = 500;
    type = "text/plain; charset=utf-8";
    body = "invalid HTTP response status";
    streams = false;
  }
  if (!streams) {
    if (!type.empty() && headerSafe(type) && !typeFromHeaders) w.Set("Content-Type", type);
    w.WriteFull(static_cast<int>(status), body);
    return;
  }
  if (!type.empty() && headerSafe(type)) w.Set("Content-Type", type);
  if (sse) {
    w.Set("Cache-Control", "no-cache");
    w.Set("Connection", "keep-alive");
    w.Set("X-Accel-Buffering", "no");
  }
  if (!w.StartStream(static_cast<int>(status))) return;
  runtime::Ref<runtime::IterObj> it;
  std::string err;
  if (!runtime::AsIter(stream, &it, &err)) {
    w.WriteChunk("data: {\"error\":" + runtime::QuoteString(err) + "}\n\n");
    w.EndStream();
    return;
  }
  auto* chan = dynamic_cast<ChanSSEIter*>(it.get());
  Value item;
  bool alive = true;
  // A channel may stay quiet for long: between its texts the writer looks for a
  // client that has gone, so that the senders learn of it.
  auto next = [&]() {
    if (chan == nullptr) return it->Next(&item);
    while (true) {
      SSEQueue::Got got = chan->NextFor(&item, std::chrono::milliseconds(500));
      if (got != SSEQueue::Got::kIdle) return got == SSEQueue::Got::kText;
      if (w.ClientGone()) {
        alive = false;
        return false;
      }
    }
  };
  while (next()) {
    std::string chunk = formatSSEChunk(item, sse);
    if (chunk.empty()) continue;
    if (!w.WriteChunk(chunk)) {
      alive = false;
      break;
    }
  }
  // Senders of a channel must not wait for a reader that has gone.
  if (chan != nullptr) chan->Abandon();
  if (alive) w.EndStream();
}

}  // namespace vorn::stdlib::web
