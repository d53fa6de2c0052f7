// Code actions: "Extract function" for a selection and "Add `use P`" quick fixes for
// packages the cursor's line uses without importing them. Line-based heuristics over
// the stored text.
#include <algorithm>
#include <unordered_set>

#include "lsp/server.h"
#include "lsp/text.h"
#include "stdlib/pkg.h"
#include "token/utf8.h"

namespace vorn::lsp {

namespace {

// Packages of the default public registry that auto-import offers besides the
// library's own.
constexpr std::string_view kRegistryPackages[] = {
    "dotenv", "semver", "slugify", "markdown", "retry",  "cache",    "colors",
    "prompts", "schema", "sqlbuilder", "jwt",  "oauth",  "s3",       "slack"};

// Library-like names that never become parameters of an extracted function.
constexpr std::string_view kLibraryWords[] = {
    "re",  "io",  "os",  "db",  "fs",   "sha",  "str",  "url",  "md5",  "net",
    "web", "cli", "csv", "env", "llm",  "log",  "fmt",  "hex",  "time", "toml",
    "test", "uuid", "yaml", "math", "path", "http", "json", "regex", "base64", "crypto"};

template <size_t N>
bool inList(const std::string_view (&list)[N], std::string_view w) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

bool isLatin1Letter(unsigned char c) { return isIdentByte(c) && !(c >= '0' && c <= '9') && c != '_'; }

std::vector<std::string> scanIdents(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (isLatin1Letter(c) || c == '_') {
      size_t j = i + 1;
      while (j < s.size() && (isLatin1Letter(s[j]) || (s[j] >= '0' && s[j] <= '9') || s[j] == '_')) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    token::Rune r = token::DecodeRune(s, i);
    const bool ok = r.cp == '_' || token::IsLetter(r.cp) || (!first && token::IsDigit(r.cp));
    if (!ok) return false;
    first = false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

int insertLineForExtract(const std::string& text, int sl) {
  std::vector<std::string_view> lines = SplitLines(text);
  for (int i = std::min(sl, static_cast<int>(lines.size()) - 1); i >= 0; --i) {
    if (TrimSpace(lines[static_cast<size_t>(i)]).starts_with("fn ")) return i;
  }
  return 0;
}

std::string applyExtract(const std::string& text, int sl, int sc, int el, int ec, int insert,
                         const std::string& fnText, const std::string& replacement) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (sl < 0 || el < 0 || static_cast<size_t>(el) >= lines.size() || sl > el) return text;
  std::vector<std::string> owned(lines.begin(), lines.end());
  const std::string& first = owned[static_cast<size_t>(sl)];
  const std::string& last = owned[static_cast<size_t>(el)];
  const std::string joined = first.substr(0, std::min(static_cast<size_t>(sc), first.size())) + replacement +
                             last.substr(std::min(static_cast<size_t>(ec), last.size()));
  owned.erase(owned.begin() + sl, owned.begin() + el + 1);
  owned.insert(owned.begin() + sl, joined);
  if (insert > el) insert -= el - sl;
  insert = std::clamp(insert, 0, static_cast<int>(owned.size()));
  std::string fn = fnText;
  if (!fn.empty() && fn.back() == '\n') fn.pop_back();
  std::vector<std::string_view> fnLines = SplitLines(fn);
  owned.insert(owned.begin() + insert, fnLines.begin(), fnLines.end());
  std::vector<std::string_view> views(owned.begin(), owned.end());
  return join(views);
}

json extractFunctionEdit(const std::string& uri, const std::string& text, int sl, int sc, int el, int ec,
                         const std::string& sel) {
  std::string_view body = sel;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  body = TrimSpace(body);
  if (body.empty()) return nullptr;
  const std::vector<std::string> params = freeVars(std::string(body));
  const std::string name = nextExtractName(text);
  std::string indented;
  for (std::string_view l : SplitLines(body)) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    indented += "    ";
    indented += l;
    indented += "\n";
  }
  std::string plist;
  for (size_t i = 0; i < params.size(); ++i) plist += (i > 0 ? ", " : "") + params[i];
  const std::string fnText = "fn " + name + "(" + plist + ") {\n" + indented + "}\n\n";
  const std::string call = name + "(" + plist + ")";
  const std::string updated =
      applyExtract(text, sl, sc, el, ec, insertLineForExtract(text, sl), fnText, call);
  if (updated == text) return nullptr;
  std::vector<std::string_view> lines = SplitLines(text);
  const int last = std::max(static_cast<int>(lines.size()) - 1, 0);
  json e = {{"range", range(0, 0, last, static_cast<int>(lines.back().size()))}, {"newText", updated}};
  return json{{"changes", {{uri, json::array({e})}}}};
}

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
    if (text.find("fn " + name) == std::string::npos && text.find(name + "(") == std::string::npos) return name;
  }
  return "extracted";
}

std::vector<std::string> freeVars(const std::string& body) {
  std::unordered_set<std::string> local;
  for (std::string_view line : SplitLines(body)) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with("mut ")) t = TrimSpace(t.substr(4));
    const size_t bind = t.find(":=");
    if (bind == std::string_view::npos || bind == 0) continue;
    std::string_view cand = TrimSpace(t.substr(0, bind));
    if (size_t colon = cand.find(':'); colon != std::string_view::npos && colon > 0) {
      cand = TrimSpace(cand.substr(0, colon));
    }
    if (isIdent(cand)) local.emplace(cand);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& id : scanIdents(body)) {
    if (isKeyword(id) || inList(kLibraryWords, id) || local.count(id) != 0) continue;
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

json codeActions(const Server& s, const std::string& uri, int sl, int sc, int el, int ec) {
  const std::string& text = s.text(uri);
  if (text.empty()) return json::array();
  const std::string sel = selectionText(text, sl, sc, el, ec);
  if (TrimSpace(sel).empty()) return json::array();
  if (sl == el && sel.find_first_of("\n \t(){}:=+") == std::string::npos) return json::array();
  json e = extractFunctionEdit(uri, text, sl, sc, el, ec, sel);
  if (e.is_null()) return json::array();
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
    std::string_view rest = TrimSpace(t.substr(4));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
    if (size_t blank = rest.find(' '); blank != std::string_view::npos) rest = rest.substr(0, blank);
    imported.emplace(rest);
  }
  std::string_view l = lines[static_cast<size_t>(line)];
  std::unordered_set<std::string> offered;
  for (size_t i = 1; i + 1 < l.size(); ++i) {
    if (l[i] != '.' || !isIdentChar(l[i - 1])) continue;
    size_t j = i;
    while (j > 0 && isIdentChar(l[j - 1])) --j;
    const std::string cand(l.substr(j, i - j));
    if (offered.count(cand) != 0 || imported.count(cand) != 0) continue;
    if (!stdlib::IsPackage(cand) && !inList(kRegistryPackages, cand)) continue;
    offered.insert(cand);
    const int insert = findInsertLine(lines);
    json e = {{"range", range(insert, 0, insert, 0)}, {"newText", "use " + cand + "\n"}};
    out.push_back({{"title", "Add `use " + cand + "`"}, {"kind", "quickfix"}, {"edit", {{"changes", {{uri, json::array({e})}}}}}});
  }
  return out;
}

}  // namespace vorn::lsp
