// The `jsonl` package: JSON Lines files and texts, one value per line, written by the
// shared JSON encoding and read by the JSON reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Reads and writes one JSON value per line, in files or in texts. Both ways of reading feed single
// lines to one collector, which numbers them, skips blank and comment lines and gathers the values
// into a list; the first line that does not parse ends the read with an error. Writing encodes the
// rows into one text before the file is opened, so a row that cannot be encoded leaves the file
// alone.
constexpr const char* kKind = "jsonl";
// The longest line `read` takes: its line end must fit in a 16 MiB buffer too.
constexpr size_t kMaxLine = (size_t{16} << 20) - 1;

Value jsonlErr(std::string_view msg) { return errRes(msg, kKind); }

// Reads one line's value; blank and comment lines give false with *skip set.
bool parseJSONLine(std::string_view line, Value* out, std::string* err, bool* skip) {
  line = trimUnicodeSpace(line);
  *skip = line.empty() || line[0] == '#';
  if (*skip) return false;
  return jsonParse(line, out, err);
}

// Collects the values of successive lines, counting every line.
class LineReader {
 public:
  // False with *err set when the line does not read.
  bool Line(std::string_view line, std::string* err) {
    // Skipped lines count too, so the number in a message matches the line in the file or text.
    ++lineNo_;
    Value v;
    bool skip = false;
    std::string msg;
    if (parseJSONLine(line, &v, &msg, &skip)) {
      items_.push_back(std::move(v));
      return true;
    }
    if (skip) return true;
    *err = msg + " (line " + std::to_string(lineNo_) + ")";
    return false;
  }
  Value Result() { return runtime::List(std::move(items_)); }

 private:
  int64_t lineNo_ = 0;
  std::vector<Value> items_;
};

// Appends each row with its line feed. On failure text may hold the rows before the bad one, and
// the callers drop it.
bool encodeRows(const Value& rows, std::string* text, std::string* err) {
  for (const Value& row : rows.AsList()->Snapshot()) {
    if (!jsonBytes(row, text, err)) return false;
    text->push_back('\n');
  }
  return true;
}

// pending carries a line over chunk borders, so a line cut by the 64 KiB buffer is parsed only
// once the rest has arrived. Every failure after the open leaves the loop with err set, so the
// file is closed in one place.
Outcome jsonlRead(Args args) {
  if (args.empty()) return jsonlErr("jsonl.read(path)");
  std::string path = displayText(args[0]);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return jsonlErr(osErrorText("open", path, errno));
  LineReader lines;
  std::string pending;
  std::string err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osErrorText("read", path, errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty() && pending.size() > kMaxLine) {
        err = "bufio.Scanner: token too long";
      } else if (!pending.empty()) {
        // The last line may lack its line feed. The result can be ignored because a failed Line
        // fills err, which is tested after the close.
        lines.Line(pending, &err);
      }
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool failed = false;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        // Tested after each chunk and not just at a line feed, so an endless line is stopped with
        // at most one buffer above the limit in memory.
        if (pending.size() > kMaxLine) {
          err = "bufio.Scanner: token too long";
          failed = true;
        }
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (pending.size() > kMaxLine) {
        err = "bufio.Scanner: token too long";
        failed = true;
        break;
      }
      if (!lines.Line(pending, &err)) {
        failed = true;
        break;
      }
      pending.clear();
    }
    if (failed) break;
  }
  ::close(fd);
  if (!err.empty()) return jsonlErr(err);
  return runtime::Ok(lines.Result());
}

// Makes the parent directory of `path` and its missing ancestors (0755); failures are
// left for the write to report.
void makeParents(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos || sep == 0) return;
  std::string parent = path.substr(0, sep);
  if (parent == ".") return;
  // For a/b/c.jsonl the parent is a/b, and the loop makes a, then a/b, as mkdir makes one level
  // only. Starting at 1 keeps a leading slash from giving an empty name.
  for (size_t i = 1; i <= parent.size(); ++i) {
    if (i == parent.size() || parent[i] == '/' || parent[i] == '\\') {
      ::mkdir(parent.substr(0, i).c_str(), 0755);
    }
  }
}

Outcome jsonlWrite(Args args) {
  if (args.size() < 2 || !args[1].IsList()) return jsonlErr("jsonl.write(path, rows)");
  if (holdsSecret(args.first(2))) return secretAsData(kKind);
  std::string text;
  std::string err;
  // Encoding comes before makeParents, so a row that fails leaves no new directories behind.
  if (!encodeRows(args[1], &text, &err)) return jsonlErr(err);
  std::string path = displayText(args[0]);
  makeParents(path);
  if (!writeWholeFile(path, text, &err)) return jsonlErr(err);
  return runtime::Ok(runtime::Unit());
}

Outcome jsonlAppend(Args args) {
  if (args.size() < 2) return jsonlErr("jsonl.append(path, row)");
  if (holdsSecret(args.first(2))) return secretAsData(kKind);
  std::string text;
  std::string err;
  if (!jsonBytes(args[1], &text, &err)) return jsonlErr(err);
  text.push_back('\n');
  std::string path = displayText(args[0]);
  // O_APPEND puts the row after whatever the file holds at the time of the write; O_CREAT makes a
  // missing file but not its parent directories.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return jsonlErr(osErrorText("open", path, errno));
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // close may change errno, so the value from the write is kept first.
  int werr = errno;
  ::close(fd);
  if (n < 0) return jsonlErr(osErrorText("write", path, werr));
  return runtime::Ok(runtime::Unit());
}

Outcome jsonlParse(Args args) {
  if (args.empty()) return jsonlErr("jsonl.parse(text)");
  std::string text = displayText(args[0]);
  LineReader lines;
  std::string err;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    // A text that ends in a line feed gives one last empty line, which is skipped; in the same way
    // an empty text gives an empty list.
    if (!lines.Line(rest.substr(0, nl), &err)) return jsonlErr(err);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return runtime::Ok(lines.Result());
}

Outcome jsonlStringify(Args args) {
  if (args.empty() || !args[0].IsList()) return runtime::Str("");
  std::string text;
  std::string err;
  if (!encodeRows(args[0], &text, &err)) return jsonlErr(err);
  return runtime::Str(text);
}

}  // namespace

Value packageJSONL(runtime::Env* /*env*/) {
  Value m = pkg();
  set(m, "read", jsonlRead, 1);
  set(m, "write", jsonlWrite, 2);
  set(m, "append", jsonlAppend, 2);
  set(m, "parse", jsonlParse, 1);
  set(m, "stringify", jsonlStringify, 1);
  return m;
}

}  // namespace vorn::stdlib
