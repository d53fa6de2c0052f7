// The server record and the request handlers of the language server. Handlers take
// the stored text (and the stored type information) and return the JSON value that
// the dispatcher sends back; a null value is sent as a JSON null.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsonrpc/framing.h"
#include "lsp/positions.h"
#include "types/infer.h"

namespace vorn::lsp {

using nlohmann::json;

class Server {
 public:
  explicit Server(jsonrpc::Writer& w) : w_(w) {}

  // Serves one message; the only error is a failed write of a reply.
  jsonrpc::Error handle(std::string_view body);
  bool exiting() const { return exit_; }

  // The stored text of a URI, empty when it was never opened.
  const std::string& text(const std::string& uri) const;
  // The type information of a URI's current text; null while it does not parse.
  const types::Info* info(const std::string& uri) const;
  // The type information of the last text of a URI that parsed; null when none did.
  const types::Info* lastGoodInfo(const std::string& uri) const;

  const std::map<std::string, std::string>& docs() const { return docs_; }

  void publishDiags(const std::string& uri, const std::string& text);

  PositionEncoding encoding() const { return encoding_; }

 private:
  // `uri` is the request's document, against which ranges without their own URI are read.
  jsonrpc::Error reply(const json& id, json result, const std::string& uri);
  jsonrpc::Error notify(const std::string& method, const json& params);
  RangeConverter converter() const;

  jsonrpc::Writer& w_;
  std::map<std::string, std::string> docs_;
  // The type information of the last text of each document that parsed, and whether
  // that text is still the current one.
  struct TypeState {
    types::Info info;
    bool current = false;
  };
  std::map<std::string, TypeState> typeInfo_;
  std::string rootURI_;
  PositionEncoding encoding_ = PositionEncoding::kUTF16;
  bool exit_ = false;
};

std::string uriToPath(std::string_view uri);
// A file URI's path with its percent-escapes decoded.
std::string decodedPath(std::string_view uri);
std::string pathToURI(std::string_view path);
json location(const std::string& uri, int line, int character);
json range(int sl, int sc, int el, int ec);

// Completion and signature help.
json completions(const Server& s, const std::string& uri, const std::string& text, int line,
                 int character);
json signatureHelp(const std::string& text, int line, int character);
int activeParamIndex(const std::string& text, int line, int character);

// Hover, definition, symbols and formatting.
json hover(const Server& s, const std::string& uri, int line, int character);
json hoverFor(const std::string& word);
// Field name -> type text of a typed binding or global; false when it has none.
bool typedFields(const Server& s, const std::string& uri, const std::string& name,
                 std::map<std::string, std::string>* out);
bool typedFields(const types::Info* info, const std::string& name, std::map<std::string, std::string>* out);
json definition(const Server& s, const std::string& uri, int line, int character);
json documentSymbols(const Server& s, const std::string& uri);
json formatDocument(const Server& s, const std::string& uri);

// References and highlights.
json findReferences(const std::string& text, const std::string& uri, int line, int character);
json documentHighlights(const std::string& text, int line, int character);

// Rename.
json prepareRename(const std::string& text, int line, int character);
json renameInDocs(const std::map<std::string, std::string>& docs, const std::string& rootURI,
                  const std::string& uri, int line, int character, const std::string& newName);
bool isTopLevelBinding(const std::string& text, const std::string& name);
json renameInText(const std::string& text, const std::string& oldName, const std::string& newName);

// Code actions.
json codeActions(const Server& s, const std::string& uri, int sl, int sc, int el, int ec);
json autoImportActions(const std::string& uri, const std::string& text, int line);
std::string selectionText(const std::string& text, int sl, int sc, int el, int ec);
// The whole-document edit that extracts the selection into a function; null when the
// selection cannot be extracted so that the code runs as before.
json extractFunctionEdit(const std::string& uri, const std::string& text, int sl, int sc, int el, int ec);
std::string nextExtractName(const std::string& text);

}  // namespace vorn::lsp
