// Hover, go-to-definition, document symbols and whole-document formatting.
#include <algorithm>

#include "format/format.h"
#include "lsp/server.h"
#include "lsp/text.h"
#include "parse/parser.h"
#include "stdlib/common/catalog.h"
#include "stdlib/pkg.h"

namespace vorn::lsp {

namespace {

// Each non-null hover in this file ends here, so the LSP Hover shape is set in one place. A null
// result means no hover, and callers use it to try the next source.
json markdown(const std::string& value) {
  return json{{"contents", {{"kind", "markdown"}, {"value", value}}}};
}

json catalogHover(const stdlib::MemberHelp& h) { return markdown("**" + h.Sig + "**\n\n" + h.Detail); }

json typeHover(const std::string& name, const std::string& type, const std::string& origin) {
  return markdown("**" + name + "**: `" + type + "`\n\n_" + origin + "_");
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// An empty member falls back to the hover of the bare name. A prefix that is not a stdlib package
// gives null, which lets hover() go on to typed fields and enum variants.
json hoverForMember(const std::string& p, const std::string& m) {
  if (m.empty()) return hoverFor(p);
  if (!stdlib::IsPackage(p)) return nullptr;
  stdlib::MemberHelp help;
  // Catalog help is tried first because it carries a signature and detail; the member list below
  // can confirm only that the name exists.
  if (stdlib::LookupMemberHelp(p + "." + m, &help)) return catalogHover(help);
  if (contains(stdlib::PackageMembers(p), m)) {
    return markdown("**" + p + "." + m + "** — stdlib member (`vorn stdlib " + p + "`)");
  }
  return nullptr;
}

// Looks the word up in the document's type info as a binding, then a global, then a function, and
// stops at the first hit. Without type info the result is null, so hover() still reaches the
// stdlib and keyword texts.
json hoverTyped(const Server& s, const std::string& uri, const std::string& w) {
  const types::Info* info = s.info(uri);
  if (w.empty() || info == nullptr) return nullptr;
  if (auto it = info->Bindings.find(w); it != info->Bindings.end()) {
    return typeHover(w, types::String(it->second), "binding");
  }
  if (auto it = info->Globals.find(w); it != info->Globals.end()) {
    const std::string t = types::String(it->second);
    // A global that stands for a package gets null here so that hover() falls through to
    // hoverFor(), which describes the package. The prefix may show in the rendered type or in the
    // type's own name, so both are tested.
    if (t.starts_with("package:") || (it->second != nullptr && it->second->Name.starts_with("package:"))) {
      return nullptr;
    }
    return typeHover(w, t, "global");
  }
  if (auto it = info->FnRet.find(w); it != info->FnRet.end()) {
    return typeHover(w, "fn -> " + types::String(it->second), "function return");
  }
  return nullptr;
}

json hoverTypedField(const Server& s, const std::string& uri, const std::string& r, const std::string& f) {
  if (r.empty() || f.empty()) return nullptr;
  std::map<std::string, std::string> fields;
  if (!typedFields(s, uri, r, &fields)) return nullptr;
  auto it = fields.find(f);
  if (it == fields.end()) return nullptr;
  return typeHover(r + "." + f, it->second, "field");
}

std::string joinNames(const std::vector<std::string>& names, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// Reads the variants from the text and needs no type info, so it can answer for a document that
// has none.
json hoverEnumVariant(const std::string& text, const std::string& e, const std::string& v) {
  std::vector<std::string> variants = enumVariantsIn(text, e);
  if (variants.empty() || v.empty() || !contains(variants, v)) return nullptr;
  return markdown("**" + e + "." + v + "** — enum variant (string tag `" + v + "`)");
}

json hoverLocalEnum(const std::string& text, const std::string& n) {
  std::vector<std::string> variants = enumVariantsIn(text, n);
  if (variants.empty()) return nullptr;
  // The separator closes one code span and opens the next, so each variant is rendered as its own
  // span between the outer backticks.
  return markdown("**" + n + "** — enum\n\nVariants: `" + joinNames(variants, "`, `") + "`");
}

// Whether the word at a position stands right after a dot.
bool followsDot(const std::string& text, int line, int character) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (line < 0 || static_cast<size_t>(line) >= lines.size()) return false;
  std::string_view l = lines[static_cast<size_t>(line)];
  // Clamps the cursor into the line, then walks back to the first byte of the word. In "x.match"
  // with the cursor at 4, i goes from 4 to 2 and l[1] is the dot, so the result is true.
  size_t i = std::min(static_cast<size_t>(std::max(character, 0)), l.size());
  while (i > 0 && isIdentByte(l[i - 1])) --i;
  return i > 0 && l[i - 1] == '.';
}

}  // namespace

// The last source hover() asks. Packages come first, then catalog entries, then keywords, so a
// package name that is also a keyword would show the package.
json hoverFor(const std::string& w) {
  if (w.empty()) return nullptr;
  if (stdlib::IsPackage(w)) {
    std::string preview = joinNames(stdlib::PackageMembers(w), ", ");
    // Lengths here are bytes. A longer list keeps 117 bytes and gains the ellipsis, which takes
    // three in UTF-8, so the preview ends up at 120.
    if (preview.size() > 120) preview = preview.substr(0, 117) + "…";
    std::string text = "**" + w + "** — Vorn stdlib package (`use " + w + "`)";
    if (!preview.empty()) text += "\n\nMembers: `" + preview + "`";
    return markdown(text);
  }
  stdlib::MemberHelp help;
  if (stdlib::LookupMemberHelp(w, &help)) return catalogHover(help);
  static const std::pair<const char*, const char*> kKeywordText[] = {
      {"enum", "enum Name { A, B } — string-tagged variants (Name.A == \"A\")"},
      {"match", "match x { lit { … } Name.Var { … } _ { … } } — first arm wins"},
      {"fn", "fn name(args) { … } or fn() { … } (closure, by-value capture)"},
      {"defer", "defer expr — runs when the surrounding function returns"},
      {"use", "use pkg / use \"./file.vorn\" as Alias"},
  };
  for (const auto& [word, text] : kKeywordText) {
    if (w == word) return markdown(text);
  }
  return nullptr;
}

bool typedFields(const Server& s, const std::string& uri, const std::string& name,
                 std::map<std::string, std::string>* out) {
  return typedFields(s.info(uri), name, out);
}

// Fills `out` with field names and rendered types, replacing what it held; on false `out` is left
// as it was. A binding hides a global of the same name even when the binding's type has no fields.
bool typedFields(const types::Info* info, const std::string& name, std::map<std::string, std::string>* out) {
  if (info == nullptr) return false;
  types::TypeRef t;
  if (auto it = info->Bindings.find(name); it != info->Bindings.end()) {
    t = it->second;
  } else if (auto g = info->Globals.find(name); g != info->Globals.end()) {
    t = g->second;
  }
  if (t == nullptr || t->Fields == nullptr) return false;
  out->clear();
  for (const std::string& f : t->Fields->Names()) {
    // A field with no recorded type, or a null one, is still listed and shown as "any".
    const types::TypeRef* ft = t->Fields->Find(f);
    (*out)[f] = ft != nullptr && *ft != nullptr ? types::String(*ft) : "any";
  }
  return true;
}

// Sources are tried from the most specific to the most general, and the first non-null answer
// wins. Changing the order changes which text is shown when a name exists in several of them.
json hover(const Server& s, const std::string& uri, int line, int character) {
  const std::string& text = s.text(uri);
  const std::string w = wordAt(text, line, character);
  const auto [l, r] = dottedAt(text, line, character);
  // If the stdlib, the typed fields and the enum variants all give null for the dotted pair, the
  // word under the cursor is looked up alone below.
  if (!l.empty()) {
    if (json h = hoverForMember(l, r); !h.is_null()) return h;
    if (json h = hoverTypedField(s, uri, l, r); !h.is_null()) return h;
    if (json h = hoverEnumVariant(text, l, r); !h.is_null()) return h;
  }
  // A keyword right after a dot names a member, not the keyword.
  if (isKeyword(w) && followsDot(text, line, character)) return nullptr;
  if (json h = hoverLocalEnum(text, w); !h.is_null()) return h;
  if (json h = hoverTyped(s, uri, w); !h.is_null()) return h;
  return hoverFor(w);
}

// A binding found by findBindingDefinition() gives the exact column of the name. The two line
// scans are fallbacks that know only the line, so their locations point at column 0.
json definition(const Server& s, const std::string& uri, int line, int character) {
  const std::string& text = s.text(uri);
  const std::string w = wordAt(text, line, character);
  if (w.empty()) return nullptr;
  bindingDef b;
  if (findBindingDefinition(text, w, &b)) {
    const auto [l, c] = posNameCol(text, b.Pos, b.Name);
    return location(uri, l, c);
  }
  if (int l = scanFnLine(text, w); l >= 0) return location(uri, l, 0);
  if (int l = scanEnumLine(text, w); l >= 0) return location(uri, l, 0);
  return nullptr;
}

// Lists the top-level functions, enums and types of a document that parses; other declarations are
// skipped. With parse errors it falls back to function names found in the text, so the outline
// does not vanish while the user is typing.
json documentSymbols(const Server& s, const std::string& uri) {
  const std::string& text = s.text(uri);
  parse::FileResult parsed = parse::ParseFile(uriToPath(uri), text);
  json out = json::array();
  if (!parsed.errs.HasErrors()) {
    for (const ast::Decl* d : parsed.file.Decls) {
      std::string name;
      int kind = 0;
      int extra = 0;
      std::string detail;
      if (d->tag == ast::Tag::kFnDecl) {
        name = static_cast<const ast::FnDecl*>(d)->Name;
        // The kinds are LSP SymbolKind values: 12 is function, 10 enum and 5 class. `extra` is the
        // length of the keyword and its space, so "fn add" gets a range from 0 to 3 + 3 = 6.
        kind = 12, extra = 3, detail = "fn";
      } else if (d->tag == ast::Tag::kEnumDecl) {
        name = static_cast<const ast::EnumDecl*>(d)->Name;
        kind = 10, extra = 5, detail = "enum";
      } else if (d->tag == ast::Tag::kTypeDecl) {
        name = static_cast<const ast::TypeDecl*>(d)->Name;
        kind = 5, extra = 5, detail = "type";
      } else {
        continue;
      }
      // Parser lines start at 1 and LSP lines at 0; max() keeps a position without a line from
      // turning negative.
      const int l = std::max(d->Pos().Line - 1, 0);
      const json r = range(l, 0, l, static_cast<int>(name.size()) + extra);
      out.push_back({{"name", name}, {"kind", kind}, {"range", r}, {"selectionRange", r}, {"detail", detail}});
    }
  } else {
    for (const std::string& f : localFnNames(text)) {
      // The fallback knows names but no positions, so each symbol gets an empty range at the start
      // of the document.
      const json r = range(0, 0, 0, 0);
      out.push_back({{"name", f}, {"kind", 12}, {"range", r}, {"selectionRange", r}});
    }
  }
  if (out.empty()) return nullptr;
  return out;
}

// Returns one edit that replaces the whole document, or an empty array when the text is empty,
// cannot be formatted or is already formatted.
json formatDocument(const Server& s, const std::string& uri) {
  const std::string& text = s.text(uri);
  if (text.empty()) return json::array();
  format::SourceResult res = format::Source(uriToPath(uri), text);
  if (!res.ok()) return json::array();
  std::string out = std::move(res.text);
  // The final newline is added before the comparison, so a document that differs from the
  // formatter's output only by that newline counts as unchanged.
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (out == text) return json::array();
  std::vector<std::string_view> lines = SplitLines(text);
  // The range runs from the start to the last byte of the last line. back() needs at least one
  // line, which is why empty text returns early above.
  const int endLine = std::max(static_cast<int>(lines.size()) - 1, 0);
  const int endChar = static_cast<int>(lines.back().size());
  return json::array({{{"range", range(0, 0, endLine, endChar)}, {"newText", out}}});
}

}  // namespace vorn::lsp
