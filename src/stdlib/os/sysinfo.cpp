// The `sysinfo` package: uptime, load, memory, disk, processors, network interfaces
// and a summary of the process. The figures come from Linux (/proc, statvfs,
// getloadavg, getifaddrs); the readers of the macOS tools' output are kept alongside
// with the same records and messages.
#include "stdlib/os/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace sysinfo {

namespace {

// The result is a view into s, so it is valid no longer than the text s points at. A string made
// up wholly of characters from set, or an empty one, gives an empty view.
std::string_view trimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Splits on runs of whitespace, so leading, trailing and repeated blanks yield no empty fields: "
// a  b\n" gives "a" and "b". The views point into s and must not outlive its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string quoted(std::string_view s) { return runtime::QuoteString(s); }

// Takes plain decimal digits: a sign, a blank or an empty string is a syntax error. On failure out
// keeps its old value and err is set. The range check runs digit by digit, so an overlong number
// is reported as out of range even if a bad character follows later.
bool parseUint(std::string_view s, uint64_t* out, std::string* err) {
  uint64_t v = 0;
  bool ok = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it, since the product would wrap.
    // With v = 1844674407370955161, d = 5 still fits (the limit is exactly v), while d = 6 lowers
    // the limit by one and is rejected.
    if (v > (UINT64_MAX - d) / 10) {
      *err = "strconv.ParseUint: parsing " + quoted(s) + ": value out of range";
      return false;
    }
    v = v * 10 + d;
  }
  if (!ok) {
    *err = "strconv.ParseUint: parsing " + quoted(s) + ": invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

bool parseFloat(std::string_view s, double* out, std::string* err) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string text(s);
  char* end = nullptr;
  // strtod leaves errno alone on success, so a stale ERANGE from an earlier call would make a good
  // number fail.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text; otherwise "1.5x" would pass as 1.5.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
    *err = "strconv.ParseFloat: parsing " + quoted(s) + ": invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Rounds down to whole minutes and leaves out leading zero units: 93784 seconds gives "1d 2h 3m",
// 3600 gives "1h 0m", and 59 gives "0m". The nanosecond count has to fit in 64 signed bits, which
// holds up to about 292 years.
std::string humanDuration(double seconds) {
  auto ns = static_cast<int64_t>(seconds * 1e9);
  int64_t hours = ns / 3600000000000LL;
  int64_t mins = ns / 60000000000LL;
  int64_t days = hours / 24;
  char buf[96];
  // Once there are days, the hours are printed even when zero, so exactly one day reads "1d 0h
  // 0m".
  if (days > 0) {
    std::snprintf(buf, sizeof(buf), "%lldd %lldh %lldm", static_cast<long long>(days),
                  static_cast<long long>(hours % 24), static_cast<long long>(mins % 60));
  } else if (hours % 24 > 0) {
    std::snprintf(buf, sizeof(buf), "%lldh %lldm", static_cast<long long>(hours % 24),
                  static_cast<long long>(mins % 60));
  } else {
    std::snprintf(buf, sizeof(buf), "%lldm", static_cast<long long>(mins % 60));
  }
  return buf;
}

std::string formatBytes(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // The second condition stops at the last unit, so a huge value stays in PiB (at most 16384.00)
  // instead of indexing past the table.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.2f %s", v, kUnits[u]);
  return buf;
}

// Reads text such as "{ 1.50 1.20 0.90 }", with or without the braces; fields after the third are
// ignored. If a later value is bad, out may already hold the ones before it, so use it only on
// success.
bool parseLoadAvg(std::string_view text, std::vector<double>* out, std::string* err) {
  // Whitespace goes first: the second set has no newline in it, so a trailing one would otherwise
  // shield the closing brace.
  std::vector<std::string_view> f = fields(trimSet(trimSet(text, kSpace), "{ }"));
  if (f.size() < 3) {
    *err = "unexpected vm.loadavg format";
    return false;
  }
  out->clear();
  for (size_t i = 0; i < 3; ++i) {
    double v = 0;
    std::string cause;
    if (!parseFloat(f[i], &v, &cause)) {
      *err = "invalid vm.loadavg value " + quoted(f[i]) + ": " + cause;
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// Works in two stages: the loop gathers the page size and the named page counts line by line, then
// the free and inactive pages are turned into bytes and capped at total. available is written only
// on success.
bool vmStatAvailable(std::string_view text, uint64_t total, uint64_t* available, std::string* err) {
  std::map<std::string, uint64_t, std::less<>> counters;
  uint64_t pageSize = 0;
  size_t start = 0;
  // After a final newline start equals the text size, so one more empty line goes through; having
  // no colon, it is skipped. The last line sets start one past the size, which ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // The page size is the word after "of", as in "(page size of 4096 bytes)". A zero is not
    // taken, so it ends in the missing page size error below.
    if (line.find("page size of") != std::string_view::npos) {
      std::vector<std::string_view> words = fields(line);
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "of") continue;
        uint64_t size = 0;
        std::string cause;
        if (!parseUint(words[i + 1], &size, &cause)) {
          *err = "invalid vm_stat page size " + quoted(words[i + 1]) + ": " + cause;
          return false;
        }
        if (size != 0) pageSize = size;
      }
    }
    // The title line also has a colon, and the text after it is no number, so it must be skipped
    // here, yet only after its page size was read. 30 is the length of the title.
    if (line.substr(0, 30) == "Mach Virtual Memory Statistics") continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trimSet(line.substr(colon + 1), kSpace);
    // Counts are printed with a closing period, as in "1234.", which parseUint would refuse.
    if (!value.empty() && value.back() == '.') value.remove_suffix(1);
    uint64_t n = 0;
    std::string cause;
    // Unlike parseMeminfo, one unreadable value fails the whole call, even for a counter that is
    // not used below.
    if (!parseUint(value, &n, &cause)) {
      *err = "invalid vm_stat value " + quoted(value) + ": " + cause;
      return false;
    }
    counters[std::string(trimSet(line.substr(0, colon), kSpace))] = n;
  }
  if (pageSize == 0) {
    *err = "vm_stat did not report a page size";
    return false;
  }
  auto count = [&](std::string_view name) {
    auto it = counters.find(name);
    return it == counters.end() ? uint64_t{0} : it->second;
  };
  // A counter that was not listed counts as zero. With 4096-byte pages, 1000 free and 500 inactive
  // give 6144000 bytes.
  uint64_t avail = pageSize * (count("Pages free") + count("Pages inactive"));
  *available = avail > total ? total : avail;
  return true;
}

// Collects the first number after each colon and then picks out what it needs. Lines without a
// colon or a number are passed over; only a missing or zero MemTotal is an error, which also keeps
// memory() from dividing by zero.
bool parseMeminfo(std::string_view text, MemInfo* out, std::string* err) {
  std::map<std::string, uint64_t, std::less<>> kb;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> f = fields(line.substr(colon + 1));
    uint64_t v = 0;
    std::string cause;
    if (f.empty() || !parseUint(f[0], &v, &cause)) continue;
    // The unit after the number is dropped; the figures used below are in kB, hence the factor
    // 1024.
    kb[std::string(line.substr(0, colon))] = v;
  }
  auto has = [&](std::string_view k) { return kb.find(k) != kb.end(); };
  if (!has("MemTotal") || kb["MemTotal"] == 0) {
    *err = "sysctl hw.memsize: reported zero memory";
    return false;
  }
  out->total = kb["MemTotal"] * 1024;
  // Without MemAvailable the sum of free and inactive memory stands in for it; operator[] yields 0
  // for whichever of the two is absent.
  uint64_t avail = has("MemAvailable") ? kb["MemAvailable"] : kb["MemFree"] + kb["Inactive"];
  // The cap keeps available at or below total, which memory() relies on when it subtracts the two
  // unsigned values.
  out->available = avail * 1024 > out->total ? out->total : avail * 1024;
  return true;
}

}  // namespace sysinfo

namespace {

constexpr const char* kKind = "sysinfo";

// Callers drop the returned value and go on with their own m, so this relies on a copied Value
// referring to the same map.
Value put(Value m, const char* k, Value v) {
  m.AsMap()->Set(k, std::move(v));
  return m;
}

Value bytesVal(uint64_t b) { return runtime::Int(static_cast<int64_t>(b)); }

// An address of length zero or of zero bytes throughout, as on loopback, gives an empty string.
// Otherwise the bytes are joined as "00:1a:2b"; buf holds a colon, two digits and the terminator.
std::string macText(const unsigned char* addr, size_t len) {
  bool any = false;
  for (size_t i = 0; i < len; ++i) any = any || addr[i] != 0;
  if (!any) return "";
  std::string out;
  char buf[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : ":%02x", addr[i]);
    out += buf;
  }
  return out;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

struct Iface {
  std::string name;
  std::string mac;
  unsigned flags = 0;
  std::vector<std::string> addrs;
};

// getifaddrs lists an interface once per address, so the first loop merges entries by name in
// order of first appearance, and the second builds the records. Only a failing getifaddrs fails
// the call; an MTU that cannot be read is reported as 0.
Outcome netInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errRes("route ip+net: " + errnoText(errno), kKind);
  std::vector<Iface> ifaces;
  // The returned reference lasts until the next push_back may move the vector, so it must not be
  // kept beyond one entry of the loop below.
  auto find = [&](const char* name) -> Iface& {
    for (Iface& i : ifaces) {
      if (i.name == name) return i;
    }
    ifaces.push_back(Iface{name, "", 0, {}});
    return ifaces.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    Iface& i = find(a->ifa_name);
    i.flags = a->ifa_flags;
    // An entry may come without an address; its name and flags are already recorded, so the
    // interface is still listed.
    if (a->ifa_addr == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    // The link-layer entry carries the hardware address; the IP addresses come in entries of their
    // own.
    if (fam == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.mac = macText(ll->sll_addr, ll->sll_halen);
    } else if (fam == AF_INET || fam == AF_INET6) {
      char buf[INET6_ADDRSTRLEN];
      const void* src = fam == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (::inet_ntop(fam, src, buf, sizeof(buf)) != nullptr) {
        i.addrs.push_back(std::string(buf) + "/" + std::to_string(prefixLength(a->ifa_netmask)));
      }
    }
  }
  ::freeifaddrs(list);
  // Nothing is sent on this socket; the MTU ioctl just needs a descriptor to work on.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<Value> out;
  static const std::pair<unsigned, const char*> kFlags[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  for (const Iface& i : ifaces) {
    int64_t mtu = 0;
    if (sock >= 0) {
      ifreq req{};
      std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", i.name.c_str());
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) mtu = req.ifr_mtu;
    }
    std::vector<Value> flags;
    for (const auto& [bit, name] : kFlags) {
      if (i.flags & bit) flags.push_back(runtime::Str(name));
    }
    // Reached when none of the bits in kFlags is set, so the list is never empty.
    if (flags.empty()) flags.push_back(runtime::Str("0"));
    std::vector<Value> addrs;
    for (const std::string& a : i.addrs) addrs.push_back(runtime::Str(a));
    Value rec = runtime::NewMap();
    put(rec, "name", runtime::Str(i.name));
    put(rec, "mac", runtime::Str(i.mac));
    put(rec, "mtu", runtime::Int(mtu));
    put(rec, "flags", runtime::List(std::move(flags)));
    put(rec, "addrs", runtime::List(std::move(addrs)));
    put(rec, "up", runtime::Bool((i.flags & IFF_UP) != 0));
    out.push_back(rec);
  }
  if (sock >= 0) ::close(sock);
  return runtime::Ok(runtime::List(std::move(out)));
}

Outcome memory() {
  std::string text;
  int e = 0;
  if (!readFile("/proc/meminfo", &text, &e)) return errRes(pathError("open", "/proc/meminfo", e), kKind);
  sysinfo::MemInfo mi;
  std::string err;
  if (!sysinfo::parseMeminfo(text, &mi, &err)) return errRes(err, kKind);
  // Cannot wrap, because parseMeminfo caps available at total; a zero total has been refused there
  // too.
  uint64_t used = mi.total - mi.available;
  double pct = static_cast<double>(used) / static_cast<double>(mi.total) * 100;
  Value m = runtime::NewMap();
  put(m, "total", bytesVal(mi.total));
  put(m, "available", bytesVal(mi.available));
  put(m, "used", bytesVal(used));
  put(m, "percent", runtime::Float(pct));
  put(m, "unit", runtime::Str("bytes"));
  put(m, "total_bytes", bytesVal(mi.total));
  put(m, "available_bytes", bytesVal(mi.available));
  put(m, "used_bytes", bytesVal(used));
  put(m, "total_human", runtime::Str(sysinfo::formatBytes(mi.total)));
  put(m, "available_human", runtime::Str(sysinfo::formatBytes(mi.available)));
  put(m, "used_human", runtime::Str(sysinfo::formatBytes(used)));
  put(m, "percent_used", runtime::Float(pct));
  return runtime::Ok(m);
}

// Free means what an unprivileged user may still take, so blocks reserved for root count as used:
// of 100 blocks with 40 available and 5 reserved, 60 are used.
Outcome disk(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return errRes(errnoText(errno), kKind);
  // Block counts are in units of f_frsize, not f_bsize. The cast makes the product 64 bits wide
  // even where the fields are narrower.
  uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free > total) free = total;
  uint64_t used = total - free;
  // Some pseudo file systems report no blocks at all; they get 0 percent instead of a division by
  // zero.
  double pct = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  Value m = runtime::NewMap();
  put(m, "total", bytesVal(total));
  put(m, "free", bytesVal(free));
  put(m, "used", bytesVal(used));
  put(m, "percent", runtime::Float(pct));
  put(m, "unit", runtime::Str("bytes"));
  put(m, "total_bytes", bytesVal(total));
  put(m, "free_bytes", bytesVal(free));
  put(m, "used_bytes", bytesVal(used));
  put(m, "total_human", runtime::Str(sysinfo::formatBytes(total)));
  put(m, "free_human", runtime::Str(sysinfo::formatBytes(free)));
  put(m, "used_human", runtime::Str(sysinfo::formatBytes(used)));
  put(m, "percent_used", runtime::Float(pct));
  put(m, "free_scope", runtime::Str("available to the current user"));
  put(m, "path", runtime::Str(path));
  return runtime::Ok(m);
}

}  // namespace

// The handlers capture nothing, so no state passes between calls. Failures of the system calls and
// of /proc/meminfo come back as error results, while env_summary puts empty strings in place of
// what it cannot find.
Value packageSysinfo() {
  Value m = pkg();
  set(
      m, "uptime",
      [](Args) -> Outcome {
        // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC on Linux leaves
        // out.
        timespec ts{};
        if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
          return errRes("kern.boottime: " + errnoText(errno), kKind);
        }
        double secs = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        Value r = runtime::NewMap();
        put(r, "seconds", runtime::Int(static_cast<int64_t>(secs)));
        put(r, "human", runtime::Str(sysinfo::humanDuration(secs)));
        return runtime::Ok(r);
      },
      0);
  set(
      m, "loadavg",
      [](Args) -> Outcome {
        double avg[3];
        // Fewer than three samples counts as failure, since the rest of avg would be
        // uninitialised.
        if (::getloadavg(avg, 3) != 3) return errRes("sysctl vm.loadavg: " + errnoText(errno), kKind);
        return runtime::Ok(runtime::List({runtime::Float(avg[0]), runtime::Float(avg[1]), runtime::Float(avg[2])}));
      },
      0);
  set(m, "memory", [](Args) { return memory(); }, 0);
  set(
      m, "disk",
      [](Args args) -> Outcome {
        // A missing argument and an explicit null both mean the root file system.
        std::string path = args.empty() || args[0].IsNull() ? "/" : args[0].String();
        return disk(path);
      },
      1);
  set(m, "cpu_count", [](Args) -> Outcome { return runtime::Int(cpuCount()); }, 0);
  set(m, "net_interfaces", [](Args) { return netInterfaces(); }, 0);
  set(
      m, "env_summary",
      [](Args) -> Outcome {
        std::string host;
        std::string err;
        if (!hostName(&host, &err)) host.clear();
        std::string user;
        // An empty USER is treated like an unset one, so USERNAME is tried in both cases.
        if (!processGetenv("USER", &user) || user.empty()) {
          if (!processGetenv("USERNAME", &user)) user.clear();
        }
        std::string home;
        if (!processGetenv("HOME", &home)) home.clear();
        Value s = runtime::NewMap();
        put(s, "os", runtime::Str(buildOS()));
        put(s, "arch", runtime::Str(buildArch()));
        put(s, "cpus", runtime::Int(cpuCount()));
        put(s, "hostname", runtime::Str(host));
        put(s, "user", runtime::Str(user));
        put(s, "home", runtime::Str(home));
        put(s, "pid", runtime::Int(::getpid()));
        return s;
      },
      0);
  return m;
}

}  // namespace vorn::stdlib
