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
#include "runtime/iter.h"
#include "runtime/libarchive.h"
#include "runtime/quote.h"
#include "stdlib/files/archive_read.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;

namespace {

// Unpacks an archive entry by entry into a destination directory and, in the other direction,
// walks a directory into a deflate-compressed ZIP. extractArchive chooses the format, extract vets
// an entry before writeEntry puts its bytes on disk, and flattenSingleRoot runs once the last
// entry is out. For writing, zipDir opens the output, zipWalk feeds files to ZipWriter::add, and
// finish comes last because it writes the directory built from the offsets add collected. Errors
// travel as returned strings, empty meaning success. A failed run leaves its partial output in
// place, so cleaning up is the caller's job.
constexpr int64_t kMaxFiles = 50000;
// 200 MiB (200 * 1024 * 1024), the same as kMaxTotal, so a single entry may use up the whole
// allowance.
constexpr int64_t kMaxEntry = 209715200;
constexpr int64_t kMaxTotal = 209715200;

// kZip selects the ZIP reader and its entry checks; kTarGz differs from kTar only in the flag
// passed to TarReader::Open.
enum class Kind { kZip, kTarGz, kTar };

const runtime::LibarchiveApi& la() { return runtime::Libarchive(); }

std::string mkdirs(const std::string& p) {
  std::error_code ec;
  // Directories that already exist are not an error, so entries sharing a parent can each ask for
  // it.
  fs::create_directories(p, ec);
  if (ec) return "mkdir " + p + ": " + ec.message();
  return "";
}

// Copies the entry's data into `target`, stopping one byte past what the entry declared
// (or past the cap when it declared nothing), so a lying header cannot fill the disk.
// `total` receives the bytes actually written.
std::string writeEntry(stdlib::arcread::Reader* r, const std::string& name, const std::string& target,
                       int64_t declared, int64_t* total) {
  // The archive may list a file without listing its directory first, so the parent is made here.
  if (std::string err = mkdirs(fs::path(target).parent_path().string()); !err.empty()) return err;
  // O_NOFOLLOW makes the open fail when the last path component is a symlink. With O_TRUNC, a
  // second entry of the same name replaces the content of the first, though both count toward the
  // limits.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + target + ": " + errnoText(errno);
  // A negative size means the header declared none; zero is a real declaration and permits no data
  // at all.
  const int64_t limit = declared >= 0 ? declared : kMaxEntry;
  int64_t written = 0;
  std::string err;
  char buf[65536];
  while (err.empty()) {
    long n = r->Read(buf, sizeof buf, &err);
    if (n <= 0) break;
    // Tested before writing, so a chunk that would cross the limit is dropped whole. With 100000
    // bytes declared and two full reads of 65536, the second would reach 131072, and the file
    // stays at 65536.
    if (written + n > limit) {
      err = written + n > kMaxEntry ? "archive entry exceeded size cap: " + name
                                    : "archive entry larger than declared: " + name;
      break;
    }
    // Counts real bytes over all entries, which covers those without a declared size: they add
    // nothing to extract's declared sum.
    if (*total + n > kMaxTotal) {
      err = "archive uncompressed size exceeds " + std::to_string(kMaxTotal) + " bytes";
      break;
    }
    err = writeAll(fd, buf, static_cast<size_t>(n), target);
    written += n;
    *total += n;
  }
  // The loop leaves by break, not return, so the descriptor is closed on each path. A close error
  // is reported only when nothing failed earlier, which keeps the first cause.
  if (::close(fd) != 0 && err.empty()) err = "close " + target + ": " + errnoText(errno);
  return err;
}

// Directories count against the file cap: each is created, so a flood of them costs as
// much as files.
std::string extract(const std::string& path, const std::string& dest, Kind kind) {
  if (!la().error.empty()) return la().error;
  // Both readers sit behind the base pointer, so one loop below serves all three formats.
  std::unique_ptr<stdlib::arcread::Reader> r;
  std::string err;
  if (kind == Kind::kZip) {
    auto zip = std::make_unique<stdlib::arcread::ZipReader>();
    if (!zip->Open(path, &err)) return err;
    r = std::move(zip);
  } else {
    auto tar = std::make_unique<stdlib::arcread::TarReader>();
    if (!tar->Open(path, kind == Kind::kTarGz, &err)) return err;
    r = std::move(tar);
  }
  int64_t files = 0, declaredTotal = 0, actualTotal = 0;
  stdlib::arcread::Entry e;
  while (true) {
    // Zero ends the archive, a negative value is a failure described in err, and anything else
    // means e holds the next entry.
    int rc = r->Next(&e, &err);
    if (rc == 0) break;
    if (rc < 0) return err;
    const std::string& name = e.name;
    if (kind == Kind::kZip) {
      if (e.type == AE_IFLNK) return "illegal symlink in zip: " + name;
    } else {
      // Either the decoded type or the raw header flag is enough to refuse an entry, and the digit
      // reported is the tar type flag: 1 hard link, 2 symlink, 3 character device, 4 block device,
      // 6 FIFO. The hard link test comes first, so it wins over the entry's type.
      const char* flag = e.hardlink || e.flag == '1'                  ? "1"
                         : e.type == AE_IFLNK || e.flag == '2'         ? "2"
                         : e.type == AE_IFCHR || e.flag == '3'         ? "3"
                         : e.type == AE_IFBLK || e.flag == '4'         ? "4"
                         : e.type == AE_IFIFO || e.flag == '6'         ? "6"
                                                                       : nullptr;
      if (flag != nullptr) return "illegal entry type in tar: " + name + " (" + runtime::QuoteString(flag) + ")";
    }
    std::string target;
    // Must precede every use of target: a name that safeJoin rejects ends the extraction before
    // this entry touches the disk.
    if (std::string err = safeJoin(dest, name, &target); !err.empty()) return err;
    // Entry 50000 still passes; entry 50001 stops the extraction.
    if (++files > kMaxFiles) return "archive has too many files (>" + std::to_string(kMaxFiles) + ")";
    // In a ZIP a trailing slash or backslash marks a directory even when the entry's type does not
    // say so.
    const bool isDir = e.type == AE_IFDIR || (kind == Kind::kZip && (endsWith(name, "/") || endsWith(name, "\\")));
    if (isDir) {
      if (std::string err = mkdirs(target); !err.empty()) return err;
      continue;
    }
    // libarchive reads contiguous and sparse files as regular ones: the header's flag
    // byte tells them apart.
    if (kind != Kind::kZip && (e.type != AE_IFREG || (e.flag >= 0 && e.flag != '0' && e.flag != 0))) {
      // The flag is shown as its character code, so '7' prints as 55. Without a flag the upper
      // bits of the type are shown: a socket, octal 0140000, gives 12.
      const int shown = e.flag >= 0 ? e.flag : static_cast<int>(e.type >> 12);
      return "unsupported tar type " + std::to_string(shown) + " for " + name;
    }
    const int64_t declared = e.size;
    if (declared > kMaxEntry) return "archive entry too large: " + name;
    // Each size was capped just above and the sum is tested at once, so it cannot overflow. Three
    // entries of 80 MiB reach 160 and then 240 MiB, and the third is refused before its file is
    // opened.
    if (declared > 0) declaredTotal += declared;
    if (declaredTotal > kMaxTotal) {
      return "archive uncompressed size exceeds " + std::to_string(kMaxTotal) + " bytes";
    }
    if (std::string err = writeEntry(r.get(), name, target, declared, &actualTotal); !err.empty()) {
      return err;
    }
  }
  return flattenSingleRoot(dest);
}

// ---- ZIP writer ---------------------------------------------------------------------

void put16(std::string* s, uint32_t v) {
  // Low byte first, as ZIP requires: put32 of 0x04034b50 emits 50 4b 03 04, which begins with
  // "PK".
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// What add knows about a stored file, kept until finish repeats it in the central directory.
// offset is where the file's local header starts.
struct ZipEntry {
  std::string name;
  uint16_t flags;  // the UTF-8 mark, only on names that are UTF-8
  uint32_t crc;
  uint32_t csize;
  uint32_t usize;
  uint32_t offset;
};

std::string deflateRaw(const std::string& in, std::string* out) {
  z_stream z{};
  // Window bits of -15 give raw deflate without the zlib header and trailer, the form that ZIP
  // method 8 expects.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "deflate init failed";
  }
  // deflateBound is the worst-case size for these settings, so it needs the initialised stream,
  // and one Z_FINISH call then has room to complete.
  out->resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  // Trims the buffer from the worst case to the bytes produced. rc is judged only after
  // deflateEnd, so the stream is freed on failure too.
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? "" : "deflate failed";
}

// Borrows f, which the caller opens and closes. offset must equal the file position, so the file
// has to start empty and be written through add alone until finish.
struct ZipWriter {
  std::FILE* f;
  std::vector<ZipEntry> entries;
  uint64_t offset = 0;

  std::string add(const std::string& name, const std::string& data) {
    // Sizes and offsets are 32-bit fields in the format, so this is checked before anything is
    // written.
    if (data.size() > 0xffffffffu || offset > 0xffffffffu) return "package too large for zip: " + name;
    std::string comp;
    if (std::string err = deflateRaw(data, &comp); !err.empty()) return err;
    ZipEntry e{name,
               static_cast<uint16_t>(runtime::IsValidUtf8(name) ? 0x0800 : 0),
               static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                           static_cast<uInt>(data.size()))),
               static_cast<uint32_t>(comp.size()), static_cast<uint32_t>(data.size()),
               static_cast<uint32_t>(offset)};
    // Data is compressed before the header is built, so the CRC and both sizes can go straight
    // into it and no trailing descriptor is needed.
    std::string h;
    put32(&h, 0x04034b50);
    put16(&h, 20);  // version needed
    put16(&h, e.flags);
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
    // Advances only after both writes succeeded. The fixed header is 30 bytes, so "a.txt" with 10
    // compressed bytes moves the offset by 30 + 5 + 10 = 45.
    offset += h.size() + comp.size();
    entries.push_back(std::move(e));
    return "";
  }

  // Call once, after the last add. offset then marks the end of the file data, which is where the
  // directory begins. With no entries only the 22-byte end record is written, a valid empty ZIP.
  std::string finish() {
    std::string cd;
    for (const ZipEntry& e : entries) {
      put32(&cd, 0x02014b50);
      put16(&cd, 0x0314);  // made on Unix: readers keep names byte for byte
      put16(&cd, 20);  // needed
      put16(&cd, e.flags);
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
    // The size must be taken before the end record is appended to cd below.
    put32(&end, static_cast<uint32_t>(cd.size()));
    put32(&end, static_cast<uint32_t>(offset));
    put16(&end, 0);
    cd += end;
    if (std::fwrite(cd.data(), 1, cd.size(), f) != cd.size()) return "write zip: " + errnoText(errno);
    return "";
  }
};

// The archive being written, which a walk of the directory holding it leaves out.
struct OutFile {
  dev_t dev = 0;
  ino_t ino = 0;
};

// dir stays fixed while rel grows with the recursion and becomes the stored name: dir "/p" and rel
// "src" store a file as "src/a.vn". Directories get no entry of their own, so empty ones leave no
// trace.
std::string zipWalk(ZipWriter* w, const std::string& dir, const std::string& rel,
                    const std::vector<std::string>& skip, const OutFile& out) {
  const std::string path = rel.empty() ? dir : dir + "/" + rel;
  std::vector<std::string> names;
  if (std::string err = sortedNames(path, &names); !err.empty()) return err;
  for (const std::string& n : names) {
    const std::string childRel = rel.empty() ? n : rel + "/" + n;
    // Applies at the top level only: skipping "dist" leaves "src/dist" in the package.
    if (rel.empty() && std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    struct stat st;
    // lstat describes a link itself rather than its target; with stat the symlink test below would
    // not fire.
    if (::lstat((dir + "/" + childRel).c_str(), &st) != 0) {
      return "lstat " + dir + "/" + childRel + ": " + errnoText(errno);
    }
    // Compared by device and inode, so the output is recognised however its path was spelled.
    if (st.st_dev == out.dev && st.st_ino == out.ino) continue;
    if (S_ISLNK(st.st_mode)) return "refusing symlink in package archive: " + childRel;
    if (S_ISDIR(st.st_mode)) {
      if (std::string err = zipWalk(w, dir, childRel, skip, out); !err.empty()) return err;
      continue;
    }
    // Reading a FIFO or device could block or not end, so it is refused before readFileText.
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
  // Zero-filled, so a file too short to fill it fails the signature tests and is judged by its
  // name.
  unsigned char magic[4] = {0, 0, 0, 0};
  (void)std::fread(magic, 1, 4, f);
  std::fclose(f);
  // Content outranks the name: gzip data in a file called "x.zip" is unpacked as a compressed tar.
  if (magic[0] == 'P' && magic[1] == 'K') return extract(path, dest, Kind::kZip);
  if (magic[0] == 0x1f && magic[1] == 0x8b) return extract(path, dest, Kind::kTarGz);
  if (endsWith(path, ".zip")) return extract(path, dest, Kind::kZip);
  if (endsWith(path, ".tar.gz") || endsWith(path, ".tgz")) return extract(path, dest, Kind::kTarGz);
  // Plain tar has no signature in its first bytes, so only the suffix identifies it.
  if (endsWith(path, ".tar")) return extract(path, dest, Kind::kTar);
  return "unsupported archive type: " + path;
}

// Turns dest/pkg-1.0/a into dest/a when pkg-1.0 is all that dest holds. An empty dest, several
// entries, a lone file or a lone symlink are left as they are, and that counts as success.
std::string flattenSingleRoot(const std::string& dest) {
  std::error_code ec;
  fs::directory_iterator it(dest, ec);
  if (ec) return "open " + dest + ": " + ec.message();
  std::vector<fs::directory_entry> list;
  for (const fs::directory_entry& e : it) list.push_back(e);
  // is_directory follows links, so a symlink to a directory has to be excluded separately.
  if (list.size() != 1 || !list[0].is_directory(ec) || list[0].is_symlink(ec)) return "";
  const std::string flat = dest + ".flat";
  // Clears what an earlier run may have left, since rename fails onto a directory that is not
  // empty.
  fs::remove_all(flat, ec);
  // The directory cannot replace its own parent directly, so it steps aside to a sibling name,
  // dest is removed, and it then takes dest's place. Between the two renames the content exists
  // only under the ".flat" name.
  if (::rename(list[0].path().c_str(), flat.c_str()) != 0) {
    return "rename " + list[0].path().string() + ": " + errnoText(errno);
  }
  fs::remove_all(dest, ec);
  if (::rename(flat.c_str(), dest.c_str()) != 0) return "rename " + flat + ": " + errnoText(errno);
  return "";
}

std::string zipDir(const std::string& dir, const std::string& outPath,
                   const std::vector<std::string>& skip) {
  // A bare file name such as "pkg.zip" has an empty parent, and there is nothing to create.
  if (fs::path parent = fs::path(outPath).parent_path(); !parent.empty()) {
    if (std::string err = mkdirs(parent.string()); !err.empty()) return err;
  }
  std::FILE* f = std::fopen(outPath.c_str(), "wb");
  if (f == nullptr) return "open " + outPath + ": " + errnoText(errno);
  // Taken after fopen, because the file must exist to have an inode, and before the walk that
  // compares against it.
  OutFile self;
  struct stat st;
  if (::fstat(fileno(f), &st) == 0) self = {st.st_dev, st.st_ino};
  ZipWriter w{f, {}, 0};
  std::string walkErr = zipWalk(&w, dir, "", skip, self);
  std::string finishErr = w.finish();
  std::fclose(f);
  // finish runs even after a failed walk, so the walk's error takes precedence as the earlier
  // cause.
  return !walkErr.empty() ? walkErr : finishErr;
}

}  // namespace vorn::pkgman
