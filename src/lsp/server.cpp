// The language server's loop, request envelope, method table, document store and
// diagnostics.
#include "lsp/server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>

#include "jsonrpc/request.h"
#include "lsp/lsp.h"
#include "lsp/text.h"
#include "parse/parser.h"
#include "token/utf8.h"

namespace vorn::lsp {

namespace {

using jsonrpc::Member;

std::string str(const json& j, std::string_view key) { return jsonrpc::StringMember(j, key); }

// A position number; negative ones count as 0 and huge ones are capped.
int pos(const json& j, std::string_view key) {
  const json* m = Member(j, key);
  // A missing, fractional or non-numeric value counts as 0.
  if (m == nullptr || !m->is_number_integer()) return 0;
  // The cap is applied in 64 bits before the cast, so a huge value cannot wrap to a negative int.
  // With a 32-bit int, 5000000000 becomes 1073741823, which leaves room for small additions.
  if (m->is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(m->get<uint64_t>(), INT_MAX / 2));
  return static_cast<int>(std::clamp<int64_t>(m->get<int64_t>(), 0, INT_MAX / 2));
}

const json& obj(const json& j, std::string_view key) {
  // The static object gives a missing member something to refer to, so lookups can be nested
  // without null checks. Otherwise the reference points into j and lives no longer than it.
  static const json empty = json::object();
  const json* m = Member(j, key);
  return m != nullptr ? *m : empty;
}

// A diagnostic's range in bytes: its column counts code points, and the range covers
// the one character there.
json diagItem(const diag::Diagnostic& d, int severity, const std::vector<std::string_view>& lines) {
  // Diagnostic lines count from 1 and protocol lines from 0; a line of 0 or less is placed on the
  // first line.
  const int l = std::max(d.Pos.Line, 1) - 1;
  const std::string_view line = static_cast<size_t>(l) < lines.size() ? lines[static_cast<size_t>(l)] : "";
  const size_t c = ByteOfCodePointColumn(line, std::max(d.Pos.Column, 1));
  // The width is that of the whole encoded character, for example 2 for "é" in UTF-8. At the end
  // of the line there is nothing to decode, and 1 keeps the range from being empty.
  const size_t width = c < line.size() ? static_cast<size_t>(token::DecodeRune(line, c).width) : 1;
  return json{{"range", range(l, static_cast<int>(c), l, static_cast<int>(c + width))},
              {"severity", severity},
              {"source", "vorn"},
              {"message", d.Message}};
}

// The position encoding a client offers: UTF-8 when it lists it (LSP 3.17), else the
// protocol's default, UTF-16. Null when the client says nothing about encodings.
json offeredEncoding(const json& params, PositionEncoding* enc) {
  *enc = PositionEncoding::kUTF16;
  const json* offered = Member(obj(obj(params, "capabilities"), "general"), "positionEncodings");
  if (offered == nullptr || !offered->is_array()) return nullptr;
  for (const json& e : *offered) {
    // UTF-8 wins wherever it stands in the list; the client's order of preference is not
    // considered.
    if (e == "utf-8") {
      *enc = PositionEncoding::kUTF8;
      return "utf-8";
    }
  }
  return "utf-16";
}

json initializeResult(const json& encoding) {
  // A textDocumentSync of 1 asks for the full text with every change. The didChange branch depends
  // on this, because it replaces the stored text instead of applying ranges.
  json caps = {
      {"textDocumentSync", 1},
      {"completionProvider", {{"triggerCharacters", {".", " "}}}},
      {"hoverProvider", true},
      {"definitionProvider", true},
      {"documentHighlightProvider", true},
      {"documentSymbolProvider", true},
      {"documentFormattingProvider", true},
      {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}},
      {"referencesProvider", true},
      {"renameProvider", {{"prepareProvider", true}}},
      {"codeActionProvider", {{"codeActionKinds", {"refactor.extract", "refactor.extract.function"}}}},
  };
  // The key is left out when the client offered no encodings, and both sides then use UTF-16.
  if (!encoding.is_null()) caps["positionEncoding"] = encoding;
  return json{{"capabilities", caps}, {"serverInfo", {{"name", "vorn-lsp"}, {"version", "0.4.2"}}}};
}

}  // namespace

// Percent-escapes are kept as they are; decodedPath is the variant that decodes them. Text without
// the scheme comes back unchanged.
std::string uriToPath(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  return std::string(uri);
}

std::string pathToURI(std::string_view path) {
  if (path.starts_with("file://")) return std::string(path);
  return "file://" + std::string(path);
}

json range(int sl, int sc, int el, int ec) {
  return json{{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}};
}

// Start and end are equal, so the location marks a point and not a span.
json location(const std::string& uri, int line, int character) {
  return json{{"uri", uri}, {"range", range(line, character, line, character)}};
}

const std::string& Server::text(const std::string& uri) const {
  // The static string allows a reference to be returned for an unknown URI. A reference to a
  // stored text lasts until didClose erases its entry.
  static const std::string empty;
  auto it = docs_.find(uri);
  return it == docs_.end() ? empty : it->second;
}

const types::Info* Server::info(const std::string& uri) const {
  auto it = typeInfo_.find(uri);
  // An entry left over from an earlier text is hidden here, while lastGoodInfo still returns it.
  return it == typeInfo_.end() || !it->second.current ? nullptr : &it->second.info;
}

const types::Info* Server::lastGoodInfo(const std::string& uri) const {
  auto it = typeInfo_.find(uri);
  return it == typeInfo_.end() ? nullptr : &it->second.info;
}

RangeConverter Server::converter() const {
  // The lambda captures this, so the converter must not outlive the server. An open document is
  // preferred to the file on disk because its text may hold unsaved edits. The view points into
  // docs_ or into the caller's storage, which must live as long as the view is used.
  return RangeConverter(encoding_, [this](const std::string& uri, std::string_view* text, std::string* storage) {
    if (auto it = docs_.find(uri); it != docs_.end()) {
      *text = it->second;
      return true;
    }
    // A file a rename reaches without the editor having it open.
    std::ifstream f(decodedPath(uri), std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *storage = ss.str();
    *text = *storage;
    return true;
  });
}

jsonrpc::Error Server::reply(const json& id, json result, const std::string& uri) {
  // Handlers build their results in byte offsets; this is where they turn into the client's
  // encoding, just before the write. The result is taken by value because it is changed in place.
  converter().ToClient(result, uri);
  return jsonrpc::WriteMessage(w_, json{{"jsonrpc", "2.0"}, {"id", jsonrpc::ReplyID(id)}, {"result", result}});
}

// Sends params as given, so a caller with ranges has to convert them first, as publishDiags does.
jsonrpc::Error Server::notify(const std::string& method, const json& params) {
  return jsonrpc::WriteMessage(w_, json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// Types are inferred only when the text parses, so a client sees either syntax errors or the
// findings of inference, not both at once.
void Server::publishDiags(const std::string& uri, const std::string& text) {
  parse::FileResult parsed = parse::ParseFile(uriToPath(uri), text);
  const std::vector<std::string_view> lines = SplitLines(text);
  json items = json::array();
  if (parsed.errs.HasErrors()) {
    // The old information is kept but marked as outdated, so lastGoodInfo can still serve requests
    // while the user is typing. A document that has not parsed yet has no entry, and none is made.
    if (auto it = typeInfo_.find(uri); it != typeInfo_.end()) it->second.current = false;
    for (const diag::Diagnostic& d : parsed.errs) items.push_back(diagItem(d, 1, lines));
  } else {
    types::Info info = types::Infer(parsed.file);
    for (const diag::Diagnostic& d : info.Diags) {
      // In the protocol 1 is an error and 2 a warning; a severity other than kWarning is sent as
      // an error.
      items.push_back(diagItem(d, d.Severity == diag::Severity::kWarning ? 2 : 1, lines));
    }
    // The move comes after the loop, which still reads info.Diags. The information is stored even
    // when inference reported errors.
    typeInfo_[uri] = TypeState{std::move(info), true};
  }
  // Sent even when the list is empty, because that is what clears the marks of the previous text.
  json params = {{"uri", uri}, {"diagnostics", std::move(items)}};
  converter().ToClient(params, uri);
  // A failed notification is not fatal; the next reply reports a broken output.
  notify("textDocument/publishDiagnostics", params);
}

jsonrpc::Error Server::handle(std::string_view body) {
  jsonrpc::Request req;
  if (!jsonrpc::DecodeRequest(body, &req)) {
    // Without an id there is nobody to answer, so the message is dropped. The empty error returned
    // here lets the loop in Run go on.
    if (req.error.empty() || !req.hasID) return {};
    // A refused request is answered, and serving goes on.
    return jsonrpc::WriteMessage(w_, jsonrpc::ErrorReply(req.id, jsonrpc::kInvalidRequest, req.error));
  }
  const json& id = req.id;
  const bool hasID = req.hasID;
  const std::string& method = req.method;
  const json& params = req.params;
  const json& doc = obj(params, "textDocument");
  const std::string uri = str(doc, "uri");
  // Every incoming position becomes a byte offset here.
  RangeConverter in = converter();
  // The line is set first because the conversion reads it to find the text that the character
  // counts in.
  auto at = [&](const json& p, int* line, int* character) {
    *line = pos(p, "line");
    *character = in.ToByte(uri, *line, pos(p, "character"));
  };
  int line = 0;
  int character = 0;
  // Runs for each decoded message; without a position both numbers are read as 0, and branches
  // that need none ignore them.
  at(obj(params, "position"), &line, &character);

  auto answer = [&](json result) -> jsonrpc::Error {
    // A notification gets no reply, although its handler has already run when this is tested.
    if (!hasID) return {};
    return reply(id, std::move(result), uri);
  };

  if (method == "initialize") {
    // The first non-empty source wins: rootUri, then rootPath, then the first workspace folder.
    // Further folders are not used.
    if (std::string root = str(params, "rootUri"); !root.empty()) {
      rootURI_ = root;
    } else if (std::string path = str(params, "rootPath"); !path.empty()) {
      rootURI_ = pathToURI(path);
    } else if (const json* folders = Member(params, "workspaceFolders");
               folders != nullptr && folders->is_array() && !folders->empty()) {
      rootURI_ = str((*folders)[0], "uri");
    }
    // offeredEncoding also sets encoding_, so the conversions of later messages follow what this
    // answer announces.
    return answer(initializeResult(offeredEncoding(params, &encoding_)));
  }
  // Saving needs no work, since diagnostics are already refreshed on open and on each change.
  if (method == "initialized" || method == "textDocument/didSave") return {};
  if (method == "shutdown") return answer(nullptr);
  if (method == "exit") {
    // Only sets a flag; Run tests it once this call has returned.
    exit_ = true;
    return {};
  }
  if (method == "textDocument/didOpen") {
    // The text must be stored before publishing, because the converter looks the document up in
    // docs_.
    docs_[uri] = str(doc, "text");
    publishDiags(uri, docs_[uri]);
    return {};
  }
  if (method == "textDocument/didChange") {
    const json* changes = Member(params, "contentChanges");
    if (changes != nullptr && changes->is_array() && !changes->empty()) {
      // With full synchronization each change carries the complete text, so the last one replaces
      // all before it. An empty list leaves the stored text as it was.
      docs_[uri] = str(changes->back(), "text");
      publishDiags(uri, docs_[uri]);
    }
    return {};
  }
  if (method == "textDocument/didClose") {
    docs_.erase(uri);
    typeInfo_.erase(uri);
    // The empty list removes the marks that the client still shows for the closed document.
    notify("textDocument/publishDiagnostics", json{{"uri", uri}, {"diagnostics", json::array()}});
    return {};
  }
  if (method == "textDocument/hover") return answer(hover(*this, uri, line, character));
  if (method == "textDocument/completion") {
    return answer(completions(*this, uri, text(uri), line, character));
  }
  if (method == "textDocument/signatureHelp") return answer(signatureHelp(text(uri), line, character));
  if (method == "textDocument/definition") return answer(definition(*this, uri, line, character));
  if (method == "textDocument/documentSymbol") return answer(documentSymbols(*this, uri));
  if (method == "textDocument/formatting") return answer(formatDocument(*this, uri));
  if (method == "textDocument/references") {
    return answer(findReferences(text(uri), uri, line, character));
  }
  if (method == "textDocument/documentHighlight") {
    return answer(documentHighlights(text(uri), line, character));
  }
  if (method == "textDocument/prepareRename") return answer(prepareRename(text(uri), line, character));
  if (method == "textDocument/rename") {
    // Gets all open documents and the root, because a rename can reach files other than the one in
    // the request.
    return answer(renameInDocs(docs_, rootURI_, uri, line, character, str(params, "newName")));
  }
  if (method == "textDocument/codeAction") {
    const json& r = obj(params, "range");
    int sl = 0, sc = 0, el = 0, ec = 0;
    at(obj(r, "start"), &sl, &sc);
    at(obj(r, "end"), &el, &ec);
    json out = codeActions(*this, uri, sl, sc, el, ec);
    // Import actions follow the refactorings and depend only on the start line of the selection.
    // push_back turns a null value into an array, so this also works when the first list is null.
    for (json& a : autoImportActions(uri, text(uri), sl)) out.push_back(std::move(a));
    return answer(out);
  }
  // An unknown method is answered with null if it has an id, and otherwise ignored.
  return answer(nullptr);
}

jsonrpc::Error Run(jsonrpc::Reader& in, jsonrpc::Writer& out) {
  Server server(out);
  std::string body;
  while (true) {
    if (jsonrpc::Error err = jsonrpc::ReadMessage(in, &body)) {
      // The end of the input is a normal way to stop, so it is not reported as an error; other
      // read failures are.
      if (err.cause == jsonrpc::Cause::kEOF) return {};
      return err;
    }
    if (jsonrpc::Error err = server.handle(body)) return err;
    // Tested before the next read, which could otherwise block waiting for a message after "exit".
    if (server.exiting()) return {};
  }
}

jsonrpc::Error StartStdio() {
  // A client that goes away makes the next write fail instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  jsonrpc::Reader in = jsonrpc::Reader::FromFd(STDIN_FILENO);
  jsonrpc::Writer out = jsonrpc::Writer::ToFd(STDOUT_FILENO);
  // The server inside Run holds only a reference to the writer, which stays alive in this frame
  // until Run returns.
  return Run(in, out);
}

}  // namespace vorn::lsp
