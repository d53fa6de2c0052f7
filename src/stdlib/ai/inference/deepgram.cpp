// The `deepgram` package: speech-to-text through the Deepgram service, one recording
// per HTTPS request (`transcribe`) or live audio over a WebSocket (`stream`).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "stdlib/ai/inference/common.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/web/http/client.h"
#include "stdlib/web/ws_client.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Used when VORN_DEEPGRAM_URL gives no other base. The live stream starts from the same base, with
// its scheme changed for WebSocket.
constexpr std::string_view kDefaultBase = "https://api.deepgram.com";
// One request carries the whole recording and waits for the finished transcript, so this limit has
// to cover both upload and recognition.
constexpr std::chrono::seconds kTranscribeTimeout{120};

// Failures here are built through this helper, so that they carry the package name.
Value dgErr(std::string_view msg) { return errRes(msg, "deepgram"); }

// The API key; false when unset or empty.
bool getDeepgramKey(const Env* env, std::string* key) {
  return getenv(env, "DEEPGRAM_API_KEY", key) && !key->empty();
}

// The endpoint is a host setting so that tests can stand in for the service.
std::string deepgramBase() { return inference::serviceBase("VORN_DEEPGRAM_URL", kDefaultBase); }

// The first element of a non-empty list member, or null.
const Plain* firstOf(const Plain& obj, std::string_view key) {
  // A missing member, a member that is no list and an empty list all end as null, so callers test
  // once per level. The result points into obj and must not outlive it.
  const Plain* list = inference::plainMember(obj, key);
  if (list == nullptr || !list->Is<Plain::List>() || list->As<Plain::List>().empty()) return nullptr;
  return &list->As<Plain::List>().front();
}

// A missing or non-numeric member reads as 0.0, so a caller cannot tell an absent confidence from
// a reported zero.
double plainNumber(const Plain& obj, std::string_view key) {
  const Plain* n = inference::plainMember(obj, key);
  return n != nullptr && n->Is<double>() ? n->As<double>() : 0.0;
}

// Only a JSON true counts: a missing member, null or the string "true" reads as false.
bool plainFlag(const Plain& obj, std::string_view key) {
  const Plain* b = inference::plainMember(obj, key);
  return b != nullptr && b->Is<bool>() && b->As<bool>();
}

// Builds the request from either a URL or a local file, then digs the best-placed alternative out
// of the reply. Usage, key, file, transport and status failures each return early with their own
// message.
Outcome transcribe(Env* env, Args a) {
  if (a.empty()) return dgErr("deepgram.transcribe(audio_url_or_data, opts?)");
  std::string key;
  if (!getDeepgramKey(env, &key)) return dgErr("DEEPGRAM_API_KEY required");
  std::string source = a[0].String();
  Value opts = a.size() > 1 ? a[1] : Value();
  httpc::Request req;
  req.method = "POST";
  // Option values are escaped because they come from the script and would otherwise be able to add
  // query parameters. Punctuation and smart formatting are fixed on here, while stream takes them
  // from its options.
  req.url = deepgramBase() + "/v1/listen?model=" + inference::queryText(mapGetStr(opts, "model", "nova-2")) +
            "&language=" + inference::queryText(mapGetStr(opts, "language", "en")) + "&punctuate=true&smart_format=true";
  std::string contentType;
  if (source.starts_with("http://") || source.starts_with("https://")) {
    Value body = runtime::NewMap();
    body.AsMap()->Set("url", runtime::Str(source));
    std::string err;
    jsonBytes(body, &req.body, &err);
    contentType = "application/json";
  } else {
    int code = 0;
    if (!readFile(source, &req.body, &code)) return dgErr("open audio: " + pathError("open", source, code));
    contentType = "audio/wav";
  }
  req.headers = {{"Authorization", "Token " + key}, {"Content-Type", contentType}};
  req.timeout = kTranscribeTimeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  // An exchange that failed has no meaningful status, so this check comes before the one on the
  // HTTP status.
  if (!resp.ok()) return dgErr("deepgram request: " + resp.error);
  if (resp.status != 200) return dgErr("deepgram HTTP " + std::to_string(resp.status) + ": " + resp.body);
  Plain reply;
  std::string err;
  // A 200 reply that is not a JSON object becomes an empty map, so the call still succeeds, with
  // an empty transcript, confidence 0.0 and an empty raw map.
  if (!inference::decodeReply(resp.body, &reply, &err) || !reply.Is<Plain::Map>()) reply = Plain::MapOf({});
  std::string transcript;
  double confidence = 0.0;
  // Only the first alternative of the first channel is read. For
  // {"results":{"channels":[{"alternatives":[{"transcript":"hi","confidence":0.9}]}]}} that gives
  // "hi" and 0.9; a gap at any level leaves the defaults set above.
  const Plain* results = inference::plainMember(reply, "results");
  const Plain* channel = results != nullptr ? firstOf(*results, "channels") : nullptr;
  const Plain* alt = channel != nullptr ? firstOf(*channel, "alternatives") : nullptr;
  if (alt != nullptr) {
    transcript = inference::plainText(*alt, "transcript", "");
    confidence = plainNumber(*alt, "confidence");
  }
  Value out = runtime::NewMap();
  out.AsMap()->Set("transcript", runtime::Str(transcript));
  out.AsMap()->Set("confidence", runtime::Float(confidence));
  // The whole decoded reply goes along, so that further channels and alternatives stay within the
  // script's reach.
  out.AsMap()->Set("raw", goToValue(reply));
  return runtime::Ok(out);
}

// The event map of one message of the live stream.
Value streamEvent(const Plain& msg) {
  Value ev = runtime::NewMap();
  std::string type = inference::plainText(msg, "type", "");
  ev.AsMap()->Set("event", runtime::Str(type));
  if (type == "Results") {
    // In a live message the channel is a single object, not a list as in the transcribe reply, so
    // only the alternatives go through firstOf.
    const Plain* channel = inference::plainMember(msg, "channel");
    const Plain* alt = channel != nullptr ? firstOf(*channel, "alternatives") : nullptr;
    // Without an alternative the transcript and confidence keys are left out, while the two flags
    // below are still set.
    if (alt != nullptr) {
      ev.AsMap()->Set("transcript", runtime::Str(inference::plainText(*alt, "transcript", "")));
      ev.AsMap()->Set("confidence", runtime::Float(plainNumber(*alt, "confidence")));
    }
    ev.AsMap()->Set("is_final", runtime::Bool(plainFlag(msg, "is_final")));
    ev.AsMap()->Set("speech_final", runtime::Bool(plainFlag(msg, "speech_final")));
  } else if (type == "UtteranceEnd") {
    // This message has no transcript of its own. The empty text and raised flags let a script that
    // only watches the flags notice the end of speech. Other message types yield just the event
    // key.
    ev.AsMap()->Set("transcript", runtime::Str(""));
    ev.AsMap()->Set("is_final", runtime::Bool(true));
    ev.AsMap()->Set("speech_final", runtime::Bool(true));
  }
  return ev;
}

// Each closure holds its own reference to the connection, which lives as long as one of them does.
// The env pointer is borrowed and must outlive the recv function.
Value wrapDeepgramStream(Env* env, std::shared_ptr<httpc::WsClientConn> c) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("send", runtime::MakeBuiltin("deepgram.stream.send", 1, [c](Args a) -> Outcome {
    if (a.empty()) return dgErr("stream.send(data)");
    if (holdsSecret(a[0])) return secretAsData("deepgram");
    std::string err;
    // Audio goes out as binary frames, which keeps it apart from the JSON control messages that
    // close and keep_alive send through Send.
    if (!c->SendBinary(a[0].String(), &err)) return dgErr(err);
    return runtime::Ok(runtime::Unit());
  }));
  m.AsMap()->Set("recv", runtime::MakeBuiltin("deepgram.stream.recv", 0, [c, env](Args) -> Outcome {
    std::string payload, err;
    // The context is fetched for each call, and the local shared_ptr keeps it alive while Recv
    // works with the raw pointer.
    std::shared_ptr<runtime::Context> ctx = env->GetContext();
    if (!c->Recv(&payload, ctx.get(), &err)) return dgErr(err);
    Plain msg;
    if (!inference::decodeReply(payload, &msg, &err)) return dgErr("parse: " + err);
    if (!msg.Is<Plain::Map>()) return dgErr("parse: the message is not a JSON object");
    return runtime::Ok(streamEvent(msg));
  }));
  m.AsMap()->Set("close", runtime::MakeBuiltin("deepgram.stream.close", 0, [c](Args) -> Outcome {
    std::string err;
    // The service is told that the audio has ended before the connection closes. A failed write is
    // ignored, since the connection is being given up anyway.
    c->Send(R"({"type": "CloseStream"})", &err);
    c->Close();
    return runtime::Ok(runtime::Unit());
  }));
  m.AsMap()->Set("keep_alive", runtime::MakeBuiltin("deepgram.stream.keep_alive", 0, [c](Args) -> Outcome {
    std::string err;
    c->Send(R"({"type": "KeepAlive"})", &err);
    return runtime::Ok(runtime::Unit());
  }));
  return m;
}

Outcome stream(Env* env, Args a) {
  std::string key;
  if (!getDeepgramKey(env, &key)) return dgErr("DEEPGRAM_API_KEY required");
  Value opts = a.empty() ? Value() : a[0];
  // A key given in the options replaces the one from the environment; an explicit null keeps the
  // environment key.
  if (Value given; mapGet(opts, "api_key", &given) && !given.IsNull()) key = SecretString(given);
  auto text = [&](std::string_view name, std::string_view def) {
    return "&" + std::string(name) + "=" + inference::queryText(mapGetStr(opts, name, def));
  };
  auto number = [&](std::string_view name, int64_t def) {
    return "&" + std::string(name) + "=" + std::to_string(mapGetInt(opts, name, def));
  };
  auto flag = [&](std::string_view name) {
    return "&" + std::string(name) + "=" + (inference::optionFlag(opts, name) ? "true" : "false");
  };
  // Each piece starts with "&", so substr(1) below drops the first one:
  // "&model=nova-2&language=en" becomes "model=nova-2&language=en". A new parameter can be added
  // anywhere if it keeps that leading "&".
  std::string query = text("model", "nova-2") + text("language", "en") + text("encoding", "linear16") +
                      number("sample_rate", 16000) + number("channels", 1) + flag("punctuate") +
                      flag("smart_format") + flag("interim_results") + number("endpointing", 300) +
                      flag("vad_events") + number("utterance_end_ms", 1000);
  std::string url = inference::webSocketBase(deepgramBase()) + "/v1/listen?" + query.substr(1);
  std::string err;
  std::unique_ptr<httpc::WsClientConn> c =
      httpc::WsClientConn::Dial(url, {{"Authorization", "Token " + key}}, &err);
  if (!c) return dgErr("deepgram stream connect: " + err);
  // Dial hands over sole ownership, which is turned into shared ownership because four closures
  // will use the connection.
  return runtime::Ok(wrapDeepgramStream(env, std::shared_ptr<httpc::WsClientConn>(std::move(c))));
}

}  // namespace

// Both members capture env as a raw pointer, so it must outlive the package value.
Value packageDeepgram(Env* env) {
  Value p = pkg();
  set(p, "stream", [env](Args a) { return stream(env, a); }, 1);
  set(p, "transcribe", [env](Args a) { return transcribe(env, a); }, 2);
  return p;
}

}  // namespace vorn::stdlib
