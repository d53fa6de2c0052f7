// The `pcap` package: classic little-endian capture files (microsecond timestamps,
// Ethernet link type) made from packets the script supplies, and byte-exact builders
// of Ethernet, IPv4, TCP and UDP frames.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/net/ipaddr.h"
#include "stdlib/net/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0xa1b2c3d4;
constexpr size_t kMaxIPv4Payload = 65535 - 20;

Value pcapErr(std::string_view msg) { return errRes(msg, "pcap"); }

Value byteList(const Bytes& b) {
  std::vector<Value> out;
  out.reserve(b.size());
  for (uint8_t x : b) out.push_back(runtime::Int(x));
  return runtime::List(std::move(out));
}

Bytes listToBytes(const Value& list) {
  std::vector<Value> items = list.AsList()->Snapshot();
  Bytes out;
  out.reserve(items.size());
  for (const Value& v : items) {
    int64_t n = 0;
    std::string e;
    out.push_back(runtime::AsInt(v, &n, &e) ? static_cast<uint8_t>(n) : 0);
  }
  return out;
}

Bytes toBytes(const Value& v) {
  if (v.IsList()) return listToBytes(v);
  if (v.IsStr()) return Bytes(v.S().begin(), v.S().end());
  std::string s = v.String();
  return Bytes(s.begin(), s.end());
}

Bytes payloadOf(const Value& opts) {
  Value p;
  if (!mapGet(opts, "payload", &p)) return {};
  return toBytes(p);
}

void put16(Bytes* b, size_t at, uint64_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes* b, size_t at, uint64_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// MAC texts: two-digit groups joined by ":" or "-", or four-digit groups joined by
// "."; 6, 8 or 20 bytes.
bool parseMAC(std::string_view s, Bytes* out, std::string* err) {
  out->clear();
  if (s.empty()) {
    out->assign(6, 0);
    return true;
  }
  auto bad = [&] {
    *err = "invalid MAC address " + runtime::QuoteString(s);
    return false;
  };
  bool dotted = s.size() > 4 && s[4] == '.';
  size_t group = dotted ? 4 : 2;
  char sep = dotted ? '.' : (s.size() > 2 ? s[2] : ':');
  if (sep != ':' && sep != '-' && sep != '.') return bad();
  if ((s.size() + 1) % (group + 1) != 0) return bad();
  size_t groups = (s.size() + 1) / (group + 1);
  for (size_t g = 0; g < groups; ++g) {
    size_t at = g * (group + 1);
    if (g + 1 < groups && s[at + group] != sep) return bad();
    for (size_t k = 0; k < group; k += 2) {
      int hi = hexVal(s[at + k]);
      int lo = hexVal(s[at + k + 1]);
      if (hi < 0 || lo < 0) return bad();
      out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  if (out->size() != 6 && out->size() != 8 && out->size() != 20) return bad();
  return true;
}

uint8_t parseTCPFlags(std::string_view text) {
  static constexpr std::pair<const char*, uint8_t> kFlags[] = {
      {"FIN", 0x01}, {"SYN", 0x02}, {"RST", 0x04}, {"PSH", 0x08}, {"ACK", 0x10}, {"URG", 0x20}};
  uint8_t bits = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    std::string part;
    for (char c : text.substr(start, bar - start)) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        part.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      }
    }
    for (const auto& [name, bit] : kFlags) {
      if (part == name) bits |= bit;
    }
    start = bar + 1;
  }
  return bits;
}

bool parseHexStr(std::string_view text, Bytes* out, std::string* err) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != ':' && c != '-') clean.push_back(c);
  }
  if (clean.size() % 2 != 0) {
    *err = "odd hex length";
    return false;
  }
  out->clear();
  for (size_t i = 0; i < clean.size(); i += 2) {
    int hi = hexVal(clean[i]);
    int lo = hexVal(clean[i + 1]);
    if (hi < 0 || lo < 0) {
      *err = "bad hex at " + std::to_string(i) + ": " + clean.substr(i, 2);
      return false;
    }
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool buildEthernet(const Value& o, Bytes* out, std::string* err) {
  Bytes mac[2];
  const char* keys[2] = {"dst", "src"};
  for (int i = 0; i < 2; ++i) {
    Value v;
    std::string text = mapGet(o, keys[i], &v) && v.IsStr() ? std::string(v.S()) : "";
    std::string e;
    if (!parseMAC(text, &mac[i], &e)) {
      *err = std::string(keys[i]) + ": " + e;
      return false;
    }
  }
  Bytes b(14, 0);
  std::copy(mac[0].begin(), mac[0].begin() + 6, b.begin());
  std::copy(mac[1].begin(), mac[1].begin() + 6, b.begin() + 6);
  put16(&b, 12, static_cast<uint64_t>(mapGetInt(o, "type", 0x0800)));
  Bytes p = payloadOf(o);
  b.insert(b.end(), p.begin(), p.end());
  *out = std::move(b);
  return true;
}

bool ipv4Of(const Value& o, const char* key, uint8_t* out) {
  Value v;
  std::string text = mapGet(o, key, &v) && v.IsStr() ? std::string(v.S()) : "0.0.0.0";
  ipaddr::Addr a;
  std::string e;
  if (!ipaddr::ParseAddr(text, &a, &e) || !a.zone.empty()) return false;
  a = a.Unmapped();
  if (a.v6) return false;
  std::memcpy(out, a.b.data() + 12, 4);
  return true;
}

bool buildIPv4(const Value& o, Bytes* out, std::string* err) {
  Bytes b(20, 0);
  if (!ipv4Of(o, "src", b.data() + 12) || !ipv4Of(o, "dst", b.data() + 16)) {
    *err = "invalid IP address";
    return false;
  }
  Bytes p = payloadOf(o);
  // The total length field holds 16 bits; a longer packet would claim a wrong length.
  if (p.size() > kMaxIPv4Payload) {
    *err = "ipv4 payload too large: " + std::to_string(p.size()) + " bytes (at most " +
           std::to_string(kMaxIPv4Payload) + ")";
    return false;
  }
  b[0] = 0x45;
  put16(&b, 2, 20 + p.size());
  b[8] = static_cast<uint8_t>(mapGetInt(o, "ttl", 64));
  b[9] = static_cast<uint8_t>(mapGetInt(o, "proto", 6));
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  put16(&b, 10, ~sum & 0xffff);
  b.insert(b.end(), p.begin(), p.end());
  *out = std::move(b);
  return true;
}

Bytes buildTCP(const Value& o) {
  Bytes b(20, 0);
  put16(&b, 0, static_cast<uint64_t>(mapGetInt(o, "src_port", 0)));
  put16(&b, 2, static_cast<uint64_t>(mapGetInt(o, "dst_port", 0)));
  put32(&b, 4, static_cast<uint64_t>(mapGetInt(o, "seq", 0)));
  put32(&b, 8, static_cast<uint64_t>(mapGetInt(o, "ack", 0)));
  b[12] = 0x50;
  Value f;
  if (mapGet(o, "flags", &f)) b[13] = parseTCPFlags(f.String());
  put16(&b, 14, 0xffff);
  Bytes p = payloadOf(o);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes buildUDP(const Value& o) {
  Bytes b(8, 0);
  Bytes p = payloadOf(o);
  put16(&b, 0, static_cast<uint64_t>(mapGetInt(o, "src_port", 0)));
  put16(&b, 2, static_cast<uint64_t>(mapGetInt(o, "dst_port", 0)));
  put16(&b, 4, 8 + p.size());
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A point in time as whole seconds and nanoseconds within the second.
struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
};

Stamp nowStamp() {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return {ns / 1000000000, ns % 1000000000};
}

// The bytes and timestamp of one item of a packet list; false when it has no bytes.
bool extractPacketData(const Value& v, Stamp fallback, Bytes* bytes, Stamp* ts) {
  *ts = fallback;
  if (v.IsStr() || v.IsList()) {
    *bytes = toBytes(v);
    return !bytes->empty();
  }
  if (!v.IsMap()) return false;
  Value t;
  if (mapGet(v, "ts", &t)) {
    int64_t secs = 0;
    std::string e;
    if (t.IsFloat()) {
      double f = t.F();
      // A float beyond the 64-bit range of seconds keeps the default timestamp.
      if (std::isfinite(f) && std::fabs(f) < 9.2e18) {
        double s = std::trunc(f);
        Stamp st{static_cast<int64_t>(s), static_cast<int64_t>((f - s) * 1e9)};
        if (st.nsec < 0) {
          st.sec -= 1;
          st.nsec += 1000000000;
        }
        *ts = st;
      }
    } else if (runtime::AsInt(t, &secs, &e)) {
      *ts = {secs, 0};
    }
  }
  Value d;
  if (!mapGet(v, "data", &d)) return false;
  *bytes = toBytes(d);
  return !bytes->empty();
}

void le32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

bool writeAllFd(int fd, const std::string& data, std::string* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writePcap(const std::string& path, const std::vector<Value>& packets, std::string* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string head;
  le32(&head, kMagic);
  head += std::string("\x02\x00\x04\x00", 4);
  le32(&head, 0);
  le32(&head, 0);
  le32(&head, 0xffff);
  le32(&head, 1);
  std::string e;
  if (!writeAllFd(fd, head, &e)) {
    ::close(fd);
    *err = "write " + path + ": " + e;
    return false;
  }
  Stamp now = nowStamp();
  for (size_t i = 0; i < packets.size(); ++i) {
    int64_t ns = now.nsec + static_cast<int64_t>(i) * 1000;
    Stamp fallback{now.sec + ns / 1000000000, ns % 1000000000};
    Bytes bytes;
    Stamp ts;
    if (!extractPacketData(packets[i], fallback, &bytes, &ts)) continue;
    std::string rec;
    le32(&rec, static_cast<uint32_t>(ts.sec));
    le32(&rec, static_cast<uint32_t>(ts.nsec / 1000));
    le32(&rec, static_cast<uint32_t>(bytes.size()));
    le32(&rec, static_cast<uint32_t>(bytes.size()));
    rec.append(bytes.begin(), bytes.end());
    if (!writeAllFd(fd, rec, &e)) {
      ::close(fd);
      *err = "write " + path + ": " + e;
      return false;
    }
  }
  ::close(fd);
  return true;
}

uint32_t rd32(const std::string& d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}

bool readPcap(const std::string& path, std::vector<Value>* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (d.size() < 24) {
    *err = "pcap too short";
    return false;
  }
  uint32_t magic = rd32(d, 0);
  if (magic != kMagic) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "not a pcap file (magic %08x)", magic);
    *err = buf;
    return false;
  }
  size_t at = 24;
  // A record cut short is reported, never silently dropped: a capture that lost its
  // tail should not read as complete.
  for (size_t n = 0; at < d.size(); ++n) {
    size_t left = d.size() - at;
    if (left < 16) {
      *err = "pcap record " + std::to_string(n) + " at offset " + std::to_string(at) +
             ": truncated header (" + std::to_string(left) + " of 16 bytes)";
      return false;
    }
    uint32_t sec = rd32(d, at);
    uint32_t usec = rd32(d, at + 4);
    uint32_t len = rd32(d, at + 8);
    if (len > left - 16) {
      *err = "pcap record " + std::to_string(n) + " at offset " + std::to_string(at) +
             ": truncated data (" + std::to_string(left - 16) + " of " + std::to_string(len) +
             " bytes)";
      return false;
    }
    Bytes data(d.begin() + static_cast<std::ptrdiff_t>(at + 16),
               d.begin() + static_cast<std::ptrdiff_t>(at + 16 + len));
    Value rec = runtime::NewMap();
    rec.AsMap()->Set("ts", runtime::Float(sec + usec / 1000000.0));
    rec.AsMap()->Set("len", runtime::Int(len));
    rec.AsMap()->Set("data", byteList(data));
    out->push_back(rec);
    at += 16 + len;
  }
  return true;
}

Value packetRecord(const Bytes& bytes, double ts) {
  Value rec = runtime::NewMap();
  rec.AsMap()->Set("ts", runtime::Float(ts));
  rec.AsMap()->Set("len", runtime::Int(static_cast<int64_t>(bytes.size())));
  rec.AsMap()->Set("data", byteList(bytes));
  return rec;
}

}  // namespace

Value packagePcap() {
  Value m = pkg();
  set(
      m, "write",
      [](Args a) -> Outcome {
        if (a.size() < 2 || !a[1].IsList()) return pcapErr("pcap.write(path, [packets])");
        std::vector<Value> packets = a[1].AsList()->Snapshot();
        std::string err;
        if (!writePcap(a[0].String(), packets, &err)) return pcapErr(err);
        return runtime::Ok(runtime::Int(static_cast<int64_t>(packets.size())));
      },
      2);
  set(
      m, "read",
      [](Args a) -> Outcome {
        if (a.empty()) return pcapErr("pcap.read(path)");
        std::vector<Value> recs;
        std::string err;
        if (!readPcap(a[0].String(), &recs, &err)) return pcapErr(err);
        return runtime::Ok(runtime::List(std::move(recs)));
      },
      1);
  set(
      m, "ethernet",
      [](Args a) -> Outcome {
        if (a.empty() || !a[0].IsMap()) return pcapErr("pcap.ethernet({dst, src, type?, payload})");
        Bytes b;
        std::string err;
        if (!buildEthernet(a[0], &b, &err)) return pcapErr(err);
        return byteList(b);
      },
      1);
  set(
      m, "ipv4",
      [](Args a) -> Outcome {
        if (a.empty() || !a[0].IsMap()) {
          return pcapErr("pcap.ipv4({src, dst, proto?, ttl?, payload})");
        }
        Bytes b;
        std::string err;
        if (!buildIPv4(a[0], &b, &err)) return pcapErr(err);
        return byteList(b);
      },
      1);
  set(
      m, "tcp",
      [](Args a) -> Outcome {
        if (a.empty() || !a[0].IsMap()) {
          return pcapErr("pcap.tcp({src_port, dst_port, flags?, seq?, ack?, payload?})");
        }
        return byteList(buildTCP(a[0]));
      },
      1);
  set(
      m, "udp",
      [](Args a) -> Outcome {
        if (a.empty() || !a[0].IsMap()) return pcapErr("pcap.udp({src_port, dst_port, payload?})");
        return byteList(buildUDP(a[0]));
      },
      1);
  set(
      m, "raw",
      [](Args a) -> Outcome {
        if (a.empty()) return pcapErr("pcap.raw(data)");
        return byteList(toBytes(a[0]));
      },
      1);
  set(
      m, "packet",
      [](Args a) -> Outcome {
        if (a.empty()) return pcapErr("pcap.packet(data, ts?)");
        Stamp now = nowStamp();
        double ts = static_cast<double>(now.sec * 1000000000 + now.nsec) / 1e9;
        int64_t secs = 0;
        std::string e;
        if (a.size() >= 2 && runtime::AsInt(a[1], &secs, &e)) ts = static_cast<double>(secs);
        return packetRecord(toBytes(a[0]), ts);
      },
      2);
  set(
      m, "hex",
      [](Args a) -> Outcome {
        if (a.empty()) return pcapErr("pcap.hex(hex_string)");
        Bytes b;
        std::string err;
        if (!parseHexStr(a[0].String(), &b, &err)) return pcapErr(err);
        return byteList(b);
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
