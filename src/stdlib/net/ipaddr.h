// IP address and network texts as the `ip` and `pcap` packages read them: a strict
// hand-written parser (no leading zeros in IPv4 fields, optional IPv6 zone), the
// canonical text form and the classification ranges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::stdlib::ipaddr {

struct Addr {
  bool v6 = false;
  // IPv4 addresses use the last four bytes.
  std::array<uint8_t, 16> b{};
  std::string zone;

  // The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries.
  bool IsV4Mapped() const;
  // The address with an IPv4-mapped IPv6 address turned into its IPv4 form.
  Addr Unmapped() const;
  int Bits() const { return v6 ? 128 : 32; }
  // Dotted decimal for IPv4; RFC 5952 for IPv6, mapped addresses with a dotted tail,
  // the zone after "%".
  std::string String() const;

  bool IsPrivate() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;
};

// A plain address (IPv4 or IPv6 with an optional zone); false with the reason in *err.
bool ParseAddr(std::string_view text, Addr* out, std::string* err);

// "address/bits" with an address without a zone; host bits may be set.
bool ParsePrefix(std::string_view text, Addr* addr, int* bits, std::string* err);

// The address with every bit after the first `bits` cleared.
Addr Masked(const Addr& a, int bits);

}  // namespace vorn::stdlib::ipaddr
