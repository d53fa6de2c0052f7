// Reading zip and tar archives through libarchive, shared by the `archive` package and
// package installation. Both need what libarchive does not give as stored: zip entry
// names byte for byte (it cuts a name at a NUL byte and turns backslashes into slashes)
// and the tar header's type flag (it reads a contiguous file, type 7, as a regular one).
// Every call runs under a UTF-8 locale, so names beyond ASCII read and write whatever
// the process locale is. Include only from .cpp files built with libarchive's headers.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/libarchive.h"
#include "stdlib/files/gz.h"

namespace vorn::stdlib::arcread {

// Reads a file descriptor, naming `path` in a failure.
gz::ReadFn fdReader(int fd, std::string path);

// One entry as read.
struct Entry {
  std::string name;  // as stored
  mode_t type = 0;   // libarchive's file type (AE_IFREG, AE_IFDIR, ...)
  mode_t perm = 0;   // permission bits as stored
  bool hardlink = false;
  int flag = -1;      // tar: the header's type flag byte; -1 for zip or when unknown
  int64_t size = -1;  // declared size; -1 when the archive declares none
};

class Reader {
 public:
  virtual ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry: 1 with *out filled, 0 at the end, -1 with the failure in *err.
  int Next(Entry* out, std::string* err);
  // The current entry's data: bytes into buf, 0 at its end, -1 with the failure.
  long Read(char* buf, size_t n, std::string* err);

 protected:
  Reader();
  virtual void Name(Entry* e, const char* libName) = 0;
  virtual int Flag() { return -1; }
  // A failure of the input itself (a decoder's message), which comes before the reader's.
  virtual std::string InputError() { return ""; }
  std::string Failure();
  // Frees the archive and closes the file; the destructor's work, done early.
  void Free();

  runtime::LibarchiveLocale locale_;  // declared first: outlives the archive object
  struct archive* a_ = nullptr;
  int fd_ = -1;
  bool empty_ = false;
};

class ZipReader : public Reader {
 public:
  ZipReader() = default;
  bool Open(const std::string& path, std::string* err);

 private:
  void Name(Entry* e, const char* libName) override;
  std::vector<std::string> stored_;  // names in the order entries are visited
  size_t index_ = 0;
};

class TarReader : public Reader {
 public:
  TarReader();
  ~TarReader() override;
  // Reads the file through a gzip decoder when `gzip`.
  bool Open(const std::string& path, bool gzip, std::string* err);

 private:
  struct Feed;
  void Name(Entry* e, const char* libName) override;
  int Flag() override;
  std::string InputError() override;
  std::unique_ptr<Feed> feed_;
};

}  // namespace vorn::stdlib::arcread
