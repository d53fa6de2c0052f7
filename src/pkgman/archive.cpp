// Package archives: unpacking ZIP, tar and gzip-compressed tar under strict rules (they
// come from outside), and writing the package ZIP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "runtime/libarchive.h"
#include "runtime/quote.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxFiles = 50000;
constexpr int64_t kMaxEntry = 209715200;
constexpr int64_t kMaxTotal = 209715200;

enum class Kind { kZip, kTarGz, kTar };

const runtime::LibarchiveApi& la() { return runtime::Libarchive(); }

struct ArchiveFree {
  void operator()(archive* a) const { la().archive_read_free(a); }
};

std::string mkdirs(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return "mkdir " + p + ": " + ec.message();
  return "";
}

// Copies the entry's data into `target`, stopping one byte past what the entry declared
// (or past the cap when it declared nothing), so a lying header cannot fill the disk.
// `total` receives the bytes actually written.
std::string writeEntry(archive* a, const std::string& name, const std::string& target,
                       int64_t declared, int64_t* total) {
  if (std::string err = mkdirs(fs::path(target).parent_path().string()); !err.empty()) return err;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + target + ": " + errnoText(errno);
  const int64_t limit = declared >= 0 ? declared : kMaxEntry;
  int64_t written = 0;
  std::string err;
  char buf[65536];
  while (err.empty()) {
    la_ssize_t n = la().archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      err = la().archive_error_string(a) != nullptr ? la().archive_error_string(a) : "archive read error";
      break;
    }
    if (n == 0) break;
    if (written + n > limit) {
      err = written + n > kMaxEntry ? "archive entry exceeded size cap: " + name
                                    : "archive entry larger than declared: " + name;
      break;
    }
    if (*total + n > kMaxTotal) {
      err = "archive uncompressed size exceeds " + std::to_string(kMaxTotal) + " bytes";
      break;
    }
    err = writeAll(fd, buf, static_cast<size_t>(n), target);
    written += n;
    *total += n;
  }
  if (::close(fd) != 0 && err.empty()) err = "close " + target + ": " + errnoText(errno);
  return err;
}

std::string extract(const std::string& path, const std::string& dest, Kind kind) {
  if (!la().error.empty()) return la().error;
  std::unique_ptr<archive, ArchiveFree> a(la().archive_read_new());
  if (kind == Kind::kZip) {
    la().archive_read_support_format_zip(a.get());
  } else {
    la().archive_read_support_format_tar(a.get());
    if (kind == Kind::kTarGz) la().archive_read_support_filter_gzip(a.get());
  }
  if (la().archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return la().archive_error_string(a.get()) != nullptr ? la().archive_error_string(a.get())
                                                        : "cannot open archive " + path;
  }
  int64_t files = 0, declaredTotal = 0, actualTotal = 0;
  while (true) {
    archive_entry* e = nullptr;
    int rc = la().archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return la().archive_error_string(a.get()) != nullptr ? la().archive_error_string(a.get())
                                                          : "bad archive header";
    }
    const char* rawName = la().archive_entry_pathname(e);
    const std::string name = rawName != nullptr ? rawName : "";
    const mode_t type = la().archive_entry_filetype(e);
    const bool hardlink = la().archive_entry_hardlink(e) != nullptr;
    if (kind == Kind::kZip) {
      if (type == AE_IFLNK) return "illegal symlink in zip: " + name;
    } else {
      const char* flag = hardlink           ? "1"
                         : type == AE_IFLNK ? "2"
                         : type == AE_IFCHR ? "3"
                         : type == AE_IFBLK ? "4"
                         : type == AE_IFIFO ? "6"
                                            : nullptr;
      if (flag != nullptr) return "illegal entry type in tar: " + name + " (" + runtime::QuoteString(flag) + ")";
    }
    std::string target;
    if (std::string err = safeJoin(dest, name, &target); !err.empty()) return err;
    const bool isDir = type == AE_IFDIR || (kind == Kind::kZip && endsWith(name, "/"));
    if (isDir) {
      if (std::string err = mkdirs(target); !err.empty()) return err;
      continue;
    }
    if (kind != Kind::kZip && type != AE_IFREG) {
      return "unsupported tar type " + std::to_string(static_cast<int>(type >> 12)) + " for " + name;
    }
    if (++files > kMaxFiles) return "archive has too many files (>" + std::to_string(kMaxFiles) + ")";
    const int64_t declared = la().archive_entry_size_is_set(e) ? la().archive_entry_size(e) : -1;
    if (declared > kMaxEntry) return "archive entry too large: " + name;
    if (declared > 0) declaredTotal += declared;
    if (declaredTotal > kMaxTotal) {
      return "archive uncompressed size exceeds " + std::to_string(kMaxTotal) + " bytes";
    }
    if (std::string err = writeEntry(a.get(), name, target, declared, &actualTotal); !err.empty()) {
      return err;
    }
  }
  return flattenSingleRoot(dest);
}

// ---- ZIP writer ---------------------------------------------------------------------

void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

struct ZipEntry {
  std::string name;
  uint32_t crc;
  uint32_t csize;
  uint32_t usize;
  uint32_t offset;
};

std::string deflateRaw(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "deflate init failed";
  }
  out->resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? "" : "deflate failed";
}

struct ZipWriter {
  std::FILE* f;
  std::vector<ZipEntry> entries;
  uint64_t offset = 0;

  std::string add(const std::string& name, const std::string& data) {
    if (data.size() > 0xffffffffu || offset > 0xffffffffu) return "package too large for zip: " + name;
    std::string comp;
    if (std::string err = deflateRaw(data, &comp); !err.empty()) return err;
    ZipEntry e{name,
               static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                           static_cast<uInt>(data.size()))),
               static_cast<uint32_t>(comp.size()), static_cast<uint32_t>(data.size()),
               static_cast<uint32_t>(offset)};
    std::string h;
    put32(&h, 0x04034b50);
    put16(&h, 20);  // version needed
    put16(&h, 0x0800);  // names are UTF-8
    put16(&h, 8);  // deflate
    put16(&h, 0);  // time
    put16(&h, 0);  // date
    put32(&h, e.crc);
    put32(&h, e.csize);
    put32(&h, e.usize);
    put16(&h, static_cast<uint32_t>(name.size()));
    put16(&h, 0);
    h += name;
    if (std::fwrite(h.data(), 1, h.size(), f) != h.size() ||
        std::fwrite(comp.data(), 1, comp.size(), f) != comp.size()) {
      return "write zip: " + errnoText(errno);
    }
    offset += h.size() + comp.size();
    entries.push_back(std::move(e));
    return "";
  }

  std::string finish() {
    std::string cd;
    for (const ZipEntry& e : entries) {
      put32(&cd, 0x02014b50);
      put16(&cd, 20);  // made by
      put16(&cd, 20);  // needed
      put16(&cd, 0x0800);
      put16(&cd, 8);
      put16(&cd, 0);
      put16(&cd, 0);
      put32(&cd, e.crc);
      put32(&cd, e.csize);
      put32(&cd, e.usize);
      put16(&cd, static_cast<uint32_t>(e.name.size()));
      put16(&cd, 0);  // extra
      put16(&cd, 0);  // comment
      put16(&cd, 0);  // disk
      put16(&cd, 0);  // internal attributes
      put32(&cd, 0);  // external attributes
      put32(&cd, e.offset);
      cd += e.name;
    }
    std::string end;
    put32(&end, 0x06054b50);
    put16(&end, 0);
    put16(&end, 0);
    put16(&end, static_cast<uint32_t>(entries.size()));
    put16(&end, static_cast<uint32_t>(entries.size()));
    put32(&end, static_cast<uint32_t>(cd.size()));
    put32(&end, static_cast<uint32_t>(offset));
    put16(&end, 0);
    cd += end;
    if (std::fwrite(cd.data(), 1, cd.size(), f) != cd.size()) return "write zip: " + errnoText(errno);
    return "";
  }
};

std::string zipWalk(ZipWriter* w, const std::string& dir, const std::string& rel,
                    const std::vector<std::string>& skip) {
  const std::string path = rel.empty() ? dir : dir + "/" + rel;
  std::vector<std::string> names;
  if (std::string err = sortedNames(path, &names); !err.empty()) return err;
  for (const std::string& n : names) {
    const std::string childRel = rel.empty() ? n : rel + "/" + n;
    if (rel.empty() && std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    struct stat st;
    if (::lstat((dir + "/" + childRel).c_str(), &st) != 0) {
      return "lstat " + dir + "/" + childRel + ": " + errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) return "refusing symlink in package archive: " + childRel;
    if (S_ISDIR(st.st_mode)) {
      if (std::string err = zipWalk(w, dir, childRel, skip); !err.empty()) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return "refusing special file in package archive: " + childRel;
    std::string data;
    if (std::string err = readFileText(dir + "/" + childRel, &data); !err.empty()) return err;
    if (std::string err = w->add(childRel, data); !err.empty()) return err;
  }
  return "";
}

}  // namespace

std::string extractArchive(const std::string& path, const std::string& dest) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "open " + path + ": " + errnoText(errno);
  unsigned char magic[4] = {0, 0, 0, 0};
  (void)std::fread(magic, 1, 4, f);
  std::fclose(f);
  if (magic[0] == 'P' && magic[1] == 'K') return extract(path, dest, Kind::kZip);
  if (magic[0] == 0x1f && magic[1] == 0x8b) return extract(path, dest, Kind::kTarGz);
  if (endsWith(path, ".zip")) return extract(path, dest, Kind::kZip);
  if (endsWith(path, ".tar.gz") || endsWith(path, ".tgz")) return extract(path, dest, Kind::kTarGz);
  if (endsWith(path, ".tar")) return extract(path, dest, Kind::kTar);
  return "unsupported archive type: " + path;
}

std::string flattenSingleRoot(const std::string& dest) {
  std::error_code ec;
  fs::directory_iterator it(dest, ec);
  if (ec) return "open " + dest + ": " + ec.message();
  std::vector<fs::directory_entry> list;
  for (const fs::directory_entry& e : it) list.push_back(e);
  if (list.size() != 1 || !list[0].is_directory(ec) || list[0].is_symlink(ec)) return "";
  const std::string flat = dest + ".flat";
  fs::remove_all(flat, ec);
  if (::rename(list[0].path().c_str(), flat.c_str()) != 0) {
    return "rename " + list[0].path().string() + ": " + errnoText(errno);
  }
  fs::remove_all(dest, ec);
  if (::rename(flat.c_str(), dest.c_str()) != 0) return "rename " + flat + ": " + errnoText(errno);
  return "";
}

std::string zipDir(const std::string& dir, const std::string& outPath,
                   const std::vector<std::string>& skip) {
  if (fs::path parent = fs::path(outPath).parent_path(); !parent.empty()) {
    if (std::string err = mkdirs(parent.string()); !err.empty()) return err;
  }
  std::FILE* f = std::fopen(outPath.c_str(), "wb");
  if (f == nullptr) return "open " + outPath + ": " + errnoText(errno);
  ZipWriter w{f, {}, 0};
  std::string walkErr = zipWalk(&w, dir, "", skip);
  std::string finishErr = w.finish();
  std::fclose(f);
  return !walkErr.empty() ? walkErr : finishErr;
}

}  // namespace vorn::pkgman
