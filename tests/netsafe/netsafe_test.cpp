#include "netsafe/netsafe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vorn::netsafe {
namespace {

class Override {
 public:
  explicit Override(const char* value) {
    if (value == nullptr) {
      unsetenv("VORN_HTTP_ALLOW_PRIVATE");
    } else {
      setenv("VORN_HTTP_ALLOW_PRIVATE", value, 1);
    }
  }
  ~Override() { unsetenv("VORN_HTTP_ALLOW_PRIVATE"); }
};

bool blocked(const char* text) {
  std::optional<IP> ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return IsBlockedIP(ip);
}

TEST(IsBlockedIP, AddressTable) {
  struct Case {
    const char* addr;
    bool blocked_plain;
    bool blocked_with_override;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false},        {"127.255.0.9", false, false},
      {"::1", false, false},              {"::ffff:127.0.0.1", false, false},
      {"169.254.169.254", true, true},    {"fe80::1", true, true},
      {"224.0.0.251", true, true},        {"ff02::1", true, true},
      {"::ffff:169.254.169.254", true, true}, {"64:ff9b::a9fe:a9fe", true, true},
      {"10.1.2.3", true, false},          {"172.31.255.255", true, false},
      {"192.168.0.1", true, false},       {"100.64.0.1", true, false},
      {"100.127.255.255", true, false},   {"fd00::1", true, false},
      {"::ffff:10.0.0.1", true, false},   {"fc00::5", true, false},
      {"172.32.0.1", false, false},       {"172.15.255.255", false, false},
      {"100.128.0.1", false, false},      {"8.8.8.8", false, false},
      {"2001:4860::8888", false, false},  {"0.0.0.0", false, false},
      {"::", false, false},               {"239.1.2.3", false, false},
      {"ff05::1", false, false},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::10.0.0.1", true, false},        {"::169.254.169.254", true, true},
      {"::8.8.8.8", false, false},        {"::127.0.0.1", false, false},
      {"2002:0a00:0001::", true, false},  {"2002:a9fe:a9fe::", true, true},
      {"2002:c0a8:0101:5::9", true, false}, {"2002:0808:0808::1", false, false},
      {"64:ff9b::10.0.0.1", true, false}, {"64:ff9b:1::a9fe:a9fe", true, true},
      {"64:ff9b:1::c0a8:1", true, false}, {"64:ff9b:1::808:808", false, false},
      // The local-use NAT64 prefix at /48 (10.0.0.1) and /64 (169.254.169.254).
      {"64:ff9b:1:a00:0:100::", true, false}, {"64:ff9b:1:0:a9:fea9:fe00:0", true, true},
      // Teredo: client 10.0.0.1, 169.254.169.254 and 8.8.8.8, stored inverted.
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true, false},
      {"2001:0:4136:e378:8000:63bf:5601:5601", true, true},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false, false},
  };
  for (const Case& c : cases) {
    {
      Override off(nullptr);
      EXPECT_EQ(blocked(c.addr), c.blocked_plain) << c.addr;
    }
    {
      Override on("1");
      EXPECT_EQ(blocked(c.addr), c.blocked_with_override) << c.addr;
    }
  }
  EXPECT_TRUE(IsBlockedIP(std::nullopt));
}

TEST(AllowPrivate, Values) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{" 1 ", true},  {"TRUE", true}, {"True", true}, {"yes", true},
                        {"Yes", false}, {"on", false},  {"0", false},   {"", false}};
  for (const Case& c : cases) {
    Override o(c.value);
    EXPECT_EQ(AllowPrivate(), c.on) << "[" << c.value << "]";
  }
  Override none(nullptr);
  EXPECT_FALSE(AllowPrivate());
}

TEST(CheckHost, Forms) {
  Override off(nullptr);
  EXPECT_EQ(CheckHost("[::1]:8080"), "");
  EXPECT_EQ(CheckHost("::1"), "");
  EXPECT_EQ(CheckHost("127.0.0.1:80"), "");
  EXPECT_EQ(CheckHost("localhost"), "");
  EXPECT_EQ(CheckHost(":80"), "empty host");
  EXPECT_EQ(CheckHost("[]"), "empty host");
  EXPECT_EQ(CheckHost("10.0.0.5:80"),
            "blocked address 10.0.0.5 (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
  EXPECT_EQ(CheckHost("[::ffff:10.0.0.1]:1"),
            "blocked address 10.0.0.1 (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
  EXPECT_EQ(CheckHost("nosuchhost.invalid").rfind("resolve nosuchhost.invalid: ", 0), 0u);
}

// With the override on, a refusal does not suggest it: it could not help.
TEST(CheckHost, LinkLocalStaysRefusedWithOverride) {
  Override on("true");
  EXPECT_EQ(CheckHost("169.254.169.254:80"), "blocked address 169.254.169.254");
  EXPECT_EQ(CheckHost("[fe80::1]:80"), "blocked address fe80::1");
  EXPECT_EQ(CheckHost("[2002:a9fe:a9fe::]:80"), "blocked address 2002:a9fe:a9fe::");
  EXPECT_EQ(CheckURL("http://169.254.169.254/latest/meta-data"), "blocked address 169.254.169.254");
  EXPECT_EQ(CheckHost("10.0.0.5:80"), "");
  EXPECT_EQ(CheckHost("[2002:0a00:0001::]:80"), "");
}

TEST(CheckHost, EmbeddedAddressesWithoutOverride) {
  Override off(nullptr);
  EXPECT_EQ(CheckHost("[2002:0a00:0001::]:80"),
            "blocked address 2002:a00:1:: (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
  EXPECT_EQ(CheckHost("::10.0.0.1"),
            "blocked address ::10.0.0.1 (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
}

TEST(CheckURL, Cases) {
  Override off(nullptr);
  EXPECT_EQ(CheckURL("file:///etc/passwd"), "unsupported URL scheme \"file\" (want http or https)");
  EXPECT_EQ(CheckURL("ftp://127.0.0.1/x"), "unsupported URL scheme \"ftp\" (want http or https)");
  EXPECT_EQ(CheckURL("HTTPS://127.0.0.1/"), "");
  EXPECT_EQ(CheckURL("http:///path"), "URL missing host");
  EXPECT_EQ(CheckURL("http://169.254.169.254/latest/meta-data"),
            "blocked address 169.254.169.254 (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
  EXPECT_EQ(CheckURL(":nope"), "parse \":nope\": missing protocol scheme");
}

TEST(CheckDialAddress, RefusesTheExactAddress) {
  Override off(nullptr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0xA9FEA9FE);
  EXPECT_EQ(CheckDialAddress(reinterpret_cast<sockaddr*>(&sa)), "blocked address 169.254.169.254");
  sa.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_EQ(CheckDialAddress(reinterpret_cast<sockaddr*>(&sa)), "");
}

TEST(DialTCP, ConnectsToVettedLoopbackAndRefusesPrivate) {
  Override off(nullptr);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::string err;
  int fd = DialTCP(addr, std::chrono::milliseconds(2000), nullptr, &err);
  EXPECT_GE(fd, 0) << err;
  if (fd >= 0) ::close(fd);
  ::close(ls);

  fd = DialTCP("10.0.0.1:80", std::chrono::milliseconds(2000), nullptr, &err);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, "blocked address 10.0.0.1 (set VORN_HTTP_ALLOW_PRIVATE=1 for private nets)");
  fd = DialTCP(addr, std::chrono::milliseconds(2000), nullptr, &err);
  EXPECT_EQ(fd, -1);
  EXPECT_NE(err.find("onnection refused"), std::string::npos) << err;
}

TEST(SplitHostPort, Forms) {
  std::string h, p;
  EXPECT_TRUE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_TRUE(SplitHostPort("example.com:443", &h, &p));
  EXPECT_EQ(h, "example.com");
  EXPECT_FALSE(SplitHostPort("::1", &h, &p));
  EXPECT_FALSE(SplitHostPort("[::1]", &h, &p));
  EXPECT_FALSE(SplitHostPort("host", &h, &p));
}

TEST(JoinHostPort, BracketsIPv6Literals) {
  EXPECT_EQ(JoinHostPort("::1", "6379"), "[::1]:6379");
  EXPECT_EQ(JoinHostPort("[::1]", "6379"), "[::1]:6379");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  std::string h, p;
  EXPECT_TRUE(SplitHostPort(JoinHostPort("fe80::1", "22"), &h, &p));
  EXPECT_EQ(h, "fe80::1");
  EXPECT_EQ(p, "22");
}

}  // namespace
}  // namespace vorn::netsafe
