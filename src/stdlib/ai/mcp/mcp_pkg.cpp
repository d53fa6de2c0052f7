// The `mcp` package: clients of MCP servers (a child process or an HTTP endpoint) as
// script objects, tool records, and serving a script's tools on standard streams.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/ai/mcp/mcp.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Carries script calls to MCP servers and back, and serves a script's own tools. connect and
// connectHTTP each build a transport client, run its handshake and pass it to wrapClient, whose
// closures share that one client and send through request. Failures come back as error results of
// kind "mcp". In the other direction, toolTable turns records such as those tool builds into
// definitions, which serveStdio hands to the server loop.
Value errMCP(std::string_view msg) { return errRes(msg, mcp::kKind); }

// A member that sends one request and gives its result; errors show the server's URL
// only as `target` may be shown.
Outcome request(mcp::Client& c, const ConnTarget& target, std::string_view method,
                const Value& params) {
  Value result;
  std::string err;
  // Transport errors can quote the URL, as in a failed POST's "Post <url>: status 500", so the
  // text is scrubbed before the script sees it.
  if (!c.call(method, params, &result, &err)) return errMCP(target.Scrub(err));
  return runtime::Ok(result);
}

// Each tool as {name, description}; whatever else the server says of it is dropped, and
// a member that is not text reads as empty text.
Value toolSummaries(const Value& result) {
  std::vector<Value> out;
  Value tools;
  // A reply without a "tools" list gives an empty list, not an error.
  if (!mapGet(result, "tools", &tools) || !tools.IsList()) return runtime::List({});
  for (const Value& t : tools.AsList()->Snapshot()) {
    Value entry = runtime::NewMap();
    for (std::string_view key : {"name", "description"}) {
      Value v;
      entry.AsMap()->Set(key, runtime::Str(mapGet(t, key, &v) && v.IsStr() ? v.S() : ""));
    }
    out.push_back(entry);
  }
  return runtime::List(std::move(out));
}

// Each closure holds its own shared pointer, so the client lives as long as any member the script
// has kept, even after the object itself is dropped.
Value wrapClient(std::shared_ptr<mcp::Client> c, ConnTarget target) {
  Value obj = runtime::NewMap();
  auto add = [&obj](std::string_view name, int arity, runtime::Builtin fn) {
    obj.AsMap()->Set(name,
                     runtime::MakeBuiltin("mcp.client." + std::string(name), arity, std::move(fn)));
  };
  add("list_tools", 0, [c, target](Args) -> Outcome {
    Outcome r = request(*c, target, "tools/list", runtime::NewMap());
    // A failed request goes back unchanged; only an ok result has a value to summarise.
    if (!r.value.IsResult() || !r.value.AsResult()->ok) return r;
    return runtime::Ok(toolSummaries(r.value.AsResult()->val));
  });
  add("call_tool", 2, [c, target](Args args) -> Outcome {
    if (args.empty()) return errMCP("client.call_tool(name, args?)");
    // The count is capped at what was passed: with just a name, one argument is checked, not two.
    if (holdsSecret(args.first(std::min<size_t>(args.size(), 2)))) return secretAsData(mcp::kKind);
    // Starts as an empty map, so the request carries an "arguments" object even when the script
    // gives only a name.
    Value arguments = runtime::NewMap();
    Plain::Map plain;
    std::string err;
    if (args.size() > 1 && args[1].IsMap() && asMap(args[1], &plain, &err)) {
      arguments = goToValue(Plain::MapOf(std::move(plain)));
    }
    return request(
        *c, target, "tools/call",
        mcp::mapOf({{"name", runtime::Str(args[0].String())}, {"arguments", arguments}}));
  });
  add("list_resources", 0, [c, target](Args) -> Outcome {
    return request(*c, target, "resources/list", runtime::NewMap());
  });
  add("read_resource", 1, [c, target](Args args) -> Outcome {
    if (args.empty()) return errMCP("client.read_resource(uri)");
    if (holdsSecret(args[0])) return secretAsData(mcp::kKind);
    return request(*c, target, "resources/read",
                   mcp::mapOf({{"uri", runtime::Str(args[0].String())}}));
  });
  add("close", 0, [c](Args) -> Outcome {
    c->close();
    return runtime::Unit();
  });
  return obj;
}

Outcome connect(mcp::Children& children, Args args) {
  if (args.empty()) return errMCP("mcp.connect(command, args?)");
  // As with sh: the child would get "***" in place of the credential.
  if (holdsSecret(args.first(std::min<size_t>(args.size(), 2)))) return secretAsData(mcp::kKind);
  std::vector<std::string> words;
  // Without a list the child gets no arguments; items that are not strings are passed as their
  // text.
  if (args.size() > 1 && args[1].IsList()) {
    for (const Value& w : args[1].AsList()->Snapshot()) words.push_back(w.String());
  }
  std::string err;
  std::shared_ptr<mcp::StdioClient> c =
      mcp::StdioClient::Start(args[0].String(), words, mcp::kExchangeLimit, &err);
  if (!c) return errMCP(err);
  // Registered before the handshake, so a child that is slow to answer is already covered by the
  // environment's cleanup. The registry keeps weak pointers and does not prolong the client's
  // life.
  children.add(c);
  if (!c->initialize(&err)) {
    c->close();
    return errMCP("mcp init: " + err);
  }
  return runtime::Ok(wrapClient(std::move(c), ConnTarget()));
}

Outcome connectHTTP(Args args) {
  if (args.empty()) return errMCP("mcp.connect_sse(url)");
  ConnTarget target(args[0]);
  // The client appends "/mcp" to this text, so trailing slashes go first: "base//" becomes "base"
  // and posts to "base/mcp".
  std::string url = target.text();
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto c = std::make_shared<mcp::HTTPClient>(std::move(url), mcp::kExchangeLimit);
  std::string err;
  if (!c->initialize(&err)) return errMCP("mcp init: " + target.Scrub(err));
  return runtime::Ok(wrapClient(std::move(c), std::move(target)));
}

Outcome tool(Args args) {
  if (args.size() < 3) return errMCP("mcp.tool(name, description, fn, schema?)");
  Value m = runtime::NewMap();
  m.AsMap()->Set("name", runtime::Str(args[0].String()));
  m.AsMap()->Set("description", runtime::Str(args[1].String()));
  m.AsMap()->Set("fn", args[2]);
  if (args.size() > 3) m.AsMap()->Set("schema", args[3]);
  return m;
}

// The served table: map items in order, each schema as plain data.
std::vector<mcp::ToolDef> toolTable(const Value& list) {
  std::vector<mcp::ToolDef> out;
  for (const Value& item : list.AsList()->Snapshot()) {
    if (!item.IsMap()) continue;
    mcp::ToolDef d;
    Value v;
    // A missing name or description becomes the text "null", not an empty string.
    d.name = mapGet(item, "name", &v) ? v.String() : "null";
    d.desc = mapGet(item, "description", &v) ? v.String() : "null";
    mapGet(item, "fn", &d.fn);
    Plain::Map plain;
    std::string err;
    // v may still hold the description when there is no schema; the short-circuit keeps that stale
    // value from being read as one.
    if (mapGet(item, "schema", &v) && v.IsMap() && asMap(v, &plain, &err)) {
      d.inputSchema = goToValue(Plain::MapOf(std::move(plain)));
    } else {
      d.inputSchema =
          mcp::mapOf({{"properties", runtime::NewMap()}, {"type", runtime::Str("object")}});
    }
    out.push_back(std::move(d));
  }
  return out;
}

Outcome serveStdio(Env* env, Args args) {
  if (args.empty() || !args[0].IsList()) return errMCP("mcp.serve_stdio([tools])");
  // Blocks until standard input ends. The table is built once beforehand, so its entries are fixed
  // for the whole run.
  mcp::serve(env, toolTable(args[0]), 0, 1);
  return runtime::Unit();
}

}  // namespace

// Only the "connect" builtin keeps the children registry, so the registry goes when that builtin
// does. env is captured as a bare pointer and must outlive "serve_stdio".
Value packageMCP(Env* env) {
  Value m = pkg();
  // Children still running when the package goes away with its environment are ended.
  auto children = std::make_shared<mcp::Children>();
  set(
      m, "connect", [children](Args a) { return connect(*children, a); }, 2);
  set(m, "connect_sse", connectHTTP, 1);
  set(m, "tool", tool, 4);
  set(
      m, "serve_stdio", [env](Args a) { return serveStdio(env, a); }, 1);
  return m;
}

}  // namespace vorn::stdlib
