// The `dns` package: seven kinds of DNS question, each one blocking resolver call.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/net/dnsq.h"
#include "stdlib/net/packages.h"
#include "stdlib/net/sock.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

std::mt19937_64& rng() {
  // Made on first use, not zeroed in every thread's storage at its start.
  thread_local std::unique_ptr<std::mt19937_64> gen;
  if (gen == nullptr) gen = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *gen;
}

Value dnsErr(std::string_view msg) { return errRes(msg, "dns"); }

Value strList(const std::vector<std::string>& items, bool trim) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(runtime::Str(trim ? net::trimDot(s) : s));
  return runtime::List(std::move(out));
}

// Ascending priority; within a priority, the weighted random order of RFC 2782.
void orderSRV(std::vector<net::SRV>* recs) {
  std::stable_sort(recs->begin(), recs->end(),
                   [](const net::SRV& a, const net::SRV& b) { return a.priority < b.priority; });
  for (size_t i = 0; i < recs->size();) {
    size_t j = i;
    while (j < recs->size() && (*recs)[j].priority == (*recs)[i].priority) ++j;
    for (size_t k = i; k + 1 < j; ++k) {
      uint64_t total = 0;
      for (size_t m = k; m < j; ++m) total += (*recs)[m].weight;
      size_t pick = k;
      if (total > 0) {
        uint64_t r = std::uniform_int_distribution<uint64_t>(0, total - 1)(rng());
        uint64_t run = 0;
        for (size_t m = k; m < j; ++m) {
          run += (*recs)[m].weight;
          if (r < run) {
            pick = m;
            break;
          }
        }
      } else {
        pick = k + std::uniform_int_distribution<size_t>(0, j - k - 1)(rng());
      }
      std::swap((*recs)[k], (*recs)[pick]);
    }
    i = j;
  }
}

// MX records as script maps: ascending preference, ties in random order.
Value mxList(std::vector<net::MX> recs) {
  std::shuffle(recs.begin(), recs.end(), rng());
  std::stable_sort(recs.begin(), recs.end(),
                   [](const net::MX& a, const net::MX& b) { return a.pref < b.pref; });
  std::vector<Value> out;
  for (const auto& r : recs) {
    Value m = runtime::NewMap();
    m.AsMap()->Set("host", runtime::Str(net::trimDot(r.host)));
    m.AsMap()->Set("pref", runtime::Int(r.pref));
    out.push_back(m);
  }
  return runtime::List(std::move(out));
}

}  // namespace

Value packageDNS() {
  Value m = pkg();
  set(
      m, "lookup",
      [](Args a) { return net::resolveList(a, "dns.lookup(host)", "dns"); },
      1);
  set(
      m, "srv",
      [](Args a) -> Outcome {
        if (a.size() < 3) return dnsErr("dns.srv(service, proto, name)");
        std::string service = a[0].String();
        std::string proto = a[1].String();
        std::string name = a[2].String();
        if (!service.empty() || !proto.empty()) name = "_" + service + "._" + proto + "." + name;
        std::vector<net::SRV> recs;
        std::string err;
        if (!net::querySRV(name, &recs, &err)) return dnsErr(err);
        orderSRV(&recs);
        std::vector<Value> out;
        for (const auto& r : recs) {
          Value rec = runtime::NewMap();
          rec.AsMap()->Set("target", runtime::Str(net::trimDot(r.target)));
          rec.AsMap()->Set("port", runtime::Int(r.port));
          rec.AsMap()->Set("priority", runtime::Int(r.priority));
          rec.AsMap()->Set("weight", runtime::Int(r.weight));
          out.push_back(rec);
        }
        return runtime::Ok(runtime::List(std::move(out)));
      },
      3);
  set(
      m, "cname",
      [](Args a) -> Outcome {
        if (a.empty()) return dnsErr("dns.cname(host)");
        std::string out;
        std::string err;
        if (!net::queryCNAME(a[0].String(), &out, &err)) return dnsErr(err);
        return runtime::Ok(runtime::Str(net::trimDot(out)));
      },
      1);
  set(
      m, "ns",
      [](Args a) -> Outcome {
        if (a.empty()) return dnsErr("dns.ns(domain)");
        std::vector<std::string> out;
        std::string err;
        if (!net::queryNS(a[0].String(), &out, &err)) return dnsErr(err);
        return runtime::Ok(strList(out, true));
      },
      1);
  set(
      m, "mx",
      [](Args a) -> Outcome {
        if (a.empty()) return dnsErr("dns.mx(domain)");
        std::vector<net::MX> recs;
        std::string err;
        if (!net::queryMX(a[0].String(), &recs, &err)) return dnsErr(err);
        return runtime::Ok(mxList(std::move(recs)));
      },
      1);
  set(
      m, "txt",
      [](Args a) -> Outcome {
        if (a.empty()) return dnsErr("dns.txt(domain)");
        std::vector<std::string> out;
        std::string err;
        if (!net::queryTXT(a[0].String(), &out, &err)) return dnsErr(err);
        return runtime::Ok(strList(out, false));
      },
      1);
  set(
      m, "reverse",
      [](Args a) -> Outcome {
        if (a.empty()) return dnsErr("dns.reverse(ip)");
        std::vector<std::string> out;
        std::string err;
        if (!net::queryPTR(a[0].String(), &out, &err)) return dnsErr(err);
        return runtime::Ok(strList(out, true));
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
