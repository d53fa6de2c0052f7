// URL sources: the address check and the guarded download of archives and catalogs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "netsafe/netsafe.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "stdlib/web/http/client.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

// Sizes are in bytes: 100 MiB for an archive and, below, 4 MiB for a catalog. A longer archive
// makes download fail, while fetchCatalogURL keeps the first 4 MiB.
constexpr int64_t kMaxDownload = 104857600;
constexpr auto kDownloadTimeLimit = std::chrono::seconds(120);
constexpr int64_t kMaxCatalog = 4194304;
constexpr auto kCatalogTimeLimit = std::chrono::seconds(15);

}  // namespace

std::string checkURL(const std::string& url) { return netsafe::CheckURL(url); }

// The rename runs only when no step has failed, so on failure a file already at `dest` stays as it
// was and the temporary one is removed.
std::string download(const std::string& url, const std::string& dest) {
  if (std::string err = netsafe::CheckURL(url); !err.empty()) return "download rejected: " + err;
  fs::path dir = fs::path(dest).parent_path();
  // The same directory keeps the rename within one file system. A bare file name has no parent, so
  // "." is used.
  std::string tmp = ((dir.empty() ? fs::path(".") : dir) / ".vorn-download-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return "create temp file in " + dir.string() + ": " + errnoText(errno);
  int64_t got = 0;
  std::string writeErr;
  httpc::Request req;
  req.url = url;
  // Read one byte past the limit to tell a body that ends there from a longer one.
  req.on_body = [&](std::string_view chunk) {
    // With 104857590 bytes stored, a 50-byte chunk is cut to 11; `got` becomes 104857601 and the
    // callback returns false.
    std::string_view part = chunk.substr(
        0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()),
                                                 kMaxDownload + 1 - got)));
    if (std::string e = writeAll(fd, part.data(), part.size(), tmp); !e.empty()) {
      writeErr = e;
      return false;
    }
    got += static_cast<int64_t>(part.size());
    return got <= kMaxDownload;
  };
  httpc::Response resp = httpc::SafeHTTPClient(kDownloadTimeLimit)->Do(req);
  std::string err;
  const std::string declaredText = resp.Header("Content-Length");
  // Stays -1 when the header is missing or not a number, since from_chars leaves the value alone
  // on failure.
  int64_t declared = -1;
  std::from_chars(declaredText.data(), declaredText.data() + declaredText.size(), declared);
  // Write failures and the size limit are tested before the client's own error, which would
  // otherwise hide why the callback stopped.
  if (!writeErr.empty()) {
    err = writeErr;
  } else if (declared > kMaxDownload) {
    err = "download too large: " + std::to_string(declared) + " bytes (max " +
          std::to_string(kMaxDownload) + ")";
  } else if (got > kMaxDownload) {
    err = "download exceeded " + std::to_string(kMaxDownload) + " bytes";
  } else if (!resp.ok()) {
    err = resp.error;
  } else if (resp.status >= 300) {
    err = "download " + url + ": HTTP " + std::to_string(resp.status);
  }
  // The descriptor is closed on success and failure alike, but a close error is reported only when
  // nothing failed earlier.
  if (::close(fd) != 0 && err.empty()) err = "close " + tmp + ": " + errnoText(errno);
  if (err.empty() && ::rename(tmp.c_str(), dest.c_str()) != 0) {
    err = "rename " + tmp + " " + dest + ": " + errnoText(errno);
  }
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

std::string fetchCatalogURL(const std::string& url, std::string* body) {
  httpc::Client client(kCatalogTimeLimit);
  httpc::Request req;
  req.url = url;
  req.on_body = [body](std::string_view chunk) {
    // `body` must not come in longer than the limit, or this unsigned subtraction wraps around.
    const size_t room = static_cast<size_t>(kMaxCatalog) - body->size();
    body->append(chunk.substr(0, room));
    return body->size() < static_cast<size_t>(kMaxCatalog);
  };
  httpc::Response resp = client.Do(req);
  // A transfer error with a full body is taken as the callback's own stop, so it is not reported.
  if (!resp.ok() && body->size() < static_cast<size_t>(kMaxCatalog)) return resp.error;
  if (resp.status >= 300) return "catalog HTTP " + std::to_string(resp.status);
  return "";
}

std::string extOf(std::string_view url) {
  // Without this cut "a.tgz?x=1" would give ".bin"; with it the result is ".tar.gz".
  std::string_view u = url.substr(0, url.find('?'));
  if (endsWith(u, ".tar.gz") || endsWith(u, ".tgz")) return ".tar.gz";
  if (endsWith(u, ".zip")) return ".zip";
  if (endsWith(u, ".tar")) return ".tar";
  return ".bin";
}

}  // namespace vorn::pkgman
