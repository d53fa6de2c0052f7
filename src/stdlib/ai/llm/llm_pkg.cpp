// The `llm` package: chat, structured extraction, streaming, tools, agents and client
// objects over the provider settings of the environment.
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/iter.h"
#include "stdlib/ai/llm/llm.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

Value errLLM(std::string_view msg) { return errRes(msg, "llm"); }

// JSON numbers as scripts get them from extraction: whole numbers become ints.
Value wholeInts(const Value& v) {
  if (v.IsFloat()) {
    double f = v.F();
    // The bound keeps the cast inside int64_t, whose largest value is about 9.223e18; casting a
    // larger double would be undefined behaviour. So 3.0 becomes 3, while 2.5, 1e19, infinity and
    // NaN stay floats.
    if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.2e18) return runtime::Int(static_cast<int64_t>(f));
    return v;
  }
  if (v.IsList()) {
    std::vector<Value> items;
    for (const Value& it : v.AsList()->Snapshot()) items.push_back(wholeInts(it));
    return runtime::List(std::move(items));
  }
  if (v.IsMap()) {
    Value out = runtime::NewMap();
    for (const Value& k : v.AsMap()->Keys()) {
      Value item;
      v.AsMap()->Get(k.S(), &item);
      out.AsMap()->Set(k, wholeInts(item));
    }
    return out;
  }
  return v;
}

// Hands the script the reply's text alone; whatever tool calls the result carries are not passed
// on.
Outcome chat(Env* env, Args args) {
  Value opts;
  std::vector<Value> msgs;
  std::string err;
  if (!llm::parseChatMessages(env, args, &opts, &msgs, &err)) return errLLM(err);
  llm::ChatResult r = llm::chatCompletions(env, opts, msgs, {});
  if (!r.err.empty()) return errLLM(r.err);
  return runtime::Ok(runtime::Str(r.text));
}

// Builds a one-off agent and runs it on the first argument. Settings start from the environment's
// defaults and the caller's map is laid over them.
Outcome ask(Env* env, Args args) {
  if (args.empty()) return errLLM("llm.ask(prompt, tools?, opts?)");
  // Must come before the prompt is turned into text and sent, because after that a secret would
  // already be part of the conversation.
  if (llm::conversationHoldsSecret(args)) return secretAsData("llm");
  Value opts = llm::defaultLLMOpts(env);
  std::vector<Value> tools;
  // The second argument decides the form. A list holds the tools and a third argument may then
  // hold options, as in ask("q", [t], {model: "m"}); a map holds the options and may carry the
  // tools under its "tools" key.
  if (args.size() > 1 && args[1].IsList()) {
    tools = args[1].AsList()->Snapshot();
    if (args.size() > 2 && args[2].IsMap()) opts = llm::mergeOpts(opts, args[2]);
  } else if (args.size() > 1 && args[1].IsMap()) {
    opts = llm::mergeOpts(opts, args[1]);
    Value t;
    if (mapGet(args[1], "tools", &t) && t.IsList()) tools = t.AsList()->Snapshot();
  }
  Value agent = llm::makeAgent(env, opts, std::move(tools));
  return llm::callAgentRun(env, agent, args[0].String());
}

// Shared by `stream` and `stream_text`. The second step runs only when the arguments parsed, so
// *err comes from whichever step failed first.
bool startStream(Env* env, Args args, Value* iter, std::string* err) {
  Value opts;
  std::vector<Value> msgs;
  return llm::parseChatMessages(env, args, &opts, &msgs, err) && llm::chatStreamIter(env, opts, msgs, iter, err);
}

// Drains a stream on the calling thread and joins its text events. An error event discards the
// text gathered so far and becomes the call's error.
Outcome streamText(Env* env, Args args) {
  Value iter;
  std::string err;
  if (!startStream(env, args, &iter, &err)) return errLLM(err);
  runtime::Ref<runtime::IterObj> it;
  if (!runtime::AsIter(iter, &it, &err)) return errLLM(err);
  std::string text;
  Value ev;
  // The loop ends when Next reports that the queue is closed and drained, not at the "done" event,
  // which falls through both branches.
  while (it->Next(&ev)) {
    std::string kind = mapGetStr(ev, "kind", "");
    if (kind == "text") {
      text += mapGetStr(ev, "text", "");
    } else if (kind == "error") {
      Value m;
      // The first of these keys with a non-null value gives the message. Returning here also drops
      // the iterator, which cancels the request behind it.
      for (std::string_view key : {"error", "text", "message"}) {
        if (mapGet(ev, key, &m) && !m.IsNull()) return errLLM(m.String());
      }
      return errLLM("stream error");
    }
  }
  return runtime::Ok(runtime::Str(text));
}

// Asks for a JSON reply, strips code fences, parses the rest strictly and turns whole floats into
// ints, so {"n": 2.0} reaches the script with n as the int 2.
Outcome extract(Env* env, Args args) {
  Value opts;
  std::vector<Value> msgs;
  std::string err;
  if (!llm::parseChatMessages(env, args, &opts, &msgs, &err)) return errLLM(err);
  bool hasSystem = false;
  for (const Value& m : msgs) hasSystem = hasSystem || mapGetStr(m, "role", "") == "system";
  // A system message already in the conversation wins, then a non-null "system" option, then the
  // built-in instruction. A caller's own system text therefore replaces the JSON instruction
  // instead of adding to it.
  if (!hasSystem) {
    Value sys;
    std::string text = mapGet(opts, "system", &sys) && !sys.IsNull()
                           ? sys.String()
                           : "Reply with a single JSON object only. No markdown.";
    msgs.insert(msgs.begin(), llm::chatMessage("system", text));
  }
  llm::ChatResult r = llm::chatCompletionsJSON(env, opts, msgs);
  if (!r.err.empty()) return errLLM(r.err);
  std::string text = llm::stripFences(r.text);
  Value v;
  // The whole text must be one value: trailing text after it is not JSON either.
  if (!nlohmann::json::accept(text) || !jsonParse(text, &v, &err)) {
    return errLLM("extract: not JSON: " + llm::excerpt(text, 120));
  }
  return runtime::Ok(wholeInts(v));
}

// Only the first argument is checked for secrets because no other is read. The settings are
// resolved once, here, so later changes to the environment do not reach a client that already
// exists.
Value makeClient(Env* env, Args args) {
  if (llm::conversationHoldsSecret(args.first(std::min<size_t>(args.size(), 1))))
    return secretAsData("llm");
  Value opts = llm::defaultLLMOpts(env);
  if (!args.empty() && args[0].IsMap()) opts = llm::mergeOpts(opts, args[0]);
  Value client = runtime::NewMap();
  // The prompt arrives long after makeClient checked its own argument, so it needs its own secret
  // check. Called without arguments, it sends an empty user message.
  client.AsMap()->Set("chat", runtime::MakeBuiltin("chat", 1, [env, opts](Args a) -> Outcome {
                        if (!a.empty() && holdsSecret(a[0])) return secretAsData("llm");
                        std::string text = a.empty() ? "" : a[0].String();
                        llm::ChatResult r = llm::chatCompletions(env, opts, {llm::chatMessage("user", text)}, {});
                        if (!r.err.empty()) return errLLM(r.err);
                        return runtime::Ok(runtime::Str(r.text));
                      }));
  // An argument that is not a list is ignored and the agent starts without tools.
  client.AsMap()->Set("agent", runtime::MakeBuiltin("agent", 1, [env, opts](Args a) -> Outcome {
                        std::vector<Value> tools;
                        if (!a.empty() && a[0].IsList()) tools = a[0].AsList()->Snapshot();
                        return llm::makeAgent(env, opts, std::move(tools));
                      }));
  return client;
}

}  // namespace

// The functions keep `env` as a plain pointer, and so do the clients they make, so the environment
// must outlive both.
Value packageLLM(Env* env) {
  Value m = pkg();
  set(m, "chat", [env](Args a) { return chat(env, a); }, -1);
  set(m, "tool", [](Args a) -> Outcome { return llm::makeTool(a); }, -1);
  set(
      m, "agent",
      [env](Args a) -> Outcome {
        Value opts;
        std::vector<Value> tools;
        std::string err;
        if (!llm::parseAgentArgs(env, a, &opts, &tools, &err)) return errLLM(err);
        return llm::makeAgent(env, opts, std::move(tools));
      },
      -1);
  set(m, "ask", [env](Args a) { return ask(env, a); }, -1);
  set(
      m, "stream",
      [env](Args a) -> Outcome {
        Value iter;
        std::string err;
        if (!startStream(env, a, &iter, &err)) return errLLM(err);
        return runtime::Ok(iter);
      },
      -1);
  set(m, "stream_text", [env](Args a) { return streamText(env, a); }, -1);
  set(m, "extract", [env](Args a) { return extract(env, a); }, -1);
  set(m, "client", [env](Args a) -> Outcome { return makeClient(env, a); }, -1);
  return m;
}

}  // namespace vorn::stdlib
