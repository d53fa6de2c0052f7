#include "vorn/bundle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <utility>

#include "vorn/std_streams.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
using runtime::HostErr;
using runtime::MakeError;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kTrailerSize = 16;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
// Deflate spends at least 2 bits on every 258 bytes it produces, so no member inflates
// to more than this many times its compressed size.
constexpr uint64_t kMaxDeflateRatio = 1032;
// The most all members of one archive may unpack to together.
constexpr uint64_t kMaxUnpackedTotal = uint64_t{1} << 30;

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint16_t Get16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

uint32_t Get32(std::string_view s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint64_t Get64(std::string_view s, std::size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t n = std::min<std::size_t>(data.size() - pos, std::numeric_limits<uInt>::max());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + pos), static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(crc);
}

bool Deflate(std::string_view in, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  out->resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Inflates raw deflate data that must come to exactly `size` bytes. The output grows
// as inflation produces it, so a size that only the header claims costs nothing.
bool Inflate(std::string_view in, std::size_t size, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  out->clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t got = sizeof buf - zs.avail_out;
    if (got > size - out->size()) {
      rc = Z_DATA_ERROR;
      break;
    }
    out->append(buf, got);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END && out->size() == size;
}

std::string ErrnoText() { return std::strerror(errno); }

// Reads a whole file; empty on success, else the error text.
std::string ReadWholeFile(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + ErrnoText();
  data->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + path + ": " + ErrnoText();
      close(fd);
      return err;
    }
    if (n == 0) break;
    data->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return "";
}

// Lexical clean of a slash-separated path: no empty or "." elements, ".." folded
// into its parent where there is one.
std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(a + "/" + b);
}

// The member name as a path inside the extraction directory, or none when it
// climbs out of it or names the directory itself. A leading "/" stays inside.
std::optional<std::string> ConfinedPath(std::string_view name) {
  std::string c = CleanPath(std::string("/") + std::string(name));
  if (c == "/") return std::nullopt;
  // Cleaning a rooted path drops ".." above the root, so compare with the
  // unrooted clean to see whether the name tried to climb out.
  std::string rel = CleanPath(name);
  if (rel == ".." || rel.rfind("../", 0) == 0) return std::nullopt;
  return c.substr(1);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Visits the entries under root/rel depth-first, names in byte order, the way a
// lexical walk does. `visit` gets the path relative to root, the base name, whether
// it is a directory and whether a regular file (symbolic links are not followed),
// and sets whether to descend into a directory; the first error ends the walk.
template <typename Visit>
HostErr WalkDir(const std::string& root, const std::string& rel, Visit& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return MakeError("open " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + child).c_str(), &st) != 0) {
      return MakeError("lstat " + root + "/" + child + ": " + ErrnoText());
    }
    bool is_dir = S_ISDIR(st.st_mode);
    bool regular = S_ISREG(st.st_mode);
    bool descend = false;
    if (HostErr err = visit(child, name, is_dir, regular, &descend)) return err;
    if (is_dir && descend) {
      if (HostErr err = WalkDir(root, child, visit)) return err;
    }
  }
  return nullptr;
}

std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view p(path);
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string dir(p.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    i = j + 1;
  }
  return std::nullopt;
}

// The running executable's path with symbolic links resolved.
HostErr ExecutablePath(std::string* path) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return MakeError("cannot find executable path");
  *path = p.string();
  return nullptr;
}

// Writes all of `data` to fd; empty on success, else the error text.
std::string WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return "";
}

HostErr WriteBundle(const std::string& output, std::string_view exe, std::string_view archive) {
  int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return MakeError("create " + output + ": " + ErrnoText());
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string trailer;
  Put64(trailer, archive.size());
  trailer.append(buildMagic);
  std::string err;
  for (std::string_view piece : {exe, archive, std::string_view(trailer)}) {
    err = WriteAll(fd, piece);
    if (!err.empty()) break;
  }
  // Only a file of our own gets the executable bits; a device named as the output
  // (say /dev/null) keeps its mode.
  if (err.empty() && regular && fchmod(fd, 0755) != 0) err = ErrnoText();
  if (close(fd) != 0 && err.empty()) err = ErrnoText();
  if (!err.empty()) {
    // Never leave a truncated executable behind that looks like a finished build.
    if (regular) unlink(output.c_str());
    return MakeError("write " + output + ": " + err);
  }
  return nullptr;
}

// The executable part of a bundle's source: a bundle's own archive and trailer
// are cut so that bundles do not nest.
std::string_view ExecutablePart(std::string_view exe) {
  if (exe.size() < kTrailerSize || exe.substr(exe.size() - 8) != buildMagic) return exe;
  uint64_t n = Get64(exe, exe.size() - kTrailerSize);
  if (n <= exe.size() - kTrailerSize) return exe.substr(0, exe.size() - kTrailerSize - n);
  return exe.substr(0, exe.size() - 8);
}

HostErr BuildArchive(const std::string& dir, const std::string& entry,
                     const std::string& entry_path, std::string* archive) {
  ZipWriter zip;
  std::string entry_member = CleanPath(entry);
  if (HostErr err = zip.Add(".vornapp-entry", entry)) return err;
  if (HostErr err = addFileToZip(zip, entry_path, entry_member)) return err;

  std::string manifest;
  if (ReadWholeFile(JoinPath(dir, "vorn.json"), &manifest).empty()) {
    if (HostErr err = zip.Add("vorn.json", manifest)) return err;
  }

  std::string root = dir.empty() ? "." : dir;
  struct stat st;
  if (stat((root + "/vendor").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto vendor = [&](const std::string& rel, const std::string&, bool is_dir, bool regular,
                      bool* descend) -> HostErr {
      *descend = is_dir;
      if (!regular) return nullptr;
      return addFileToZip(zip, root + "/" + rel, rel);
    };
    if (HostErr err = WalkDir(root, "vendor", vendor)) return err;
  }

  auto scripts = [&](const std::string& rel, const std::string& name, bool is_dir, bool,
                     bool* descend) -> HostErr {
    if (is_dir) {
      *descend = name != "vendor" && name != ".git" && name != "node_modules";
      return nullptr;
    }
    if (!HasSuffix(name, ".vorn") || rel == entry_member) return nullptr;
    return addFileToZip(zip, root + "/" + rel, rel);
  };
  if (HostErr err = WalkDir(root, "", scripts)) return err;
  return zip.Finish(archive);
}

// `exe_path` null: copy the running executable.
HostErr BuildWith(const std::string* exe_path, const std::string& dir, const std::string& entry_in,
                  const std::string& output_in, std::ostream& out) {
  std::string entry = entry_in.empty() ? "main.vorn" : entry_in;
  std::string entry_path = JoinPath(dir, entry);
  struct stat st;
  if (stat(entry_path.c_str(), &st) != 0) {
    return MakeError("entry file not found: " + entry_path);
  }
  std::string entry_member = CleanPath(entry);
  if (entry_member == ".." || entry_member.rfind("../", 0) == 0) {
    // The bundle could never unpack it: extraction keeps members inside its directory.
    return MakeError("entry file outside the project directory: " + entry_path);
  }

  std::string output = output_in;
  if (output.empty()) {
    std::string base = fs::path(entry_member).filename().string();
    output = HasSuffix(base, ".vorn") ? base.substr(0, base.size() - 5) : base;
  }

  std::string running;
  if (!exe_path) {
    if (HostErr err = ExecutablePath(&running)) {
      return MakeError("find vorn binary: " + err->Message());
    }
    exe_path = &running;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(*exe_path, ec);
  if (ec) return MakeError("read vorn binary: " + *exe_path + ": " + ec.message());
  std::string exe;
  if (std::string err = ReadWholeFile(canon.string(), &exe); !err.empty()) {
    return MakeError("read vorn binary: " + err);
  }

  std::string archive;
  if (HostErr err = BuildArchive(dir, entry, entry_path, &archive)) return err;
  if (HostErr err = WriteBundle(output, ExecutablePart(exe), archive)) return err;
  signBinary(output);
  out << "built " << output << " (" << entry << " + vendor/)\n";
  // "./" makes a bare name runnable from the shell; a path with a directory part
  // already is.
  bool bare = output.find('/') == std::string::npos;
  out << "run:  " << (bare ? "./" : "") << output << "\n";
  return nullptr;
}

// Creates the missing directories on the way to `rel` under `root`.
bool MakeParents(const std::string& root, const std::string& rel) {
  std::size_t slash = rel.find('/');
  while (slash != std::string::npos) {
    std::string d = root + "/" + rel.substr(0, slash);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
    slash = rel.find('/', slash + 1);
  }
  return true;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

HostErr ZipWriter::Add(const std::string& name, std::string_view data) {
  constexpr std::size_t kMax = std::numeric_limits<uint32_t>::max() - 1;
  if (data.size() > kMax || name.size() > 0xffff || data_.size() > kMax) {
    return MakeError("add " + name + ": too large for the archive");
  }
  std::string packed;
  if (!Deflate(data, &packed)) return MakeError("add " + name + ": compression failed");
  if (data_.size() + kLocalHeaderSize + name.size() + packed.size() > kMax) {
    return MakeError("add " + name + ": too large for the archive");
  }
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  Member m{name, Crc32(data), static_cast<uint32_t>(data.size()),
           static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(data_.size())};
  Put32(data_, kLocalSig);
  Put16(data_, kVersion);
  Put16(data_, ascii ? 0 : kFlagUtf8);
  Put16(data_, kMethodDeflate);
  Put16(data_, 0);  // modification time
  Put16(data_, 0);  // modification date
  Put32(data_, m.crc);
  Put32(data_, m.compressed_size);
  Put32(data_, m.size);
  Put16(data_, static_cast<uint16_t>(name.size()));
  Put16(data_, 0);
  data_ += name;
  data_ += packed;
  members_.push_back(std::move(m));
  return nullptr;
}

HostErr ZipWriter::Finish(std::string* archive) {
  if (members_.size() > 0xffff) return MakeError("archive: too many files");
  std::string central;
  for (const auto& m : members_) {
    bool ascii = std::all_of(m.name.begin(), m.name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    Put32(central, kCentralSig);
    Put16(central, kVersion);  // made by
    Put16(central, kVersion);  // needed
    Put16(central, ascii ? 0 : kFlagUtf8);
    Put16(central, kMethodDeflate);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, m.crc);
    Put32(central, m.compressed_size);
    Put32(central, m.size);
    Put16(central, static_cast<uint16_t>(m.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, m.offset);
    central += m.name;
  }
  if (data_.size() + central.size() > std::numeric_limits<uint32_t>::max()) {
    return MakeError("archive: too large");
  }
  *archive = data_;
  *archive += central;
  Put32(*archive, kEndSig);
  Put16(*archive, 0);
  Put16(*archive, 0);
  Put16(*archive, static_cast<uint16_t>(members_.size()));
  Put16(*archive, static_cast<uint16_t>(members_.size()));
  Put32(*archive, static_cast<uint32_t>(central.size()));
  Put32(*archive, static_cast<uint32_t>(data_.size()));
  Put16(*archive, 0);
  return nullptr;
}

HostErr addFileToZip(ZipWriter& zip, const std::string& src, const std::string& name) {
  std::string data;
  if (std::string err = ReadWholeFile(src, &data); !err.empty()) return MakeError(err);
  return zip.Add(name, data);
}

namespace {

// One member as the central directory describes it.
struct MemberRecord {
  std::string name;
  uint16_t method;
  uint32_t crc;
  uint32_t size;
  std::string_view packed;  // empty when the member cannot be read
  bool supported;
};

// Reads the central directory. False when the bytes are not a ZIP archive, or when a
// member declares more than its compressed data can hold or all of them together
// more than kMaxUnpackedTotal: such an archive is not one this system wrote.
bool ReadDirectory(std::string_view a, std::vector<MemberRecord>* members) {
  members->clear();
  if (a.size() < kEndRecordSize) return false;
  // The end record sits at the end, before a comment of at most 64 KiB.
  std::size_t end = std::string_view::npos;
  std::size_t lowest = a.size() > kEndRecordSize + 0xffff ? a.size() - kEndRecordSize - 0xffff : 0;
  for (std::size_t at = a.size() - kEndRecordSize + 1; at-- > lowest;) {
    if (Get32(a, at) == kEndSig && at + kEndRecordSize + Get16(a, at + 20) == a.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return false;
  std::size_t count = Get16(a, end + 10);
  std::size_t cd_size = Get32(a, end + 12);
  std::size_t cd_off = Get32(a, end + 16);
  if (cd_off > end || cd_size > end - cd_off) return false;
  std::size_t at = cd_off;
  uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (end - at < kCentralHeaderSize || Get32(a, at) != kCentralSig) return false;
    uint16_t flags = Get16(a, at + 8);
    MemberRecord m;
    m.method = Get16(a, at + 10);
    m.crc = Get32(a, at + 16);
    uint32_t csize = Get32(a, at + 20);
    m.size = Get32(a, at + 24);
    std::size_t name_len = Get16(a, at + 28);
    std::size_t extra_len = Get16(a, at + 30);
    std::size_t comment_len = Get16(a, at + 32);
    uint32_t local = Get32(a, at + 42);
    std::size_t rec = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (end - at < rec) return false;
    m.name = std::string(a.substr(at + kCentralHeaderSize, name_len));
    at += rec;

    m.supported = (flags & 1) == 0 &&
                  (m.method == kMethodStore || m.method == kMethodDeflate) &&
                  csize != 0xffffffff && m.size != 0xffffffff;
    if (m.supported && local <= a.size() && a.size() - local >= kLocalHeaderSize &&
        Get32(a, local) == kLocalSig) {
      std::size_t data_at = local + kLocalHeaderSize + Get16(a, local + 26) + Get16(a, local + 28);
      m.supported = data_at <= a.size() && a.size() - data_at >= csize;
      if (m.supported) m.packed = a.substr(data_at, csize);
    } else {
      m.supported = false;
    }
    if (m.supported) {
      uint64_t most = m.method == kMethodDeflate ? uint64_t{csize} * kMaxDeflateRatio : csize;
      if (m.size > most) return false;
      total += m.size;
      if (total > kMaxUnpackedTotal) return false;
    }
    members->push_back(std::move(m));
  }
  return true;
}

// The member's bytes, checked against its size and checksum.
ZipEntry Unpack(MemberRecord&& m) {
  ZipEntry e{std::move(m.name), "", false};
  if (!m.supported) return e;
  bool ok = false;
  if (m.method == kMethodDeflate) {
    ok = Inflate(m.packed, m.size, &e.data);
  } else if (m.packed.size() == m.size) {
    e.data.assign(m.packed);
    ok = true;
  }
  e.readable = ok && Crc32(e.data) == m.crc;
  if (!e.readable) e.data.clear();
  return e;
}

}  // namespace

bool ReadZip(std::string_view a, std::vector<ZipEntry>* entries) {
  entries->clear();
  std::vector<MemberRecord> members;
  if (!ReadDirectory(a, &members)) return false;
  for (MemberRecord& m : members) entries->push_back(Unpack(std::move(m)));
  return true;
}

HostErr BuildFromExecutable(const std::string& exe_path, const std::string& dir,
                            const std::string& entry, const std::string& output,
                            std::ostream& out) {
  return BuildWith(&exe_path, dir, entry, output, out);
}

HostErr Build(const std::string& dir, const std::string& entry, const std::string& output) {
  return BuildWith(nullptr, dir, entry, output, vorn::StdOut());
}

void signBinary(const std::string& path) {
  std::optional<std::string> tool = LookPath("codesign");
  if (!tool) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {*tool, "--force", "-s", "-", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, tool->c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

namespace {

// The archive that the trailer of the file at `exe_path` describes; false when there
// is none.
bool ReadTrailerArchive(const std::string& exe_path, std::string* archive) {
  int fd = open(exe_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string trailer(kTrailerSize, '\0');
  bool have =
      fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kTrailerSize) &&
      pread(fd, trailer.data(), kTrailerSize, st.st_size - static_cast<off_t>(kTrailerSize)) ==
          static_cast<ssize_t>(kTrailerSize) &&
      std::string_view(trailer).substr(8) == buildMagic;
  if (have) {
    uint64_t before = static_cast<uint64_t>(st.st_size) - kTrailerSize;
    uint64_t n = Get64(trailer, 0);
    have = n <= before;
    if (have) {
      archive->resize(n);
      std::size_t got = 0;
      off_t start = static_cast<off_t>(before - n);
      while (got < n) {
        ssize_t r = pread(fd, archive->data() + got, n - got, start + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      have = got == n;
    }
  }
  close(fd);
  return have;
}

// The extraction directory, removed with its contents unless it is kept for the run.
class ExtractDir {
 public:
  ExtractDir() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornapp-XXXXXX";
    if (!mkdtemp(path_.data())) path_.clear();
  }
  ExtractDir(const ExtractDir&) = delete;
  ExtractDir& operator=(const ExtractDir&) = delete;
  ~ExtractDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  const std::string& path() const { return path_; }
  std::string Keep() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

EmbeddedApp Extract(const std::string& exe_path) {
  std::string archive;
  if (!ReadTrailerArchive(exe_path, &archive)) return {};
  std::vector<MemberRecord> members;
  if (!ReadDirectory(archive, &members)) return {};
  ExtractDir dir;
  if (dir.path().empty()) return {};

  std::string entry = "main.vorn";
  for (MemberRecord& m : members) {
    // One member at a time: only the one being written is held unpacked.
    ZipEntry e = Unpack(std::move(m));
    if (e.name == ".vornapp-entry") {
      if (e.readable) entry = Trim(e.data);
      continue;
    }
    std::optional<std::string> rel = ConfinedPath(e.name);
    if (!rel || !e.readable || HasSuffix(e.name, "/")) continue;
    if (!MakeParents(dir.path(), *rel)) continue;
    std::string target = dir.path() + "/" + *rel;
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) continue;
    bool written = WriteAll(out, e.data).empty();
    if (close(out) != 0 || !written) unlink(target.c_str());
  }
  // An entry naming something outside the directory cannot be the application.
  std::optional<std::string> entry_rel = ConfinedPath(entry);
  if (!entry_rel) return {};
  EmbeddedApp app;
  app.found = true;
  app.dir = dir.Keep();
  app.entry = *entry_rel;
  return app;
}

}  // namespace

EmbeddedApp ReadEmbeddedApp(const std::string& exe_path) {
  // Detection runs before anything else at every start: running out of memory here
  // means no application, never the end of the process.
  try {
    return Extract(exe_path);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

EmbeddedApp CheckEmbeddedApp() {
  // The link opens the file this process runs even when its path has since been removed
  // or replaced, and costs no lookups of the path at every start.
  return ReadEmbeddedApp("/proc/self/exe");
}

}  // namespace vorn
