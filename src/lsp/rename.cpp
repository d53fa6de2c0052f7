// Rename: every occurrence of a name that the syntax tree shows (else every whole-word
// occurrence outside strings), spread to other open documents and the workspace's
// script files when the name is bound at top level.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "lsp/server.h"
#include "lsp/text.h"
#include "parse/parser.h"
#include "stdlib/pkg.h"

namespace vorn::lsp {

namespace fs = std::filesystem;

namespace {

// Reports the byte offset and line of a node whose name is the searched one.
using Hit = std::function<void(int offset, int line)>;

// Walks the syntax tree and reports each node that carries the searched name. It compares names
// without regard to scope, so a shadowing variable is reported too. The reported position is the
// node's, not necessarily the name's; the callback in renameInText() finds the exact column. Both
// members are references, so the name and the callback must outlive the walker.
struct Walker {
  const std::string& name;
  const Hit& hit;

  void at(const token::Pos& p) const { hit(p.Offset, p.Line); }

  // Unwraps lists, maps, results, optionals, structs and function types until it reaches named
  // types, the one kind compared here. Null is accepted because annotations and return types can
  // be absent.
  void type(const ast::TypeExpr* t) const {
    if (t == nullptr) return;
    switch (t->tag) {
      case ast::Tag::kNamedType:
        if (static_cast<const ast::NamedType*>(t)->Name == name) at(t->Pos());
        break;
      case ast::Tag::kListType:
        type(static_cast<const ast::ListType*>(t)->Element);
        break;
      case ast::Tag::kMapType:
        type(static_cast<const ast::MapType*>(t)->Key);
        type(static_cast<const ast::MapType*>(t)->Value);
        break;
      case ast::Tag::kResultType:
        type(static_cast<const ast::ResultType*>(t)->Ok);
        break;
      case ast::Tag::kOptionalType:
        type(static_cast<const ast::OptionalType*>(t)->Element);
        break;
      case ast::Tag::kStructType:
        fields(static_cast<const ast::StructType*>(t)->Fields);
        break;
      case ast::Tag::kFnType: {
        const auto* f = static_cast<const ast::FnType*>(t);
        for (const ast::TypeExpr* p : f->Params) type(p);
        type(f->Ret);
        break;
      }
      default:
        break;
    }
  }

  // A field's own name is not compared; only its type and its default value can mention the
  // searched name.
  void fields(const std::vector<ast::Field*>& fs) const {
    for (const ast::Field* f : fs) {
      if (f == nullptr) continue;
      type(f->Type);
      expr(f->Default);
    }
  }

  void params(const std::vector<ast::Param*>& ps) const {
    for (const ast::Param* p : ps) {
      if (p == nullptr) continue;
      if (p->Name == name) at(p->Pos());
      type(p->Type);
    }
  }

  void block(const ast::Block* b) const {
    if (b == nullptr) return;
    for (const ast::Stmt* s : b->Stmts) stmt(s);
  }

  // Unlike block(), stmt(), expr() and type(), this one does not accept null. Enum variants are
  // not visited, so only the enum's own name can match.
  void decl(const ast::Decl* d) const {
    switch (d->tag) {
      case ast::Tag::kFnDecl: {
        const auto* f = static_cast<const ast::FnDecl*>(d);
        if (f->Name == name) at(f->Pos());
        params(f->Params);
        type(f->Ret);
        block(f->Body);
        break;
      }
      case ast::Tag::kTypeDecl: {
        const auto* t = static_cast<const ast::TypeDecl*>(d);
        if (t->Name == name) at(t->Pos());
        type(t->Alias);
        fields(t->Fields);
        break;
      }
      case ast::Tag::kEnumDecl:
        if (static_cast<const ast::EnumDecl*>(d)->Name == name) at(d->Pos());
        break;
      case ast::Tag::kConstDecl:
        // A const can stand at top level or inside a block, so both routes share the case in
        // stmt().
        stmt(d);
        break;
      default:
        break;
    }
  }

  void stmt(const ast::Stmt* s) const {
    if (s == nullptr) return;
    switch (s->tag) {
      case ast::Tag::kConstDecl: {
        const auto* c = static_cast<const ast::ConstDecl*>(s);
        if (c->Name == name) at(c->Pos());
        type(c->Type);
        expr(c->Value);
        break;
      }
      case ast::Tag::kLetStmt: {
        const auto* l = static_cast<const ast::LetStmt*>(s);
        if (l->Name == name) at(l->Pos());
        type(l->Type);
        expr(l->Init);
        break;
      }
      case ast::Tag::kForStmt: {
        const auto* f = static_cast<const ast::ForStmt*>(s);
        if (f->Name == name) at(f->Pos());
        expr(f->Iter);
        block(f->Body);
        break;
      }
      case ast::Tag::kReturnStmt:
        expr(static_cast<const ast::ReturnStmt*>(s)->Value);
        break;
      case ast::Tag::kDeferStmt:
        expr(static_cast<const ast::DeferStmt*>(s)->Call);
        break;
      case ast::Tag::kExprStmt:
        expr(static_cast<const ast::ExprStmt*>(s)->X);
        break;
      case ast::Tag::kAssignStmt:
        expr(static_cast<const ast::AssignStmt*>(s)->Target);
        expr(static_cast<const ast::AssignStmt*>(s)->Value);
        break;
      case ast::Tag::kIfStmt: {
        const auto* i = static_cast<const ast::IfStmt*>(s);
        expr(i->Cond);
        block(i->Then);
        // Else goes back through stmt(), which handles a block, a chained if and null alike.
        stmt(i->Else);
        break;
      }
      case ast::Tag::kWhileStmt:
        expr(static_cast<const ast::WhileStmt*>(s)->Cond);
        block(static_cast<const ast::WhileStmt*>(s)->Body);
        break;
      case ast::Tag::kBlock:
        block(static_cast<const ast::Block*>(s));
        break;
      default:
        break;
    }
  }

  void expr(const ast::Expr* e) const {
    if (e == nullptr) return;
    switch (e->tag) {
      case ast::Tag::kIdent:
        if (static_cast<const ast::Ident*>(e)->Name == name) at(e->Pos());
        break;
      case ast::Tag::kFuncLit: {
        const auto* f = static_cast<const ast::FuncLit*>(e);
        params(f->Params);
        type(f->Ret);
        block(f->Body);
        break;
      }
      case ast::Tag::kIfExpr: {
        const auto* i = static_cast<const ast::IfExpr*>(e);
        expr(i->Cond);
        block(i->Then);
        // Else can be a block or an expression here, so its tag must be checked before the cast.
        if (i->Else == nullptr) break;
        if (i->Else->tag == ast::Tag::kBlock) {
          block(static_cast<const ast::Block*>(i->Else));
        } else if (ast::IsExpr(i->Else->tag)) {
          expr(static_cast<const ast::Expr*>(i->Else));
        }
        break;
      }
      case ast::Tag::kMatchExpr: {
        const auto* m = static_cast<const ast::MatchExpr*>(e);
        expr(m->Scrutinee);
        for (const ast::MatchArm& arm : m->Arms) {
          expr(arm.Pattern);
          // Names bound by the arm stand after its pattern on the arm's line; the
          // column search from the arm's start finds them there.
          if (std::find(arm.Bindings.begin(), arm.Bindings.end(), name) != arm.Bindings.end()) {
            at(arm.Pos_);
          }
          block(arm.Body);
        }
        break;
      }
      case ast::Tag::kCallExpr: {
        const auto* c = static_cast<const ast::CallExpr*>(e);
        expr(c->Fun);
        for (const ast::Expr* a : c->Args) expr(a);
        break;
      }
      case ast::Tag::kBinaryExpr:
        expr(static_cast<const ast::BinaryExpr*>(e)->X);
        expr(static_cast<const ast::BinaryExpr*>(e)->Y);
        break;
      case ast::Tag::kUnaryExpr:
        expr(static_cast<const ast::UnaryExpr*>(e)->X);
        break;
      case ast::Tag::kQuestionExpr:
        expr(static_cast<const ast::QuestionExpr*>(e)->X);
        break;
      case ast::Tag::kIndexExpr:
        expr(static_cast<const ast::IndexExpr*>(e)->X);
        expr(static_cast<const ast::IndexExpr*>(e)->Index);
        break;
      case ast::Tag::kFieldExpr:
        // Only the part before the dot is visited. Renaming x therefore changes x in "x.y" but not
        // in "a.x".
        expr(static_cast<const ast::FieldExpr*>(e)->X);
        break;
      case ast::Tag::kListLit:
        for (const ast::Expr* x : static_cast<const ast::ListLit*>(e)->Elts) expr(x);
        break;
      case ast::Tag::kMapLit: {
        const auto* m = static_cast<const ast::MapLit*>(e);
        for (size_t i = 0; i < m->Keys.size(); ++i) {
          expr(m->Keys[i]);
          // Guards against a key without a value, where the two lists differ in length.
          if (i < m->Vals.size()) expr(m->Vals[i]);
        }
        break;
      }
      case ast::Tag::kFStringExpr:
        // The parser places interpolated expressions at their real place in the file.
        for (const ast::FStringPart& p : static_cast<const ast::FStringExpr*>(e)->Parts) expr(p.Expr);
        break;
      case ast::Tag::kStructLit: {
        const auto* s = static_cast<const ast::StructLit*>(e);
        // The struct's type name and the field values can match; the field names in the literal
        // are not compared.
        if (s->Name == name) at(s->Pos());
        for (const ast::StructField& f : s->Fields) expr(f.Value);
        break;
      }
      default:
        break;
    }
  }
};

// Finds the name as a whole word at or after `offset`, else its first whole-word occurrence in the
// line, else -1. In "fn add(add)" an offset of 7 gives 7, while 8 finds nothing further on and
// falls back to 3.
int findColInLine(std::string_view line, std::string_view name, size_t offset) {
  offset = std::min(offset, line.size());
  int first = -1;
  size_t from = 0;
  while (true) {
    size_t at = line.find(name, from);
    if (at == std::string_view::npos) break;
    const size_t end = at + name.size();
    if ((at == 0 || !isIdentChar(line[at - 1])) && (end >= line.size() || !isIdentChar(line[end]))) {
      if (at >= offset) return static_cast<int>(at);
      if (first < 0) first = static_cast<int>(at);
    }
    from = at + 1;
  }
  return first;
}

// The byte offset at which a line (from 1) starts.
size_t lineOffset(std::string_view text, int line) {
  size_t off = 0;
  for (int i = 1; i < line; ++i) {
    size_t nl = text.find('\n', off);
    // A line number past the end gives the length of the text.
    if (nl == std::string_view::npos) return text.size();
    off = nl + 1;
  }
  return off;
}

json edit(int line, int start, int end, const std::string& newText) {
  return json{{"range", range(line, start, line, end)}, {"newText", newText}};
}

// The textual route, used when the tree gives no edits. It has no notion of what a name refers to,
// so it replaces each occurrence that textOccurrences() reports.
json findAllOccurrences(const std::string& text, const std::string& oldName, const std::string& newName) {
  json out = json::array();
  for (const Occurrence& o : textOccurrences(text, oldName)) out.push_back(edit(o.line, o.start, o.end, newName));
  return out;
}

// The file URI of a path, escaping bytes outside the unreserved set and "/".
std::string fileURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type matters: with a negative char, c >> 4 would index outside kHex. A space,
  // 0x20, becomes "%20".
  for (unsigned char c : path) {
    if (isIdentChar(c) || c == '/' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isScript(const fs::path& p) {
  const std::string s = p.string();
  return s.ends_with(".vorn") || s.ends_with(".kelt");
}

// Script files under dir in lexical order of names, without following symbolic links
// and without the vendor, .git and node_modules directories.
void walkScripts(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
  const std::string base = dir.filename().string();
  // This also applies to the directory the walk starts from, so a root with one of these names
  // yields no files.
  if (base == ".git" || base == "vendor" || base == "node_modules") return;
  std::error_code ec;
  std::vector<fs::path> entries;
  // The error_code forms keep an unreadable directory from throwing. Entries gathered before a
  // failure are still visited.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& p : entries) {
    // symlink_status() describes the link itself, so a link counts as neither directory nor
    // regular file. This keeps the recursion from running round a link cycle.
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      walkScripts(p, visit);
    } else if (fs::is_regular_file(st) && isScript(p)) {
      visit(p);
    }
  }
}

// Gives 0 to 15, or -1 for a character that is not a hex digit, which decodedPath() uses to leave
// malformed escapes alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The two spellings of one file meet in the decoded path.
std::string decodedPath(std::string_view uri) {
  const std::string path = uriToPath(uri);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    int hi = 0;
    int lo = 0;
    // An escape needs two hex digits after the percent sign; anything else is copied unchanged.
    // "%20" becomes 2 * 16 + 0 = 32, a space. Decoded output is not scanned again, so "%2541" in
    // the path becomes "%41".
    if (path[i] == '%' && i + 2 < path.size() && (hi = hexValue(path[i + 1])) >= 0 &&
        (lo = hexValue(path[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Tells the client which range a rename would replace, or null when the cursor is on no word or on
// a keyword.
json prepareRename(const std::string& text, int line, int character) {
  const std::string word = wordAt(text, line, character);
  if (word.empty() || isKeyword(word)) return nullptr;
  std::vector<std::string_view> lines = SplitLines(text);
  // The cast turns a negative line into a huge value, so this one test refuses both ends.
  if (static_cast<size_t>(line) >= lines.size()) return nullptr;
  std::string_view l = lines[static_cast<size_t>(line)];
  // Grows outward from the cursor in both directions. In "let foo" a cursor at 5 gives the range 4
  // to 7, and so does one at 7, just past the word.
  size_t start = std::min(static_cast<size_t>(character), l.size());
  size_t end = start;
  while (start > 0 && isIdentChar(l[start - 1])) --start;
  while (end < l.size() && isIdentChar(l[end])) ++end;
  return json{{"range", range(line, static_cast<int>(start), line, static_cast<int>(end))}};
}

// Decides whether a rename leaves the current document. When a definition is found its kind alone
// settles the answer; the text searches are used only when there is none, for example in a
// document the definition lookup can make nothing of.
bool isTopLevelBinding(const std::string& text, const std::string& name) {
  bindingDef b;
  if (findBindingDefinition(text, name, &b)) {
    return b.Kind == "fn" || b.Kind == "const" || b.Kind == "enum" || b.Kind == "type";
  }
  return scanFnLine(text, name) >= 0 || scanEnumLine(text, name) >= 0 ||
         text.find("type " + name) != std::string::npos || text.find("const " + name + " ") != std::string::npos;
}

// Returns the edits for one document. The tree is preferred because it skips text that merely
// looks like the name, such as a field after a dot. When parsing fails, or the walker reports
// nothing, the textual search takes over, so an empty result means neither route found the name.
json renameInText(const std::string& text, const std::string& oldName, const std::string& newName) {
  parse::FileResult parsed = parse::ParseFile("<rename>", text);
  json edits = json::array();
  if (!parsed.errs.HasErrors()) {
    std::vector<std::string_view> lines = SplitLines(text);
    // Several nodes can resolve to the same column, and LSP does not allow overlapping edits, so
    // each line and column is used once.
    std::set<std::pair<int, int>> seen;
    const Hit hit = [&](int offset, int line) {
      const int l = line - 1;
      if (line <= 0 || static_cast<size_t>(l) >= lines.size()) return;
      const size_t start = lineOffset(text, line);
      const size_t rel = offset >= 0 && static_cast<size_t>(offset) > start ? offset - start : 0;
      const int col = findColInLine(lines[static_cast<size_t>(l)], oldName, rel);
      if (col < 0 || !seen.insert({l, col}).second) return;
      edits.push_back(edit(l, col, col + static_cast<int>(oldName.size()), newName));
    };
    const Walker w{oldName, hit};
    for (const ast::Decl* d : parsed.file.Decls) w.decl(d);
  }
  // Also reached when the text parses but the name belongs to something the walker does not
  // compare, such as a struct field.
  if (edits.empty()) return findAllOccurrences(text, oldName, newName);
  return edits;
}

// Builds a workspace edit in three steps: the current document, then the other open ones, then
// script files on disk. The last two run only for a top-level name, since a local one cannot be
// seen elsewhere. Null means there is nothing to rename or the request is refused, as for keywords
// and stdlib packages.
json renameInDocs(const std::map<std::string, std::string>& docs, const std::string& rootURI,
                  const std::string& uri, int line, int character, const std::string& newName) {
  auto it = docs.find(uri);
  // A URI that is not open is treated as an empty document.
  const std::string text = it == docs.end() ? std::string() : it->second;
  const std::string oldName = wordAt(text, line, character);
  if (oldName.empty() || isKeyword(oldName)) return nullptr;
  if (newName.empty() || newName == oldName || stdlib::IsPackage(oldName)) return nullptr;
  const bool topLevel = isTopLevelBinding(text, oldName);
  json changes = json::object();
  // Every document once, under the URI the client used: an open document stands for
  // its file however its URI spells the path.
  std::set<std::string> done{fs::path(decodedPath(uri)).lexically_normal().string()};
  if (json e = renameInText(text, oldName, newName); !e.empty()) changes[uri] = std::move(e);
  if (topLevel) {
    for (const auto& [other, otherText] : docs) {
      // insert() both tests and marks the path, so a second open URI for the same file is skipped.
      // The marks also tell the disk walk below which files to leave to their open documents.
      if (other == uri || !done.insert(fs::path(decodedPath(other)).lexically_normal().string()).second) {
        continue;
      }
      if (json e = renameInText(otherText, oldName, newName); !e.empty()) changes[other] = std::move(e);
    }
    if (!rootURI.empty()) {
      walkScripts(fs::path(decodedPath(rootURI)), [&](const fs::path& p) {
        const std::string path = p.lexically_normal().string();
        if (done.count(path) != 0) return;
        std::ifstream f(p, std::ios::binary);
        if (!f) return;
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string content = ss.str();
        // A plain substring test spares the parser files that cannot contain the name; whole-word
        // matching is left to renameInText().
        if (content.find(oldName) == std::string::npos) return;
        if (json e = renameInText(content, oldName, newName); !e.empty()) changes[fileURI(path)] = std::move(e);
      });
    }
  }
  if (changes.empty()) return nullptr;
  // The keys of "changes" are URIs, which RangeConverter::ToClient() relies on to pick the text
  // for each list of edits.
  return json{{"changes", changes}};
}

}  // namespace vorn::lsp
