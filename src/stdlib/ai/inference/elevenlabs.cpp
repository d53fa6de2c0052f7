// The `elevenlabs` package: text-to-speech through the ElevenLabs service. `voices` and
// `speak` are single HTTPS requests; `stream` and `stream_ws` read audio chunks from a
// WebSocket while the service synthesises.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "netsafe/url.h"
#include "stdlib/ai/inference/common.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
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

constexpr std::string_view kDefaultBase = "https://api.elevenlabs.io";
// Stands in when the options name no voice_id, both for speak and for the two streaming members.
constexpr std::string_view kDefaultVoice = "21m00Tcm4TlvDq8ikWAM";
// Shared by speak and openStream, so a change here moves the request and the streaming calls
// together.
constexpr std::string_view kDefaultModel = "eleven_turbo_v2_5";
constexpr std::chrono::seconds kVoicesTimeout{15};
constexpr std::chrono::seconds kSpeakTimeout{30};

// Failures here are built through this helper, so that they carry the package name.
Value elErr(std::string_view msg) { return errRes(msg, "elevenlabs"); }

// The API key; false when unset or empty.
bool getElevenLabsKey(const Env* env, std::string* key) {
  return getenv(env, "ELEVENLABS_API_KEY", key) && !key->empty();
}

// The endpoint is a host setting so that tests can stand in for the service.
std::string elevenLabsBase() { return inference::serviceBase("VORN_ELEVENLABS_URL", kDefaultBase); }

// The voice id is escaped as a single path segment, so "a/b" becomes "a%2Fb" and cannot lead to
// another endpoint. The result has no trailing slash, because speak appends a query to it and
// openStream appends "/stream-input".
std::string voicePath(const Value& opts) {
  return "/v1/text-to-speech/" +
         netsafe::EscapeURL(mapGetStr(opts, "voice_id", kDefaultVoice), netsafe::Escape::kPathSegment);
}

// Builds a new map on each call, so the speak body and the first stream message do not share one
// mutable value.
Value voiceSettings() {
  Value s = runtime::NewMap();
  s.AsMap()->Set("stability", runtime::Float(0.5));
  s.AsMap()->Set("similarity_boost", runtime::Float(0.8));
  return s;
}

// The compact JSON of a map the package builds (finite numbers only, so it always encodes).
std::string encode(const Value& v) {
  std::string out, err;
  jsonBytes(v, &out, &err);
  return out;
}

// Going through the JSON encoder escapes quotes and line breaks in the text. An empty text gives
// {"text":""}, the message that stream uses to end its input.
std::string textMessage(std::string_view text) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("text", runtime::Str(text));
  return encode(m);
}

// Quotes the reply body in full, since the service explains its refusals there: status 401 with
// body "bad key" reads "elevenlabs HTTP 401: bad key".
std::string httpStatusError(const httpc::Response& resp) {
  return "elevenlabs HTTP " + std::to_string(resp.status) + ": " + resp.body;
}

Outcome voices(Env* env) {
  std::string key;
  if (!getElevenLabsKey(env, &key)) return elErr("ELEVENLABS_API_KEY required");
  httpc::Request req;
  req.url = elevenLabsBase() + "/v1/voices";
  req.headers = {{"xi-api-key", key}};
  req.timeout = kVoicesTimeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  // An exchange that failed has no meaningful status, so this is tested before the status range.
  if (!resp.ok()) return elErr(resp.error);
  // An error reply is reported as one rather than passed off as an empty list.
  if (resp.status < 200 || resp.status > 299) return elErr(httpStatusError(resp));
  std::vector<Value> out;
  Plain reply;
  std::string err;
  // A successful reply that does not decode, or has no "voices" list, returns an empty list rather
  // than an error.
  if (inference::decodeReply(resp.body, &reply, &err)) {
    const Plain* list = inference::plainMember(reply, "voices");
    if (list != nullptr && list->Is<Plain::List>()) {
      for (const Plain& v : list->As<Plain::List>()) {
        Value m = runtime::NewMap();
        // An entry without an id or name is kept with empty strings, so the result has as many
        // entries as the service listed.
        m.AsMap()->Set("voice_id", runtime::Str(inference::plainText(v, "voice_id", "")));
        m.AsMap()->Set("name", runtime::Str(inference::plainText(v, "name", "")));
        out.push_back(std::move(m));
      }
    }
  }
  return runtime::Ok(runtime::List(std::move(out)));
}

// Sends the whole text in one request and returns the complete audio at once. The secret check
// comes first, so that a secret never becomes text to be spoken.
Outcome speak(Env* env, Args a) {
  if (a.empty()) return elErr("elevenlabs.speak(text, opts?)");
  if (holdsSecret(a[0])) return secretAsData("elevenlabs");
  std::string key;
  if (!getElevenLabsKey(env, &key)) return elErr("ELEVENLABS_API_KEY required");
  Value opts = a.size() > 1 ? a[1] : Value();
  Value body = runtime::NewMap();
  // The display form is used, so a number such as 42 is sent as the text "42".
  body.AsMap()->Set("text", runtime::Str(a[0].String()));
  body.AsMap()->Set("model_id", runtime::Str(mapGetStr(opts, "model", kDefaultModel)));
  body.AsMap()->Set("voice_settings", voiceSettings());
  httpc::Request req;
  req.method = "POST";
  // The default here is an MP3 format, while the streams default to pcm_16000. A script that
  // switches between them without setting output_format gets different audio data.
  req.url = elevenLabsBase() + voicePath(opts) +
            "?output_format=" + inference::queryText(mapGetStr(opts, "output_format", "mp3_44100_128"));
  req.body = encode(body);
  req.headers = {{"xi-api-key", key}, {"Content-Type", "application/json"}};
  req.timeout = kSpeakTimeout;
  httpc::Response resp = inference::serviceClient()->Do(req);
  if (!resp.ok()) return elErr("elevenlabs request: " + resp.error);
  // Only 200 is taken as audio; voices, in contrast, accepts the whole 2xx range.
  if (resp.status != 200) return elErr(httpStatusError(resp));
  Value out = runtime::NewMap();
  // The body is the audio itself, held as raw bytes in a string, and size counts those bytes. The
  // content type comes from the reply, so it follows the output format that was asked for.
  out.AsMap()->Set("audio", runtime::Str(resp.body));
  out.AsMap()->Set("content_type", runtime::Str(resp.Header("Content-Type")));
  out.AsMap()->Set("size", runtime::Int(static_cast<int64_t>(resp.body.size())));
  return runtime::Ok(out);
}

// Opens the synthesis stream and writes its first message; nullptr with the failure to
// connect.
std::shared_ptr<httpc::WsClientConn> openStream(const std::string& key, const Value& opts, int64_t latency,
                                                std::string* err) {
  // Model, voice and output format are fixed in the URL, so they cannot change once the connection
  // is open. The base is the one used for plain requests, converted to a WebSocket scheme.
  std::string url = inference::webSocketBase(elevenLabsBase()) + voicePath(opts) +
                    "/stream-input?model_id=" + inference::queryText(mapGetStr(opts, "model", kDefaultModel)) +
                    "&output_format=" + inference::queryText(mapGetStr(opts, "output_format", "pcm_16000")) +
                    "&optimize_streaming_latency=" + std::to_string(latency);
  std::unique_ptr<httpc::WsClientConn> c = httpc::WsClientConn::Dial(url, {{"xi-api-key", key}}, err);
  if (!c) return nullptr;
  // The opening message carries the settings for the whole stream and must go out before any real
  // text. Its text is a single space because an empty text would mark the end of the input.
  Value first = runtime::NewMap();
  first.AsMap()->Set("text", runtime::Str(" "));
  first.AsMap()->Set("voice_settings", voiceSettings());
  Value gen = runtime::NewMap();
  gen.AsMap()->Set("chunk_length_schedule",
                   runtime::List({runtime::Int(120), runtime::Int(160), runtime::Int(250), runtime::Int(290)}));
  first.AsMap()->Set("generation_config", gen);
  // A failed write here is left to the first recv, which then reads what the service
  // said before it closed (its reason) or the read error.
  std::string ignored;
  c->Send(encode(first), &ignored);
  // Shared ownership is needed because the wrapper closures each keep the connection alive.
  return std::shared_ptr<httpc::WsClientConn>(std::move(c));
}

// The next audio chunk. A message the service sends instead of audio (an error object,
// or text that is no JSON object) is reported rather than taken for the end of audio.
Outcome recvChunk(Env* env, httpc::WsClientConn* c) {
  std::string payload, err;
  // The local shared_ptr keeps the context alive for as long as Recv uses the raw pointer.
  std::shared_ptr<runtime::Context> ctx = env->GetContext();
  if (!c->Recv(&payload, ctx.get(), &err)) return elErr(err);
  Plain msg;
  if (!inference::decodeReply(payload, &msg, &err)) return elErr("parse: " + err);
  if (!msg.Is<Plain::Map>()) return elErr("parse: the message is not a JSON object");
  // A non-null "error" is preferred and "message" is the fallback; either one alone turns the
  // message into a failure.
  const Plain* problem = inference::plainMember(msg, "error");
  if (problem == nullptr || problem->IsNull()) problem = inference::plainMember(msg, "message");
  if (problem != nullptr && !problem->IsNull()) {
    // The wording comes from "message" when it has text, then from the problem if that is a
    // string, else from its JSON. So {"error":"x","message":"quota"} reports "quota", and
    // {"error":{"code":7}} reports {"code":7}.
    std::string text = inference::plainText(msg, "message", "");
    if (text.empty()) text = problem->Is<std::string>() ? problem->As<std::string>() : encode(goToValue(*problem));
    return elErr(text);
  }
  // The audio text is handed on as the service sent it, without decoding, so the script receives
  // the encoded form.
  std::string audio = inference::plainText(msg, "audio", "");
  const Plain* fin = inference::plainMember(msg, "isFinal");
  // A message without audio counts as the end even if it lacks isFinal. With audio the flag
  // decides: {"audio":"xyz"} is not final, {"audio":"xyz","isFinal":true} is. A final chunk can
  // therefore still hold audio, which a reader must use before stopping.
  bool isFinal = audio.empty() || (fin != nullptr && fin->Is<bool>() && fin->As<bool>());
  Value chunk = runtime::NewMap();
  chunk.AsMap()->Set("audio", runtime::Str(audio));
  chunk.AsMap()->Set("is_final", runtime::Bool(isFinal));
  return runtime::Ok(chunk);
}

// Offers no send, because stream has already written the whole text. Both closures share the
// connection, and env is borrowed, so it must outlive recv.
Value wrapElevenLabsStream(Env* env, std::shared_ptr<httpc::WsClientConn> c) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("recv", runtime::MakeBuiltin("elevenlabs.stream.recv", 0,
                                              [c, env](Args) { return recvChunk(env, c.get()); }));
  m.AsMap()->Set("close", runtime::MakeBuiltin("elevenlabs.stream.close", 0, [c](Args) -> Outcome {
    c->Close();
    return runtime::Ok(runtime::Unit());
  }));
  return m;
}

// Writes one text message; the write failure as an Err, since the text would be lost.
Outcome sendText(httpc::WsClientConn* c, std::string_view text) {
  std::string err;
  if (!c->Send(textMessage(text), &err)) return elErr(err);
  return runtime::Ok(runtime::Unit());
}

// The two-way form: the script feeds text through send while it reads chunks with recv. All four
// closures share one connection, which lives until the last of them is gone.
Value wrapElevenLabsBidiStream(Env* env, std::shared_ptr<httpc::WsClientConn> c) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("send", runtime::MakeBuiltin("elevenlabs.ws.send", 1, [c](Args a) -> Outcome {
    if (a.empty()) return elErr("ws.send(text)");
    // Refused before the value is turned into a string, so a secret does not reach the service as
    // text.
    if (holdsSecret(a[0])) return secretAsData("elevenlabs");
    return sendText(c.get(), a[0].String());
  }));
  m.AsMap()->Set("flush", runtime::MakeBuiltin("elevenlabs.ws.flush", 0,
                                               [c](Args) { return sendText(c.get(), ""); }));
  m.AsMap()->Set("recv", runtime::MakeBuiltin("elevenlabs.ws.recv", 0,
                                              [c, env](Args) { return recvChunk(env, c.get()); }));
  m.AsMap()->Set("close", runtime::MakeBuiltin("elevenlabs.ws.close", 0, [c](Args) -> Outcome {
    std::string err;
    // The end of input is announced before the connection closes. A failed write is ignored and
    // close still succeeds, as nothing more will be sent.
    c->Send(textMessage(""), &err);
    c->Close();
    return runtime::Ok(runtime::Unit());
  }));
  return m;
}

Outcome stream(Env* env, Args a) {
  if (a.empty()) return elErr("elevenlabs.stream(text, opts?)");
  if (holdsSecret(a[0])) return secretAsData("elevenlabs");
  std::string key;
  if (!getElevenLabsKey(env, &key)) return elErr("ELEVENLABS_API_KEY required");
  Value opts = a.size() > 1 ? a[1] : Value();
  std::string err;
  // The latency setting can be chosen here and defaults to 4; stream_ws always passes 4.
  std::shared_ptr<httpc::WsClientConn> c = openStream(key, opts, mapGetInt(opts, "optimize_latency", 4), &err);
  if (!c) return elErr("elevenlabs stream connect: " + err);
  // The order matters: openStream has sent the settings, then comes the full text, then the empty
  // text that ends the input. The script is left with calling recv until is_final is true.
  c->Send(textMessage(a[0].String()), &err);
  c->Send(textMessage(""), &err);
  return runtime::Ok(wrapElevenLabsStream(env, c));
}

Outcome streamWS(Env* env, Args a) {
  std::string key;
  if (!getElevenLabsKey(env, &key)) return elErr("ELEVENLABS_API_KEY required");
  // The options are the first argument here, because the text comes later through send.
  Value opts = a.empty() ? Value() : a[0];
  std::string err;
  std::shared_ptr<httpc::WsClientConn> c = openStream(key, opts, 4, &err);
  if (!c) return elErr("elevenlabs ws connect: " + err);
  return runtime::Ok(wrapElevenLabsBidiStream(env, c));
}

}  // namespace

// The closures hold env as a raw pointer, so it must outlive the package value.
Value packageElevenLabs(Env* env) {
  Value p = pkg();
  set(p, "stream", [env](Args a) { return stream(env, a); }, 2);
  set(p, "stream_ws", [env](Args a) { return streamWS(env, a); }, 1);
  set(p, "speak", [env](Args a) { return speak(env, a); }, 2);
  set(p, "voices", [env](Args) { return voices(env); }, 0);
  return p;
}

}  // namespace vorn::stdlib
