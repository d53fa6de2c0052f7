// The `netutil` package: guarded TCP probes (open port, connect latency, port scan)
// and name lookups.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "netsafe/netsafe.h"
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

// A scan walks its ports one by one with 2 s each; past this many ports a call would
// run for more than half an hour, so longer lists are refused rather than scanned.
constexpr size_t kMaxScanPorts = 1024;
constexpr int64_t kMaxTimeoutSeconds = 9223372036;

Value nuErr(std::string_view msg) { return errRes(msg, "netutil"); }

struct Probe {
  std::string address;
  std::chrono::nanoseconds timeout{};
};

// Reads host, port and timeout; an Err value when they do not pass.
bool probeArgs(Args a, std::string_view usage, Probe* p, Value* err) {
  if (a.size() < 2) {
    *err = nuErr(usage);
    return false;
  }
  std::string host = a[0].String();
  int64_t port = 0;
  std::string e;
  if (!runtime::AsInt(a[1], &port, &e)) {
    *err = nuErr("port must be int");
    return false;
  }
  int64_t secs = 5;
  int64_t t = 0;
  if (a.size() >= 3 && runtime::AsInt(a[2], &t, &e) && t > 0) secs = std::min(t, kMaxTimeoutSeconds);
  p->timeout = std::chrono::seconds(secs);
  p->address = netsafe::JoinHostPort(host, std::to_string(port));
  std::string refusal = netsafe::CheckHost(host);
  if (!refusal.empty()) {
    *err = nuErr(refusal);
    return false;
  }
  return true;
}

// One guarded dial; the connection is closed at once. Empty on success.
std::string dialOnce(runtime::Env* env, const std::string& address,
                     std::chrono::nanoseconds timeout) {
  auto ctx = env != nullptr ? env->GetContext() : runtime::Context::Background();
  std::string err;
  int fd = net::dialGuarded("tcp", address, timeout, ctx.get(), &err);
  if (fd < 0) return err.empty() ? "dial failed" : err;
  ::close(fd);
  return "";
}

Value strings(const std::vector<std::string>& items, bool trim) {
  std::vector<Value> out;
  for (const auto& s : items) out.push_back(runtime::Str(trim ? net::trimDot(s) : s));
  return runtime::List(std::move(out));
}


}  // namespace

Value packageNetutil(runtime::Env* env) {
  Value m = pkg();
  set(
      m, "port_open",
      [env](Args a) -> Outcome {
        Probe p;
        Value err;
        if (!probeArgs(a, "netutil.port_open(host, port, timeout?)", &p, &err)) return err;
        return runtime::Ok(runtime::Bool(dialOnce(env, p.address, p.timeout).empty()));
      },
      3);
  set(
      m, "tcp_ping",
      [env](Args a) -> Outcome {
        Probe p;
        Value err;
        if (!probeArgs(a, "netutil.tcp_ping(host, port, timeout?)", &p, &err)) return err;
        auto start = std::chrono::steady_clock::now();
        std::string fail = dialOnce(env, p.address, p.timeout);
        auto took = std::chrono::steady_clock::now() - start;
        Value rec = runtime::NewMap();
        rec.AsMap()->Set("open", runtime::Bool(fail.empty()));
        if (!fail.empty()) {
          rec.AsMap()->Set("latency_ms", runtime::Float(-1.0));
          rec.AsMap()->Set("error", runtime::Str(fail));
        } else {
          auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
          rec.AsMap()->Set("latency_ms", runtime::Float(static_cast<double>(us) / 1000.0));
          rec.AsMap()->Set("error", Value());
        }
        return runtime::Ok(rec);
      },
      3);
  set(m, "resolve", [](Args a) { return net::resolveList(a, "netutil.resolve(host)", "netutil"); }, 1);
  set(m, "lookup_host", [](Args a) { return net::resolveList(a, "netutil.lookup_host(host)", "netutil"); }, 1);
  set(
      m, "lookup_txt",
      [](Args a) -> Outcome {
        if (a.empty()) return nuErr("netutil.lookup_txt(host)");
        std::vector<std::string> out;
        std::string err;
        if (!net::queryTXT(a[0].String(), &out, &err)) return nuErr(err);
        return runtime::Ok(strings(out, false));
      },
      1);
  set(
      m, "lookup_mx",
      [](Args a) -> Outcome {
        if (a.empty()) return nuErr("netutil.lookup_mx(host)");
        std::vector<net::MX> recs;
        std::string err;
        if (!net::queryMX(a[0].String(), &recs, &err)) return nuErr(err);
        std::vector<Value> out;
        for (const auto& r : recs) {
          Value rec = runtime::NewMap();
          rec.AsMap()->Set("host", runtime::Str(net::trimDot(r.host)));
          rec.AsMap()->Set("pref", runtime::Int(r.pref));
          out.push_back(rec);
        }
        return runtime::Ok(runtime::List(std::move(out)));
      },
      1);
  set(
      m, "reverse_lookup",
      [](Args a) -> Outcome {
        if (a.empty()) return nuErr("netutil.reverse_lookup(ip)");
        std::vector<std::string> out;
        std::string err;
        if (!net::queryPTR(a[0].String(), &out, &err)) return nuErr(err);
        return runtime::Ok(strings(out, true));
      },
      1);
  set(
      m, "scan_ports",
      [env](Args a) -> Outcome {
        if (a.size() < 2) return nuErr("netutil.scan_ports(host, [ports])");
        std::string host = a[0].String();
        std::string refusal = netsafe::CheckHost(host);
        if (!refusal.empty()) return nuErr(refusal);
        if (!a[1].IsList()) return nuErr("ports must be a list");
        std::vector<Value> ports = a[1].AsList()->Snapshot();
        if (ports.size() > kMaxScanPorts) {
          return nuErr("too many ports: " + std::to_string(ports.size()) + " (at most " +
                       std::to_string(kMaxScanPorts) + " per scan)");
        }
        std::vector<Value> out;
        for (const Value& v : ports) {
          int64_t port = 0;
          std::string e;
          if (!runtime::AsInt(v, &port, &e)) continue;
          bool open = dialOnce(env, netsafe::JoinHostPort(host, std::to_string(port)),
                               std::chrono::seconds(2))
                          .empty();
          Value rec = runtime::NewMap();
          rec.AsMap()->Set("port", runtime::Int(port));
          rec.AsMap()->Set("open", runtime::Bool(open));
          out.push_back(rec);
        }
        return runtime::Ok(runtime::List(std::move(out)));
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
