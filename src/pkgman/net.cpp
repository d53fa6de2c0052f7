// URL sources: the address check and the download of archives.
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"

namespace vorn::pkgman {

std::string checkURL(const std::string& url) {
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) {
    return "unsupported URL scheme in " + diag::Quote(url);
  }
  return "";
}

std::string download(const std::string& url, const std::string&) {
  return "download " + url + ": URL downloads are not available in this build";
}

std::string fetchCatalogURL(const std::string& url, std::string*) {
  return "catalog " + url + ": HTTP is not available in this build";
}

std::string extOf(std::string_view url) {
  std::string_view u = url.substr(0, url.find('?'));
  if (endsWith(u, ".tar.gz") || endsWith(u, ".tgz")) return ".tar.gz";
  if (endsWith(u, ".zip")) return ".zip";
  if (endsWith(u, ".tar")) return ".tar";
  return ".bin";
}

}  // namespace vorn::pkgman
