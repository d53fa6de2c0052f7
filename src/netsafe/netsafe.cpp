// The address guard; see netsafe.h.
#include "netsafe/netsafe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netsafe/url.h"
#include "runtime/env.h"
#include "runtime/quote.h"

namespace vorn::netsafe {

namespace {

constexpr char kOverrideHint[] = " (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)";
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr int kKeepAliveSeconds = 30;

// Null until SetEnvReader installs a reader. The release store there pairs with the acquire load
// in readEnv, so whatever the installer prepared beforehand is visible to the thread that calls
// the reader.
std::atomic<EnvReader> envReader{nullptr};

bool readEnv(std::string_view name, std::string* out) {
  if (EnvReader r = envReader.load(std::memory_order_acquire); r != nullptr) return r(name, out);
  // A string_view need not end in a null byte, so getenv is given a terminated copy.
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable leaves *out untouched, while one set to an empty string counts as set and
  // yields "".
  if (v == nullptr) return false;
  *out = v;
  return true;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool inV4(const IP& ip, uint8_t a, uint8_t b, int bits) {
  uint32_t addr = (uint32_t{ip.b[0]} << 24) | (uint32_t{ip.b[1]} << 16) | (uint32_t{ip.b[2]} << 8) | ip.b[3];
  uint32_t net = (uint32_t{a} << 24) | (uint32_t{b} << 16);
  // Shifting a 32-bit value by 32 is undefined in C++, so a prefix length of 0 needs its own case.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

bool blockedV4(const IP& ip) {
  if (ip.b[0] == 127) return false;
  if (inV4(ip, 169, 254, 16)) return true;
  if (ip.b[0] == 224 && ip.b[1] == 0 && ip.b[2] == 0) return true;
  if (AllowPrivate()) return false;
  return ip.b[0] == 10 || inV4(ip, 172, 16, 12) || inV4(ip, 192, 168, 16) || inV4(ip, 100, 64, 10);
}

// Keeps the same order as blockedV4: loopback, then what is refused regardless, then what the
// override opens. IsBlockedIP comes here only with addresses for which CarriedV4 gave nothing.
bool blockedV6(const IP& ip) {
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.b == kLoopback) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return true;   // fe80::/10
  // The low half of the second byte is the multicast scope and the high half holds flags, which
  // are ignored: ff02:: and ff12:: both match.
  if (ip.b[0] == 0xff && (ip.b[1] & 0x0f) == 0x02) return true;   // link-local multicast
  if (AllowPrivate()) return false;
  // Dropping the lowest bit lets one comparison cover both fc and fd.
  return (ip.b[0] & 0xfe) == 0xfc;                                 // fc00::/7
}

// The advice that follows a refusal, unless the override is on already: then only
// link-local addresses are refused, and the override cannot open those.
const char* overrideHint() { return AllowPrivate() ? "" : kOverrideHint; }

// Go-style errors of a failed dial: the operating system's text.
std::string sysErr(const char* op, int e) { return std::string(op) + ": " + std::strerror(e); }

// Makes one attempt at one address. On success the caller owns the returned descriptor; on failure
// it is closed here and *err is set. The deadline is a point in time shared by all the addresses
// DialTCP tries, so a slow one leaves less for the next.
int connectOne(const IP& ip, const std::string& port, std::chrono::steady_clock::time_point deadline,
               const runtime::Context* ctx, std::string* err) {
  sockaddr_storage ss{};
  socklen_t len;
  int portNum = std::atoi(port.c_str());
  if (ip.v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&sa->sin_addr, ip.b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&sa->sin6_addr, ip.b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Opened non-blocking so that the wait below can watch ctx and the deadline, and close-on-exec
  // so that a program started by this process does not inherit the connection.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = sysErr("socket", errno);
    return -1;
  }
  std::string where = "dial tcp " + (ip.v4 ? ip.String() : "[" + ip.String() + "]") + ":" + port;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on and poll
    // tells when it ends. A connect that succeeds at once skips the wait.
    if (errno != EINPROGRESS) {
      *err = where + ": connect: " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    for (;;) {
      if (ctx != nullptr && ctx->Done()) {
        *err = ctx->Err();
        ::close(fd);
        return -1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *err = where + ": i/o timeout";
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      // Each wait lasts at most 100 ms, so a finished ctx is noticed soon even if the network
      // stays silent. With 250 ms left the loop polls for about 100, 100 and 50 ms.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n < 0 && errno != EINTR) {
        *err = sysErr("poll", errno);
        ::close(fd);
        return -1;
      }
      if (n > 0) break;
    }
    // Writability only says that the attempt has ended, not how. SO_ERROR holds the outcome;
    // without reading it, a refused connection would be returned as a connected one.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) {
      *err = where + ": connect: " + std::strerror(soErr);
      ::close(fd);
      return -1;
    }
  }
  // The caller receives a blocking socket; the Stream constructor turns non-blocking mode on again
  // for its own use.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  // One value serves as both the idle time before the first probe and the gap between probes. The
  // results of these calls are ignored, since the connection works without the options.
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// The twelve bytes behind the address stay zero, which is why Resolve can compare whole arrays for
// IPv4 as well.
IP IP::V4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {
  IP ip;
  ip.v4 = true;
  ip.b[0] = a;
  ip.b[1] = b1;
  ip.b[2] = c;
  ip.b[3] = d;
  return ip;
}

std::vector<IP> IP::CarriedV4() const {
  if (v4) return {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kCompat[12] = {};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kNat64Local[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  auto at = [&](int i, int j, int k, int l) { return V4(b[i], b[j], b[k], b[l]); };
  // Both forms hold the address in the last four bytes: ::ffff:a00:1 and 64:ff9b::a00:1 each give
  // 10.0.0.1.
  if (std::memcmp(b.data(), kMapped, 12) == 0 || std::memcmp(b.data(), kNat64, 12) == 0) {
    return {at(12, 13, 14, 15)};
  }
  if (std::memcmp(b.data(), kCompat, 12) == 0) {
    // These two share the all-zero prefix but are addresses in their own right. Returning nothing
    // sends them on to blockedV6, which recognises the loopback address.
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return {};  // :: and ::1
    return {at(12, 13, 14, 15)};
  }
  // The address follows the prefix directly: 2002:a00:1:: has 0a 00 00 01 in bytes 2 to 5, which
  // is 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return {at(2, 3, 4, 5)};  // 6to4
  // For example, final bytes f5 ff ff fe invert to 0a 00 00 01, again 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Teredo keeps the client's address with every bit inverted.
    return {V4(static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]),
               static_cast<uint8_t>(~b[14]), static_cast<uint8_t>(~b[15]))};
  }
  // The address alone does not tell which prefix length applies, so all four readings are returned
  // and IsBlockedIP refuses if one of them is blocked. For length 48 the address is in bytes 6, 7,
  // 9 and 10, stepping over byte 8.
  if (std::memcmp(b.data(), kNat64Local, 6) == 0) {
    // Prefix lengths 48, 56, 64 and 96; bits 64 to 71 are never part of the address.
    return {at(6, 7, 9, 10), at(7, 9, 10, 11), at(9, 10, 11, 12), at(12, 13, 14, 15)};
  }
  return {};
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return V4(b[12], b[13], b[14], b[15]).String();
  ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  // inet_pton takes only the full dotted form. Shorthand such as 127.1 is no literal here;
  // CheckHost passes it to the resolver and judges what comes back.
  if (::inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

// A null pointer or another address family gives nullopt, which IsBlockedIP treats as refused.
std::optional<IP> IPOfSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IP ip;
  if (sa->sa_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

void SetEnvReader(EnvReader reader) { envReader.store(reader, std::memory_order_release); }

bool AllowPrivate() {
  std::string v;
  if (!readEnv("VORN_HTTP_ALLOW_PRIVATE", &v)) return false;
  std::string s = trimSpace(v);
  // "1" and "yes" must match exactly after trimming, while "true" is accepted in any case: " TRUE
  // " turns the override on, "YES" does not.
  if (s == "1" || s == "yes") return true;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "true";
}

bool IsBlockedIP(const std::optional<IP>& ip) {
  if (!ip) return true;
  if (ip->v4) return blockedV4(*ip);
  std::vector<IP> carried = ip->CarriedV4();
  if (!carried.empty()) return std::any_of(carried.begin(), carried.end(), blockedV4);
  return blockedV6(*ip);
}

// *host and *port are written only on success. The port may be empty, as in "host:", and is not
// checked for digits.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h;
  size_t colon;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == hp.size() || hp[close + 1] != ':') return false;
    colon = close + 1;
    // In "[::1]:80" the closing bracket is at index 4, so three characters from index 1 give
    // "::1".
    h = hp.substr(1, close - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    // The split is at the last colon, so a further colon on the left means an IPv6 address without
    // brackets. "::1:80" is refused because its port cannot be told from the address.
    if (h.find_first_of(":[]") != std::string_view::npos) return false;
  }
  std::string_view p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host that already has its brackets must not get a second pair: "[::1]" and "::1" both become
  // "[::1]:80" with port 80.
  const bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
  if (host.find(':') != std::string_view::npos && !bracketed) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool Resolve(std::string_view host, std::vector<IP>* out, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  // For EAI_SYSTEM the reason is in errno, for other codes in gai_strerror.
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    *err = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return false;
  }
  out->clear();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IP> ip = IPOfSockaddr(ai->ai_addr);
    if (!ip) continue;
    // Keeps the first occurrence, so the resolver's order of preference survives for DialTCP.
    bool seen = std::any_of(out->begin(), out->end(), [&](const IP& o) { return o.v4 == ip->v4 && o.b == ip->b; });
    if (!seen) out->push_back(*ip);
  }
  ::freeaddrinfo(res);
  return true;
}

std::string CheckHost(std::string_view hostport) {
  std::string host(hostport);
  // A bare IPv6 address such as "::1" has colons but does not split, so the text is kept whole.
  if (hostport.find(':') != std::string_view::npos) {
    std::string h, p;
    if (SplitHostPort(hostport, &h, &p)) host = h;
  }
  // "[::1]" is cut to "::1". Text made of brackets alone, or none at all, becomes the empty host.
  size_t b = host.find_first_not_of("[]");
  size_t e = host.find_last_not_of("[]");
  host = b == std::string::npos ? "" : host.substr(b, e - b + 1);
  if (host.empty()) return "empty host";
  if (std::optional<IP> ip = ParseIP(host)) {
    if (IsBlockedIP(ip)) return "blocked address " + ip->String() + overrideHint();
    return "";
  }
  std::vector<IP> addrs;
  std::string err;
  if (!Resolve(host, &addrs, &err)) return "resolve " + host + ": " + err;
  if (addrs.empty()) return "resolve " + host + ": no addresses";
  // One blocked address refuses the whole name, even when its other addresses would pass.
  for (const IP& ip : addrs) {
    if (IsBlockedIP(ip)) {
      return "blocked address " + ip.String() + " for host " + host + overrideHint();
    }
  }
  return "";
}

std::string CheckURLForm(std::string_view url, URL* u) {
  std::string err;
  if (!ParseURL(url, u, &err)) return err;
  if (u->scheme != "http" && u->scheme != "https") {
    // The scheme as written, not lowered.
    size_t colon = url.find(':');
    return "unsupported URL scheme " + runtime::QuoteString(colon == std::string_view::npos ? "" : url.substr(0, colon)) +
           " (want http or https)";
  }
  if (u->host.empty()) return "URL missing host";
  return "";
}

std::string CheckURL(std::string_view url) {
  URL u;
  if (std::string err = CheckURLForm(url, &u); !err.empty()) return err;
  // u.host still carries any port and brackets; CheckHost takes them off.
  return CheckHost(u.host);
}

std::string CheckDialAddress(const sockaddr* sa) {
  std::optional<IP> ip = IPOfSockaddr(sa);
  if (IsBlockedIP(ip)) return "blocked address " + (ip ? ip->String() : std::string("<nil>"));
  return "";
}

// A name is resolved twice: CheckHost keeps no addresses, and the second answer may differ from
// the first. So every address is judged again here, and the caller must dial these results rather
// than the name.
std::vector<IP> VettedAddresses(std::string_view host, std::string* err) {
  if (std::string refusal = CheckHost(host); !refusal.empty()) {
    *err = refusal;
    return {};
  }
  std::string name(host);
  // ParseIP does not accept brackets, so "[::1]" has to lose them first.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::vector<IP> addrs;
  if (std::optional<IP> ip = ParseIP(name)) {
    addrs.push_back(*ip);
  } else if (!Resolve(name, &addrs, err)) {
    *err = "lookup " + name + ": " + *err;
    return {};
  }
  std::vector<IP> vetted;
  std::string lastBlocked;
  for (const IP& ip : addrs) {
    if (IsBlockedIP(ip)) {
      lastBlocked = "blocked address " + ip.String();
    } else {
      vetted.push_back(ip);
    }
  }
  // The refusal names the last blocked address; the other text is for a lookup that gave no
  // addresses.
  if (vetted.empty()) *err = lastBlocked.empty() ? "no safe addresses for " + name : lastBlocked;
  return vetted;
}

int DialTCP(std::string_view address, std::chrono::milliseconds timeout, const runtime::Context* ctx,
            std::string* err) {
  std::string host(address), port;
  if (!SplitHostPort(address, &host, &port)) {
    host = std::string(address);
    port.clear();
  }
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  // The clock starts before the lookup, so time spent resolving is taken from the time left to
  // connect.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string e;
  std::vector<IP> vetted = VettedAddresses(host, &e);
  if (vetted.empty()) {
    *err = e;
    return -1;
  }
  // Each failure overwrites e, so the caller sees the error of the last address tried.
  for (const IP& ip : vetted) {
    int fd = connectOne(ip, port, deadline, ctx, &e);
    if (fd >= 0) return fd;
  }
  *err = e;
  return -1;
}

std::string CAFile() {
  std::string v;
  return readEnv("SSL_CERT_FILE", &v) ? v : "";
}

}  // namespace vorn::netsafe
