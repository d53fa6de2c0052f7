// The `ip` package: parsing and classification of IP addresses and networks, pure
// computation on the texts scripts give.
#include <string>

#include "netsafe/netsafe.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/net/ipaddr.h"
#include "stdlib/net/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

using ipaddr::Addr;

Value facts(const Addr& a) {
  Value m = runtime::NewMap();
  auto* o = m.AsMap();
  o->Set("str", runtime::Str(a.String()));
  o->Set("version", runtime::Int(a.v6 ? 6 : 4));
  o->Set("is_private", runtime::Bool(a.IsPrivate()));
  o->Set("is_loopback", runtime::Bool(a.IsLoopback()));
  o->Set("is_global", runtime::Bool(a.IsGlobalUnicast()));
  o->Set("is_link_local", runtime::Bool(a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast()));
  o->Set("is_multicast", runtime::Bool(a.IsMulticast()));
  o->Set("is_unspecified", runtime::Bool(a.IsUnspecified()));
  o->Set("is_v4", runtime::Bool(!a.v6));
  o->Set("is_v6", runtime::Bool(a.v6));
  return m;
}

Outcome parse(Args a) {
  if (a.empty()) return errRes("ip.parse(addr)", "ip");
  std::string text = a[0].String();
  Addr addr;
  int bits = 0;
  std::string err;
  std::string prefixErr;
  if (ipaddr::ParsePrefix(text, &addr, &bits, &prefixErr)) {
    return runtime::Ok(facts(addr.Unmapped()));
  }
  if (ipaddr::ParseAddr(text, &addr, &err)) return runtime::Ok(facts(addr));
  std::string host;
  std::string port;
  if (netsafe::SplitHostPort(text, &host, &port)) {
    if (ipaddr::ParseAddr(host, &addr, &err)) return runtime::Ok(facts(addr));
  }
  return errRes(err, "ip");
}

// Reads the first argument as a plain address.
bool plain(Args a, Addr* out) {
  std::string err;
  return !a.empty() && ipaddr::ParseAddr(a[0].String(), out, &err);
}

Outcome isValid(Args a) {
  Addr addr;
  return runtime::Bool(plain(a, &addr));
}

Outcome isPrivate(Args a) {
  Addr addr;
  return runtime::Bool(plain(a, &addr) && addr.IsPrivate());
}

Outcome isLoopback(Args a) {
  Addr addr;
  return runtime::Bool(plain(a, &addr) && addr.IsLoopback());
}

Outcome inNetwork(Args a) {
  if (a.size() < 2) return runtime::Bool(false);
  Addr addr;
  Addr net;
  int bits = 0;
  std::string err;
  if (!plain(a, &addr) || !ipaddr::ParsePrefix(a[1].String(), &net, &bits, &err)) {
    return runtime::Bool(false);
  }
  if (!addr.zone.empty() || addr.v6 != net.v6) return runtime::Bool(false);
  return runtime::Bool(ipaddr::Masked(addr, bits).b == ipaddr::Masked(net, bits).b);
}

Outcome network(Args a) {
  if (a.empty()) return errRes("ip.network(cidr)", "ip");
  Addr net;
  int bits = 0;
  std::string err;
  if (!ipaddr::ParsePrefix(a[0].String(), &net, &bits, &err)) return errRes(err, "ip");
  Addr base = ipaddr::Masked(net, bits);
  std::string text = base.String();
  Value m = runtime::NewMap();
  m.AsMap()->Set("network", runtime::Str(text + "/" + std::to_string(bits)));
  m.AsMap()->Set("bits", runtime::Int(bits));
  m.AsMap()->Set("addr", runtime::Str(text));
  return runtime::Ok(m);
}

}  // namespace

Value packageIP() {
  Value m = pkg();
  set(m, "parse", parse, 1);
  set(m, "is_valid", isValid, 1);
  set(m, "is_private", isPrivate, 1);
  set(m, "is_loopback", isLoopback, 1);
  set(m, "in_network", inNetwork, 2);
  set(m, "network", network, 1);
  return m;
}

}  // namespace vorn::stdlib
