// DNS questions through c-ares for `dns` and `netutil`: one blocking query per call,
// the system resolver configuration, the hosts file for reverse lookups. Failures
// carry the resolver's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::stdlib::net {

struct MX {
  std::string host;
  uint16_t pref = 0;
};

struct SRV {
  std::string target;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// Each gives false with the resolver's message in *err. Host names come back as the
// answer holds them (trailing dots are the caller's business).
bool queryMX(std::string_view name, std::vector<MX>* out, std::string* err);
bool querySRV(std::string_view name, std::vector<SRV>* out, std::string* err);
bool queryTXT(std::string_view name, std::vector<std::string>* out, std::string* err);
bool queryNS(std::string_view name, std::vector<std::string>* out, std::string* err);
bool queryCNAME(std::string_view name, std::string* out, std::string* err);
bool queryPTR(std::string_view addr, std::vector<std::string>* out, std::string* err);

// The name without one trailing ".".
std::string trimDot(std::string name);

}  // namespace vorn::stdlib::net
