// References and highlights: whole-word occurrences of the word at the cursor outside
// double-quoted strings.
#include "lsp/server.h"
#include "lsp/text.h"

namespace vorn::lsp {

// Matching is by text and not by scope, so equal names in different functions are all returned.
json findReferences(const std::string& text, const std::string& uri, int line, int character) {
  const std::string word = wordAt(text, line, character);
  if (word.empty() || isKeyword(word)) return nullptr;
  json out = json::array();
  for (const Occurrence& o : textOccurrences(text, word)) {
    out.push_back({{"uri", uri}, {"range", range(o.line, o.start, o.line, o.end)}});
  }
  if (out.empty()) return nullptr;
  return out;
}

json documentHighlights(const std::string& text, int line, int character) {
  const std::string word = wordAt(text, line, character);
  if (word.empty() || isKeyword(word)) return nullptr;
  int defLine = -1;
  bindingDef b;
  if (findBindingDefinition(text, word, &b)) defLine = posNameCol(text, b.Pos, b.Name).first;
  // This URI is not passed on; only the ranges are copied below.
  json refs = findReferences(text, "file:///highlight", line, character);
  if (refs.is_null() || refs.empty()) return nullptr;
  json out = json::array();
  for (const json& r : refs) {
    const int start = r["range"]["start"]["line"].get<int>();
    // Kinds 3 and 1 are LSP's Write and Text. Each occurrence on the definition's line is marked
    // Write; without a definition defLine stays -1 and all are Text.
    out.push_back({{"range", r["range"]}, {"kind", start == defLine ? 3 : 1}});
  }
  return out;
}

}  // namespace vorn::lsp
