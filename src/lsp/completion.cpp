// Completion and signature help, from the stored text, the stored type information,
// the library's package table and the member catalog.
#include <optional>

#include "lsp/server.h"
#include "lsp/text.h"
#include "parse/parser.h"
#include "stdlib/common/catalog.h"
#include "stdlib/pkg.h"

namespace vorn::lsp {

namespace {

// Builds the JSON for two editor requests, completion and signature help, from the document text
// and a cursor given as line and character. Completion first looks for a name before a dot and
// tries it as a package, then as a value with typed fields, then as an enum, stopping at the first
// that yields items. Otherwise it offers type names in an annotation, or else the full list of
// keywords, prelude, local names and packages. Signature help finds the call around the cursor and
// counts commas for the active parameter.
constexpr const char* kKeywords[] = {"fn",    "mut",   "use", "import", "pub",    "type",
                                     "const", "enum",  "match", "if",   "else",   "while",
                                     "for",   "in",    "return", "defer", "as"};
constexpr const char* kPrelude[] = {
    "map",   "seq_map", "filter", "seq_filter", "reduce", "each",        "par_map",
    "spawn", "parallel", "gather", "race",      "timeout", "group",      "channel",
    "send",  "recv",    "close",  "select_recv", "try_recv", "say",      "println",
    "Ok",    "Err",     "len",    "range",      "push",    "ensure",     "bail"};
constexpr const char* kTypeNames[] = {"int", "float", "str", "bool", "any", "unit", "Result", "channel"};

json item(const std::string& label, int kind, const std::string& detail) {
  return json{{"label", label}, {"kind", kind}, {"detail", detail}};
}

// The flag in found separates a missing name from a type, since the returned string is empty when
// the name is absent.
std::string typeText(const std::unordered_map<std::string, types::TypeRef>& m, const std::string& name,
                     bool* found) {
  auto it = m.find(name);
  *found = it != m.end();
  return *found ? types::String(it->second) : std::string();
}

// Any parse error gives nullopt, while diagnostics from inference don't stop the result, so
// callers may receive partly typed information.
std::optional<types::Info> inferIfParses(const std::string& text) {
  parse::FileResult r = parse::ParseFile("<lsp>", text);
  if (r.errs.HasErrors()) return std::nullopt;
  return types::Infer(r.file);
}

// The type information to complete a member with. While a member is being typed the
// text rarely parses ("p." alone is an error), so the text is read again with the dot
// and the partial name taken out, then without the cursor's line, and at last the
// types of the last text that parsed serve.
const types::Info* memberInfo(const Server& s, const std::string& uri, const std::string& text, int line,
                              int character, std::optional<types::Info>* scratch) {
  if (const types::Info* info = s.info(uri)) return info;
  std::vector<std::string_view> lines = SplitLines(text);
  if (line >= 0 && static_cast<size_t>(line) < lines.size()) {
    const std::string_view l = lines[static_cast<size_t>(line)];
    const size_t lineStart = static_cast<size_t>(l.data() - text.data());
    size_t c = std::min(static_cast<size_t>(character), l.size());
    size_t i = c;
    while (i > 0 && isIdentByte(l[i - 1])) --i;
    if (i > 0 && l[i - 1] == '.') {
      std::string cut = text;
      // Removes the dot and the part of the name left of the cursor. For "p.na" with the cursor at
      // 4, i stops at 2, so three bytes go from offset 1 and "p" remains.
      cut.erase(lineStart + i - 1, c - (i - 1));
      // The returned pointer refers into the caller's scratch, which must therefore outlive every
      // use of it.
      if ((*scratch = inferIfParses(cut))) return &**scratch;
    }
    std::string blanked = text;
    blanked.erase(lineStart, l.size());
    if ((*scratch = inferIfParses(blanked))) return &**scratch;
  }
  return s.lastGoodInfo(uri);
}

}  // namespace

json completions(const Server& s, const std::string& uri, const std::string& text, int line,
                 int character) {
  json items = json::array();
  const std::string q = nameBeforeDot(text, line, character);
  if (!q.empty()) {
    if (stdlib::IsPackage(q)) {
      for (const std::string& m : stdlib::PackageMembers(q)) {
        json it = item(m, 2, q + "." + m);
        stdlib::MemberHelp help;
        // Without a catalog entry the item keeps its plain "package.member" detail and has no
        // documentation.
        if (stdlib::LookupMemberHelp(q + "." + m, &help)) {
          it["detail"] = help.Sig;
          it["documentation"] = {{"kind", "markdown"}, {"value", "**" + help.Sig + "**\n\n" + help.Detail}};
        }
        items.push_back(std::move(it));
      }
      // A package with members wins over a variable or enum of the same name; one without members
      // falls through to the lookups below.
      if (!items.empty()) return items;
    }
    std::map<std::string, std::string> fields;
    std::optional<types::Info> scratch;
    if (typedFields(memberInfo(s, uri, text, line, character, &scratch), q, &fields) && !fields.empty()) {
      for (const auto& [name, type] : fields) items.push_back(item(name, 5, type));
      return items;
    }
    // Variants are read from the text itself, so they need no type information.
    std::vector<std::string> variants = enumVariantsIn(text, q);
    if (!variants.empty()) {
      for (const std::string& v : variants) items.push_back(item(v, 20, q + "." + v));
      return items;
    }
  }
  if (inTypeAnnotationContext(text, line, character)) {
    for (const char* t : kTypeNames) items.push_back(item(t, 25, "type"));
    for (const std::string& t : localTypeNames(text)) items.push_back(item(t, 22, "type"));
    return items;
  }
  for (const char* k : kKeywords) items.push_back(item(k, 14, "keyword"));
  for (const char* p : kPrelude) items.push_back(item(p, 3, "prelude"));
  // Unlike member completion, this list has no fallback to older or repaired text: without current
  // information, details stay "local".
  const types::Info* info = s.info(uri);
  for (const std::string& f : localFnNames(text)) {
    std::string detail = "local";
    if (info != nullptr) {
      bool found = false;
      std::string t = typeText(info->Globals, f, &found);
      if (found) {
        // A type recorded under Globals takes precedence; otherwise the return type is shown, as
        // in "fn -> int".
        detail = t;
      } else if (t = typeText(info->FnRet, f, &found); found) {
        detail = "fn -> " + t;
      }
    }
    items.push_back(item(f, 3, detail));
  }
  for (const std::string& b : localBindingNames(text)) {
    std::string detail = "local";
    if (info != nullptr) {
      bool found = false;
      std::string t = typeText(info->Bindings, b, &found);
      // The Globals entry serves only when Bindings has none, so the more specific type is not
      // overwritten.
      if (!found) t = typeText(info->Globals, b, &found);
      if (found) detail = t;
    }
    items.push_back(item(b, 6, detail));
  }
  for (const std::string& e : localEnumNames(text)) items.push_back(item(e, 13, "enum"));
  for (const std::string& t : localTypeNames(text)) items.push_back(item(t, 22, "type"));
  for (const std::string& p : stdlib::Names()) items.push_back(item(p, 9, "stdlib package"));
  return items;
}

json signatureHelp(const std::string& text, int line, int character) {
  const std::string k = callNameAt(text, line, character);
  if (k.empty()) return nullptr;
  std::string label;
  stdlib::MemberHelp help;
  // The whole name is looked up first, so a catalog entry without a dot can also supply a
  // signature.
  if (stdlib::LookupMemberHelp(k, &help)) {
    label = help.Sig;
  } else {
    const size_t dot = k.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string p = k.substr(0, dot);
    const std::string m = k.substr(dot + 1);
    if (!stdlib::IsPackage(p)) return nullptr;
    if (stdlib::LookupMemberHelp(p + "." + m, &help)) {
      label = help.Sig;
    } else {
      // A package member the catalog lacks still gets a label, with "(…)" in place of its
      // parameters.
      label = p + "." + m + "(…)";
    }
  }
  json sig = {{"label", label}, {"documentation", {{"kind", "markdown"}, {"value", label}}}};
  return json{{"signatures", json::array({sig})},
              {"activeSignature", 0},
              {"activeParameter", activeParamIndex(text, line, character)}};
}

int activeParamIndex(const std::string& text, int line, int character) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (line < 0 || static_cast<size_t>(line) >= lines.size()) return 0;
  std::string_view l = lines[static_cast<size_t>(line)];
  l = l.substr(0, std::min(static_cast<size_t>(std::max(character, 0)), l.size()));
  const size_t open = l.rfind('(');
  // Only the cursor's line is read, so an argument list opened on an earlier line reports
  // parameter 0.
  if (open == std::string_view::npos) return 0;
  int depth = 0;
  int count = 0;
  // The slice begins at the parenthesis itself, so depth is 1 among the direct arguments. In "f(a,
  // [b, c], " the comma inside the brackets is at depth 2 and is skipped, giving 2.
  for (char c : l.substr(open)) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      depth = std::max(depth - 1, 0);
    } else if (c == ',' && depth == 1) {
      ++count;
    }
  }
  return count;
}

}  // namespace vorn::lsp
