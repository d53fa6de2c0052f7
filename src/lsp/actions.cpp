// Code actions: "Extract function" for a selection (built in extract.cpp) and "Add
// `use P`" quick fixes for packages the cursor's line uses without importing them, a
// line-based heuristic over the stored text.
#include <algorithm>
#include <unordered_set>

#include "lsp/server.h"
#include "lsp/text.h"
#include "stdlib/pkg.h"

namespace vorn::lsp {

namespace {

// Packages of the default public registry that auto-import offers besides the
// library's own.
constexpr std::string_view kRegistryPackages[] = {
    "dotenv", "semver", "slugify", "markdown", "retry",  "cache",    "colors",
    "prompts", "schema", "sqlbuilder", "jwt",  "oauth",  "s3",       "slack"};

// The match is exact and case-sensitive.
bool isRegistryPackage(std::string_view w) {
  return std::find(std::begin(kRegistryPackages), std::end(kRegistryPackages), w) != std::end(kRegistryPackages);
}

// Finds the line after the last `use` in the first group of imports, or 0 when there is none.
// Blank and `//` lines inside the group are passed over, and the first other line after a `use`
// ends the search. "use a", "", "use b", "fn main() {" gives 3.
int findInsertLine(const std::vector<std::string_view>& lines) {
  int lastUse = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with("use ")) {
      lastUse = static_cast<int>(i);
    } else if (lastUse >= 0 && !t.empty() && !t.starts_with("//")) {
      break;
    }
  }
  return lastUse + 1;
}

}  // namespace

// Lines are zero-based, columns are byte offsets and the end is exclusive. Bad or reversed line
// numbers give an empty string, while columns are clamped to the line. For lines "abc", "def",
// "ghi", the range (0,1) to (2,2) gives "bc\ndef\ngh".
std::string selectionText(const std::string& text, int sl, int sc, int el, int ec) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (sl < 0 || el < 0 || static_cast<size_t>(el) >= lines.size() || el < sl) return "";
  auto clampTo = [](int c, std::string_view l) { return std::min(static_cast<size_t>(std::max(c, 0)), l.size()); };
  if (sl == el) {
    std::string_view l = lines[static_cast<size_t>(sl)];
    const size_t a = clampTo(sc, l);
    const size_t b = clampTo(ec, l);
    return b < a ? "" : std::string(l.substr(a, b - a));
  }
  std::string_view first = lines[static_cast<size_t>(sl)];
  std::string out(first.substr(clampTo(sc, first)));
  out += "\n";
  for (int i = sl + 1; i < el; ++i) {
    out += lines[static_cast<size_t>(i)];
    out += "\n";
  }
  std::string_view last = lines[static_cast<size_t>(el)];
  out += last.substr(0, clampTo(ec, last));
  return out;
}

std::string nextExtractName(const std::string& text) {
  for (int n = 1; n <= 999; ++n) {
    const std::string name = "extracted_" + std::to_string(n);
    // These are substring searches, so a longer name can also rule out a number: "fn extracted_10"
    // contains "fn extracted_1".
    if (text.find("fn " + name) == std::string::npos && text.find(name + "(") == std::string::npos) return name;
  }
  return "extracted";
}

json codeActions(const Server& s, const std::string& uri, int sl, int sc, int el, int ec) {
  const std::string& text = s.text(uri);
  if (text.empty()) return json::array();
  const std::string sel = selectionText(text, sl, sc, el, ec);
  if (TrimSpace(sel).empty()) return json::array();
  // A single-line selection with none of these characters is just one bare word or literal, which
  // is not worth extracting.
  if (sl == el && sel.find_first_of("\n \t(){}:=+") == std::string::npos) return json::array();
  json e = extractFunctionEdit(uri, text, sl, sc, el, ec);
  if (e.is_null()) return json::array();
  // The outer braces make the list of actions and the next pair the object, so the client receives
  // an array even for one action.
  return json::array(
      {{{"title", "Extract function"}, {"kind", "refactor.extract.function"}, {"edit", e}, {"isPreferred", true}}});
}

json autoImportActions(const std::string& uri, const std::string& text, int line) {
  std::vector<std::string_view> lines = SplitLines(text);
  json out = json::array();
  if (line < 0 || static_cast<size_t>(line) >= lines.size()) return out;
  std::unordered_set<std::string> imported;
  for (std::string_view l : lines) {
    std::string_view t = TrimSpace(l);
    if (!t.starts_with("use ")) continue;
    // The import is reduced to the name used in code: `"net/http"` loses its quotes and then its
    // path, leaving `http`.
    std::string_view rest = TrimSpace(t.substr(4));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
    if (size_t blank = rest.find(' '); blank != std::string_view::npos) rest = rest.substr(0, blank);
    imported.emplace(rest);
  }
  std::string_view l = lines[static_cast<size_t>(line)];
  std::unordered_set<std::string> offered;
  // The bounds require a character on both sides of the dot; writing i + 1 < l.size() also avoids
  // unsigned underflow on an empty line.
  for (size_t i = 1; i + 1 < l.size(); ++i) {
    if (l[i] != '.' || !isIdentChar(l[i - 1])) continue;
    // Walks back to the start of the identifier before the dot: in `fs.read()` i is 2, j reaches 0
    // and the candidate is "fs".
    size_t j = i;
    while (j > 0 && isIdentChar(l[j - 1])) --j;
    const std::string cand(l.substr(j, i - j));
    // A package used twice on the line is offered once.
    if (offered.count(cand) != 0 || imported.count(cand) != 0) continue;
    if (!stdlib::IsPackage(cand) && !isRegistryPackage(cand)) continue;
    offered.insert(cand);
    const int insert = findInsertLine(lines);
    // Start and end coincide, so the edit inserts a line and replaces nothing.
    json e = {{"range", range(insert, 0, insert, 0)}, {"newText", "use " + cand + "\n"}};
    out.push_back({{"title", "Add `use " + cand + "`"}, {"kind", "quickfix"}, {"edit", {{"changes", {{uri, json::array({e})}}}}}});
  }
  return out;
}

}  // namespace vorn::lsp
