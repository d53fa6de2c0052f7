// The `io` package: the process's standard input whole or by lines, writing to the
// environment's standard-error stream, and terminal tests of the three standard streams.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/fs_util.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "io";
// A line and its line feed must fit this buffer.
constexpr size_t kMaxLine = 10 * 1024 * 1024;

// Reads standard input to its end, handing each chunk to `take`; false when `take`
// refuses or a read fails (with the message in *err).
template <typename Take>
bool readStdin(Take take, std::string* err) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = "read /dev/stdin: " + fsutil::reason(errno);
      return false;
    }
    if (n == 0) return true;
    if (!take(std::string_view(buf, static_cast<size_t>(n)), err)) return false;
  }
}

Outcome readAll(Args) {
  std::string all;
  std::string err;
  bool ok = readStdin([&](std::string_view chunk, std::string*) {
    all.append(chunk);
    return true;
  }, &err);
  if (!ok) return errRes(err, kKind);
  return runtime::Ok(runtime::Str(all));
}

Outcome readLines(Args) {
  std::vector<Value> out;
  std::string line;
  auto finish = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(runtime::Str(line));
    line.clear();
  };
  std::string err;
  bool ok = readStdin([&](std::string_view chunk, std::string* e) {
    for (char c : chunk) {
      if (c == '\n') {
        finish();
        continue;
      }
      line.push_back(c);
      // The carriage return that ends a line counts towards the cap, its line feed not.
      if (line.size() >= kMaxLine) {
        *e = "io.lines: line longer than " + std::to_string(kMaxLine - 1) + " bytes";
        return false;
      }
    }
    return true;
  }, &err);
  if (!ok) return errRes(err, kKind);
  if (!line.empty()) finish();
  return runtime::Ok(runtime::List(std::move(out)));
}

std::string joined(Args a) {
  std::string text;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) text += ' ';
    text += a[i].String();
  }
  return text;
}

}  // namespace

Value packageIO(Env* env) {
  Value p = pkg();
  set(p, "stdin", readAll, 0);
  set(p, "lines", readLines, 0);
  set(p, "eprint", [env](Args a) -> Outcome {
    std::string text = joined(a);
    if (!text.empty() && env->Stderr) env->Stderr->Write(text);
    return runtime::Unit();
  }, -1);
  set(p, "eprintln", [env](Args a) -> Outcome {
    if (env->Stderr) env->Stderr->Write(joined(a) + "\n");
    return runtime::Unit();
  }, -1);
  set(p, "is_tty", [](Args a) -> Outcome {
    std::string name = !a.empty() && a[0].IsStr() ? std::string(a[0].S()) : "stdin";
    int fd = name == "stdin" ? 0 : name == "stdout" ? 1 : name == "stderr" ? 2 : -1;
    if (fd < 0) {
      return Outcome(runtime::MakeError("is_tty: unknown stream " + runtime::QuoteString(name) +
                                        " (use \"stdin\", \"stdout\", or \"stderr\")"));
    }
    struct termios t;
    return runtime::Bool(::tcgetattr(fd, &t) == 0);
  }, -1);
  return p;
}

}  // namespace vorn::stdlib
