// The registry server: index, namespaces, downloads and signed publishing over HTTP/1.1.
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "diag/diag.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "runtime/quote.h"
#include "stdlib/files/codec.h"
#include "stdlib/web/server/conn.h"
#include "stdlib/web/server/http1.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
namespace web = stdlib::web;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

// 104 MiB for the whole publish request, against 100 MiB for the archive part below: the 4 MiB
// between them leave room for the metadata part and the multipart framing.
constexpr uint64_t kMaxPublishBody = 109051904;
constexpr size_t kMaxArchivePart = 104857600;
constexpr uint64_t kMaxKeysBody = 1048576;
constexpr uint64_t kMaxOtherBody = 1048576;
constexpr size_t kMaxDrain = 4194304;
// With kMaxDrain this bounds what refuse() still reads after an answer: five seconds or 4 MiB.
constexpr auto kDrainTime = std::chrono::seconds(5);
// Each request's header, and then its whole body, must arrive within these times, and
// an answer fails once the client has taken none of it for kWriteStall: slow clients
// cannot hold connections for ever.
constexpr auto kHeaderTime = std::chrono::seconds(10);
constexpr auto kRequestTime = std::chrono::seconds(30);
// Counted from the start of the wait for the request, so the header's time is part of it.
constexpr auto kPublishTime = std::chrono::minutes(10);
constexpr auto kWriteStall = std::chrono::seconds(30);
constexpr size_t kMaxConnections = 256;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Plain-text answer with a newline added to `msg`. The 11 is Beast's way of writing HTTP/1.1.
// Content-Length is not set here; send() fills it in.
Response text(unsigned status, const std::string& msg) {
  Response r{static_cast<http::status>(status), 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = msg + "\n";
  return r;
}

// JSON as the registry answers it: "<", ">" and "&" escaped inside strings.
Response jsonAnswer(const ojson& j) {
  Response r{http::status::ok, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = escapeHTMLInJSON(j.dump()) + "\n";
  return r;
}

// One part of a form. An empty `filename` marks a plain field, which is how publish() tells the
// metadata from the archive. `data` is a copy, so it does not depend on the request body.
struct Part {
  std::string name;
  std::string filename;
  std::string data;
};

// Splits a multipart/form-data body into its parts.
std::string parseMultipart(std::string_view contentType, std::string_view body,
                           std::vector<Part>* parts) {
  // Returns "" on success, else the error text. Parts found before an error stay in `parts`, so
  // the caller must look at the result first. The type is 19 characters long and is compared
  // without regard to case.
  if (lower(std::string(contentType.substr(0, 19))) != "multipart/form-data") {
    return "request Content-Type isn't multipart/form-data";
  }
  size_t b = contentType.find("boundary=");
  if (b == std::string_view::npos) return "no multipart boundary param in Content-Type";
  std::string boundary(contentType.substr(b + 9));
  // Cuts off any parameter that follows the boundary, then the quotes, so `boundary="B"; x=1`
  // gives B.
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  // For boundary B the delimiter is `--B`. Text before the first delimiter is skipped. With `--B`,
  // CRLF, headers, a blank line, `hi`, CRLF, `--B--`, the data is `hi`, and the `--` after the
  // second delimiter ends the loop.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return "multipart: NextPart: EOF";
  pos += delim.size();
  while (true) {
    // `pos` stands just behind a delimiter that was found, so it is at most body.size() and substr
    // cannot throw. A body that ends there gives an empty piece and falls to the malformed case.
    if (body.substr(pos, 2) == "--") return "";
    if (body.substr(pos, 2) != "\r\n") return "multipart: malformed part delimiter";
    pos += 2;
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    if (hdrEnd == std::string_view::npos) return "multipart: unexpected EOF in part headers";
    std::string_view headers = body.substr(pos, hdrEnd - pos);
    size_t dataStart = hdrEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data. Searching for both
    // together keeps binary data intact, including any line breaks of its own.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return "multipart: NextPart: EOF";
    Part p;
    p.data = std::string(body.substr(dataStart, next - dataStart));
    // The lowered copy is used for the search alone; the values are cut from the original headers,
    // so names and file names keep their case.
    size_t cd = lower(std::string(headers)).find("content-disposition:");
    if (cd != std::string::npos) {
      std::string_view line = headers.substr(cd);
      line = line.substr(0, line.find("\r\n"));
      auto param = [&](std::string_view key) -> std::string {
        size_t k = line.find(std::string(key) + "=\"");
        if (k == std::string_view::npos) return "";
        // Skips the key, the equals sign and the opening quote: key.size() + 2 characters. A
        // parameter that is missing, unquoted or unterminated gives "".
        size_t s = k + key.size() + 2;
        size_t e = line.find('"', s);
        return e == std::string_view::npos ? "" : std::string(line.substr(s, e - s));
      };
      // The leading space or semicolon is needed because `filename="` also contains `name="`;
      // without it a file name could be taken for the part's name.
      p.name = param(" name");
      if (p.name.empty()) p.name = param(";name");
      p.filename = param("filename");
    }
    parts->push_back(std::move(p));
    // Steps over the CRLF and the delimiter to the two characters that tell whether another part
    // follows.
    pos = next + 2 + delim.size();
  }
}

// One instance is shared by the connection threads, so Handle and Precheck run concurrently. The
// files below data_ are the lasting state; index_ is a cache built from the package records.
class Server {
 public:
  Server(std::string dataDir, std::string token)
      : data_(std::move(dataDir)), token_(std::move(token)) {}

  // Routes a fully read request. The query is cut off before decoding, so an encoded "?" remains
  // part of the path. Since the routes compare the decoded path, the handlers must check names for
  // separators themselves.
  Response Handle(const Request& req) {
    std::string target;
    std::string err;
    if (!stdlib::codec::unescape(req.target().substr(0, req.target().find('?')), false, &target,
                                 &err) ||
        target.find('\0') != std::string::npos) {
      return text(400, "bad path");
    }
    if (target == "/health") return text(200, "ok");
    if (target == "/v1/index.json") return index(req);
    if (target == "/v1/namespaces.json") return namespaces(req);
    // 15 is the length of "/v1/namespaces/", and 13 below that of "/v1/packages/"; the rest of the
    // path goes to the handler.
    if (startsWith(target, "/v1/namespaces/")) return namespaceRoute(req, target.substr(15));
    if (target == "/v1/publish") return publish(req);
    if (startsWith(target, "/v1/packages/")) return download(req, target.substr(13));
    return text(404, "404 page not found");
  }

  // Refusals decided by the request line and headers alone, so an unauthorised upload is
  // answered before its body is read.
  std::optional<Response> Precheck(const Request& head) {
    // No value means "go on and read the body". Only the publish path is judged here; the other
    // routes make their refusals in Handle. The target is compared undecoded.
    if (head.target().substr(0, head.target().find('?')) != "/v1/publish") return std::nullopt;
    if (head.method() != http::verb::post) return text(405, "method not allowed");
    return checkToken(head, "unauthorized — set VORN_REGISTRY_TOKEN or pass --token");
  }

 private:
  std::string pkgDir() const { return data_ + "/packages"; }
  std::string nsDir() const { return data_ + "/namespaces"; }

  // Gives the caller its own copy, so it can be used after the lock is released. The usual case
  // takes the shared lock; the exclusive one is needed only to fill the cache. Callers must not
  // hold mu_.
  std::string loadIndex(RegistryIndex* out) {
    {
      std::shared_lock lock(mu_);
      if (index_) {
        *out = *index_;
        return "";
      }
    }
    std::unique_lock lock(mu_);
    // Tested again because another thread may have filled the cache between the two locks.
    if (!index_) {
      RegistryIndex idx;
      std::error_code ec;
      if (fs::exists(pkgDir(), ec)) {
        std::vector<std::string> names;
        // Returning here leaves index_ unset, so the next call scans the directory again instead
        // of keeping a failed result.
        if (std::string err = sortedNames(pkgDir(), &names); !err.empty()) return err;
        for (const std::string& n : names) {
          const std::string p = pkgDir() + "/" + n;
          // The archives lie in the same directory; a name such as foo-1.0.0.tar.gz is passed over
          // here.
          if (!endsWith(n, ".json") || fs::is_directory(p, ec)) continue;
          std::string body;
          RegistryPackage rec;
          // A record that cannot be read or parsed, or that lacks a name or version, is left out,
          // so that one bad file does not take down the whole index.
          if (!readFileText(p, &body).empty() || !PackageFromJSON(body, &rec).empty() ||
              rec.Name.empty() || rec.Version.empty()) {
            continue;
          }
          idx.Packages.push_back(std::move(rec));
        }
      }
      // A missing package directory is cached too, as an empty index, until publish() resets it.
      index_ = std::move(idx);
    }
    *out = *index_;
    return "";
  }

  // Each record goes through PackageToJSON and is parsed back, so the index shows the same fields
  // in the same order as that function writes. An empty index answers null, not an empty array.
  static ojson indexJSON(const RegistryIndex& idx) {
    ojson list = ojson::array();
    for (const RegistryPackage& p : idx.Packages) list.push_back(ojson::parse(PackageToJSON(p, -1)));
    ojson j;
    j["packages"] = idx.Packages.empty() ? ojson(nullptr) : list;
    return j;
  }

  Response index(const Request& req) {
    if (req.method() != http::verb::get) return text(405, "method not allowed");
    RegistryIndex idx;
    if (std::string err = loadIndex(&idx); !err.empty()) return text(500, err);
    return jsonAnswer(indexJSON(idx));
  }

  // The stored key list of one namespace. `updated` is empty for a list that was not read from or
  // written to a file.
  struct NamespaceFile {
    std::string ns;
    std::vector<std::string> keys;
    std::string updated;
  };

  // Serves both as the file format and as the HTTP answer. No keys become null, and an empty
  // `updated` is left out.
  static ojson nsJSON(const NamespaceFile& nf) {
    ojson j;
    j["namespace"] = nf.ns;
    j["public_keys"] = nf.keys.empty() ? ojson(nullptr) : ojson(nf.keys);
    if (!nf.updated.empty()) j["updated"] = nf.updated;
    return j;
  }

  // Two results must be kept apart: "" with `out` empty means there is no file, while an error
  // text means the file is there but unusable. enforceNamespaceKey relies on this, since a missing
  // file may lead to a new claim and a broken one must not.
  std::string loadNamespaceFile(const std::string& ns, std::optional<NamespaceFile>* out) {
    const std::string path = nsDir() + "/" + ns + ".json";
    std::error_code ec;
    out->reset();
    if (!fs::exists(path, ec)) return "";
    std::string body;
    if (std::string err = readFileText(path, &body); !err.empty()) return err;
    // With exceptions turned off, bad input gives a discarded value, which the next line tests.
    ojson j = ojson::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "namespace file " + ns + ": invalid JSON";
    NamespaceFile nf;
    nf.ns = j.value("namespace", ns);
    if (j.contains("public_keys") && j["public_keys"].is_array()) {
      for (const auto& k : j["public_keys"]) {
        if (k.is_string()) nf.keys.push_back(k.get<std::string>());
      }
    }
    nf.updated = j.value("updated", "");
    *out = std::move(nf);
    return "";
  }

  // Callers hold writeMu_, so the list cannot change between their load and this save. `nf->ns`
  // names the file, and `updated` is set in the caller's object first, so the answer built from it
  // shows the same time as the file.
  std::string saveNamespaceFile(NamespaceFile* nf) {
    std::error_code ec;
    fs::create_directories(nsDir(), ec);
    if (ec) return "mkdir " + nsDir() + ": " + ec.message();
    nf->updated = NowRFC3339();
    return WriteFileAtomic(nsDir() + "/" + nf->ns + ".json", nsJSON(*nf).dump(2) + "\n", 0644);
  }

  Response namespaces(const Request& req) {
    if (req.method() != http::verb::get) return text(405, "method not allowed");
    RegistryIndex idx;
    if (std::string err = loadIndex(&idx); !err.empty()) return text(500, err);
    // Namespace to a pair of its keys and its package names. The map and sets sort the rows and
    // drop duplicates: three versions of one package give one name.
    std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> rows;
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_directory(nsDir(), ec) && sortedNames(nsDir(), &names).empty()) {
      for (const std::string& n : names) {
        if (!endsWith(n, ".json") || fs::is_directory(nsDir() + "/" + n, ec)) continue;
        // Takes the namespace from the file name by dropping the five characters of ".json":
        // acme.json gives acme.
        const std::string ns = n.substr(0, n.size() - 5);
        std::optional<NamespaceFile> nf;
        // A namespace file that fails to load is passed over here, though its row can still come
        // from the packages below.
        if (!loadNamespaceFile(ns, &nf).empty() || !nf) continue;
        auto& row = rows[ns];
        for (const std::string& k : nf->keys) row.first.insert(lower(k));
      }
    }
    // Adds the keys and names of the published records to the rows from the files. The result is
    // the union of both, whereas namespaceRoute answers from the file alone when there is one.
    // Keys are lowered so that two spellings count as one.
    for (const RegistryPackage& p : idx.Packages) {
      auto& row = rows[PackageNamespace(p.Name)];
      if (!p.PublicKey.empty()) row.first.insert(lower(p.PublicKey));
      row.second.insert(p.Name);
    }
    ojson list = ojson::array();
    for (const auto& [ns, row] : rows) {
      ojson r;
      r["namespace"] = ns;
      r["public_keys"] = row.first.empty() ? ojson(nullptr) : ojson(row.first);
      if (!row.second.empty()) r["packages"] = row.second;
      list.push_back(std::move(r));
    }
    ojson j;
    j["namespaces"] = list;
    return jsonAnswer(j);
  }

  // Empty when the request carries the token; else the refusal.
  std::optional<Response> checkToken(const Request& req, const std::string& unauthorized) {
    // Without this test an empty token would make "Bearer " with nothing after it a valid
    // credential.
    if (token_.empty()) return text(503, "registry not configured for publishing (no token set)");
    const std::string want = "Bearer " + token_;
    const std::string got(req[http::field::authorization]);
    // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both
    // sides. It takes the same time wherever the first difference lies, so timing does not tell
    // how much of a guess was right.
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      return text(401, unauthorized);
    }
    return std::nullopt;
  }

  Response namespaceRoute(const Request& req, std::string rest) {
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::vector<std::string> parts;
    // Splits at slashes: "acme/keys" gives "acme" and "keys". On the last piece `e` is npos and
    // the count is larger than what remains, which substr cuts to the end. An empty `rest` still
    // gives one empty piece, so parts[0] exists.
    for (size_t s = 0;;) {
      size_t e = rest.find('/', s);
      parts.push_back(rest.substr(s, e - s));
      if (e == std::string::npos) break;
      s = e + 1;
    }
    const std::string& ns = parts[0];
    if (ns.empty()) return text(400, "namespace required");
    // `ns` becomes a file name below nsDir(). The split has already removed slashes; this refuses
    // the other ways to leave the directory.
    if (ns.find("..") != std::string::npos || ns.find('\\') != std::string::npos) {
      return text(400, "bad namespace");
    }
    // Reading needs no token, and path pieces after the namespace are ignored for GET.
    if (req.method() == http::verb::get) {
      std::optional<NamespaceFile> nf;
      if (std::string err = loadNamespaceFile(ns, &nf); !err.empty()) return text(500, err);
      if (nf) return jsonAnswer(nsJSON(*nf));
      RegistryIndex idx;
      if (std::string err = loadIndex(&idx); !err.empty()) return text(500, err);
      // Without a file the answer is put together from the published records, in index order with
      // each key once. It is not saved: reading a namespace does not claim it.
      NamespaceFile built{ns, {}, ""};
      for (const RegistryPackage& p : idx.Packages) {
        const std::string k = lower(p.PublicKey);
        if (PackageNamespace(p.Name) == ns && !k.empty() &&
            std::find(built.keys.begin(), built.keys.end(), k) == built.keys.end()) {
          built.keys.push_back(k);
        }
      }
      return jsonAnswer(nsJSON(built));
    }
    if (req.method() != http::verb::post) return text(405, "method not allowed");
    if (parts.size() < 2 || parts[1] != "keys") {
      return text(400, "use POST /v1/namespaces/<ns>/keys");
    }
    if (auto refused = checkToken(req, "unauthorized")) return *refused;
    ojson body = ojson::parse(req.body(), nullptr, false);
    // The types are checked first because value() throws when a field is present with another type
    // than its default. A missing public_key passes here and is refused as empty below.
    if (body.is_discarded() || !body.is_object() ||
        (body.contains("public_key") && !body["public_key"].is_string()) ||
        (body.contains("retire") && !body["retire"].is_string())) {
      return text(400, "bad json");
    }
    const std::string key = lower(trim(body.value("public_key", "")));
    if (key.empty()) return text(400, "public_key required");
    std::string raw;
    // Called for its check alone; `raw` is not used further, and the list stores the lowered hex
    // text.
    if (std::string err = decodePubHex(key, &raw); !err.empty()) return text(400, err);
    // Held from the load to the save. Otherwise two requests could read the same list and the
    // later save would drop the earlier key.
    std::lock_guard write(writeMu_);
    std::optional<NamespaceFile> nf;
    if (std::string err = loadNamespaceFile(ns, &nf); !err.empty()) return text(500, err);
    if (!nf) nf = NamespaceFile{ns, {}, ""};
    bool present = false;
    for (const std::string& k : nf->keys) present = present || lower(k) == key;
    if (!present) nf->keys.push_back(key);
    // Runs after the new key was added, so one request can rotate: from [A], public_key B with
    // retire A goes through [A, B] to [B]. Retiring a key that is not listed changes nothing.
    if (const std::string retire = lower(trim(body.value("retire", ""))); !retire.empty()) {
      std::vector<std::string> kept;
      for (const std::string& k : nf->keys) {
        if (lower(k) != retire) kept.push_back(k);
      }
      // Reached when, for example, A is both posted and retired and is the sole key. The return
      // comes before the save, so the file stays as it was.
      if (kept.empty()) return text(400, "cannot retire last remaining key");
      nf->keys = std::move(kept);
    }
    if (std::string err = saveNamespaceFile(&*nf); !err.empty()) return text(500, err);
    return jsonAnswer(nsJSON(*nf));
  }

  // Called with writeMu_ held.
  std::string enforceNamespaceKey(const std::string& pkgName, const std::string& pubKey) {
    const std::string ns = PackageNamespace(pkgName);
    const std::string key = lower(trim(pubKey));
    std::optional<NamespaceFile> nf;
    if (std::string err = loadNamespaceFile(ns, &nf); !err.empty()) return err;
    std::set<std::string> allowed;
    // Once a namespace has a file, the file alone decides. The keys on published records count
    // only while there is none.
    if (nf) {
      for (const std::string& k : nf->keys) allowed.insert(lower(k));
    } else {
      RegistryIndex idx;
      if (std::string err = loadIndex(&idx); !err.empty()) return err;
      for (const RegistryPackage& p : idx.Packages) {
        if (PackageNamespace(p.Name) == ns && !p.PublicKey.empty()) {
          allowed.insert(lower(p.PublicKey));
        }
      }
    }
    if (!allowed.empty() && allowed.count(key) != 0) {
      if (!nf) {
        // The key was found on earlier records, so their keys are now written to a file, which
        // decides from here on.
        NamespaceFile created{ns, {allowed.begin(), allowed.end()}, ""};
        saveNamespaceFile(&created);
      }
      return "";
    }
    if (!allowed.empty()) {
      return "namespace " + runtime::QuoteString(ns) +
             " does not allow this signing key — rotate with POST /v1/namespaces/" + ns +
             "/keys (Bearer token)";
    }
    // No key is known for the namespace, so the first signer claims it and later packages there
    // must use a listed key.
    NamespaceFile created{ns, {key}, ""};
    return saveNamespaceFile(&created);
  }

  Response publish(const Request& req) {
    if (req.method() != http::verb::post) return text(405, "method not allowed");
    // Needed in addition to Precheck, which compares the undecoded target: a path with a
    // percent-encoded letter reaches this handler without having matched there.
    if (auto refused = checkToken(req, "unauthorized — set VORN_REGISTRY_TOKEN or pass --token")) {
      return *refused;
    }
    std::vector<Part> parts;
    if (std::string err = parseMultipart(req[http::field::content_type], req.body(), &parts);
        !err.empty()) {
      return text(400, "bad request: " + err);
    }
    // These point into `parts`, which must not grow or move while they are in use. The first
    // fitting part wins, and later ones of the same name are ignored.
    const Part* meta = nullptr;
    const Part* archive = nullptr;
    for (const Part& p : parts) {
      if (p.name == "metadata" && p.filename.empty() && meta == nullptr) meta = &p;
      if (p.name == "archive" && !p.filename.empty() && archive == nullptr) archive = &p;
    }
    if (meta == nullptr || meta->data.empty()) return text(400, "missing metadata field");
    RegistryPackage rec;
    if (std::string err = PackageFromJSON(meta->data, &rec); !err.empty()) {
      return text(400, "bad metadata: " + err);
    }
    // Name and version are checked before any path is built, because both go into the file names
    // below.
    if (!validPkgName(rec.Name)) {
      return text(400, "invalid package name: must be lower-case letters, digits and "
                       "underscores, starting with a letter");
    }
    if (!validVersion(rec.Version)) return text(400, "invalid version: must be semver (e.g. 1.0.0)");
    if (IsPackageReserved(rec.Name)) {
      return text(409, "package name " + runtime::QuoteString(rec.Name) +
                           " is reserved (conflicts with stdlib or prelude)");
    }
    if (rec.PublicKey.empty() || rec.Signature.empty()) {
      return text(400, "signature required: publish with --key <name> (run vorn registry keygen first)");
    }
    if (archive == nullptr) return text(400, "missing archive file: http: no such file");
    // The signature check, the checksum and the stored file all use this one copy, so what is
    // served later is what was verified.
    const std::string bytes = archive->data.substr(0, kMaxArchivePart);
    // Shows that the uploader holds the private half of the key named in the metadata. Whether
    // that key may publish in this namespace is decided later by enforceNamespaceKey.
    if (std::string err = Verify(rec.PublicKey, bytes, rec.Signature); !err.empty()) {
      return text(403, "signature verification failed: " + err);
    }
    const std::string sum = "sha256:" + sha256Hex(bytes);
    // The client's checksum is optional; when it is missing, the computed one is stored further
    // down.
    if (!rec.Sum.empty() && rec.Sum != sum) {
      return text(400, "checksum mismatch: expected " + rec.Sum + ", got " + sum);
    }
    std::error_code ec;
    fs::create_directories(pkgDir(), ec);
    const std::string base = pkgDir() + "/" + rec.Name + "-" + rec.Version;
    // One writer at a time: the existence check, the namespace claim and both files are
    // one step, so concurrent uploads of one version cannot mix their files.
    std::lock_guard write(writeMu_);
    // The record, not the archive, marks a version as published, since it is written last. An
    // archive without a record does not block a new upload.
    if (fs::exists(base + ".json", ec)) {
      return text(409, rec.Name + "@" + rec.Version + " already published — versions are immutable");
    }
    if (std::string err = enforceNamespaceKey(rec.Name, rec.PublicKey); !err.empty()) {
      return text(403, err);
    }
    // The archive goes first: the index is built from the .json records, so it cannot list a
    // version whose archive has yet to be written.
    if (std::string err = WriteFileAtomic(base + ".tar.gz", bytes, 0644); !err.empty()) {
      return text(500, "save failed: " + err);
    }
    // Replaces whatever the client sent with a relative path that download() serves, such as
    // v1/packages/foo-1.0.0.tar.gz.
    rec.ArchiveURL = "v1/packages/" + rec.Name + "-" + rec.Version + ".tar.gz";
    if (rec.Published.empty()) rec.Published = NowRFC3339();
    if (rec.Sum.empty()) rec.Sum = sum;
    if (std::string err = WriteFileAtomic(base + ".json", PackageToJSON(rec, 2) + "\n", 0644);
        !err.empty()) {
      fs::remove(base + ".tar.gz", ec);
      return text(500, "save metadata failed: " + err);
    }
    {
      // Dropped only after the record is on disk. A loadIndex that ran during the writes may have
      // cached a list without it; this discards that list, and the next call scans again.
      std::unique_lock lock(mu_);
      index_.reset();
    }
    return text(201, "published " + rec.Name + "@" + rec.Version + " (signed, verified)");
  }

  Response download(const Request& req, const std::string& raw) {
    // `raw` is already percent-decoded, so an encoded "/" or NUL is seen here.
    if (req.method() != http::verb::get) return text(405, "method not allowed");
    // The package directory is flat, so a valid name has no separator. Records and archives are
    // both served from here.
    const std::string& name = raw;
    if (name.empty() || name.find("..") != std::string::npos ||
        name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return text(400, "bad path");
    }
    const std::string path = pkgDir() + "/" + name;
    std::error_code ec;
    std::string body;
    // Anything but a readable regular file, a directory included, gives the same 404.
    if (!fs::is_regular_file(path, ec) || !readFileText(path, &body).empty()) {
      return text(404, "404 page not found");
    }
    Response r{http::status::ok, 11};
    r.set(http::field::content_type,
          endsWith(name, ".json") ? "application/json" : "application/gzip");
    r.body() = std::move(body);
    return r;
  }

  std::string data_;
  std::string token_;
  // Guards index_. It is taken after writeMu_ where both are needed, never the other way round,
  // which would risk a deadlock.
  std::shared_mutex mu_;
  std::optional<RegistryIndex> index_;
  // Makes changes to packages and namespace files one at a time. Readers do not take it, so the
  // index stays available during an upload.
  std::mutex writeMu_;
};

// Sends `res` whole; false when the client is gone or has stopped reading.
bool send(web::Conn& c, Response& res, bool keep) {
  // Both calls change header fields, keep_alive the Connection field and prepare_payload the
  // Content-Length, so they must come before the header is written out below.
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream head;
  head << res.base();
  std::string err;
  return c.WriteAll(head.str(), res.body(), web::Clock::time_point(), &err, kWriteStall);
}

// Answers a request that is not read further, then ends the connection: what the client
// still sends is discarded for a while, so that it sees the answer rather than a reset.
void refuse(web::Conn& c, Response res) {
  // A failed send means nobody is reading the answer, so there is nothing to wait for.
  if (send(c, res, false)) c.Linger(web::Clock::now() + kDrainTime, kMaxDrain);
}

void serveConnection(const std::shared_ptr<Server>& srv, web::Conn& c) {
  // Lives across the requests of the connection, while the parser is new for each one because a
  // Beast parser takes a single message.
  std::string buf;
  while (true) {
    // Idle time before a request counts against its header limit: a client that sends
    // nothing holds its connection no longer than one that sends slowly.
    const auto start = web::Clock::now();
    web::RequestParser parser;
    parser.header_limit(65536);
    // The route's own cap is set once the target is known, and a declared length is
    // refused with the route's own answer.
    parser.body_limit(boost::none);
    if (int status =
            web::readRequestPart(c, parser, buf, start + kHeaderTime, web::ReadUntil::kHeader)) {
      // A positive status is answered before the end; any other non-zero result closes the
      // connection without an answer.
      if (status > 0) refuse(c, text(status, std::string(web::refusalText(status))));
      return;
    }
    if (!web::framingSound(parser)) {
      refuse(c, text(400, std::string(web::refusalText(400))));
      return;
    }
    if (std::optional<Response> refused = srv->Precheck(parser.get())) {
      refuse(c, std::move(*refused));
      return;
    }
    const std::string target(parser.get().target());
    const bool isPublish = startsWith(target, "/v1/publish");
    // Chosen from the undecoded target, as the body has to be bounded before Handle decodes the
    // path.
    const uint64_t limit = isPublish ? kMaxPublishBody
                                     : (startsWith(target, "/v1/namespaces/") ? kMaxKeysBody
                                                                              : kMaxOtherBody);
    const Response tooLarge =
        text(400, isPublish ? "bad request: http: request body too large" : "bad json");
    // Refuses a declared length before reading the body: with a limit of 1048576, that very length
    // passes and 1048577 does not. A chunked body declares none, so the parser's limit catches it
    // during the read and it arrives below as 413.
    if (parser.content_length() && *parser.content_length() > limit) {
      refuse(c, tooLarge);
      return;
    }
    parser.body_limit(limit);
    // Only a token holder gets past the header to the long upload time.
    const auto deadline = start + (isPublish ? kPublishTime : kRequestTime);
    if (int status = web::readRequestPart(c, parser, buf, deadline, web::ReadUntil::kWhole)) {
      if (status == 413) {
        refuse(c, tooLarge);
      } else if (status > 0) {
        refuse(c, text(status, std::string(web::refusalText(status))));
      }
      return;
    }
    const Request& req = parser.get();
    Response res = srv->Handle(req);
    // `req` refers into the parser, so it must not be used after this turn of the loop. The
    // connection goes on only if the answer was sent and the client wants to keep it open.
    if (!send(c, res, req.keep_alive()) || !req.keep_alive()) return;
  }
}

// Connections served at once; more wait in the listen queue until one ends.
class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  // Blocks the accept loop until a slot is free. The predicate is tested again after each wake-up,
  // so a spurious one does not take a slot that is not there. Each Take needs exactly one Give.
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Give() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;  // guarded by mu_
};

// An accept failure that the listener survives: a shortage of descriptors, memory or
// buffers passes, and a connection that failed before it was taken concerns only itself.
bool acceptRetries(const boost::system::error_code& ec) {
  switch (ec.value()) {
    // These concern the listening socket or the call itself, so trying again would fail for ever.
    // Others, such as EMFILE or ECONNABORTED, fall to the default and are retried.
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool IsPackageReserved(std::string_view name) {
  // Built once, on the first call. std::less<> lets count() take the string_view without making a
  // string; the match is exact and case-sensitive.
  static const std::set<std::string, std::less<>> kReserved = {
      "map", "filter", "reduce", "say", "print", "len", "push", "range", "spawn", "channel",
      "send", "recv", "close", "parallel", "race", "timeout", "ok", "err", "ensure", "bail",
      "sort", "reverse", "unique", "find", "any", "all", "zip", "flatten", "each", "group",
      "gather", "enumerate", "env", "json", "jsonl", "table", "pipe", "fs", "http", "web", "ws",
      "webrtc", "viz", "cli", "sh", "shlex", "signal", "binstruct", "difflib", "copy",
      "functools", "traceback", "io", "str", "csv", "time", "math", "random", "uuid", "base64",
      "url", "archive", "decimal", "xml", "html", "ini", "toml", "yaml", "mime", "email",
      "socket", "pickle", "iter", "collections", "platform", "ip", "bisect", "heap", "db",
      "redis", "nats", "amqp", "mongo", "graphql", "pcap", "tokenizer", "metrics", "dataset",
      "ratelimit", "migrate", "log", "crypto", "re", "test", "secrets", "llm", "ollama", "vllm",
      "sysinfo", "proc", "netutil"};
  return kReserved.count(name) != 0;
}

// Serves until something fails and then returns the error text; there is no return for success.
std::string RegistryServe(const std::string& addr, const std::string& dataDir,
                          const std::string& token) {
  std::error_code fec;
  fs::create_directories(dataDir + "/packages", fec);
  // The last colon is used because an IPv6 host has colons of its own. "[h]:80" gives host "h" and
  // port "80"; ":80" gives an empty host, which becomes the IPv4 wildcard below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "listen " + addr + ": missing port in address";
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = addr.substr(colon + 1);
  // Shared with the connection threads, which are detached and may still run after this function
  // has returned. The slots are shared for the same reason.
  auto server = std::make_shared<Server>(dataDir, token);
  try {
    // Never run: the sockets are used with blocking calls only.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive);
    tcp::acceptor acceptor(io);
    // Only the first resolved address is listened on.
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor.open(ep.protocol());
    // Must be set before bind; it lets a restarted server take the port while old connections are
    // still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Printed after listen(), so whoever waits for this line can connect at once. The flush
    // matters when stdout is a pipe and therefore buffered.
    std::printf("registry listening on %s (data: %s)\n", addr.c_str(), dataDir.c_str());
    std::fflush(stdout);
    auto slots = std::make_shared<Slots>(kMaxConnections);
    while (true) {
      // Taken before accept, so that at the limit new clients stay in the listen queue. Each path
      // below that goes on with the loop must give the slot back once.
      slots->Take();
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec) {
        slots->Give();
        if (!acceptRetries(ec)) return "accept tcp " + addr + ": " + ec.message();
        // Too many open files and the like: wait for connections to end, then go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      // Detaches the descriptor, so that the destructor of `sock` at the end of this turn does not
      // close it under the thread.
      int fd = sock.release(ec);
      if (fd < 0) {
        slots->Give();
        continue;
      }
      try {
        // The inner block destroys the Conn before the slot is given back, so a connection counts
        // until its object is gone.
        std::thread([server, slots, fd] {
          {
            web::Conn c(fd);
            serveConnection(server, c);
          }
          slots->Give();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the connection is closed and the next one waits.
        ::close(fd);
        // The thread never started, so its own Give will not run and the slot is returned here.
        slots->Give();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  } catch (const boost::system::system_error& e) {
    // Reports failures of resolve, open, set_option, bind and listen, which throw here; accept
    // reports through `ec` instead.
    return "listen tcp " + addr + ": " + e.code().message();
  }
}

}  // namespace vorn::pkgman
