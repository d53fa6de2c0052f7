#include "stdlib/files/archive_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stdlib/files/fs_util.h"

namespace vorn::stdlib::arcread {

namespace {

const runtime::LibarchiveApi& la() { return runtime::Libarchive(); }

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

bool readAt(int fd, int64_t off, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out->data() + done, n - done, off + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Sequential reads of a region of a file through a buffer of about a megabyte.
class Cursor {
 public:
  Cursor(int fd, uint64_t start, uint64_t end)
      : fd_(fd), pos_(start), bufStart_(start), end_(end) {}

  // The next n bytes, valid until the next call; null when the region ends first.
  const unsigned char* Take(size_t n) {
    if (pos_ > end_ || n > end_ - pos_) return nullptr;
    if (pos_ + n > bufStart_ + buf_.size()) {
      buf_.erase(0, static_cast<size_t>(pos_ - bufStart_));
      bufStart_ = pos_;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(n, 1 << 20), end_ - pos_));
      std::string more;
      if (!readAt(fd_, static_cast<int64_t>(bufStart_ + buf_.size()), want - buf_.size(), &more))
        return nullptr;
      buf_ += more;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data()) + (pos_ - bufStart_);
    pos_ += n;
    return p;
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t bufStart_;
  uint64_t end_;
  std::string buf_;
};

// The names of a zip's central directory, in the order libarchive's seekable reader
// visits the entries: by local header offset, an offset met twice visited once. False
// when the directory cannot be found or read; the reader's own names serve then.
bool centralNames(int fd, std::vector<std::string>* names) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t tailStart = size > 65535 + 22 ? size - (65535 + 22) : 0;
  std::string tail;
  if (!readAt(fd, static_cast<int64_t>(tailStart), static_cast<size_t>(size - tailStart), &tail))
    return false;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  int64_t eocd = -1;
  for (int64_t p = static_cast<int64_t>(tail.size()) - 22; p >= 0; --p) {
    if (std::memcmp(t + p, "PK\5\6", 4) == 0 &&
        p + 22 + u16(t + p + 20) <= static_cast<int64_t>(tail.size())) {
      eocd = p;
      break;
    }
  }
  if (eocd < 0) return false;
  uint64_t count = u16(t + eocd + 10);
  uint64_t cdSize = u32(t + eocd + 12);
  uint64_t cdOff = u32(t + eocd + 16);
  const uint64_t eocdAt = tailStart + static_cast<uint64_t>(eocd);
  if (eocd >= 20 && std::memcmp(t + eocd - 20, "PK\6\7", 4) == 0) {
    std::string rec;
    uint64_t at = u64(t + eocd - 20 + 8);
    if (at > size || !readAt(fd, static_cast<int64_t>(at), 56, &rec) ||
        std::memcmp(rec.data(), "PK\6\6", 4) != 0) {
      return false;
    }
    const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
    count = u64(r + 32);
    cdSize = u64(r + 40);
    cdOff = u64(r + 48);
  }
  if (cdSize > size || count > cdSize / 46) return false;
  // Bytes before the archive (a self-extracting stub) move the directory back by their
  // length; the end record still says where it would be without them.
  uint64_t start = cdOff;
  std::string sig;
  if (count > 0 &&
      (cdOff > size - 4 || !readAt(fd, static_cast<int64_t>(cdOff), 4, &sig) || sig != "PK\1\2")) {
    if (eocdAt < cdSize) return false;
    start = eocdAt - cdSize;
  }
  struct Named {
    uint64_t offset;
    std::string name;
  };
  std::vector<Named> found;
  Cursor c(fd, start, size);
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* h = c.Take(46);
    if (h == nullptr || std::memcmp(h, "PK\1\2", 4) != 0) return false;
    const size_t nameLen = u16(h + 28);
    const size_t extraLen = u16(h + 30);
    const size_t commentLen = u16(h + 32);
    const bool bigUsize = u32(h + 24) == 0xffffffff;
    const bool bigCsize = u32(h + 20) == 0xffffffff;
    uint64_t offset = u32(h + 42);
    const unsigned char* n = c.Take(nameLen);
    if (n == nullptr) return false;
    std::string name(reinterpret_cast<const char*>(n), nameLen);
    const unsigned char* x = c.Take(extraLen);
    if (x == nullptr) return false;
    if (offset == 0xffffffff) {
      // The zip64 field holds the sizes first, each only where its classic field is full.
      for (const unsigned char* end = x + extraLen; x + 4 <= end;) {
        const size_t len = u16(x + 2);
        if (x + 4 + len > end) break;
        if (u16(x) == 1) {
          const size_t skip = (bigUsize ? 8 : 0) + (bigCsize ? 8 : 0);
          if (skip + 8 <= len) offset = u64(x + 4 + skip);
          break;
        }
        x += 4 + len;
      }
    }
    if (c.Take(commentLen) == nullptr) return false;
    found.push_back({offset, std::move(name)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Named& a, const Named& b) { return a.offset < b.offset; });
  names->clear();
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].offset == found[i - 1].offset) continue;
    names->push_back(std::move(found[i].name));
  }
  return true;
}

// A zip of no entries is its end record alone, which libarchive does not recognise.
bool isEmptyZip(int fd) {
  struct stat st;
  unsigned char eocd[22];
  if (::fstat(fd, &st) != 0 || st.st_size != 22 || ::pread(fd, eocd, 22, 0) != 22) return false;
  return eocd[0] == 'P' && eocd[1] == 'K' && eocd[2] == 5 && eocd[3] == 6 && eocd[10] == 0 &&
         eocd[11] == 0;
}

}  // namespace

gz::ReadFn fdReader(int fd, std::string path) {
  return [fd, path](char* buf, size_t n, std::string* err) -> long {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) *err = fsutil::pathError("read", path, errno);
      return static_cast<long>(got);
    }
  };
}

// ---- Reader ---------------------------------------------------------------------------

Reader::Reader() : a_(la().error.empty() ? la().archive_read_new() : nullptr) {}

Reader::~Reader() { Free(); }

void Reader::Free() {
  if (a_ != nullptr) la().archive_read_free(a_);
  a_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Reader::Failure() {
  std::string in = InputError();
  return in.empty() ? runtime::LibarchiveError(a_) : in;
}

int Reader::Next(Entry* out, std::string* err) {
  if (empty_) return 0;
  struct archive_entry* e = nullptr;
  int rc = la().archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return 0;
  // A warning (a name that did not convert, say) still gives the entry; anything else,
  // a retry after damage included, ends the reading.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    *err = Failure();
    return -1;
  }
  const char* name = la().archive_entry_pathname(e);
  if (name == nullptr) name = la().archive_entry_pathname_utf8(e);
  Name(out, name);
  out->type = la().archive_entry_filetype(e);
  out->perm = la().archive_entry_perm(e);
  out->hardlink = la().archive_entry_hardlink(e) != nullptr;
  out->flag = Flag();
  out->size = la().archive_entry_size_is_set(e) ? la().archive_entry_size(e) : -1;
  return 1;
}

long Reader::Read(char* buf, size_t n, std::string* err) {
  la_ssize_t got = la().archive_read_data(a_, buf, n);
  if (got < 0) {
    *err = Failure();
    return -1;
  }
  return static_cast<long>(got);
}

// ---- Zip ------------------------------------------------------------------------------

bool ZipReader::Open(const std::string& path, std::string* err) {
  if (a_ == nullptr) return *err = la().error, false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return *err = fsutil::pathError("open", path, errno), false;
  empty_ = isEmptyZip(fd_);
  if (empty_) return true;
  if (!centralNames(fd_, &stored_)) stored_.clear();
  la().archive_read_support_format_zip_seekable(a_);
  if (la().archive_read_open_fd(a_, fd_, 1 << 16) != ARCHIVE_OK) return *err = Failure(), false;
  return true;
}

void ZipReader::Name(Entry* e, const char* libName) {
  // The reader's name is the stored one cut at a NUL byte, with backslashes made slashes
  // when it holds no slash; the stored name in the same place is taken when it agrees.
  std::string lib = libName != nullptr ? libName : "";
  if (index_ < stored_.size()) {
    const std::string& raw = stored_[index_];
    std::string cut = raw.substr(0, raw.find('\0'));
    std::string slashed = cut;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (libName == nullptr || lib == cut || lib == slashed) lib = raw;
  }
  ++index_;
  e->name = std::move(lib);
}

// ---- Tar ------------------------------------------------------------------------------

// Feeds libarchive the file's bytes (gzip-decoded when asked) and keeps the latest of
// them, where each entry's last header block still is when libarchive returns it.
struct TarReader::Feed {
  static constexpr size_t kChunk = 1 << 16;
  static constexpr size_t kKeep = 1 << 18;
  gz::ReadFn file;
  std::unique_ptr<gz::GzipReader> gz;
  std::vector<char> chunk = std::vector<char>(kChunk);
  std::string recent;
  int64_t recentStart = 0;
  std::string err;

  static la_ssize_t Callback(struct archive* a, void* data, const void** out) {
    auto* f = static_cast<Feed*>(data);
    char* buf = f->chunk.data();
    long n = f->gz ? f->gz->Read(buf, kChunk, &f->err) : f->file(buf, kChunk, &f->err);
    if (n < 0) {
      la().archive_set_error(a, EIO, "%s", f->err.c_str());
      return -1;
    }
    f->recent.append(f->chunk.data(), static_cast<size_t>(n));
    if (f->recent.size() > kKeep) {
      size_t drop = f->recent.size() - kKeep;
      f->recent.erase(0, drop);
      f->recentStart += static_cast<int64_t>(drop);
    }
    *out = f->chunk.data();
    return n;
  }
};

TarReader::TarReader() : feed_(std::make_unique<Feed>()) {}
// The archive goes first: it reads from the feed until it is freed.
TarReader::~TarReader() { Free(); }

bool TarReader::Open(const std::string& path, bool gzip, std::string* err) {
  if (a_ == nullptr) return *err = la().error, false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return *err = fsutil::pathError("open", path, errno), false;
  feed_->file = fdReader(fd_, path);
  if (gzip) {
    feed_->gz = std::make_unique<gz::GzipReader>(feed_->file);
    if (!feed_->gz->Start(err)) return false;
  }
  la().archive_read_support_format_tar(a_);
  if (la().archive_read_open(a_, feed_.get(), nullptr, Feed::Callback, nullptr) != ARCHIVE_OK) {
    return *err = Failure(), false;
  }
  return true;
}

void TarReader::Name(Entry* e, const char* libName) { e->name = libName != nullptr ? libName : ""; }

int TarReader::Flag() {
  // libarchive has just read the entry's headers up to the start of its data: the last
  // 512 bytes before that are the entry's own header, whose byte 156 is the type flag.
  const int64_t at = la().archive_filter_bytes(a_, 0) - 512;
  const Feed& f = *feed_;
  if (at < f.recentStart || at + 512 > f.recentStart + static_cast<int64_t>(f.recent.size()))
    return -1;
  return static_cast<unsigned char>(f.recent[static_cast<size_t>(at - f.recentStart) + 156]);
}

std::string TarReader::InputError() { return feed_->err; }

}  // namespace vorn::stdlib::arcread
