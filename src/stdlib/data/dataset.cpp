// The `dataset` package: JSON Lines and delimited files read line by line, lazily
// through iterators or once through for a count, a sample or the first rows. Memory
// stays bounded by one line (at most 10 MiB) whatever the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "dataset";
constexpr size_t kStartBuffer = size_t{64} << 10;
// A line and its line feed must fit in this many bytes.
constexpr size_t kMaxBuffer = size_t{10} << 20;

Value datasetErr(std::string_view msg) { return errRes(msg, kKind); }

// Lines of a file: split at "\n", a "\r" before it dropped, the last line needing no
// terminator. A line that does not fit the buffer is passed over and reported as
// too long; a read failure ends the lines.
class LineReader {
 public:
  enum Status { kLine, kEnd, kTooLong, kReadError };

  explicit LineReader(int fd) : fd_(fd), buf_(kStartBuffer) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next line (valid until the following call), or why there is none. After
  // kTooLong the reader goes on with the line after the long one.
  Status Next(std::string_view* line) {
    for (;;) {
      if (const char* nl = Find(); nl != nullptr) {
        size_t len = static_cast<size_t>(nl - (buf_.data() + start_));
        *line = Take(len, len + 1);
        return kLine;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() < kMaxBuffer) {
          buf_.resize(std::min(kMaxBuffer, buf_.size() * 2));
        } else {
          return SkipLongLine();
        }
      }
      ssize_t n = Read(buf_.data() + end_, buf_.size() - end_);
      if (n < 0) return kReadError;
      if (n == 0) {
        if (end_ == start_) return kEnd;
        *line = Take(end_ - start_, end_ - start_);
        return kLine;
      }
      end_ += static_cast<size_t>(n);
    }
  }

  int error() const { return errno_; }

 private:
  const char* Find() {
    const char* base = buf_.data();
    auto* nl = static_cast<const char*>(std::memchr(base + scanned_, '\n', end_ - scanned_));
    scanned_ = nl == nullptr ? end_ : static_cast<size_t>(nl - base);
    return nl;
  }

  std::string_view Take(size_t len, size_t consumed) {
    std::string_view out(buf_.data() + start_, len);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    start_ += consumed;
    scanned_ = start_;
    return out;
  }

  ssize_t Read(char* p, size_t n) {
    if (fd_ < 0) return 0;
    for (;;) {
      ssize_t got = ::read(fd_, p, n);
      if (got >= 0) return got;
      if (errno != EINTR) {
        errno_ = errno;
        return -1;
      }
    }
  }

  // The buffer is full without a line end: drop bytes up to the next one.
  Status SkipLongLine() {
    start_ = end_ = scanned_ = 0;
    for (;;) {
      ssize_t n = Read(buf_.data(), buf_.size());
      if (n < 0) return kReadError;
      if (n == 0) return kTooLong;
      auto* nl = static_cast<const char*>(std::memchr(buf_.data(), '\n', static_cast<size_t>(n)));
      if (nl != nullptr) {
        start_ = scanned_ = static_cast<size_t>(nl - buf_.data()) + 1;
        end_ = static_cast<size_t>(n);
        return kTooLong;
      }
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
  int errno_ = 0;
};

// Opens the file read-only; false with the Err in *err.
bool openFile(const std::string& path, int* fd, Value* err) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd >= 0) return true;
  *err = datasetErr(osErrorText("open", path, errno));
  return false;
}

// Whole-valued floats become ints, at every depth (integer literals already are).
void wholeNumbersToInts(Value* v) {
  if (v->IsFloat()) {
    double f = v->F();
    if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      *v = runtime::Int(static_cast<int64_t>(f));
    }
  } else if (v->IsList()) {
    for (Value& item : v->AsList()->items) wholeNumbersToInts(&item);
  } else if (v->IsMap()) {
    for (auto& [k, val] : v->AsMap()->Entries()) {
      if (!val.IsFloat() && !val.IsList() && !val.IsMap()) continue;
      Value item = val;
      wholeNumbersToInts(&item);
      v->AsMap()->Set(k, std::move(item));
    }
  }
}

// One JSON row of a line; false for a blank or undecodable line.
bool jsonRow(std::string_view line, Value* out) {
  line = trimUnicodeSpace(line);
  if (line.empty() || !jsonParseWhole(line, out)) return false;
  wholeNumbersToInts(out);
  return true;
}

// The rows made of a file's lines, one `Next` at a time: a line that makes no row and
// an over-long line are passed over; the end or a read failure closes the file. Tasks
// sharing one iterator take turns, each getting whole rows.
class LineRowIter : public runtime::IterObj {
 public:
  explicit LineRowIter(int fd) : scanner_(fd) {}

  bool Next(Value* out) final {
    std::lock_guard<std::mutex> lock(mu_);
    std::string_view line;
    for (;;) {
      switch (scanner_.Next(&line)) {
        case LineReader::kLine:
          if (RowOf(line, out)) return true;
          continue;
        case LineReader::kTooLong:
          continue;
        default:
          scanner_.Close();
          *out = Value();
          return false;
      }
    }
  }

 protected:
  virtual bool RowOf(std::string_view line, Value* out) = 0;

  LineReader scanner_;

 private:
  std::mutex mu_;
};

class JsonlStreamIter final : public LineRowIter {
 public:
  explicit JsonlStreamIter(int fd) : LineRowIter(fd) {}

 private:
  bool RowOf(std::string_view line, Value* out) override { return jsonRow(line, out); }
};

std::vector<std::string_view> splitAt(std::string_view line, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(line.substr(0, at));
    line.remove_prefix(at + sep.size());
  }
  out.push_back(line);
  return out;
}

class CsvStreamIter final : public LineRowIter {
 public:
  CsvStreamIter(int fd, std::string sep) : LineRowIter(fd), sep_(std::move(sep)) {}

  // Reads the first line as the column names (untrimmed, even when blank).
  void ReadHeader() {
    std::string_view line;
    LineReader::Status st = scanner_.Next(&line);
    while (st == LineReader::kTooLong) st = scanner_.Next(&line);
    if (st != LineReader::kLine) return;
    for (std::string_view name : splitAt(line, sep_)) header_.push_back(runtime::Str(name));
  }

 private:
  bool RowOf(std::string_view line, Value* out) override {
    line = trimUnicodeSpace(line);
    if (line.empty()) return false;
    *out = Row(line);
    return true;
  }

  Value Row(std::string_view line) {
    std::vector<std::string_view> fields = splitAt(line, sep_);
    if (header_.empty()) {
      std::vector<Value> items;
      items.reserve(fields.size());
      for (std::string_view f : fields) items.push_back(runtime::Str(f));
      return runtime::List(std::move(items));
    }
    Value m = runtime::NewMap(header_.size());
    for (size_t i = 0; i < header_.size(); ++i) {
      m.AsMap()->SetUnlocked(header_[i],
                             runtime::Str(i < fields.size() ? fields[i] : std::string_view()));
    }
    return m;
  }

  std::string sep_;
  std::vector<Value> header_;
};

// What ended a one-pass read: nothing (the file's end) or an Err.
Value passError(LineReader::Status st, const LineReader& r, const std::string& path,
                int64_t lineNo) {
  if (st == LineReader::kTooLong) {
    return datasetErr("read " + path + ": line " + std::to_string(lineNo) +
                      " is longer than 10485760 bytes");
  }
  return datasetErr(osErrorText("read", path, r.error()));
}

// Runs `row` on every JSON row until it returns false; an over-long line or a read
// failure makes the Err in *err.
template <typename Row>
bool eachJsonRow(int fd, const std::string& path, Value* err, Row row) {
  LineReader r(fd);
  std::string_view line;
  int64_t lineNo = 0;
  for (;;) {
    LineReader::Status st = r.Next(&line);
    ++lineNo;
    if (st == LineReader::kEnd) return true;
    if (st != LineReader::kLine) {
      *err = passError(st, r, path, lineNo);
      return false;
    }
    Value v;
    if (jsonRow(line, &v) && !row(std::move(v))) return true;
  }
}

Outcome datasetStream(Args args) {
  if (args.empty()) return datasetErr("dataset.stream(path)");
  int fd = -1;
  Value err;
  if (!openFile(displayText(args[0]), &fd, &err)) return err;
  return runtime::Ok(runtime::MakeIter(runtime::MakeRef<JsonlStreamIter>(fd)));
}

Outcome datasetStreamCSV(Args args) {
  if (args.empty()) return datasetErr("dataset.stream_csv(path)");
  Value opts = optArg(args, 1);
  std::string sep = mapGetStr(opts, "sep", ",");
  if (sep.empty()) sep = ",";
  bool header = true;
  Value h;
  if (mapGet(opts, "header", &h)) header = h.IsTruthy();
  int fd = -1;
  Value err;
  if (!openFile(displayText(args[0]), &fd, &err)) return err;
  auto it = runtime::MakeRef<CsvStreamIter>(fd, std::move(sep));
  if (header) it->ReadHeader();
  return runtime::Ok(runtime::MakeIter(it));
}

Outcome datasetCount(Args args) {
  if (args.empty()) return datasetErr("dataset.count(path)");
  std::string path = displayText(args[0]);
  int fd = -1;
  Value err;
  if (!openFile(path, &fd, &err)) return err;
  LineReader r(fd);
  std::string_view line;
  int64_t count = 0;
  int64_t lineNo = 0;
  for (;;) {
    LineReader::Status st = r.Next(&line);
    ++lineNo;
    if (st == LineReader::kEnd) break;
    if (st != LineReader::kLine) return passError(st, r, path, lineNo);
    if (!trimUnicodeSpace(line).empty()) ++count;
  }
  return runtime::Ok(runtime::Int(count));
}

Outcome datasetSample(Args args) {
  if (args.size() < 2) return datasetErr("dataset.sample(path, n)");
  int64_t n = 0;
  if (!runtime::AsInt(args[1], &n, nullptr) || n < 1) return datasetErr("n must be positive");
  std::string path = displayText(args[0]);
  int fd = -1;
  Value err;
  if (!openFile(path, &fd, &err)) return err;
  std::vector<Value> rows;
  uint64_t i = 0;
  auto un = static_cast<uint64_t>(n);
  bool ok = eachJsonRow(fd, path, &err, [&](Value v) {
    if (i < un) {
      rows.push_back(std::move(v));
    } else {
      rows[i % un] = std::move(v);
    }
    ++i;
    return true;
  });
  if (!ok) return err;
  return runtime::Ok(runtime::List(std::move(rows)));
}

Outcome datasetHead(Args args) {
  if (args.empty()) return datasetErr("dataset.head(path, n?)");
  int64_t n = 10;
  if (args.size() > 1) {
    int64_t k = 0;
    if (runtime::AsInt(args[1], &k, nullptr) && k >= 1) n = k;
  }
  std::string path = displayText(args[0]);
  int fd = -1;
  Value err;
  if (!openFile(path, &fd, &err)) return err;
  std::vector<Value> rows;
  bool ok = eachJsonRow(fd, path, &err, [&](Value v) {
    rows.push_back(std::move(v));
    return static_cast<int64_t>(rows.size()) < n;
  });
  if (!ok) return err;
  return runtime::Ok(runtime::List(std::move(rows)));
}

}  // namespace

Value packageDataset() {
  Value p = pkg();
  set(p, "stream", datasetStream, 1);
  set(p, "stream_csv", datasetStreamCSV, 2);
  set(p, "count", datasetCount, 1);
  set(p, "sample", datasetSample, 2);
  set(p, "head", datasetHead, 2);
  return p;
}

}  // namespace vorn::stdlib
