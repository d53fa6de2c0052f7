// Manifests and package entry scripts.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "pkgman/pkgman.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member `key` of an object, matched exactly first and then without regard to case.
const json* member(const json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

bool readString(const json& obj, std::string_view key, std::string* out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool readStrings(const json& obj, std::string_view key, std::vector<std::string>* out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json& e : *v) {
    if (!e.is_string()) return false;
    if (out) out->push_back(e.get<std::string>());
  }
  return true;
}

// The short string form of a dependency; only the source kind matters here.
DepSpec parseDepString(std::string_view text) {
  DepSpec d;
  std::string s = trim(text);
  if (s.empty()) return d;
  if (s.rfind("./", 0) == 0 || s.rfind("../", 0) == 0 || s.rfind("/", 0) == 0) {
    d.path = s;
  } else if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) {
    (endsWith(s, ".git") ? d.git : d.url) = s;
  } else {
    d.git = s;
  }
  return d;
}

bool readDep(const json& v, DepSpec* out) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    *out = parseDepString(v.get<std::string>());
    return true;
  }
  if (!v.is_object()) return false;
  return readString(v, "path", &out->path) && readString(v, "git", &out->git) &&
         readString(v, "tag", &out->tag) && readString(v, "branch", &out->branch) &&
         readString(v, "url", &out->url) && readString(v, "version", &out->version);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

bool LoadManifest(const std::string& dir, Manifest* out, std::string* err) {
  fs::path file;
  if (endsWith(dir, "vorn.json") || endsWith(dir, "kelt.json")) {
    file = dir;
  } else {
    std::error_code ec;
    file = fs::path(dir) / "vorn.json";
    if (!fs::exists(file, ec)) file = fs::path(dir) / "kelt.json";
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *err = "open " + file.string() + ": no such file or directory";
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  json doc = json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *err = "vorn.json: invalid manifest JSON";
    return false;
  }
  Manifest m;
  std::string ignored;
  bool ok = readString(doc, "name", &m.name) && readString(doc, "entry", &m.entry) &&
            readStrings(doc, "capabilities", &m.capabilities) &&
            readString(doc, "capability_profile", &m.capability_profile);
  for (const char* key : {"version", "description", "type", "license", "repository", "maturity"}) {
    ok = ok && readString(doc, key, &ignored);
  }
  for (const char* key : {"exports", "authors", "keywords"}) {
    ok = ok && readStrings(doc, key, nullptr);
  }
  if (const json* deps = member(doc, "deps"); ok && deps != nullptr && !deps->is_null()) {
    ok = deps->is_object();
    for (auto it = deps->begin(); ok && it != deps->end(); ++it) {
      ok = readDep(it.value(), &m.deps[it.key()]);
    }
  }
  if (!ok) {
    *err = "vorn.json: a field has the wrong JSON type";
    return false;
  }
  *out = std::move(m);
  return true;
}

bool FindPackageEntry(const std::string& dir, std::string* entry, std::string* err) {
  Manifest m;
  std::string merr;
  const bool haveManifest = LoadManifest(dir, &m, &merr);
  if (haveManifest && !m.entry.empty()) {
    fs::path p = fs::path(dir) / m.entry;
    if (!isFile(p)) {
      *err = "vorn.json entry " + diag::Quote(m.entry) + " not found in " + dir;
      return false;
    }
    *entry = compile::CleanPath(p.string());
    return true;
  }
  std::vector<std::string> names;
  if (haveManifest && !m.name.empty()) {
    names = {m.name + ".vorn", "src/" + m.name + ".vorn", m.name + ".kelt",
             "src/" + m.name + ".kelt"};
  }
  const std::string last = fs::path(compile::CleanPath(dir)).filename().string();
  for (const char* ext : {".vorn", ".kelt"}) {
    for (std::string n : {std::string("lib"), std::string("mod"), std::string("index"), last,
                          std::string("src/lib"), std::string("src/mod")}) {
      names.push_back(n + ext);
    }
  }
  for (const std::string& n : names) {
    fs::path p = fs::path(dir) / n;
    if (isFile(p)) {
      *entry = compile::CleanPath(p.string());
      return true;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *err = "open " + dir + ": " + ec.message();
    return false;
  }
  std::string found;
  int count = 0;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || !(endsWith(name, ".vorn") || endsWith(name, ".kelt"))) continue;
    found = name;
    count++;
  }
  if (count == 1) {
    *entry = compile::CleanPath((fs::path(dir) / found).string());
    return true;
  }
  *err = "no package entry in " + dir + " (want lib.vorn)";
  return false;
}

}  // namespace vorn::pkgman
