// The outbound address guard: every client of the system that reaches the network
// (HTTP, WebSocket, e-mail, sockets, the package registry) vets its target here, so
// scripts cannot reach private networks without the operator's override, nor link-local
// addresses such as the cloud metadata service at all. The guard keeps no state: every
// check reads the override and resolves afresh.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace vorn::runtime {
class Context;
}

namespace vorn::netsafe {

struct URL;

// An IP address: 4 or 16 bytes.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 uses b[0..3]

  static IP V4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d);
  // The IPv4 addresses an IPv6 address carries, by which the guard judges it:
  // IPv4-mapped ::ffff:0:0/96, IPv4-compatible ::a.b.c.d (not :: nor ::1), NAT64
  // 64:ff9b::/96, 6to4 2002::/16 and Teredo 2001::/32 (the client's address). Under the
  // NAT64 local-use prefix 64:ff9b:1::/48 the operator picks the prefix length, so
  // every place the address may sit gives one. Empty for any other address.
  std::vector<IP> CarriedV4() const;
  // The standard text form (an IPv4-mapped address prints as its IPv4 address).
  std::string String() const;
};

// A literal IPv4 or IPv6 address (no brackets, no zone); nothing for any other text.
std::optional<IP> ParseIP(std::string_view text);
// The address of a socket address of family AF_INET or AF_INET6.
std::optional<IP> IPOfSockaddr(const sockaddr* sa);

// Reads a process environment variable; false when unset.
using EnvReader = bool (*)(std::string_view name, std::string* out);
// The library installs the reader that takes its lock over the process environment, so
// the guard's reads never race a script's writes. Until then std::getenv is used.
void SetEnvReader(EnvReader reader);

// Whether the private-network override VORN_HTTP_ALLOW_PRIVATE is on (read from the
// process environment at every call).
bool AllowPrivate();

// Whether connections to the address are refused; an absent address is refused.
bool IsBlockedIP(const std::optional<IP>& ip);

// Go-style host/port split: "[v6]:port", "host:port". False when the text is not of
// that form.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// The reverse: "host:port", an IPv6 literal in brackets ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);

// The system resolver's addresses for a name (both families, in the resolver's order,
// without repeats); false with the resolver's message in *err.
bool Resolve(std::string_view host, std::vector<IP>* out, std::string* err);

// Vets a host, optionally with a port; empty on success, else the refusal.
std::string CheckHost(std::string_view host);
// Vets the form of a URL only: scheme http or https and a host; empty on success, with
// the parsed URL in *u.
std::string CheckURLForm(std::string_view url, URL* u);
// Vets a URL: CheckURLForm, then CheckHost of its host; empty on success.
std::string CheckURL(std::string_view url);

// The refusal of one address a client is about to connect to ("blocked address X"),
// empty when the address may be dialled. Clients that resolve by themselves (libcurl)
// vet the exact address they connect to with this.
std::string CheckDialAddress(const sockaddr* sa);

// The addresses of host that may be dialled, after CheckHost and a fresh resolution in
// the resolver's order. Empty with the refusal in *err when none is left.
std::vector<IP> VettedAddresses(std::string_view host, std::string* err);

// The guarded dial of a TCP connection to "host:port": CheckHost, a fresh resolution,
// and a connection to the first vetted address that accepts, within `timeout` (30 s
// when zero or negative) and while `ctx` (optional) lives. Returns the connected
// socket, or -1 with the refusal or the last failure in *err. Keep-alive is 30 s.
int DialTCP(std::string_view address, std::chrono::milliseconds timeout,
            const runtime::Context* ctx, std::string* err);

// The CA bundle every TLS client of the system trusts: the file named by SSL_CERT_FILE
// when that is set and not empty, else empty (the system trust store).
std::string CAFile();

}  // namespace vorn::netsafe
