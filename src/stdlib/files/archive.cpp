// The `archive` package: zip and tar archives written from files and trees, extracted
// behind a path guard under caps on files and bytes written, zip entry listings, and
// gzip of single files. Reading goes through libarchive (never its extract-to-disk
// calls); zip is written by our own writer on zlib, tar by libarchive's ustar/PAX writer.
//
// Extraction never follows a symbolic link it meets at or above a target: every target
// is reached from the destination directory one element at a time with O_NOFOLLOW.
// Every file written replaces its destination through a temporary file and a rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iter.h"
#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/files/archive_read.h"
#include "stdlib/files/fs_util.h"
#include "stdlib/files/gz.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
using arcread::fdReader;

namespace {

// Writes and extracts zip and tar archives, lists zip entries, and compresses or expands single
// files with gzip. Writing gathers sources through addSource and walkSource, which pass each file
// to an AddFn that feeds either ZipWriter or a libarchive tar writer. Extraction reads one entry
// at a time, turns its name into path elements with archiveSafeJoin, and creates it with
// writeEntry or makeDirEntry relative to an open descriptor of the destination. Members report
// failures as error results of kind "archive"; helpers return false and put the message in *err.
constexpr char kKind[] = "archive";
// For unzip and untar this counts directories as well as files.
constexpr int64_t kMaxFiles = 100000;
// 200 * 1024 * 1024 bytes of expanded data. An extraction counts all its entries together; gunzip
// applies the same limit to its one file.
constexpr int64_t kMaxBytes = 209715200;

Outcome fail(const std::string& msg) { return errRes(msg, kKind); }

// The error field of this table has to be checked before other members are called, which each
// member using libarchive does first.
const runtime::LibarchiveApi& la() { return runtime::Libarchive(); }

std::string lowerText(std::string s) {
  // The cast matters: tolower is undefined for the negative values a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- The path guard ------------------------------------------------------------------

// The relative, cleaned name an entry may be written under, or false with the message.
bool archiveSafeJoin(const std::string& dest, const std::string& name, std::vector<std::string>* elems,
                     std::string* rel, std::string* err) {
  // Made before the name is changed, so messages show it as the archive has it.
  const std::string quoted = runtime::QuoteString(name);
  if (name.empty()) return *err = "empty archive path", false;
  std::string n = name;
  // Done before the checks, so that "a\..\b" is split into elements and judged just like "a/../b".
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.find('\0') != std::string::npos) return *err = "illegal path (null byte)", false;
  if (n[0] == '/') return *err = "illegal absolute path: " + quoted, false;
  // Catches "C:/x", and also any other name whose second character is a colon, such as "a:b".
  if (n.size() >= 2 && n[1] == ':') return *err = "illegal drive path: " + quoted, false;
  elems->clear();
  size_t i = 0;
  // The bound includes n.size() so that a trailing slash yields one last empty element, dropped
  // below. For "a/b" i goes 0, 2, 4 and the loop ends.
  while (i <= n.size()) {
    size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    std::string el = n.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (el == "..") return *err = "illegal path traversal: " + quoted, false;
    elems->push_back(el);
  }
  // Names such as "." or "./" leave no elements. Past this point elems has at least one, which
  // writeEntry relies on for elems.back().
  if (elems->empty()) return *err = "empty path", false;
  *rel = fsutil::join(*elems);
  std::string cleanDest = fsutil::norm(dest);
  std::string target = fsutil::join2(cleanDest, *rel);
  // A second test on the joined text. The added "/" matters: with the destination "out", "out/a"
  // is inside but "out2/a" is not. Links on disk are not seen here; openParent and writeEntry deal
  // with those.
  bool inside = cleanDest == "." ? target[0] != '/' && target != ".." && !target.starts_with("../")
                : cleanDest == "/" ? target[0] == '/'
                                   : target == cleanDest || target.starts_with(cleanDest + "/");
  if (!inside) return *err = "path escapes dest: " + quoted, false;
  return true;
}

// ---- Writing targets under the destination -------------------------------------------

struct DirFd {
  // Owns a descriptor, with -1 for none. It is handed around by pointer, since a copy would close
  // the same descriptor twice.
  int fd = -1;
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the directory holding the entry's last element, creating missing directories
// (0o755) on the way and refusing any element that is a symbolic link.
bool openParent(int destFd, const std::vector<std::string>& elems, size_t count, const std::string& shown,
                DirFd* out, std::string* err) {
  // A duplicate, because the loop closes the descriptor it leaves behind and the caller still
  // needs destFd for further entries.
  out->fd = ::dup(destFd);
  for (size_t k = 0; k < count; ++k) {
    const char* el = elems[k].c_str();
    // EEXIST may also mean a file or a link of that name; the openat below tells them apart.
    if (::mkdirat(out->fd, el, 0755) != 0 && errno != EEXIST) {
      return *err = fsutil::pathError("mkdir", shown, errno), false;
    }
    // Each element is opened relative to the descriptor of its parent, so renaming or replacing a
    // directory higher up in the meantime does not lead the walk elsewhere.
    int next = ::openat(out->fd, el, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st;
        // A plain file in the way gives ENOTDIR too, so the element is looked at without following
        // it to pick the right message.
        if (::fstatat(out->fd, el, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return *err = "refusing to write through symbolic link: " + runtime::QuoteString(shown), false;
        }
      }
      return *err = fsutil::pathError("open", shown, errno), false;
    }
    ::close(out->fd);
    out->fd = next;
  }
  return true;
}

// Writes one regular file at the entry's place through a temporary file and a rename;
// `fill` copies the content and may fail. A new file gets `mode`, an existing one keeps
// its own.
bool writeEntry(int destFd, const std::vector<std::string>& elems, const std::string& shown, mode_t mode,
                const fsutil::Filler& fill, std::string* err) {
  DirFd parent;
  if (!openParent(destFd, elems, elems.size() - 1, shown, &parent, err)) return false;
  const std::string& last = elems.back();
  struct stat st;
  // Looks at the name itself and does not follow it, so a link is found here and not replaced.
  bool exists = ::fstatat(parent.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    return *err = "refusing to write through symbolic link: " + runtime::QuoteString(shown), false;
  }
  // Anything else that is not a regular file, a directory for example, is reported as EISDIR.
  if (exists && !S_ISREG(st.st_mode)) return *err = fsutil::pathError("open", shown, EISDIR), false;
  std::string tmp;
  int fd = -1;
  // O_EXCL makes sure the file is newly made by this call. A name already taken is retried up to
  // 100 times, and any other error ends the loop at once. The file sits in the target's own
  // directory so that the rename stays on one filesystem.
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = ".vorn-tmp-" + std::to_string(fsutil::randomNumber());
    // When replacing, the file stays private until fchmod gives it the old mode below; a new file
    // gets `mode` less the umask.
    fd = ::openat(parent.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return *err = fsutil::pathError("open", shown, errno), false;
  std::string werr;
  bool ok = fill(fd, &werr);
  // Set before the rename, so the new content never appears under its final name with the wrong
  // mode. 07777 includes the set-id and sticky bits.
  if (ok && exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
    werr = fsutil::pathError("chmod", shown, errno);
    ok = false;
  }
  // close runs even after a failure, but its error counts only if nothing failed earlier. Some
  // filesystems report a failed write only at this point.
  if (::close(fd) != 0 && ok) {
    werr = fsutil::pathError("close", shown, errno);
    ok = false;
  }
  // Replaces the old file in one step: the name refers to the whole old file or the whole new one.
  if (ok && ::renameat(parent.fd, tmp.c_str(), parent.fd, last.c_str()) != 0) {
    werr = fsutil::pathError("rename", shown, errno);
    ok = false;
  }
  if (!ok) {
    ::unlinkat(parent.fd, tmp.c_str(), 0);
    *err = werr;
  }
  return ok;
}

// Passes every element, not all but the last as writeEntry does, so the entry's own directory is
// created as well. One that already exists is accepted.
bool makeDirEntry(int destFd, const std::vector<std::string>& elems, const std::string& shown, std::string* err) {
  DirFd d;
  return openParent(destFd, elems, elems.size(), shown, &d, err);
}

// Opens (creating) the destination directory of an extraction.
bool openDest(const std::string& dest, DirFd* out, std::string* err) {
  if (!fsutil::mkdirAll(dest, 0755, err)) return false;
  // Opened without O_NOFOLLOW: the destination is the caller's own choice, and links are refused
  // only below it.
  out->fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->fd < 0) return *err = fsutil::pathError("open", dest, errno), false;
  return true;
}

// Copies an entry's data into fd; going over the cap on bytes written fails with
// `overCap`, and the partial file is dropped with its temporary name.
fsutil::Filler copyEntry(arcread::Reader* r, int64_t* written, const std::string& shown, const char* overCap) {
  // Captures r and written as plain pointers, so both must outlive the filler. They do, as
  // writeEntry runs it before returning.
  return [r, written, shown, overCap](int fd, std::string* err) {
    char buf[1 << 16];
    for (;;) {
      // One byte more than the cap is allowed to be read, which separates a full archive from one
      // that is too large. With 10 bytes to go left is 11: if 10 arrive, the next read finds the
      // end and succeeds; if 11 arrive, left becomes 0 and the next pass fails.
      int64_t left = kMaxBytes + 1 - *written;
      if (left <= 0) return *err = overCap, false;
      long n = r->Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), err);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!fsutil::writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), shown, err)) return false;
      *written += n;
    }
  };
}

// ---- The zip writer --------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  // The checksum and both sizes are known only once the data has been streamed; Finish repeats
  // them in the central directory.
  uint32_t crc = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
  // Where the entry's local header starts in the archive.
  uint64_t offset = 0;
  // Bit 3 says that the checksum and sizes follow the data in a descriptor.
  uint16_t flags = 0x8;
};

// Zip stores numbers low byte first, so 0x0314 is written as 14 03. Writing byte by byte keeps
// this independent of the machine's own order.
void le16(std::string* o, uint16_t v) {
  o->push_back(static_cast<char>(v));
  o->push_back(static_cast<char>(v >> 8));
}
void le32(std::string* o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o->push_back(static_cast<char>(v >> (8 * i)));
}
void le64(std::string* o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o->push_back(static_cast<char>(v >> (8 * i)));
}

// At and past this, a size, offset or count goes into the zip64 records.
constexpr uint64_t kMax32 = 0xffffffff;

// Names beyond ASCII are marked as UTF-8 when they are: readers decode them so.
bool utf8Name(std::string_view s) {
  // Pure ASCII names need no mark, and bytes that are not valid UTF-8 must not carry it.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
         runtime::IsValidUtf8(s);
}

// Deflate entries with data descriptors, no times and no attributes; zip64 records
// where a count, size or offset does not fit the classic fields.
class ZipWriter {
 public:
  // The writer borrows fd and never closes it. Offsets count from 0, so fd must stand at the start
  // of an empty file; Add is called once for each file, then Finish once.
  ZipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  bool Add(const std::string& src, const std::string& name, std::string* err) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return *err = fsutil::pathError("open", src, errno), false;
    ZipEntry e;
    e.name = name;
    // Taken before the first Put, which moves offset_ past the header.
    e.offset = offset_;
    // Bit 11 marks the name as UTF-8.
    if (utf8Name(name)) e.flags |= 0x800;
    std::string h;
    le32(&h, 0x04034b50);
    le16(&h, 20);
    le16(&h, e.flags);
    // Method 8 is deflate.
    le16(&h, 8);
    le32(&h, 0);  // time and date
    // Checksum and sizes stay zero here, as bit 3 of the flags announces them after the data. The
    // output therefore never has to be rewound.
    le32(&h, 0);
    le32(&h, 0);
    le32(&h, 0);
    le16(&h, static_cast<uint16_t>(name.size()));
    le16(&h, 0);
    h += name;
    bool ok = Put(h, err);
    if (ok) {
      auto write = [&](std::string_view chunk, std::string* werr) {
        // Counts the compressed bytes as they pass; deflateStream fills in the checksum and the
        // uncompressed size.
        e.csize += chunk.size();
        return Put(chunk, werr);
      };
      ok = gz::deflateStream(fdReader(in, src), write, &e.crc, &e.usize, err);
    }
    ::close(in);
    if (!ok) return false;
    std::string d;
    le32(&d, 0x08074b50);
    le32(&d, e.crc);
    // Both sizes widen to 64 bits as soon as one of them needs it, so the descriptor does not mix
    // widths.
    if (e.csize >= kMax32 || e.usize >= kMax32) {
      le64(&d, e.csize);
      le64(&d, e.usize);
    } else {
      le32(&d, static_cast<uint32_t>(e.csize));
      le32(&d, static_cast<uint32_t>(e.usize));
    }
    entries_.push_back(e);
    return Put(d, err);
  }

  // Writes the central directory and the closing records. They are built in memory and written
  // with one Put, after the last entry's data.
  bool Finish(std::string* err) {
    uint64_t cdStart = offset_;
    std::string cd;
    for (const ZipEntry& e : entries_) {
      // Values past 32 bits move to a zip64 extra field, in this order.
      std::string extra;
      // Holds only the values that do not fit. If just the offset is too large, extra is 8 bytes
      // and the whole field 12.
      for (uint64_t v : {e.usize, e.csize, e.offset}) {
        if (v >= kMax32) le64(&extra, v);
      }
      le32(&cd, 0x02014b50);
      // Made on Unix, so readers keep names byte for byte (backslashes included).
      le16(&cd, 0x0314);
      // Version 4.5 of the format is the one that brought zip64; plain deflate needs only 2.0.
      le16(&cd, extra.empty() ? 20 : 45);
      le16(&cd, e.flags);
      le16(&cd, 8);
      le32(&cd, 0);
      le32(&cd, e.crc);
      // A value at or past the limit is stored as 0xffffffff, which sends the reader to the extra
      // field. The test above uses the same limit, so the two always agree.
      le32(&cd, static_cast<uint32_t>(std::min(e.csize, kMax32)));
      le32(&cd, static_cast<uint32_t>(std::min(e.usize, kMax32)));
      le16(&cd, static_cast<uint16_t>(e.name.size()));
      // The 4 covers the field's own id and length, two bytes each.
      le16(&cd, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
      le16(&cd, 0);
      le16(&cd, 0);
      le16(&cd, 0);
      le32(&cd, 0);
      le32(&cd, static_cast<uint32_t>(std::min(e.offset, kMax32)));
      cd += e.name;
      if (!extra.empty()) {
        // Id 1 is the zip64 extra field.
        le16(&cd, 1);
        le16(&cd, static_cast<uint16_t>(extra.size()));
        cd += extra;
      }
    }
    // Measured before the closing records are appended to the same string, since the size must
    // cover only the directory.
    const uint64_t cdSize = cd.size();
    const uint64_t count = entries_.size();
    // The comparisons include the limit itself, because a field filled with ones is the mark for
    // "see the zip64 record".
    if (count >= 0xffff || cdSize >= kMax32 || cdStart >= kMax32) {
      // The zip64 record starts right after the directory, and the locator below has to point at
      // it.
      uint64_t end64 = cdStart + cdSize;
      le32(&cd, 0x06064b50);
      // The length of the rest of this record: 2+2+4+4 bytes, then four 8-byte values, makes 44.
      // The signature and this field are not counted.
      le64(&cd, 44);
      le16(&cd, 0x0314);
      le16(&cd, 45);
      le32(&cd, 0);
      le32(&cd, 0);
      le64(&cd, count);
      le64(&cd, count);
      le64(&cd, cdSize);
      le64(&cd, cdStart);
      // The locator, which leads a reader from the classic end record to the zip64 one. Its last
      // value, 1, is the total number of disks.
      le32(&cd, 0x07064b50);
      le32(&cd, 0);
      le64(&cd, end64);
      le32(&cd, 1);
    }
    le32(&cd, 0x06054b50);
    le32(&cd, 0);
    // Clamped like the fields above: 70000 entries are shown as 65535 here and in full in the
    // zip64 record.
    le16(&cd, static_cast<uint16_t>(std::min<uint64_t>(count, 0xffff)));
    le16(&cd, static_cast<uint16_t>(std::min<uint64_t>(count, 0xffff)));
    le32(&cd, static_cast<uint32_t>(std::min(cdSize, kMax32)));
    le32(&cd, static_cast<uint32_t>(std::min(cdStart, kMax32)));
    le16(&cd, 0);
    return Put(cd, err);
  }

 private:
  // All output goes through here so that offset_ matches the position in the file. It advances
  // before the write, so after a failed Put the offsets no longer hold and the writer must be
  // given up, as its callers do.
  bool Put(std::string_view data, std::string* err) {
    offset_ += data.size();
    return fsutil::writeAll(fd_, data, path_, err);
  }

  int fd_;
  std::string path_;
  uint64_t offset_ = 0;
  std::vector<ZipEntry> entries_;
};

// ---- Sources of zip and tar --------------------------------------------------------

using AddFn = std::function<bool(const std::string& src, const std::string& name, std::string* err)>;

// Device and inode together name a file whatever path leads to it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The archive being written and the file it replaces: a walk leaves both out.
struct Skip {
  FileId out;
  FileId old;
  // Compares identity and not paths, so the archive is recognised however the source directory was
  // written.
  bool Has(const struct stat& st) const {
    return (st.st_dev == out.dev && st.st_ino == out.ino) || (st.st_dev == old.dev && st.st_ino == old.ino);
  }
};

// Every non-directory below `dir`, depth first in byte order, links to directories not
// entered; the archive being written (`skip`) is left out.
bool walkSource(const std::string& dir, const std::string& prefix, const Skip& skip, const AddFn& add,
                std::string* err) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return *err = fsutil::pathError("open", dir, errno), false;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir returns names in no fixed order; sorting gives the same tree the same entry order each
  // time. The directory is already closed, so deep trees do not pile up open descriptors.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    struct stat st;
    // lstat reports a link as a link, so one that points back up the tree is not walked and cannot
    // cause an endless loop.
    if (::lstat(path.c_str(), &st) != 0) return *err = fsutil::pathError("lstat", path, errno), false;
    if (skip.Has(st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!walkSource(path, rel, skip, add, err)) return false;
    } else if (!add(path, rel, err)) {
      return false;
    }
  }
  return true;
}

bool addSource(const std::string& src, const std::string& name, const Skip& skip, const AddFn& add,
               std::string* err) {
  struct stat st;
  // Follows links, unlike the walk: a source that is itself a link to a directory is walked.
  if (::stat(src.c_str(), &st) != 0) return *err = fsutil::pathError("stat", src, errno), false;
  // Names are relative to the directory, and `name` is not used: the source "docs" holding
  // "a/b.txt" gives the entry "a/b.txt".
  if (S_ISDIR(st.st_mode)) return walkSource(src, "", skip, add, err);
  return add(src, name.empty() ? fsutil::baseOf(src) : name, err);
}

// A files-list map's source ("path", else "src") and entry name.
void mapSource(const Value& item, std::string* src, std::string* name) {
  *src = mapGetStr(item, "path", "");
  Value v;
  // "src" is consulted only when "path" is absent or null. A "path" that is an empty string leaves
  // the source empty, and callers skip such an item.
  if (src->empty() && !(mapGet(item, "path", &v) && !v.IsNull())) *src = mapGetStr(item, "src", "");
  *name = mapGetStr(item, "name", "");
}

// Must run while the new archive is still under its temporary name: the descriptor then gives the
// file being written and the path gives the one to be replaced. A lookup that fails leaves its id
// at zero.
Skip skipFor(int fd, const std::string& out) {
  struct stat st;
  Skip s;
  if (::fstat(fd, &st) == 0) s.out = {st.st_dev, st.st_ino};
  if (::stat(out.c_str(), &st) == 0) s.old = {st.st_dev, st.st_ino};
  return s;
}

Outcome zipMember(Args a) {
  if (a.size() < 2) return fail("archive.zip(out, files|dir)");
  std::string out = a[0].String();
  const Value& files = a[1];
  fsutil::makeParent(out);
  std::string err;
  bool badFiles = false;
  bool ok = fsutil::replaceFile(out, 0666, [&](int fd, std::string* e) {
    ZipWriter w(fd, out);
    Skip self = skipFor(fd, out);
    AddFn add = [&](const std::string& src, const std::string& name, std::string* ae) { return w.Add(src, name, ae); };
    if (files.IsStr()) {
      if (!addSource(std::string(files.S()), "", self, add, e)) return false;
    } else if (files.IsList()) {
      for (const Value& item : files.AsList()->Snapshot()) {
        std::string src;
        std::string name;
        if (item.IsStr()) {
          src = item.S();
        } else if (item.IsMap()) {
          mapSource(item, &src, &name);
          if (src.empty()) continue;
        } else {
          // An item that is neither a string nor a map, or a map without a source, is passed over
          // without an error.
          continue;
        }
        if (!addSource(src, name, self, add, e)) return false;
      }
    } else {
      badFiles = true;
    }
    return w.Finish(e);
  }, &err);
  if (badFiles) return fail("archive.zip: files must be path or list");
  if (!ok) return fail(err);
  return runtime::Ok(runtime::Str(out));
}

bool writeTarFile(struct archive* w, const std::string& src, const std::string& name, std::string* err) {
  struct stat st;
  // Follows links, so a link to a file is stored as a copy of that file.
  if (::stat(src.c_str(), &st) != 0) return *err = fsutil::pathError("stat", src, errno), false;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return *err = fsutil::pathError("open", src, errno), false;
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(la().archive_entry_new(),
                                                                         la().archive_entry_free);
  // This includes the size, which the header states before any data is written.
  la().archive_entry_copy_stat(e.get(), &st);
  la().archive_entry_set_pathname(e.get(), name.c_str());
  // The reentrant lookups: tasks may write archives at once.
  if (Account a; accountOf(st.st_uid, &a)) la().archive_entry_set_uname(e.get(), a.name.c_str());
  if (std::string g = groupNameOf(st.st_gid); !g.empty()) {
    la().archive_entry_set_gname(e.get(), g.c_str());
  }
  // A warning still writes the header: a name that is not UTF-8 goes out byte for byte.
  bool ok = la().archive_write_header(w, e.get()) >= ARCHIVE_WARN;
  if (!ok) *err = runtime::LibarchiveError(w);
  char buf[1 << 16];
  // Exactly the size in the header is copied. A file that grows meanwhile is cut there, and one
  // that shrinks is an error, because the entry would be short.
  int64_t left = st.st_size;
  while (ok && left > 0) {
    ssize_t n = ::read(in, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    // A read interrupted by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? fsutil::pathError("read", src, errno) : "archive.tar: " + src + " shrank while being read";
      ok = false;
      break;
    }
    if (la().archive_write_data(w, buf, static_cast<size_t>(n)) < 0) {
      *err = runtime::LibarchiveError(w);
      ok = false;
    }
    left -= n;
  }
  ::close(in);
  return ok;
}

Outcome tarMember(Args a) {
  if (a.size() < 2) return fail("archive.tar(out, files|dir)");
  if (!la().error.empty()) return fail(la().error);
  std::string out = a[0].String();
  const Value& files = a[1];
  fsutil::makeParent(out);
  std::string err;
  // A named object, so that it lives until this function returns and spans all the libarchive
  // calls in the callback.
  runtime::LibarchiveLocale utf8;
  bool ok = fsutil::replaceFile(out, 0666, [&](int fd, std::string* e) {
    // The unique_ptr frees the writer on the early returns too. It is declared inside the
    // callback, so it is gone before replaceFile returns.
    std::unique_ptr<struct archive, decltype(&archive_write_free)> w(la().archive_write_new(), la().archive_write_free);
    // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
    // them.
    la().archive_write_set_format_pax_restricted(w.get());
    // Keeps libarchive from padding the end of the file to a full output block.
    la().archive_write_set_bytes_in_last_block(w.get(), 1);
    if (la().archive_write_open_fd(w.get(), fd) != ARCHIVE_OK) return *e = runtime::LibarchiveError(w.get()), false;
    Skip self = skipFor(fd, out);
    AddFn add = [&](const std::string& src, const std::string& name, std::string* ae) {
      return writeTarFile(w.get(), src, name, ae);
    };
    bool walked = true;
    if (files.IsStr()) {
      std::string src(files.S());
      walked = addSource(src, fsutil::baseOf(src), self, add, e);
    } else if (files.IsList()) {
      for (const Value& item : files.AsList()->Snapshot()) {
        std::string src;
        std::string name;
        if (item.IsMap()) {
          mapSource(item, &src, &name);
          if (src.empty()) continue;
        } else {
          // Items that are not maps are taken by their text form, where zipMember accepts only
          // strings and maps.
          src = item.String();
        }
        if (name.empty()) name = fsutil::baseOf(src);
        if (!addSource(src, name, self, add, e)) {
          walked = false;
          break;
        }
      }
    } else {
      *e = "files must be list or path";
      walked = false;
    }
    if (!walked) return false;
    // Closing writes the end-of-archive marker and can fail. It is called explicitly because the
    // unique_ptr would discard the result.
    if (la().archive_write_close(w.get()) != ARCHIVE_OK) return *e = runtime::LibarchiveError(w.get()), false;
    return true;
  }, &err);
  if (!ok) return fail(err);
  return runtime::Ok(runtime::Str(out));
}

// ---- Extraction ---------------------------------------------------------------------

// Directories count against the cap as files do: creating them is the cost.
Outcome unzipMember(Args a) {
  if (a.size() < 2) return fail("archive.unzip(zip, dest)");
  if (!la().error.empty()) return fail(la().error);
  std::string zip = a[0].String();
  std::string dest = a[1].String();
  std::string err;
  DirFd destFd;
  if (!openDest(dest, &destFd, &err)) return fail(err);
  arcread::ZipReader r;
  if (!r.Open(zip, &err)) return fail(err);
  std::vector<Value> written;
  int64_t taken = 0;
  // Shared by all entries through copyEntry, so the byte cap applies to the archive as a whole.
  int64_t total = 0;
  arcread::Entry e;
  for (;;) {
    int rc = r.Next(&e, &err);
    if (rc == 0) break;
    if (rc < 0) return fail(err);
    // A refused entry ends the extraction, but files written before it stay in place.
    if (e.type == AE_IFLNK) return fail("illegal symlink in zip: " + e.name);
    std::vector<std::string> elems;
    std::string rel;
    if (!archiveSafeJoin(dest, e.name, &elems, &rel, &err)) return fail(err);
    // Tested before anything is created: the entry numbered kMaxFiles is still accepted and the
    // one after it fails.
    if (taken >= kMaxFiles) return fail("zip too many files");
    ++taken;
    std::string shown = fsutil::join2(dest, rel);
    // Besides its type, a name ending in a slash or backslash marks a directory. archiveSafeJoin
    // drops that ending from the elements.
    if (e.type == AE_IFDIR || e.name.ends_with('/') || e.name.ends_with('\\')) {
      makeDirEntry(destFd.fd, elems, shown, &err);
      continue;
    }
    // New files get 0644 less the umask; permissions stored in the zip are not applied.
    if (!writeEntry(destFd.fd, elems, shown, 0644, copyEntry(&r, &total, shown, "zip uncompressed size exceeds limit"),
                    &err)) {
      return fail(err);
    }
    // Only files are listed in the result, under their cleaned names and not the stored ones.
    written.push_back(runtime::Str(rel));
  }
  return runtime::Ok(runtime::List(std::move(written)));
}

// Type flags of links and devices.
bool illegalTarFlag(int flag) { return flag == '1' || flag == '2' || flag == '3' || flag == '4' || flag == '6'; }

Outcome untarMember(Args a) {
  if (a.size() < 2) return fail("archive.untar(tar, dest)");
  if (!la().error.empty()) return fail(la().error);
  std::string tar = a[0].String();
  std::string dest = a[1].String();
  std::string err;
  DirFd destFd;
  if (!openDest(dest, &destFd, &err)) return fail(err);
  // Compression is judged by the file name alone, in lower case so that "A.TGZ" counts as well.
  std::string low = lowerText(tar);
  arcread::TarReader r;
  if (!r.Open(tar, low.ends_with(".gz") || low.ends_with(".tgz"), &err)) return fail(err);
  std::vector<Value> written;
  int64_t taken = 0;
  int64_t total = 0;
  arcread::Entry e;
  for (;;) {
    if (taken >= kMaxFiles) return fail("tar too many files");
    int rc = r.Next(&e, &err);
    if (rc == 0) break;
    if (rc < 0) return fail(err);
    // Links, devices and FIFOs stop the extraction, whether the type libarchive reports or the raw
    // flag in the header says so.
    if (e.hardlink || e.type == AE_IFLNK || e.type == AE_IFCHR || e.type == AE_IFBLK || e.type == AE_IFIFO ||
        illegalTarFlag(e.flag)) {
      return fail("illegal tar entry type: " + e.name);
    }
    std::vector<std::string> elems;
    std::string rel;
    if (!archiveSafeJoin(dest, e.name, &elems, &rel, &err)) return fail(err);
    std::string shown = fsutil::join2(dest, rel);
    if (e.type == AE_IFDIR) {
      ++taken;
      if (!makeDirEntry(destFd.fd, elems, shown, &err)) return fail(err);
      continue;
    }
    // libarchive reads contiguous and sparse files as regular ones: the flag tells.
    if (e.type != AE_IFREG || (e.flag >= 0 && e.flag != '0' && e.flag != 0)) continue;
    ++taken;
    // The mask drops the set-id and sticky bits. The mode matters only for a new file, since
    // writeEntry keeps that of an existing one.
    if (!writeEntry(destFd.fd, elems, shown, e.perm & 0777,
                    copyEntry(&r, &total, shown, "tar uncompressed size exceeds limit"), &err)) {
      return fail(err);
    }
    written.push_back(runtime::Str(rel));
  }
  return runtime::Ok(runtime::List(std::move(written)));
}

Outcome listMember(Args a) {
  if (a.empty()) return fail("archive.list(zip)");
  if (!la().error.empty()) return fail(la().error);
  arcread::ZipReader r;
  std::string err;
  if (!r.Open(a[0].String(), &err)) return fail(err);
  std::vector<Value> names;
  arcread::Entry e;
  for (;;) {
    int rc = r.Next(&e, &err);
    if (rc == 0) break;
    if (rc < 0) return fail(err);
    // Names are given as stored, without archiveSafeJoin, because nothing is written here.
    names.push_back(runtime::Str(e.name));
  }
  return runtime::Ok(runtime::List(std::move(names)));
}

// ---- Single-file gzip ------------------------------------------------------------------


Outcome gzipMember(Args a) {
  if (a.empty()) return fail("archive.gzip(src, dest?)");
  std::string src = a[0].String();
  std::string dest = a.size() > 1 ? a[1].String() : "";
  // An empty destination counts as none: "a.txt" is written to "a.txt.gz".
  if (dest.empty()) dest = src + ".gz";
  // Opened before the destination's parent is made, so a missing source creates nothing.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fsutil::pathError("open", src, errno));
  fsutil::makeParent(dest);
  std::string err;
  bool ok = fsutil::replaceFile(dest, 0666, [&](int out, std::string* e) {
    return gz::gzipStream(fdReader(in, src), [&](std::string_view chunk, std::string* we) {
      return fsutil::writeAll(out, chunk, dest, we);
    }, e);
  }, &err);
  ::close(in);
  if (!ok) return fail(err);
  return runtime::Ok(runtime::Str(dest));
}

Outcome gunzipMember(Args a) {
  if (a.empty()) return fail("archive.gunzip(src, dest?)");
  std::string src = a[0].String();
  std::string dest = a.size() > 1 ? a[1].String() : "";
  // "a.gz" becomes "a"; a source without that ending, such as "data", becomes "data.out".
  if (dest.empty()) dest = src.ends_with(".gz") ? src.substr(0, src.size() - 3) : src + ".out";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fsutil::pathError("open", src, errno));
  gz::GzipReader r(fdReader(in, src));
  std::string err;
  // Run before the destination is prepared, so input that fails here leaves no new file or
  // directory. The descriptor is a plain int and has to be closed by hand on this path as well.
  if (!r.Start(&err)) {
    ::close(in);
    return fail(err);
  }
  fsutil::makeParent(dest);
  bool over = false;
  bool ok = fsutil::replaceFile(dest, 0666, [&](int out, std::string* e) {
    char buf[1 << 16];
    int64_t total = 0;
    for (;;) {
      long n = r.Read(buf, sizeof buf, e);
      if (n < 0) return false;
      if (n == 0) return true;
      total += n;
      // Tested before the chunk is written, so at most kMaxBytes reach the file.
      if (total > kMaxBytes) {
        over = true;
        return false;
      }
      if (!fsutil::writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dest, e)) return false;
    }
  }, &err);
  ::close(in);
  // Checked ahead of ok, because the callback returns false for this case without setting a
  // message.
  if (over) return fail("gunzip uncompressed size exceeds limit");
  if (!ok) return fail(err);
  return runtime::Ok(runtime::Str(dest));
}

}  // namespace

Value packageArchive() {
  // The tar, untar, unzip and list members report an error when libarchive could not be loaded;
  // zip, gzip and gunzip make no such check.
  Value p = pkg();
  set(p, "zip", zipMember, 2);
  set(p, "unzip", unzipMember, 2);
  set(p, "list", listMember, 1);
  set(p, "gzip", gzipMember, 2);
  set(p, "gunzip", gunzipMember, 2);
  set(p, "tar", tarMember, 2);
  set(p, "untar", untarMember, 2);
  return p;
}

}  // namespace vorn::stdlib
