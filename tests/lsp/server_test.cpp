/*
 * Checks the server's replies, notifications and document state by sending messages through an
 * in-process Client, then runs the read loop on framed input held in strings. Client tests look at
 * the frames written for one message and, where that isn't enough, at the server's own state.
 * Documents live in the server between messages, so steps within a test depend on the texts sent
 * before them. The Run tests supply their own reader and writer, which lets them cut the input
 * short or make a write fail. The last test also needs a directory on disk, because rename looks
 * beyond the open documents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lsp/lsp.h"

namespace vorn::lsp {
namespace {

const char* kURI = "file:///tmp/doc.vorn";

TEST(Server, InitializeResultIsExact) {
  Client c;
  json r = c.Request("initialize", json::object());
  json caps = r["capabilities"];
  // The five options checked by value and the six flags in the loop make eleven, so a new
  // capability fails here until it is added.
  EXPECT_EQ(caps.size(), 11u);
  // Sync kind 1 means that a change carries the full text, which is how the didChange messages
  // below are built.
  EXPECT_EQ(caps["textDocumentSync"], 1);
  EXPECT_EQ(caps["completionProvider"]["triggerCharacters"], json({".", " "}));
  EXPECT_EQ(caps["signatureHelpProvider"]["triggerCharacters"], json({"(", ","}));
  EXPECT_EQ(caps["renameProvider"], json({{"prepareProvider", true}}));
  EXPECT_EQ(caps["codeActionProvider"]["codeActionKinds"], json({"refactor.extract", "refactor.extract.function"}));
  for (const char* k : {"hoverProvider", "definitionProvider", "documentHighlightProvider", "documentSymbolProvider",
                        "documentFormattingProvider", "referencesProvider"}) {
    EXPECT_EQ(caps[k], true) << k;
  }
  EXPECT_EQ(r["serverInfo"], json({{"name", "vorn-lsp"}, {"version", "0.4.2"}}));
}

// All the bodies go to one client, so each also shows that the bodies before it didn't stop the
// server.
TEST(Server, IdsAndNotifications) {
  Client c;
  struct Case {
    std::string body;
    size_t frames;
    json id;
  };
  // An id of 0 is a real id and gets a reply, while a null id is handled like a notification.
  // Bodies that aren't JSON, aren't an object or have a method that isn't a string are dropped
  // without a reply, even when they carry an id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":0,"method":"shutdown"})", 1, 0},
      {R"({"jsonrpc":"2.0","id":null,"method":"shutdown"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":"a","method":"no/such"})", 1, "a"},
      {R"({"jsonrpc":"2.0","method":"no/such"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"$/cancelRequest"})", 1, 7},
      {"not json", 0, nullptr},
      {"[1,2]", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", 0, nullptr},
  };
  for (const Case& k : cases) {
    std::vector<json> frames = c.SendRaw(k.body);
    ASSERT_EQ(frames.size(), k.frames) << k.body;
    if (k.frames == 1) {
      EXPECT_EQ(frames[0]["id"], k.id) << k.body;
      // An unknown method yields no value under `result`, just as shutdown does.
      EXPECT_TRUE(frames[0]["result"].is_null()) << k.body;
      EXPECT_EQ(frames[0]["jsonrpc"], "2.0");
    }
  }
}

TEST(Server, ShutdownKeepsServingAndExitEnds) {
  Client c;
  EXPECT_TRUE(c.Request("shutdown", nullptr).is_null());
  // shutdown only answers null. It doesn't mark the server as exiting, and later requests are
  // still served.
  EXPECT_FALSE(c.server().exiting());
  EXPECT_EQ(c.Request("initialize", json::object())["serverInfo"]["name"], "vorn-lsp");
  EXPECT_TRUE(c.Send({{"jsonrpc", "2.0"}, {"method", "exit"}}).empty());
  // exit writes no frame, and Client expects a false value from handle for it as for other
  // messages, so exiting() is what tells that the server should stop.
  EXPECT_TRUE(c.server().exiting());
}

TEST(Server, DiagnosticsAndTypeInformation) {
  Client c;
  std::vector<json> frames = c.Open(kURI, "fn main() {\n  x := 1\n    nope\n  say(x)\n}\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["method"], "textDocument/publishDiagnostics");
  json d = frames[0]["params"]["diagnostics"];
  ASSERT_EQ(d.size(), 1u);
  // The range marks where the name starts and is one character wide, although "nope" has four
  // letters.
  EXPECT_EQ(d[0]["range"], json::parse(R"({"start":{"line":2,"character":4},"end":{"line":2,"character":5}})"));
  EXPECT_EQ(d[0]["severity"], 1);
  EXPECT_EQ(d[0]["source"], "vorn");
  EXPECT_EQ(d[0]["message"], "undefined name \"nope\"");

  const std::string good = "fn main() {\n  count := 1\n  say(count)\n}\n";
  // Two changes in one notification: the last full text wins, so the "x" must leave no trace.
  c.Send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", "x"}}, {{"text", good}}}}}}});
  EXPECT_EQ(c.server().text(kURI), good);
  EXPECT_EQ(c.At("textDocument/hover", kURI, 2, 7)["contents"]["value"], "**count**: `int`\n\n_binding_");

  // A syntax error: every parse diagnostic with severity 1, and the typed hover is gone.
  frames = c.Send({{"jsonrpc", "2.0"},
                   {"method", "textDocument/didChange"},
                   {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", good + "fn (\n"}}}}}}});
  ASSERT_EQ(frames.size(), 1u);
  // Without this check an empty list would let the loop below pass with nothing tested.
  ASSERT_FALSE(frames[0]["params"]["diagnostics"].empty());
  for (const json& item : frames[0]["params"]["diagnostics"]) EXPECT_EQ(item["severity"], 1);
  EXPECT_EQ(c.server().info(kURI), nullptr);
  // The position still holds `count`, since the bad line was added at the end. A null answer shows
  // that types from the earlier good text aren't reused.
  EXPECT_TRUE(c.At("textDocument/hover", kURI, 2, 7).is_null());

  // An empty change list changes nothing and publishes nothing.
  frames = c.Send({{"jsonrpc", "2.0"},
                   {"method", "textDocument/didChange"},
                   {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", json::array()}}}});
  EXPECT_TRUE(frames.empty());

  c.Send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", good}}}}}}});
  // Type information comes back as soon as a text parses again.
  EXPECT_NE(c.server().info(kURI), nullptr);

  frames = c.Send({{"jsonrpc", "2.0"}, {"method", "textDocument/didClose"}, {"params", {{"textDocument", {{"uri", kURI}}}}}});
  ASSERT_EQ(frames.size(), 1u);
  // Closing publishes an empty list, which makes the editor clear the document's markers.
  EXPECT_EQ(frames[0]["params"], json({{"uri", kURI}, {"diagnostics", json::array()}}));
  EXPECT_TRUE(c.At("textDocument/hover", kURI, 2, 7).is_null());
}

TEST(Server, WarningsArePublishedWithSeverityTwo) {
  Client c;
  std::vector<json> frames = c.Open(kURI, "const K: int = \"a\"\n\nfn main() {\n  say(K)\n}\n");
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_FALSE(frames[0]["params"]["diagnostics"].empty());
  // A constant whose value doesn't fit its declared type is a warning (2), not an error (1).
  for (const json& item : frames[0]["params"]["diagnostics"]) EXPECT_EQ(item["severity"], 2);
}

TEST(Server, NegativePositionsCountAsZero) {
  Client c;
  c.Open(kURI, "len(x)\n");
  // Both coordinates are clamped to zero, which lands on the "l" of `len`. The hover describes the
  // built-in although `x` is not defined.
  EXPECT_EQ(c.At("textDocument/hover", kURI, -3, -9)["contents"]["value"],
            "**len(x) -> int**\n\nlength of a str, list or map");
}

// The nesting is refused in three places: in params of a request, in the id itself and in params
// of a notification. The request at the end shows that the server still works.
TEST(Server, DeepJsonIsRefusedAndServingGoesOn) {
  Client c;
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  std::vector<json> frames =
      c.SendRaw(R"({"jsonrpc":"2.0","id":4,"method":"textDocument/hover","params":)" + deep + "}");
  ASSERT_EQ(frames.size(), 1u);
  // The id is still found in a body that is refused, so the client can match the error to its
  // request.
  EXPECT_EQ(frames[0], json::parse(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"exceeded max depth"}})"));
  frames = c.SendRaw(R"({"jsonrpc":"2.0","method":"x","id":)" + deep + "}");
  ASSERT_EQ(frames.size(), 1u);
  // Here the id is the value that is too deep, so the error goes out with a null id.
  EXPECT_TRUE(frames[0]["id"].is_null());
  EXPECT_EQ(frames[0]["error"]["code"], -32600);
  // A notification gets no error frame, since it has no id to answer.
  EXPECT_TRUE(c.SendRaw(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":)" + deep + "}").empty());
  EXPECT_EQ(c.Request("initialize", json::object())["serverInfo"]["name"], "vorn-lsp");
}

// Wraps a body as the wire expects it. The length counts bytes, so "garbage" gets "Content-Length:
// 7".
std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Run, LoopEndsAndErrors) {
  struct Case {
    std::string input;
    std::string error;
    int replies;
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  // A body that can't be parsed is skipped, and exit ends the loop before the second initialize is
  // read. Input that stops within the headers ends the run without an error. A header block
  // without a length, or a body of 2 bytes where 9 were announced, ends it with one. The replies
  // written before that stay in the output.
  const std::vector<Case> cases = {
      {Frame("garbage") + Frame(init), "", 1},
      {Frame(init) + Frame(R"({"jsonrpc":"2.0","method":"exit"})") + Frame(init), "", 1},
      {Frame(init) + "Content-Length: 2\r\n", "", 1},
      {Frame(init) + "X-Other: 1\r\n\r\n", "missing Content-Length", 1},
      {Frame(init) + "Content-Length: 9\r\n\r\n{}", "body read: unexpected EOF", 1},
  };
  for (const Case& k : cases) {
    std::string out;
    jsonrpc::Writer w([&out](std::string_view d, std::string*) {
      out.append(d);
      return true;
    });
    jsonrpc::Reader r = jsonrpc::Reader::FromString(k.input);
    EXPECT_EQ(lsp::Run(r, w).text, k.error);
    size_t replies = 0;
    // Counts replies in the raw output by their id, moving on one character after each hit.
    for (size_t at = out.find("\"id\":1"); at != std::string::npos; at = out.find("\"id\":1", at + 1)) ++replies;
    EXPECT_EQ(replies, static_cast<size_t>(k.replies)) << k.input;
  }
}

TEST(Run, FailedReplyWriteEndsTheRun) {
  // The writer fails on its first call. The input holds one complete message, and its end alone
  // would give an empty error text, so the text returned by Run must come from the failed write.
  jsonrpc::Writer w([](std::string_view, std::string* err) {
    *err = "write: broken pipe";
    return false;
  });
  jsonrpc::Reader r = jsonrpc::Reader::FromString(Frame(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})"));
  EXPECT_EQ(lsp::Run(r, w).text, "write: broken pipe");
}

TEST(Uri, PathConversions) {
  EXPECT_EQ(uriToPath("file:///a/b.vorn"), "/a/b.vorn");
  EXPECT_EQ(uriToPath("untitled:1"), "untitled:1");
  // Percent escapes are not decoded. Text without the file scheme, and a path that is already a
  // URI, come back unchanged.
  EXPECT_EQ(uriToPath("file:///a%20b.vorn"), "/a%20b.vorn");
  EXPECT_EQ(pathToURI("/a/b"), "file:///a/b");
  EXPECT_EQ(pathToURI("file:///a"), "file:///a");
}

// The workspace root from initialize reaches rename's walk over script files.
TEST(Server, InitializeRootFormsReachRename) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("lsp-root-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client starts. No client opens this document, so rename has to find it under the root.
  std::ofstream(dir / "other.vorn") << "fn use_it() {\n  helper()\n}\n";
  // main.vorn is never written to disk. The server knows it only from didOpen.
  const std::string doc = "file://" + (dir / "main.vorn").string();
  const std::string text = "fn helper() {\n}\n\nfn main() {\n  helper()\n}\n";
  // The root may come as a plain path, as a workspace folder or as a URI. In the last form rootUri
  // must win, because "/nowhere" would not lead to other.vorn.
  const json inits[] = {
      {{"rootPath", dir.string()}},
      {{"workspaceFolders", {{{"uri", "file://" + dir.string()}}}}},
      {{"rootUri", "file://" + dir.string()}, {"rootPath", "/nowhere"}},
  };
  for (const json& init : inits) {
    Client c;
    c.Request("initialize", init);
    c.Open(doc, text);
    // Character 4 of "fn helper() {" is the "e" of `helper`.
    json r = c.At("textDocument/rename", doc, 0, 4, {{"newName", "aid"}});
    ASSERT_TRUE(r.is_object()) << init;
    // The declaration and the call make two edits in the open document, and the call in other.vorn
    // makes one.
    EXPECT_EQ(r["changes"][doc].size(), 2u);
    EXPECT_EQ(r["changes"]["file://" + (dir / "other.vorn").string()].size(), 1u) << init;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::lsp
