// The registry client: the index, version choice, verified downloads and publishing.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "diag/diag.h"
#include "netsafe/netsafe.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "runtime/quote.h"
#include "stdlib/web/http/client.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Sizes are in bytes: 8 MiB for the index, 100 MiB for an archive and 4 KiB for the server's
// answer to a publish.
constexpr size_t kMaxIndex = 8388608;
constexpr size_t kMaxArchive = 104857600;
constexpr size_t kMaxPublishAnswer = 4096;
constexpr auto kIndexTimeout = std::chrono::seconds(30);
constexpr auto kTransferTimeout = std::chrono::seconds(120);

// An unset variable and one set to nothing both read as "", so callers need no null check.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// GET of `url`, its body cut at `limit` bytes.
httpc::Response getCapped(const std::string& url, std::chrono::milliseconds timeout,
                          size_t limit, std::string* body) {
  httpc::Request req;
  req.url = url;
  req.on_body = [body, limit](std::string_view chunk) {
    // `body` must start no longer than `limit`, or the subtraction wraps around. Once it is full
    // the room is 0, so a further chunk would add nothing. A body of exactly `limit` bytes also
    // returns false, which is why callers look at the size before they believe a transfer error.
    body->append(chunk.substr(0, limit - body->size()));
    return body->size() < limit;
  };
  return httpc::SafeHTTPClient(timeout)->Do(req);
}

// "/" and then ".." replaced by "_", so the text stays one path element.
std::string flatName(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  // Each pass shortens the text by one character and "_" cannot form a new "..", so the loop ends.
  // "a/../b" arrives here as "a_.._b" and leaves as "a___b".
  for (size_t p; (p = s.find("..")) != std::string::npos;) s.replace(p, 2, "_");
  return s;
}

// A missing key and a value of another type both read as "", so neither makes a record invalid.
std::string strField(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Newlines, tabs and the escape byte that starts terminal sequences are dropped too. Bytes from
// 0x80 up stay, which keeps UTF-8 text whole.
std::string StripControl(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. Name, version and archive_url are written even when empty, the other fields only when
// they hold something. An `indent` of -1 puts everything on one line.
std::string PackageToJSON(const RegistryPackage& p, int indent) {
  ojson j;
  j["name"] = p.Name;
  j["version"] = p.Version;
  if (!p.Summary.empty()) j["summary"] = p.Summary;
  if (!p.Author.empty()) j["author"] = p.Author;
  if (!p.License.empty()) j["license"] = p.License;
  if (!p.PublicKey.empty()) j["public_key"] = p.PublicKey;
  if (!p.Signature.empty()) j["signature"] = p.Signature;
  j["archive_url"] = p.ArchiveURL;
  if (!p.Sum.empty()) j["sum"] = p.Sum;
  if (!p.Keywords.empty()) j["keywords"] = p.Keywords;
  if (!p.Deps.empty()) j["deps"] = p.Deps;
  if (!p.Published.empty()) j["published"] = p.Published;
  if (!p.Exports.empty()) j["exports"] = p.Exports;
  if (!p.Description.empty()) j["description"] = p.Description;
  if (!p.Maturity.empty()) j["maturity"] = p.Maturity;
  return j.dump(indent);
}

namespace {

// The lists and the map are added to, not replaced, so `p` must be a fresh record. A "keywords",
// "exports" or "deps" value of the wrong shape is skipped, but an element in one of them that is
// not a string fails the record.
std::string packageFromValue(const ojson& j, RegistryPackage* p) {
  if (!j.is_object()) return "record is not a JSON object";
  p->Name = strField(j, "name");
  p->Version = strField(j, "version");
  p->Summary = strField(j, "summary");
  p->Author = strField(j, "author");
  p->License = strField(j, "license");
  p->PublicKey = strField(j, "public_key");
  p->Signature = strField(j, "signature");
  p->ArchiveURL = strField(j, "archive_url");
  p->Sum = strField(j, "sum");
  p->Published = strField(j, "published");
  p->Description = strField(j, "description");
  p->Maturity = strField(j, "maturity");
  for (const char* key : {"keywords", "exports"}) {
    auto& list = std::string_view(key) == "keywords" ? p->Keywords : p->Exports;
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) return std::string(key) + ": want a list of strings";
        list.push_back(v.get<std::string>());
      }
    }
  }
  if (auto it = j.find("deps"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return "deps: want strings";
      p->Deps[k] = v.get<std::string>();
    }
  }
  return "";
}

}  // namespace

std::string PackageFromJSON(std::string_view text, RegistryPackage* out) {
  *out = RegistryPackage{};
  // With exceptions turned off, bad input comes back as a discarded value instead of a throw.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return "invalid JSON";
  return packageFromValue(j, out);
}

std::string DefaultRegistryURL() { return VORN_DEFAULT_REGISTRY; }

// Trailing slashes are removed because callers append paths that begin with "/", such as
// "/v1/index.json", and would otherwise produce a double slash. The built-in default is returned
// unchanged.
std::string RegistryURL() {
  std::string u = envOr("VORN_REGISTRY");
  if (u.empty()) return DefaultRegistryURL();
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// One bad record fails the whole index, and the records before it are by then already in `out`, so
// use `out` only on success. An index without a "packages" list counts as empty.
std::string FetchIndex(const std::string& registryURL, RegistryIndex* out) {
  const std::string url = registryURL + "/v1/index.json";
  if (std::string err = netsafe::CheckURL(url); !err.empty()) {
    return "registry URL rejected: " + err;
  }
  std::string body;
  httpc::Response resp = getCapped(url, kIndexTimeout, kMaxIndex, &body);
  // When the body reached the limit, the transfer error is passed over as the callback's own stop.
  // What was kept must then still parse as JSON.
  if (!resp.ok() && body.size() < kMaxIndex) return "registry fetch: " + resp.error;
  if (resp.status != 200) return "registry " + url + ": HTTP " + std::to_string(resp.status);
  ojson j = ojson::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "registry index: invalid JSON";
  out->Packages.clear();
  if (auto it = j.find("packages"); it != j.end() && it->is_array()) {
    for (const auto& rec : *it) {
      RegistryPackage p;
      if (std::string err = packageFromValue(rec, &p); !err.empty()) {
        return "registry index: " + err;
      }
      out->Packages.push_back(std::move(p));
    }
  }
  return "";
}

// Looks for the query anywhere in the name or summary, ignoring case; an empty query matches each
// record. Versions are separate records, so one package name can come back several times.
std::vector<RegistryPackage> SearchRegistry(const RegistryIndex& idx, std::string_view query) {
  const std::string q = lower(std::string(query));
  std::vector<RegistryPackage> out;
  for (const RegistryPackage& p : idx.Packages) {
    if (q.empty() || lower(p.Name).find(q) != std::string::npos ||
        lower(p.Summary).find(q) != std::string::npos) {
      out.push_back(p);
    }
  }
  return out;
}

// Compares number by number, so "1.10.0" is greater than "1.9.0", where comparing text would say
// the opposite. Equal versions give false, which lets callers keep the first one they met.
bool VersionGreater(std::string_view a, std::string_view b) {
  int64_t a1 = 0, a2 = 0, a3 = 0, b1 = 0, b2 = 0, b3 = 0;
  // All three are reset so that nothing a failed parse may have stored counts; such a version
  // ranks as 0.0.0.
  if (!ParseSemver(a, &a1, &a2, &a3).empty()) a1 = a2 = a3 = 0;
  if (!ParseSemver(b, &b1, &b2, &b3).empty()) b1 = b2 = b3 = 0;
  return std::tie(a1, a2, a3) > std::tie(b1, b2, b3);
}

// Goes through the index once and keeps the greatest version that fits. The name must match
// exactly after trimming. Among records with equal versions the first in the index wins.
std::string FindRegistryPackage(const RegistryIndex& idx, std::string_view nameIn,
                                std::string_view constraint, RegistryPackage* out) {
  const std::string name = trim(nameIn);
  const RegistryPackage* best = nullptr;
  for (const RegistryPackage& p : idx.Packages) {
    if (p.Name != name) continue;
    // An empty or "*" constraint skips MatchConstraint, so a version that does not parse can be
    // chosen as well, though it ranks as 0.0.0.
    if (!constraint.empty() && constraint != "*" && !MatchConstraint(p.Version, constraint)) {
      continue;
    }
    // `best` points into `idx`; the record is copied to the caller before returning.
    if (best == nullptr || VersionGreater(p.Version, best->Version)) best = &p;
  }
  if (best == nullptr) return "package " + runtime::QuoteString(name) + " not found in registry";
  *out = *best;
  return "";
}

// An absolute address is returned unchanged, so the archive may lie on another host than the
// registry. The result is not checked here; DownloadAndVerify passes it to CheckURL.
std::string ResolveArchiveURL(const std::string& registryURL, const RegistryPackage& pkg) {
  const std::string& a = pkg.ArchiveURL;
  if (startsWith(a, "http://") || startsWith(a, "https://")) return a;
  // A ".." could climb out of the registry's own path, so a fixed path under the registry takes
  // its place.
  if (a.find("..") != std::string::npos) return registryURL + "/invalid";
  // One leading slash is dropped, so "/a/x.tar.gz" and "a/x.tar.gz" give the same address.
  return registryURL + "/" + (startsWith(a, "/") ? a.substr(1) : a);
}

namespace {

// Checks an archive's bytes against its record: sum, signature, trust, and that the
// manifest inside names the record's package and version.
std::string verifyArchive(const RegistryPackage& pkg, const std::string& bytes) {
  const std::string id = pkg.Name + "@" + pkg.Version;
  // The sum covers the archive exactly as received, so a cut or altered body fails here before any
  // signature work. A record without a sum goes straight on to the signature.
  if (!pkg.Sum.empty()) {
    const std::string got = "sha256:" + sha256Hex(bytes);
    if (got != pkg.Sum) {
      return "checksum mismatch for " + id + ": expected " + pkg.Sum + ", got " + got;
    }
  }
  // A record counts as signed only with both fields. The signature covers the archive bytes and
  // not the record, and a valid one shows just that the key's holder signed them; whether that key
  // is accepted for the package is left to CheckPackageTrust.
  if (!pkg.PublicKey.empty() && !pkg.Signature.empty()) {
    if (std::string err = Verify(pkg.PublicKey, bytes, pkg.Signature); !err.empty()) {
      return "signature verification failed for " + id + ": " + err;
    }
    return CheckPackageTrust(pkg);
  }
  // Only the exact value "1" lets an unsigned archive past this point, and the trust check below
  // can still refuse it.
  if (envOr("VORN_ALLOW_UNSIGNED") != "1") {
    return "package " + id +
           " is unsigned — refusing to install (set VORN_ALLOW_UNSIGNED=1 to override)";
  }
  // A key without a verified signature proves nothing, so the trust check sees none.
  RegistryPackage unsignedPkg = pkg;
  unsignedPkg.PublicKey.clear();
  return CheckPackageTrust(unsignedPkg);
}

// A private scratch directory, removed with everything in it when this goes out of scope.
struct TempDir {
  // Empty means there is no directory to remove: either mkdtemp failed or installArchive has moved
  // the directory into place.
  std::string path;
  std::string err;
  // `tmpl` must end in "XXXXXX", which mkdtemp overwrites inside `path` with the name it created.
  // A constructor cannot return the failure as text, so callers must test `err` before using
  // `path`.
  explicit TempDir(const std::string& tmpl) : path(tmpl) {
    if (::mkdtemp(path.data()) == nullptr) {
      err = "create temp dir: " + errnoText(errno);
      path.clear();
    }
  }
  ~TempDir() {
    // With an error code, remove_all does not throw on a file system error, which would end the
    // program if it escaped a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// An empty TMPDIR counts as unset; otherwise the templates would name directories directly under
// "/".
std::string tmpRoot() {
  std::string t = envOr("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// The archive's own manifest must name the record's package and version, so a signed old
// version cannot be served as a newer one.
std::string checkArchiveManifest(const RegistryPackage& pkg, const std::string& archive) {
  TempDir tmp(tmpRoot() + "/vorn-verify-XXXXXX");
  if (!tmp.err.empty()) return tmp.err;
  // Unpacked only to read the manifest. `tmp` deletes the tree on each return, and installArchive
  // unpacks the archive again later.
  if (std::string err = extractArchive(archive, tmp.path); !err.empty()) {
    return "extract " + pkg.Name + ": " + err;
  }
  Manifest m;
  if (std::string err = LoadManifest(tmp.path, &m); !err.empty()) {
    return "package " + pkg.Name + "@" + pkg.Version + ": archive has no readable manifest: " +
           err;
  }
  // Compared as text, so "1.0" in the manifest does not match "1.0.0" in the record. The sum and
  // signature cover the bytes alone and cannot show that a valid archive sits under the wrong
  // record.
  if (m.name != pkg.Name || m.version != pkg.Version) {
    // These two strings come out of the archive, so control characters are removed before the
    // message can reach a terminal.
    return "package " + pkg.Name + "@" + pkg.Version + ": archive holds " +
           StripControl(m.name) + "@" + StripControl(m.version);
  }
  return "";
}

}  // namespace

// `dest` is written last, after the address, status, sum, signature, trust and manifest checks. On
// an earlier failure it keeps its previous content. AutoFetchFromRegistry and RegistryInstall
// unpack `dest` without further checks, so nothing unchecked may be written there.
std::string DownloadAndVerify(const std::string& registryURL, const RegistryPackage& pkg,
                              const std::string& dest) {
  const std::string url = ResolveArchiveURL(registryURL, pkg);
  // Checked after resolving, because an absolute archive_url can name a different host than the
  // registry.
  if (std::string err = netsafe::CheckURL(url); !err.empty()) {
    return "download " + pkg.Name + " rejected: " + err;
  }
  std::string bytes;
  httpc::Response resp = getCapped(url, kTransferTimeout, kMaxArchive, &bytes);
  // A body that filled the limit passes here, cut at 100 MiB, and is left to the checks below.
  if (!resp.ok() && bytes.size() < kMaxArchive) return "download " + pkg.Name + ": " + resp.error;
  if (resp.status != 200) {
    return "download " + pkg.Name + ": HTTP " + std::to_string(resp.status);
  }
  if (std::string err = verifyArchive(pkg, bytes); !err.empty()) return err;
  std::error_code ec;
  // A directory that already exists is not an error here.
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec) return "mkdir " + fs::path(dest).parent_path().string() + ": " + ec.message();
  // Checked in a private copy first so a mismatching archive never reaches `dest`.
  TempDir tmp(tmpRoot() + "/vorn-download-XXXXXX");
  if (!tmp.err.empty()) return tmp.err;
  const std::string staged = tmp.path + "/archive.tar.gz";
  if (std::string err = WriteFileAtomic(staged, bytes, 0600); !err.empty()) return err;
  if (std::string err = checkArchiveManifest(pkg, staged); !err.empty()) return err;
  // Writes the very bytes that were checked, without fetching or reading them again.
  return WriteFileAtomic(dest, bytes, 0644);
}

// A package "a/b" of version 1.2.0 gives "a_b-1.2.0.tar.gz" in the cache directory. Flattening
// keeps the file directly in that directory whatever the record says.
std::string registryArchivePath(const RegistryPackage& pkg, std::string* out) {
  std::string cache;
  if (std::string err = DefaultCacheDir(&cache); !err.empty()) return err;
  *out = cache + "/" + flatName(pkg.Name) + "-" + flatName(pkg.Version) + ".tar.gz";
  return "";
}

namespace {

// Builds a multipart/form-data body with two parts, the record as one-line JSON and then the
// archive, and posts it. The HTTP status decides the result: below 300 is success.
std::string uploadPackage(const std::string& registryURL, const RegistryPackage& meta,
                          const std::string& archiveName, const std::string& bytes) {
  // The boundary must not occur inside a part, and an archive can hold any bytes, so a fixed text
  // could clash. 16 random bytes become 32 hex digits, 36 characters with the prefix.
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return "random source failed";
  const std::string boundary =
      "vorn" + HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
  std::string body;
  // Each delimiter is "--" and the boundary, and an empty line ends a part's headers. The closing
  // delimiter carries a second "--" at its end; without it the body would be incomplete.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
  body += PackageToJSON(meta, -1);
  body += "\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"" + archiveName +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  const std::string url = registryURL + "/v1/publish";
  if (std::string err = netsafe::CheckURL(url); !err.empty()) {
    return "registry URL rejected: " + err;
  }
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Without a token the request carries no Authorization header at all.
  if (std::string tok = envOr("VORN_REGISTRY_TOKEN"); !tok.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + tok);
  }
  std::string answer;
  req.on_body = [&answer](std::string_view chunk) {
    // Only the start of the answer is kept, enough for the error message below.
    answer.append(chunk.substr(0, kMaxPublishAnswer - answer.size()));
    return answer.size() < kMaxPublishAnswer;
  };
  httpc::Response resp = httpc::SafeHTTPClient(kTransferTimeout)->Do(req);
  // Status 0 means that no HTTP answer arrived. With a status the transfer error is passed over,
  // since the callback's stop at 4096 bytes can cause one too.
  if (!resp.ok() && resp.status == 0) return "publish: " + resp.error;
  if (resp.status < 300) return "";
  return "publish " + meta.Name + "@" + meta.Version + ": HTTP " + std::to_string(resp.status) +
         ": " + StripControl(trim(answer));
}

}  // namespace

// Validates, packs, optionally signs and then uploads; nothing is sent until all local steps have
// succeeded. With an empty `keyName` the record goes out without key and signature, and installing
// it then needs VORN_ALLOW_UNSIGNED=1.
std::string PublishPackage(const std::string& dir, const std::string& keyName,
                           const std::string& registryURL) {
  ValidateReport report;
  if (std::string err = ValidatePackage(dir, &report); !err.empty()) return err;
  // The returned text above and the report are separate results: validation can run without
  // failing and still list errors in the package.
  if (!report.OK) return "package validation failed:\n  " + joinStrings(report.Errors, "\n  ");
  Manifest m;
  if (std::string err = LoadManifest(dir, &m); !err.empty()) return err;
  if (m.name.empty() || m.version.empty()) {
    return "vorn.json must have name and version to publish";
  }
  // Packed in a private directory, and the bytes hashed are the bytes signed and sent.
  TempDir tmp(tmpRoot() + "/vorn-publish-XXXXXX");
  if (!tmp.err.empty()) return tmp.err;
  // A name holding "/" would otherwise point into a subdirectory of `tmp` that does not exist.
  const std::string archiveName = flatName(m.name) + "-" + flatName(m.version) + ".tar.gz";
  const std::string path = tmp.path + "/" + archiveName;
  if (std::string err = PackArchive(dir, path); !err.empty()) return "pack: " + err;
  std::string bytes;
  if (std::string err = readFileText(path, &bytes); !err.empty()) return err;
  RegistryPackage rec;
  if (!keyName.empty()) {
    KeyPair kp;
    if (std::string err = LoadKey(keyName, &kp); !err.empty()) return err;
    // Signs the archive bytes, the same input verifyArchive passes to Verify, so the archive must
    // reach installers unchanged.
    if (std::string err = Sign(kp, bytes, &rec.Signature); !err.empty()) return "sign: " + err;
    rec.PublicKey = HexEncode(kp.PublicKey);
  }
  rec.Name = m.name;
  rec.Version = m.version;
  rec.Summary = m.description;
  if (!m.authors.empty()) rec.Author = m.authors[0];
  rec.License = m.license;
  // verifyArchive compares this as text, so the "sha256:" prefix must be the same in both places.
  rec.Sum = "sha256:" + sha256Hex(bytes);
  rec.Keywords = m.keywords;
  rec.Published = NowRFC3339();
  rec.Exports = m.exports;
  // A dependency without a version is recorded as "", which RegistryInfo prints as the bare name.
  for (const auto& [name, dep] : m.deps) rec.Deps[name] = dep.version;
  return uploadPackage(registryURL, rec, archiveName, bytes);
}

namespace {

// Extracts `archive` into a fresh directory beside `dest` and renames it into place.
std::string installArchive(const std::string& archive, const std::string& dest) {
  std::error_code ec;
  // For a `dest` of "vendor/a/b" the parent is "vendor/a", so both levels are created when
  // missing.
  const fs::path parent = fs::path(dest).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return "create vendor dir: " + ec.message();
  // Lying beside `dest`, it can be renamed within one file system. mkdtemp opens it to the owner
  // alone, hence the chmod before the move. On an early return the destructor removes whatever was
  // extracted.
  TempDir tmp((parent / ".vorn-install-XXXXXX").string());
  if (!tmp.err.empty()) return tmp.err;
  if (std::string err = extractArchive(archive, tmp.path); !err.empty()) return err;
  ::chmod(tmp.path.c_str(), 0755);
  // The old copy goes only after the new one is fully extracted, so an archive that fails to
  // unpack leaves it alone. An incomplete removal shows up as an error of the rename, which cannot
  // replace a directory that still has entries.
  fs::remove_all(dest, ec);
  fs::rename(tmp.path, dest, ec);
  if (ec) return "rename " + tmp.path + " " + dest + ": " + ec.message();
  // The directory now belongs to `dest`, so the destructor must have nothing left to remove.
  tmp.path.clear();
  return "";
}

}  // namespace

// Runs index, choice, download and install as a chain in which each step is skipped once `err`
// holds text. An invalid name or an empty project directory returns false without touching `err`,
// so false does not always come with a message. Unlike RegistryInstall, it leaves the manifest as
// it is.
bool AutoFetchFromRegistry(const std::string& projectDir, const std::string& name,
                           std::string* err) {
  // Without a project there is no "vendor" to fetch into.
  if (!validPackageName(name) || projectDir.empty()) return false;
  const std::string base = RegistryURL();
  RegistryIndex idx;
  RegistryPackage pkg;
  std::string archive;
  *err = FetchIndex(base, &idx);
  // With no constraint this takes the greatest version in the index.
  if (err->empty()) *err = FindRegistryPackage(idx, name, "", &pkg);
  if (err->empty()) *err = registryArchivePath(pkg, &archive);
  if (err->empty()) *err = DownloadAndVerify(base, pkg, archive);
  if (err->empty()) *err = installArchive(archive, projectDir + "/vendor/" + name);
  if (!err->empty()) return false;
  // Goes to standard error, so it does not mix with what the program prints on standard output.
  std::fprintf(stderr, "auto-installed %s@%s\n", name.c_str(),
               StripControl(pkg.Version).c_str());
  return true;
}

// ---- Commands --------------------------------------------------------------------------------

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The "…" is added even when `k` has no more than `n` characters, so a caller that may hold a
// short key must test the length first, as RegistryListTrust does.
std::string shortKey(const std::string& k, size_t n) {
  return StripControl(k.substr(0, std::min(n, k.size()))) + "…";
}

}  // namespace

std::string Publish(const std::string& dir, const std::string& keyName) {
  const std::string base = RegistryURL();
  out("publishing to " + base + " …\n");
  // Flushed so that the line is visible during the network work, even when standard output is
  // buffered.
  std::fflush(stdout);
  if (std::string err = PublishPackage(dir, keyName, base); !err.empty()) return err;
  Manifest m;
  // The upload is already done, so failing to read the manifest again only shortens the message.
  if (LoadManifest(dir, &m).empty()) {
    out("published " + m.name + "@" + m.version + "\n");
  } else {
    out("published\n");
  }
  return "";
}

std::string RegistrySearch(const std::string& query, bool showAll) {
  const std::string base = RegistryURL();
  RegistryIndex idx;
  if (std::string err = FetchIndex(base, &idx); !err.empty()) return err;
  std::vector<RegistryPackage> matches = SearchRegistry(idx, query);
  if (matches.empty()) {
    out(query.empty() ? "registry is empty\n"
                      : "no packages matching " + runtime::QuoteString(query) + "\n");
    return "";
  }
  std::vector<RegistryPackage> rows;
  if (showAll) {
    rows = std::move(matches);
  } else {
    // Maps a name to its index in `rows`; an index stays valid when push_back reallocates, where a
    // pointer would not. Versions 1.0.0, 1.2.0 and 1.1.0 of one package give a single row, at the
    // place of the first and showing 1.2.0.
    std::map<std::string, size_t> at;
    for (RegistryPackage& p : matches) {
      auto it = at.find(p.Name);
      if (it == at.end()) {
        // Must come before the push_back, which changes the size and moves the name out of `p`.
        at[p.Name] = rows.size();
        rows.push_back(std::move(p));
      } else if (VersionGreater(p.Version, rows[it->second].Version)) {
        rows[it->second] = std::move(p);
      }
    }
  }
  out("registry  " + base + " (" + std::to_string(rows.size()) + " packages)\n");
  for (const RegistryPackage& p : rows) {
    char buf[64];
    // Pads the name to 16 characters to line up the columns; snprintf cuts a very long name
    // instead of writing past `buf`.
    std::snprintf(buf, sizeof buf, "  %-16s  ", StripControl(p.Name).c_str());
    out(buf + StripControl(p.Version) + "  " +
        (p.Summary.empty() ? "-" : StripControl(p.Summary)) +
        (p.Signature.empty() ? "" : " [signed]") + "\n");
  }
  return "";
}

std::string RegistryInfo(const std::string& name) {
  RegistryIndex idx;
  if (std::string err = FetchIndex(RegistryURL(), &idx); !err.empty()) return err;
  RegistryPackage p;
  if (std::string err = FindRegistryPackage(idx, name, "", &p); !err.empty()) return err;
  // Pads the label to 11 columns. The "pubkey" and "pin ver" lines are printed without this helper
  // and carry the same width in their own spaces, so change all three together.
  auto line = [](const char* label, const std::string& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%-11s", label);
    out(buf + StripControl(v) + "\n");
  };
  line("name", p.Name);
  line("version", p.Version);
  if (!p.Summary.empty()) line("summary", p.Summary);
  if (!p.Author.empty()) line("author", p.Author);
  if (!p.License.empty()) line("license", p.License);
  if (!p.Signature.empty()) {
    line("signed", "yes (ed25519)");
    out("pubkey     " + shortKey(p.PublicKey, 16) + "\n");
  } else {
    line("signed", "no");
  }
  if (!p.Published.empty()) line("published", p.Published);
  if (!p.Deps.empty()) {
    std::vector<std::string> deps;
    for (const auto& [d, c] : p.Deps) deps.push_back(c.empty() ? d : d + "@" + c);
    line("deps", joinStrings(deps, ", "));
  }
  std::vector<std::string> versions;
  for (const RegistryPackage& r : idx.Packages) {
    if (r.Name == name) versions.push_back(r.Version);
  }
  // Listed in index order, and only when there is more than the one version shown above.
  if (versions.size() > 1) line("versions", joinStrings(versions, ", "));
  line("install", "vorn registry install " + p.Name);
  out("pin ver    vorn registry install " + StripControl(p.Name) + "@" +
      StripControl(p.Version) + "\n");
  return "";
}

std::string RegistryInstall(const std::string& projectDir, const std::string& spec) {
  std::string name;
  std::string constraint;
  ParseCatalogGetSpec(spec, &name, &constraint);
  const std::string base = RegistryURL();
  out("fetching " + name + " from " + base + " …\n");
  std::fflush(stdout);
  RegistryIndex idx;
  if (std::string err = FetchIndex(base, &idx); !err.empty()) return err;
  RegistryPackage p;
  if (std::string err = FindRegistryPackage(idx, name, constraint, &p); !err.empty()) return err;
  // `name` becomes part of the path under "vendor" that installArchive deletes and replaces, so it
  // must be checked before that call.
  if (!validPackageName(name)) return "invalid package name " + runtime::QuoteString(name);
  std::string archive;
  if (std::string err = registryArchivePath(p, &archive); !err.empty()) return err;
  if (std::string err = DownloadAndVerify(base, p, archive); !err.empty()) return err;
  if (!p.Signature.empty()) out("signature verified (" + shortKey(p.PublicKey, 16) + ")\n");
  if (std::string err = installArchive(archive, projectDir + "/vendor/" + name); !err.empty()) {
    return "extract " + name + ": " + err;
  }
  std::error_code ec;
  // A project without "vorn.json" gets one named after its directory, so the dependency has a
  // place to be recorded. The result of Init is not tested; the LoadManifest below reports a
  // manifest that cannot be read.
  if (!fs::exists(projectDir + "/vorn.json", ec)) {
    Init(projectDir, fs::path(projectDir).filename().string());
  }
  Manifest m;
  if (std::string err = LoadManifest(projectDir, &m); !err.empty()) return err;
  DepSpec dep;
  dep.path = "vendor/" + name;
  dep.version = p.Version;
  // Replaces an earlier entry for this name as a whole, so a former git or url source is dropped.
  // The version recorded is the one installed, not the constraint asked for.
  m.deps[name] = dep;
  if (std::string err = SaveManifest(projectDir, &m); !err.empty()) return err;
  out("installed " + name + "@" + StripControl(p.Version) + " to vendor/" + name + "\n");
  return "";
}

// Without `force`, an existing key of this name makes SaveKey fail and the new pair is dropped.
// The public key is read back through ExportPublicKey, so what is printed is what was stored.
std::string RegistryKeygen(const std::string& name, bool force) {
  KeyPair kp;
  if (std::string err = GenerateKey(&kp); !err.empty()) return err;
  if (std::string err = SaveKey(name, kp, force); !err.empty()) return err;
  KeyFile kf;
  if (std::string err = ExportPublicKey(name, &kf); !err.empty()) return err;
  out("key generated: " + name + "\npublic key:    " + kf.PublicHex +
      "\nsaved to:      ~/.vorn/keys/" + name +
      ".json\n\nShare the public key with the registry. Keep the secret key safe.\n");
  return "";
}

std::string RegistryListKeys() {
  std::vector<std::string> names;
  if (std::string err = ListKeys(&names); !err.empty()) return err;
  if (names.empty()) {
    out("no keys — run: vorn registry keygen\n");
    return "";
  }
  for (const std::string& n : names) {
    KeyFile kf;
    char buf[64];
    std::snprintf(buf, sizeof buf, "  %-16s  ", StripControl(n).c_str());
    // A key that cannot be read shows its error on its own row, and the remaining keys are still
    // listed.
    if (std::string err = ExportPublicKey(n, &kf); !err.empty()) {
      out(buf + std::string("(error: ") + err + ")\n");
    } else {
      out(buf + shortKey(kf.PublicHex, 32) + "\n");
    }
  }
  return "";
}

std::string RegistryTrust(const std::string& ns, const std::string& pubHex,
                          const std::string& note) {
  if (std::string err = TrustKey(ns, pubHex, note); !err.empty()) return err;
  // TrustKey gets the key in full; just the message shortens it to 16 characters.
  out("trusted " + shortKey(pubHex, 16) + " for namespace " + runtime::QuoteString(ns) + "\n");
  return "";
}

std::string RegistryTrustLocal(const std::string& ns, const std::string& keyName) {
  if (std::string err = TrustKeyFromLocalKey(ns, keyName); !err.empty()) return err;
  out("trusted local key " + runtime::QuoteString(keyName) + " under namespace " + runtime::QuoteString(ns) + "\n");
  return "";
}

std::string RegistryUntrust(const std::string& ns, const std::string& pubHex) {
  if (std::string err = UntrustKey(ns, pubHex); !err.empty()) return err;
  // The wording follows the argument: an empty `pubHex` means the whole namespace, otherwise a
  // single key.
  out((pubHex.empty() ? "untrusted namespace " : "removed key from namespace ") +
      runtime::QuoteString(ns) + "\n");
  return "";
}

std::string RegistryRotateTrust(const std::string& ns, const std::string& newPub,
                                const std::string& retirePub) {
  if (std::string err = RotateTrust(ns, newPub, retirePub); !err.empty()) return err;
  out("rotated trust for " + runtime::QuoteString(ns) + " (added new key" +
      (retirePub.empty() ? "" : ", retired old") + ")\n");
  return "";
}

std::string RegistryListTrust() {
  TrustStore ts;
  if (std::string err = LoadTrustStore(&ts); !err.empty()) return err;
  // Either the stored setting or VORN_REQUIRE_TRUST=1 is enough. Printed ahead of the empty-store
  // return, so it also shows when no namespace is trusted yet.
  if (ts.RequireTrust || envOr("VORN_REQUIRE_TRUST") == "1") {
    out("require_trust: true (installs need trusted namespaces)\n");
  }
  if (ts.Namespaces.empty()) {
    out("no trusted namespaces — run: vorn registry trust <ns> <pubkey>\n");
    return "";
  }
  for (const auto& [ns, nt] : ts.Namespaces) {
    out(StripControl(ns) + "\n");
    if (!nt.Note.empty()) out("  note: " + StripControl(nt.Note) + "\n");
    for (const std::string& k : nt.PublicKeys) {
      // Because shortKey adds "…" each time, only keys longer than 32 characters go through it. A
      // key of 64 hex digits shows its first half.
      out("  key: " + (k.size() > 32 ? shortKey(k, 32) : StripControl(k)) + "\n");
    }
  }
  return "";
}

}  // namespace vorn::pkgman
