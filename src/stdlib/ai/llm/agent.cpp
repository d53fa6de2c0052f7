// Tools and agents: the tool record and its schema, the agent object and its loop, and
// running one tool call. Whatever a tool call does wrong becomes text the model reads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/ai/llm/llm.h"

namespace vorn::stdlib::llm {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Counts the thread that runs the agent, because the start loop begins at 1: a reply with 5 calls
// starts 4 threads, one with 1000 calls starts 31.
constexpr size_t kMaxToolTasks = 32;
constexpr std::string_view kAgentSystem = "You are a helpful assistant. Use tools when needed.";

Value errLLM(std::string_view msg) { return errRes(msg, "llm"); }

// Gives the JSON Schema type for a declared parameter type. int and float both become "number"; an
// absent type or one that is not builtin falls back to "string".
std::string jsonType(const runtime::Ref<runtime::TypeInfo>& t) {
  if (!t || t->kind != "builtin") return "string";
  if (t->name == "int" || t->name == "float") return "number";
  if (t->name == "bool") return "boolean";
  return "string";
}

// Builds the function description offered to the model. Parameters come from the function's type
// info and are all listed as required; a callable without type info, such as a builtin, gets empty
// properties and an empty required list.
Value toolSchemaFromFn(std::string_view name, std::string_view desc, const Value& fn) {
  Value props = runtime::NewMap();
  std::vector<Value> required;
  if (fn.IsFn() && fn.AsFunc()->type_info) {
    for (const runtime::FieldInfo& f : fn.AsFunc()->type_info->fields) {
      Value p = runtime::NewMap();
      p.AsMap()->Set("type", runtime::Str(jsonType(f.type)));
      props.AsMap()->Set(f.name, p);
      required.push_back(runtime::Str(f.name));
    }
  }
  Value params = runtime::NewMap();
  params.AsMap()->Set("type", runtime::Str("object"));
  params.AsMap()->Set("properties", props);
  params.AsMap()->Set("required", runtime::List(std::move(required)));
  Value schema = runtime::NewMap();
  schema.AsMap()->Set("name", runtime::Str(name));
  schema.AsMap()->Set("description", runtime::Str(desc));
  schema.AsMap()->Set("parameters", params);
  return schema;
}

// What one agent value keeps between runs. env is a plain pointer that is not owned here, so it
// has to outlive the agent whose run closure holds this state.
struct AgentState {
  Env* env;
  Value opts;
  std::vector<Value> tools;
};

std::string resultText(const Value& v) {
  // A tool's answer goes to the model: a Secret in it is refused, not sent as "***".
  if (holdsSecret(v)) return "error: " + std::string(kSecretAsData);
  if (!v.IsResult()) return v.String();
  // A failed result still counts as a completed call: callTool returns true for it, so runAgent
  // does not put a second "error: " in front.
  const runtime::ResultObj* r = v.AsResult();
  return r->ok ? r->val.String() : "error: " + r->err.String();
}

// Runs one tool; false with the error text.
bool callTool(Env* env, const Value& tool, const std::string& argsJSON, std::string* out) {
  Value fn;
  if (!mapGet(tool, "fn", &fn)) {
    *out = "tool has no fn";
    return false;
  }
  // Arguments the model garbled go back to it as an error rather than reaching the
  // tool as nulls it never asked for.
  Value obj = runtime::NewMap();
  std::string perr;
  // Empty argument text skips parsing and leaves obj an empty map. Text such as [1,2] parses but
  // is no map, so perr stays empty and the fallback wording is used.
  if (!argsJSON.empty() && (!jsonParse(argsJSON, &obj, &perr) || !obj.IsMap())) {
    *out = "invalid tool arguments: " + (perr.empty() ? std::string("not a JSON object") : perr);
    return false;
  }
  std::vector<Value> args;
  if (fn.IsFn()) {
    if (fn.AsFunc()->type_info) {
      // Arguments are passed by position in declaration order, whatever order the model wrote them
      // in. A parameter the model left out becomes null, and names the function does not declare
      // are ignored.
      for (const runtime::FieldInfo& f : fn.AsFunc()->type_info->fields) {
        Value v;
        args.push_back(obj.AsMap()->Get(f.name, &v) ? goToValue(valueToGo(v)) : Value());
      }
    }
  } else if (obj.AsMap()->Len() > 0) {
    Value v;
    obj.AsMap()->Get(obj.AsMap()->Keys()[0].S(), &v);
    args.push_back(v);
  }
  if (env == nullptr || !env->Call) {
    *out = "runtime cannot call Vorn functions (Call not set)";
    return false;
  }
  Outcome r = env->Call(fn, args);
  if (!r.ok()) {
    *out = r.err->Message();
    return false;
  }
  *out = resultText(r.value);
  return true;
}

// Runs the conversation until the model answers without tool calls. One step is one chat request
// plus the calls it asks for, whose results are appended to convo for the next request. A failed
// request ends the run, while a failed tool becomes text the model can react to.
Outcome runAgent(const AgentState& st, const std::string& prompt) {
  int64_t maxSteps = mapGetInt(st.opts, "max_steps", 20);
  std::string system = mapGetStr(st.opts, "system", kAgentSystem);
  std::unordered_map<std::string, Value> index;
  std::vector<Value> offered;
  for (const Value& t : st.tools) {
    std::string name = t.IsMap() ? mapGetStr(t, "name", "") : "";
    // Records that are not maps or have no name are dropped, since the model's calls are matched
    // to tools by name.
    if (name.empty()) continue;
    // With a repeated name the later tool replaces the earlier one in the lookup.
    index[name] = t;
    Value schema, fnPlain;
    if (mapGet(t, "schema", &schema) && !schema.IsNull()) fnPlain = goToValue(valueToGo(schema));
    Value rec = runtime::NewMap();
    rec.AsMap()->Set("type", runtime::Str("function"));
    rec.AsMap()->Set("function", fnPlain);
    offered.push_back(rec);
  }
  std::vector<Value> convo = {chatMessage("system", system), chatMessage("user", prompt)};
  for (int64_t step = 0; step < maxSteps; ++step) {
    ChatResult r = chatCompletions(st.env, st.opts, convo, offered);
    if (!r.err.empty()) return errLLM(r.err);
    if (r.calls.empty()) return runtime::Ok(runtime::Str(r.text));
    // The assistant turn has to repeat the calls it made, ids included, ahead of their results:
    // the chat API pairs each tool message with a call by id, and messagesToAnthropic reads the
    // same tool_calls entry.
    std::vector<Value> calls;
    for (const runtime::ToolCall& c : r.calls) {
      Value fn = runtime::NewMap();
      fn.AsMap()->Set("name", runtime::Str(c.Name));
      fn.AsMap()->Set("arguments", runtime::Str(c.ArgsJSON));
      Value call = runtime::NewMap();
      call.AsMap()->Set("id", runtime::Str(c.ID));
      call.AsMap()->Set("type", runtime::Str("function"));
      call.AsMap()->Set("function", fn);
      calls.push_back(call);
    }
    Value turn = chatMessage("assistant", r.text);
    turn.AsMap()->Set("tool_calls", runtime::List(std::move(calls)));
    convo.push_back(turn);

    // Sized before the threads start, so every call writes to its own slot and no lock is needed.
    std::vector<std::string> outs(r.calls.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      // fetch_add hands each index to one thread only. With 3 calls the indexes 0, 1 and 2 are
      // given out, and a thread that draws 3 or more stops.
      for (size_t i; (i = next.fetch_add(1)) < r.calls.size();) {
        const runtime::ToolCall& c = r.calls[i];
        auto it = index.find(c.Name);
        if (it == index.end()) {
          outs[i] = "unknown tool " + c.Name;
          continue;
        }
        std::string text;
        outs[i] = callTool(st.env, it->second, c.ArgsJSON, &text) ? text : "error: " + text;
      }
    };
    // The calls run side by side on a bounded set of tasks, so a reply asking for
    // thousands of calls cannot exhaust the process's threads; this thread helps too.
    std::vector<std::thread> tasks;
    try {
      for (size_t i = 1; i < std::min(r.calls.size(), kMaxToolTasks); ++i) tasks.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer tasks: the ones running and this thread share the calls.
    }
    work();
    // The threads use outs, next, index and r by reference, so they must be joined before outs is
    // read or this scope is left.
    for (std::thread& t : tasks) t.join();
    // Results are appended in the order of the calls, not the order in which they finished.
    for (size_t i = 0; i < r.calls.size(); ++i) {
      Value msg = chatMessage("tool", outs[i]);
      msg.AsMap()->Set("tool_call_id", runtime::Str(r.calls[i].ID));
      convo.push_back(msg);
    }
  }
  // Reached when the last allowed step still asked for tools, and at once, without a request, when
  // max_steps is 0 or less.
  return errLLM("max_steps exceeded (" + std::to_string(maxSteps) + "); raise max_steps in agent opts");
}

}  // namespace

Value makeTool(Args args) {
  if (args.size() < 2) return errLLM("llm.tool(name, fn, desc?)");
  if (!args[1].IsCallable()) return errLLM("llm.tool: second arg must be a function");
  // Name and description are sent to the model as part of the schema, so a Secret in either is
  // refused before the text is taken.
  if (holdsSecret(args[0]) || (args.size() > 2 && holdsSecret(args[2]))) return secretAsData("llm");
  std::string name = args[0].String();
  std::string desc = args.size() > 2 ? args[2].String() : name;
  Value t = runtime::NewMap();
  t.AsMap()->Set("name", runtime::Str(name));
  t.AsMap()->Set("description", runtime::Str(desc));
  t.AsMap()->Set("fn", args[1]);
  t.AsMap()->Set("schema", toolSchemaFromFn(name, desc, args[1]));
  return t;
}

// Accepts no arguments, (tools, opts?) or one options map with a tools entry. *tools is written
// only when a list is given, so the caller should pass it in empty.
bool parseAgentArgs(const Env* env, Args args, Value* opts, std::vector<Value>* tools, std::string* err) {
  if (conversationHoldsSecret(args)) {
    *err = kSecretAsData;
    return false;
  }
  Value defaults = defaultLLMOpts(env);
  if (args.empty()) {
    *opts = defaults;
    return true;
  }
  if (args[0].IsList()) {
    *tools = args[0].AsList()->Snapshot();
    *opts = args.size() > 1 && args[1].IsMap() ? mergeOpts(defaults, args[1]) : defaults;
    return true;
  }
  if (args[0].IsMap()) {
    *opts = mergeOpts(defaults, args[0]);
    Value t;
    if (mapGet(args[0], "tools", &t) && t.IsList()) *tools = t.AsList()->Snapshot();
    return true;
  }
  *err = "llm.agent(tools) or llm.agent({tools, ...})";
  return false;
}

Value makeAgent(Env* env, const Value& opts, std::vector<Value> tools) {
  // The closure shares ownership of the state, which keeps it alive as long as the run builtin.
  // Runs read it without changing it, and runAgent starts a fresh conversation for every prompt,
  // so nothing is remembered between runs.
  auto st = std::make_shared<AgentState>(AgentState{env, mergeOpts(opts, Value()), std::move(tools)});
  Value agent = runtime::NewMap();
  agent.AsMap()->Set("run", runtime::MakeBuiltin("agent.run", 1, [st](Args args) -> Outcome {
                       if (args.empty()) return errLLM("agent.run needs a prompt");
                       if (holdsSecret(args[0])) return secretAsData("llm");
                       return runAgent(*st, args[0].String());
                     }));
  return agent;
}

// Script functions need the environment's Call hook. Without it a builtin can still be invoked
// directly, and other values give an error.
Outcome callVornFn(Env* env, const Value& fn, std::vector<Value> args) {
  if (env != nullptr && env->Call) return env->Call(fn, args);
  if (fn.IsBuiltin()) return fn.AsBuiltin()->Call(args);
  return runtime::MakeError("not a callable function");
}

Outcome callAgentRun(Env* env, const Value& agent, std::string_view prompt) {
  Value run;
  // An agent is recognised by shape alone: a map with a callable run entry is accepted, wherever
  // it was made.
  if (!agent.IsMap() || !mapGet(agent, "run", &run)) return errLLM("not an agent");
  if (!run.IsCallable()) return errLLM("agent.run missing");
  return callVornFn(env, run, {runtime::Str(prompt)});
}

}  // namespace vorn::stdlib::llm
