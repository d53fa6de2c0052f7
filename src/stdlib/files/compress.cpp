// The `compress` package: gzip and zlib streams of data held in memory. Expanding
// stops at a fixed cap, and output beyond it is an error rather than a silent cut.
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/gz.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "compress";
// 100 MiB of expanded data. The cap bounds memory when a small input expands enormously.
constexpr size_t kCap = 104857600;

// Shared by gunzip and inflate, which differ only in the reader type. Reader must be built from a
// byte source, and its Read must return a negative number on failure and 0 at the end.
template <typename Reader>
Outcome expand(Args a, const char* member) {
  if (a.empty()) return errRes(std::string("compress.") + member + "(data)", kKind);
  // Declared before the reader, so the input bytes are still there for as long as the reader
  // exists.
  std::string data = a[0].String();
  Reader r(gz::memoryReader(data));
  std::string err;
  if (!r.Start(&err)) return errRes(err, kKind);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    long n = r.Read(buf, sizeof buf, &err);
    // A failure partway drops what was expanded before it; the script gets the error and no
    // partial data.
    if (n < 0) return errRes(err, kKind);
    if (n == 0) break;
    // Tested before appending, so out stays within the cap. Output of exactly 104857600 bytes
    // still passes.
    if (out.size() + static_cast<size_t>(n) > kCap) {
      return errRes(std::string("compress.") + member + ": output exceeds limit of " +
                        std::to_string(kCap) + " bytes",
                    kKind);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return runtime::Ok(runtime::Str(out));
}

}  // namespace

Value packageCompress() {
  Value p = pkg();
  set(p, "gzip", [](Args a) -> Outcome {
    if (a.empty()) return errRes("compress.gzip(data)", kKind);
    return runtime::Ok(runtime::Str(gz::gzipBytes(a[0].String())));
  }, 1);
  set(p, "gunzip", [](Args a) { return expand<gz::GzipReader>(a, "gunzip"); }, 1);
  set(p, "deflate", [](Args a) -> Outcome {
    if (a.empty()) return errRes("compress.deflate(data)", kKind);
    // Produces the zlib format, which is what inflate reads through ZlibReader; gunzip uses a
    // different reader.
    return runtime::Ok(runtime::Str(gz::zlibBytes(a[0].String())));
  }, 1);
  set(p, "inflate", [](Args a) { return expand<gz::ZlibReader>(a, "inflate"); }, 1);
  return p;
}

}  // namespace vorn::stdlib
