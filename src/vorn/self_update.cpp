// `vorn update`: the release site's version feed, checksum list and executable,
// installed only when the download matches its listed SHA-256 digest, and always by
// renaming a complete file over the old one.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/common/secrets.h"
#include "stdlib/web/http/client.h"
#include "vorn/ops_cmd.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// An absolute path, since RunCommand uses execv, which does not search PATH.
constexpr std::string_view kSudo = "/usr/bin/sudo";
constexpr auto kMetaTimeout = std::chrono::seconds(10);
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr size_t kMaxLine = 64 * 1024;

runtime::HostErr Fail(std::string text) { return runtime::MakeError(std::move(text)); }

std::string ErrnoText(int e) { return std::strerror(e); }

// The release site without a trailing "/": VORN_UPDATE_URL when set, else the build's.
std::string ReleaseSite() {
  const char* env = std::getenv("VORN_UPDATE_URL");
  // Trailing slashes are removed so that appending "/version.json" or "/dl/..." does not double
  // them.
  std::string site = env != nullptr && *env != '\0' ? env : VORN_RELEASE_SITE;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

httpc::Response Get(const std::string& url, std::chrono::seconds timeout,
                    std::function<bool(std::string_view)> onBody = nullptr) {
  httpc::Request req;
  req.url = url;
  req.max_body = size_t{1} << 20;
  req.on_body = std::move(onBody);
  httpc::Response r = httpc::SafeHTTPClient(timeout)->Do(req);
  // A redirect must not lead the update off TLS.
  if (r.ok() && !r.url.empty() && !r.url.starts_with("https://")) {
    r.error = "Get \"" + url + "\": redirected to a non-https address " + r.url;
  }
  return r;
}

// A release name: letters, digits, ".", "+" and "-", starting with a letter or digit.
bool ValidVersion(std::string_view v) {
  // The casts to unsigned char matter: isalnum is undefined for the negative values that a plain
  // char can hold.
  if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v[0]))) {
    return false;
  }
  for (unsigned char c : v) {
    if (!std::isalnum(c) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

// A release version: dot-separated numbers, then optionally "-" and a pre-release tag,
// then optionally "+" and build data, which does not count.
struct Release {
  std::vector<uint64_t> nums;
  // Empty for a full release, which CompareReleases uses to rank it above its pre-releases.
  std::vector<std::string> pre;  // the tag's dot-separated parts
};

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  // Empty parts are kept: "1..2" gives "1", "" and "2", and ParseRelease then refuses the empty
  // one.
  for (size_t dot; (dot = s.find('.')) != std::string_view::npos; s.remove_prefix(dot + 1)) {
    out.push_back(s.substr(0, dot));
  }
  out.push_back(s);
  return out;
}

// Appends to `out` without clearing it, so pass a fresh Release. "1.4.0-rc.2+b7" gives nums 1, 4,
// 0 and pre "rc", "2".
bool ParseRelease(std::string_view v, Release* out) {
  // Build data goes first, so that a "-" inside it, as in "1.0+a-b", is not taken for the start of
  // a tag.
  v = v.substr(0, v.find('+'));
  std::string_view core = v.substr(0, v.find('-'));
  for (std::string_view n : SplitDots(core)) {
    // Eighteen digits always fit in 64 bits, so stoull below cannot throw for range.
    if (!AllDigits(n) || n.size() > 18) return false;
    out->nums.push_back(std::stoull(std::string(n)));
  }
  // Equal sizes mean there was no "-". A bare trailing one, as in "1.0-", goes on to the loop and
  // fails there on its empty part.
  if (core.size() == v.size()) return true;
  for (std::string_view p : SplitDots(v.substr(core.size() + 1))) {
    if (p.empty()) return false;
    out->pre.emplace_back(p);
  }
  return true;
}

// Numbers compare one by one as numbers (0.6.10 is newer than 0.6.9; a missing one counts
// as 0); a pre-release comes before its release, and tags compare part by part, numbers
// as numbers and below words. Below 0: a is older.
int CompareReleases(const Release& a, const Release& b) {
  for (size_t i = 0; i < std::max(a.nums.size(), b.nums.size()); ++i) {
    uint64_t x = i < a.nums.size() ? a.nums[i] : 0;
    uint64_t y = i < b.nums.size() ? b.nums[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // The bools subtract as 0 or 1: a full release against a pre-release gives 1 - 0 = 1, so `a` is
  // newer, and two full releases give 0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() - b.pre.empty();
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    if (x == y) continue;
    const bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Without leading zeros, the longer number is the larger, so "9" sorts before "10". Equal
      // lengths fall through to the text comparison, which then agrees with numeric order. Nothing
      // is converted, so a part of any length is handled without overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    }
    return x < y ? -1 : 1;
  }
  // All shared parts are equal here, so the shorter tag is older: "rc" comes before "rc.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

runtime::HostErr CheckUpdate(const std::string& site, std::string* version) {
  httpc::Response r = Get(site + "/version.json", kMetaTimeout);
  if (!r.ok()) return Fail("check update: " + r.error);
  if (r.status != 200) return Fail("check update: HTTP " + std::to_string(r.status));
  // The false argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return Fail("parse version info: the feed is not JSON");
  // The order of the tests matters: indexing a missing key on a non-const object would insert a
  // null, and indexing a non-object such as a number would throw.
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) {
    return Fail("parse version info: no \"version\" text in the feed");
  }
  *version = j["version"].get<std::string>();
  Release parsed;
  if (!ValidVersion(*version) || !ParseRelease(*version, &parsed)) {
    return Fail("parse version info: invalid version \"" + *version + "\"");
  }
  return nullptr;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  // Extraction skips runs of white space, including a "\r" at the end of the line, so lists with
  // either line ending parse alike.
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Looks for a line whose second field is exactly `asset` and takes its first field as the digest.
// The first matching line decides, even when its digest is then refused.
runtime::HostErr fetchExpectedChecksum(const std::string& site, const std::string& asset,
                                       std::string* digest) {
  httpc::Response r = Get(site + "/dl/checksums.txt", kMetaTimeout);
  if (!r.ok()) return Fail(r.error);
  if (r.status != 200) return Fail("checksums.txt: HTTP " + std::to_string(r.status));
  size_t start = 0;
  while (start < r.body.size()) {
    size_t end = r.body.find('\n', start);
    if (end == std::string::npos) end = r.body.size();
    // An overlong line ends the search, and the call then fails as if the asset were not listed.
    if (end - start > kMaxLine) break;
    std::vector<std::string> f = Fields(r.body.substr(start, end - start));
    start = end + 1;
    if (f.size() < 2 || f[1] != asset) continue;
    std::string hex = f[0];
    // SelfUpdate formats its own digest in lower case and compares the two as text, so the listed
    // one is lowered to match.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // SHA-256 is 32 bytes, hence 64 hex digits.
    if (hex.size() != 64) return Fail("invalid checksum length for " + asset);
    *digest = hex;
    return nullptr;
  }
  return Fail("no checksum for " + asset + " in checksums.txt");
}

// Creates "vorn-update-*" exclusively in `dir`; -1 with errno set on failure.
int CreateTemp(const std::string& dir, std::string* path) {
  std::string pattern = dir + "/vorn-update-XXXXXX";
  // mkstemp overwrites the X's in place, so it needs a writable, null-terminated buffer. The file
  // it creates is open to its owner alone, which is why SelfUpdate sets the mode later.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd >= 0) *path = buf.data();
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried, and a short one continues with the remainder. A return of 0
    // counts as failure, so the loop cannot spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Runs a program by absolute path with the terminal attached; its exit status.
int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // execv returns only on failure. The child then leaves through _exit with 127, which skips the
  // exit handlers and stdio buffers inherited from the parent.
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1, so callers can treat every nonzero result as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The privileged install when the executable's directory refuses us: the same
// copy-beside-then-rename, done by a shell under sudo.
runtime::HostErr PrivilegedInstall(const std::string& tmp, const std::string& exe,
                                   const std::string& why) {
  // In the script, $1 is the verified download and $2 the executable. The copy is made in the
  // target's own directory because a rename is atomic only within one file system. The paths
  // travel as arguments, not as script text, so spaces or quotes in them are not interpreted by
  // the shell.
  const std::string script =
      "n=$(mktemp \"$(dirname \"$2\")/vorn-update-XXXXXX\") && "
      "{ cp \"$1\" \"$n\" && chmod 0755 \"$n\" && sync \"$n\" && mv -f \"$n\" \"$2\" || "
      "{ rm -f \"$n\"; exit 1; }; }";
  // sudo may need to ask for a password, so without a terminal on standard input the user gets the
  // command to run instead.
  if (::access(std::string(kSudo).c_str(), X_OK) != 0 || !::isatty(STDIN_FILENO)) {
    return Fail("replace binary: " + why + "; run with privileges: sudo " + exe + " update");
  }
  std::vector<std::string> argv = {std::string(kSudo), "/bin/sh", "-c", script, "sh", tmp, exe};
  std::printf("installing to %s (requires sudo)...\n  %s /bin/sh -c '%s' sh %s %s\n", exe.c_str(),
              argv[0].c_str(), script.c_str(), tmp.c_str(), exe.c_str());
  // Flushed before the fork so that the message appears ahead of any prompt from sudo.
  std::fflush(stdout);
  int code = RunCommand(argv);
  if (code != 0) {
    return Fail("replace binary: " + why + " (sudo also failed: exit status " +
                std::to_string(code) + ")");
  }
  return nullptr;
}

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Works in a fixed order: compare versions, fetch the digest, download to a temporary file while
// hashing, verify, then rename. The installed executable is untouched until the digest has
// matched, so each earlier failure leaves the current version in place.
runtime::HostErr SelfUpdate() {
  const std::string site = ReleaseSite();
  if (!site.starts_with("https://")) {
    return Fail("check update: the release site must be an https address: " + site);
  }
  std::string version;
  if (runtime::HostErr err = CheckUpdate(site, &version)) return err;
  // Never back to an older release: a feed that names one is refused.
  Release feed, running;
  // The result can be ignored because CheckUpdate has already parsed this same text successfully.
  ParseRelease(version, &feed);
  ParseRelease(kVersion, &running);
  const int order = CompareReleases(feed, running);
  if (order == 0) {
    std::printf("vorn %s is already the latest version\n", kVersion.data());
    return nullptr;
  }
  if (order < 0) {
    return Fail("refusing to downgrade from " + std::string(kVersion) + " to " + version);
  }
  std::printf("updating vorn %s → %s ...\n", kVersion.data(), version.c_str());
  std::fflush(stdout);

  const std::string asset = "vorn-" + std::string(kBuildOS) + "-" + std::string(kBuildArch);
  std::string expected;
  // Fetched before the download, so an asset missing from the list fails before any temporary file
  // exists.
  if (runtime::HostErr err = fetchExpectedChecksum(site, asset, &expected)) {
    return Fail("checksum fetch: " + err->Message());
  }

  std::error_code ec;
  // On Linux this link names the running executable, however it was started.
  fs::path found = fs::read_symlink("/proc/self/exe", ec);
  if (ec || found.empty()) return Fail("find executable: cannot find executable path");
  // Resolving symbolic links makes the rename replace the real file and not a link that leads to
  // it.
  const std::string exe = fs::canonical(found, ec).string();
  if (ec) return Fail("resolve executable: " + ec.message());

  std::string tmp;
  // The directory of the executable is tried first because a rename needs both names on one file
  // system. The system's temporary directory is the fallback; the final step may then need the
  // privileged copy.
  int fd = CreateTemp(fs::path(exe).parent_path().string(), &tmp);
  // Saved now because the second attempt may overwrite errno. This first reason is the one
  // reported if the rename fails later.
  std::string besideErr = fd < 0 ? ErrnoText(errno) : "";
  if (fd < 0) fd = CreateTemp(fs::temp_directory_path(ec).string(), &tmp);
  if (fd < 0) return Fail("create temp file: " + ErrnoText(errno));
  // Every failure between here and the rename must return through this, or the temporary file
  // stays behind.
  auto drop = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(text));
  };

  const std::string url = site + "/dl/" + asset;
  std::printf("downloading %s ...\n", stdlib::redactURL(url).c_str());
  std::fflush(stdout);
  std::unique_ptr<EVP_MD_CTX, EvpFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return drop("download: cannot start SHA-256");
  }
  int writeErrno = 0;
  // Hashes and writes each chunk in one pass, so the file is not read back. The callback returns
  // false once a write has failed.
  httpc::Response r = Get(url, kDownloadTimeout, [&](std::string_view chunk) {
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    // A write that returns 0 need not set errno, so EIO stands in to keep the failure visible.
    if (!WriteAll(fd, chunk)) writeErrno = errno != 0 ? errno : EIO;
    return writeErrno == 0;
  });
  // Tested before the response, so that a full disk is reported as such and not as a failed
  // transfer.
  if (writeErrno != 0) return drop("download: write " + tmp + ": " + ErrnoText(writeErrno));
  if (!r.ok()) return drop("download: " + r.error);
  if (r.status != 200) return drop("download: HTTP " + std::to_string(r.status));

  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), raw, &len);
  std::string actual;
  char hex[3];
  for (unsigned int i = 0; i < len; i++) {
    // Two digits per byte, zero-padded: 10 becomes "0a". Without the padding the text could fall
    // short of 64 characters and never match.
    std::snprintf(hex, sizeof hex, "%02x", raw[i]);
    actual += hex;
  }
  if (actual != expected) {
    return drop("checksum mismatch: expected " + expected + ", got " + actual +
                " — possible tampering");
  }
  std::printf("checksum verified: %s...\n", actual.substr(0, 16).c_str());
  if (::fchmod(fd, 0755) != 0) return drop("chmod: " + ErrnoText(errno));
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return drop("download: sync " + tmp + ": " + ErrnoText(errno));
  ::close(fd);
  fd = -1;

  // One rename: the executable is either the old file or the complete new one.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    std::string why = besideErr.empty() ? ErrnoText(errno) : besideErr;
    why = "cannot write beside " + exe + ": " + why;
    // The script copies the temporary file and does not move it, so it is removed below whether or
    // not the install succeeded.
    runtime::HostErr err = PrivilegedInstall(tmp, exe, why);
    ::unlink(tmp.c_str());
    if (err) return err;
  }
  std::printf("\n  vorn updated to %s\n\n", version.c_str());
  std::fflush(stdout);
  return nullptr;
}

}  // namespace vorn
