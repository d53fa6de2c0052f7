// The monorepo package catalog "packages/index.json": finding it, listing and looking up
// its entries, and turning an entry into a path dependency.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Locates a package index, parses it and answers list, info and get requests from it. FindCatalog
// returns the place where the index was found along with its contents, because relative entry
// paths mean something only against that place; the two then travel together into the formatting
// and path functions. CatalogList, CatalogInfo and CatalogGet are the commands and all begin with
// FindCatalog. Errors are returned as strings, empty meaning success, and the parsing and lookup
// functions fill their output only when they succeed.
bool isURL(std::string_view s) { return startsWith(s, "http://") || startsWith(s, "https://"); }

std::string parseCatalog(const std::string& text, const std::string& source, PackageCatalog* out) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of being
  // thrown.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return source + ": invalid JSON";
  if (!doc.is_object()) return source + ": cannot read " + std::string(doc.type_name()) + " into a catalog";
  // Filled locally and moved out at the end, so a bad source leaves out untouched. FindCatalog
  // depends on that when it tries several sources with the same object.
  PackageCatalog c;
  // A missing or null field passes and stays empty; only a wrong type fails. A null "path" is
  // accepted, but a numeric "version" rejects the whole catalog, not just its entry.
  auto str = [](const json& o, const char* k, std::string* v) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *v = it->get<std::string>();
    return true;
  };
  if (!str(doc, "name", &c.Name) || !str(doc, "description", &c.Description)) {
    return source + ": a catalog field has the wrong JSON type";
  }
  if (auto it = doc.find("packages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return source + ": packages must be a list";
    for (const json& e : *it) {
      CatalogEntry ce;
      if (!e.is_object() || !str(e, "name", &ce.Name) || !str(e, "path", &ce.Path) ||
          !str(e, "version", &ce.Version) || !str(e, "summary", &ce.Summary)) {
        return source + ": a catalog entry has the wrong JSON type";
      }
      c.Packages.push_back(std::move(ce));
    }
  }
  // Also reached when "packages" is missing or null. Treating an empty catalog as a failure makes
  // FindCatalog go on to its next source.
  if (c.Packages.empty()) return "empty catalog " + source;
  *out = std::move(c);
  return "";
}

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string LoadCatalog(const std::string& path, PackageCatalog* out) {
  std::string text;
  if (std::string err = readFileText(path, &text); !err.empty()) return err;
  return parseCatalog(text, path, out);
}

// Tries VORN_CATALOG_URL, then VORN_PACKAGES, then the directories from startIn upward, and the
// first usable catalog wins. A source that fails is passed over without its error, so the final
// message says only that nothing was found.
std::string FindCatalog(const std::string& startIn, std::string* indexPath, PackageCatalog* out) {
  if (const char* url = std::getenv("VORN_CATALOG_URL"); url != nullptr && *url != '\0') {
    std::string body;
    if (fetchCatalogURL(url, &body).empty() && parseCatalog(body, url, out).empty()) {
      *indexPath = url;
      return "";
    }
  }
  if (const char* p = std::getenv("VORN_PACKAGES"); p != nullptr && *p != '\0') {
    std::string path = p;
    // The variable may name the index or its directory: "/r/packages" becomes
    // "/r/packages/index.json".
    if (!endsWith(path, "index.json")) path = (fs::path(path) / "index.json").string();
    if (LoadCatalog(path, out).empty()) {
      *indexPath = path;
      return "";
    }
  }
  std::error_code ec;
  // Made absolute because the climb uses parent_path, and a relative path would run out of parents
  // before reaching the real root.
  fs::path dir = startIn.empty() ? fs::current_path(ec) : fs::absolute(startIn, ec);
  dir = compile::CleanPath(dir.string());
  // Looks in the starting directory and at most eleven ancestors.
  for (int i = 0; i < 12; i++) {
    const std::string path = (dir / "packages" / "index.json").string();
    if (LoadCatalog(path, out).empty()) {
      *indexPath = path;
      return "";
    }
    fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb early.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return "no packages/index.json found (set VORN_PACKAGES or run from monorepo)";
}

// Matches a case-insensitive substring of the name or summary and keeps catalog order; a blank
// query returns every entry.
std::vector<CatalogEntry> SearchCatalog(const PackageCatalog& c, std::string_view query) {
  const std::string q = lower(trim(query));
  std::vector<CatalogEntry> out;
  for (const CatalogEntry& e : c.Packages) {
    if (q.empty() || lower(e.Name).find(q) != std::string::npos ||
        lower(e.Summary).find(q) != std::string::npos) {
      out.push_back(e);
    }
  }
  return out;
}

std::string FindCatalogEntry(const PackageCatalog& c, std::string_view nameIn, CatalogEntry* out) {
  if (c.Packages.empty()) return "empty catalog";
  const std::string name = trim(nameIn);
  // The exact pass covers the whole catalog before case is ignored, so with both "Foo" and "foo"
  // listed each can be reached by its own spelling.
  for (const CatalogEntry& e : c.Packages) {
    if (e.Name == name) {
      *out = e;
      return "";
    }
  }
  const std::string ln = lower(name);
  for (const CatalogEntry& e : c.Packages) {
    if (lower(e.Name) == ln) {
      *out = e;
      return "";
    }
  }
  // Gathers up to three near names in catalog order, not by closeness.
  std::vector<std::string> sugg;
  for (const CatalogEntry& e : c.Packages) {
    if (sugg.size() == 3) break;
    const std::string en = lower(e.Name);
    // The match works in both directions: "red" suggests "redis" because the name contains it, and
    // "redis-client" suggests "redis" because the query begins with it.
    if (en.find(ln) != std::string::npos || startsWith(ln, en) || startsWith(en, ln)) {
      sugg.push_back(e.Name);
    }
  }
  std::string err = "package " + runtime::QuoteString(name) + " not in catalog — vorn packages list";
  if (!sugg.empty()) {
    err += " (did you mean: ";
    for (size_t i = 0; i < sugg.size(); i++) err += (i ? ", " : "") + sugg[i];
    err += "?)";
  }
  return err;
}

// Relative entries start from the directory holding the index: "redis" in "/r/packages/index.json"
// becomes "/r/packages/redis". Absolute paths, and entries of an index fetched by URL, are
// returned unchanged.
std::string ResolveCatalogPath(const std::string& indexPath, const std::string& entryPath) {
  if (startsWith(entryPath, "/") || isURL(indexPath)) return entryPath;
  return compile::CleanPath((fs::path(indexPath).parent_path() / entryPath).string());
}

// Gives the path as typed from the directory above the one holding the index: "redis" in
// "/r/packages/index.json" becomes "./packages/redis".
std::string catalogSpec(const std::string& indexPath, const std::string& entryPath) {
  if (isURL(indexPath)) return entryPath;
  const fs::path root = fs::path(indexPath).parent_path().parent_path();
  std::error_code ec;
  fs::path rel = fs::relative(ResolveCatalogPath(indexPath, entryPath), root, ec);
  if (ec || rel.empty()) return entryPath;
  const std::string r = rel.string();
  // A result such as "../x" already starts with a dot and needs no prefix.
  return startsWith(r, ".") ? r : "./" + r;
}

// Splits at the last "@", and only when a digit or a constraint sign follows. "redis@^1.2" gives
// "redis" and "^1.2", while "redis@latest" stays whole as a name. An "@" in first position is not
// a separator, as the name would be empty.
void ParseCatalogGetSpec(std::string_view specIn, std::string* name, std::string* constraint) {
  const std::string spec = trim(specIn);
  size_t at = spec.rfind('@');
  if (at != std::string::npos && at >= 1 && at + 1 < spec.size() &&
      (std::isdigit(static_cast<unsigned char>(spec[at + 1])) ||
       std::string_view("=>^v~").find(spec[at + 1]) != std::string_view::npos)) {
    *name = spec.substr(0, at);
    *constraint = spec.substr(at + 1);
    return;
  }
  *name = spec;
  constraint->clear();
}

std::string CheckCatalogConstraint(const CatalogEntry& e, std::string_view constraintIn) {
  const std::string c = trim(constraintIn);
  if (c.empty() || c == "*") return "";
  // An empty constraint or "*" has already passed, so a missing version matters only when there is
  // something to compare.
  if (e.Version.empty()) {
    return "catalog entry " + runtime::QuoteString(e.Name) + " has no version; cannot check constraint " + c;
  }
  if (!MatchConstraint(e.Version, c)) {
    return "catalog " + e.Name + "@" + e.Version + " does not satisfy " + c;
  }
  return "";
}

std::string FormatCatalogFilter(const std::string& indexPath, const PackageCatalog& c,
                                std::string_view query) {
  std::string s = "catalog  " + indexPath + "\n";
  if (!c.Description.empty()) s += c.Description + "\n";
  std::vector<CatalogEntry> entries = SearchCatalog(c, query);
  if (!query.empty() && entries.empty()) {
    return s + "(no packages matching " + runtime::QuoteString(query) + ")\n";
  }
  for (const CatalogEntry& e : entries) {
    std::string name = e.Name;
    // Pads short names to align the columns; longer ones are printed in full and push the rest to
    // the right.
    if (name.size() < 12) name.resize(12, ' ');
    s += "  " + name + "  " + (e.Version.empty() ? "-" : e.Version) + "  " +
         (e.Summary.empty() ? "-" : e.Summary) + "\n";
    s += "               vorn packages get " + e.Name + "\n";
    s += "               vorn get " + e.Name + " " + catalogSpec(indexPath, e.Path) + "\n";
  }
  return s;
}

std::string FormatCatalogEntry(const std::string& indexPath, const CatalogEntry& e) {
  std::string s = "name     " + e.Name + "\n";
  if (!e.Version.empty()) s += "version  " + e.Version + "\n";
  if (!e.Summary.empty()) s += "summary  " + e.Summary + "\n";
  s += "path     " + e.Path + "\n";
  s += "abs      " + ResolveCatalogPath(indexPath, e.Path) + "\n";
  s += "install  vorn packages get " + e.Name + "\n";
  if (!e.Version.empty()) {
    // Drops a leading "v" so that version "v1.2.0" is suggested as "@^1.2.0".
    s += "         vorn packages get " + e.Name + "@^" +
         (startsWith(e.Version, "v") ? e.Version.substr(1) : e.Version) + "\n";
  }
  return s;
}

std::string CatalogList(const std::string& start, const std::vector<std::string>& query) {
  std::string index;
  PackageCatalog c;
  if (std::string err = FindCatalog(start, &index, &c); !err.empty()) return err;
  // Only the first query word is used.
  print(FormatCatalogFilter(index, c, query.empty() ? "" : query[0]));
  return "";
}

std::string CatalogInfo(const std::string& start, const std::string& name) {
  std::string index;
  PackageCatalog c;
  if (std::string err = FindCatalog(start, &index, &c); !err.empty()) return err;
  CatalogEntry e;
  if (std::string err = FindCatalogEntry(c, name, &e); !err.empty()) return err;
  print(FormatCatalogEntry(index, e));
  return "";
}

// Lookup and constraint check both finish before AddDepPathVersion is called, so a failed request
// does not reach the step that adds the dependency.
std::string CatalogGet(const std::string& appDir, const std::string& spec) {
  std::string index;
  PackageCatalog c;
  if (std::string err = FindCatalog(appDir, &index, &c); !err.empty()) return err;
  std::string name, constraint;
  ParseCatalogGetSpec(spec, &name, &constraint);
  CatalogEntry e;
  if (std::string err = FindCatalogEntry(c, name, &e); !err.empty()) return err;
  if (std::string err = CheckCatalogConstraint(e, constraint); !err.empty()) return err;
  const std::string dir = ResolveCatalogPath(index, e.Path);
  std::error_code ec;
  fs::path rel = fs::relative(dir, appDir, ec);
  std::string path = dir;
  // A relative path is kept while it climbs at most two levels: "../../packages/redis" stays
  // relative, while "../../../x" falls back to the resolved path.
  if (!ec && !rel.empty() && !startsWith(rel.string(), "../../../") && rel.string() != "../../..") {
    path = rel.string();
    if (!startsWith(path, ".")) path = "./" + path;
  }
  // The constraint the user typed takes precedence over the catalog's version.
  return AddDepPathVersion(appDir, e.Name, path, constraint.empty() ? e.Version : constraint);
}

}  // namespace vorn::pkgman
