/*
 * Turns paths into runnable script functions. DiscoverFiles yields the absolute file names,
 * LoadScriptFile parses and compiles one source into a ScriptFile, SelectFuncs picks names from
 * its function map, and RunScriptFunc executes one function. A ScriptFile must be loaded before
 * there is anything to select or run. The remaining functions are text and path helpers that keep
 * no state between calls.
 */
#include "vorn/script_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "vm/vm.h"
#include "vorn/check.h"
#include "vorn/large_stack.h"

namespace vorn {

namespace fs = std::filesystem;

using runtime::HostErr;
using runtime::MakeError;

bool HasRunnerStem(std::string_view path, std::string_view prefix, std::string_view suffix) {
  size_t slash = path.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".vorn" comes off first, then one ".kelt" beneath it: "a/math_test.kelt.vorn" and
  // "math_test.kelt" both leave "math_test".
  if (stem.ends_with(".vorn")) {
    stem.remove_suffix(5);
    if (stem.ends_with(".kelt")) stem.remove_suffix(5);
  } else if (stem.ends_with(".kelt")) {
    stem.remove_suffix(5);
  } else {
    return false;
  }
  // An empty prefix or suffix matches every stem, because each string starts and ends with the
  // empty one.
  return stem.ends_with(suffix) || stem.starts_with(prefix);
}

std::string AbsoluteOrSame(const std::string& path) {
  std::string abs;
  std::string err;
  return AbsolutePath(path, &abs, &err) ? abs : path;
}

std::string RelativeToCwd(const std::string& path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return path;
  // Works on the path text alone: with a working directory of /w, "/w/a/t.vorn" becomes
  // "a/t.vorn". The result is empty when no relative form exists, for instance when `path` is
  // itself relative.
  fs::path rel = fs::path(path).lexically_relative(cwd);
  return rel.empty() ? path : rel.string();
}

bool LeadingInt(std::string_view text, int64_t* out) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  if (end == start) return false;
  uint64_t mag = 0;
  auto res = std::from_chars(text.data() + start, text.data() + end, mag);
  bool neg = text[0] == '-';
  // The negative range reaches one further than the positive, so the magnitude is read unsigned
  // and -9223372036854775808 still fits. `*out` is written only on success.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (res.ec != std::errc() || mag > limit) return false;
  *out = neg ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The views point into `text`, whose storage must outlive them. "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string Pad(std::string_view text, size_t width, bool left) {
  size_t runes = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é"
    // counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) runes++;
  }
  // The comparison keeps the unsigned subtraction from wrapping when the text is already wider
  // than `width`.
  std::string fill(runes < width ? width - runes : 0, ' ');
  return left ? std::string(text) + fill : fill + std::string(text);
}

HostErr DiscoverFiles(const std::vector<std::string>& paths, bool (*accept)(std::string_view),
                      std::initializer_list<std::string_view> skip,
                      std::vector<std::string>* files) {
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    std::string abs = AbsoluteOrSame(path);
    // Only the first path with a given absolute text is added, so a file named directly and found
    // again under a listed directory appears once.
    if (seen.insert(abs).second) files->push_back(abs);
  };
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return MakeError("stat " + p + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) {
      if (accept(p)) add(p);
      continue;
    }
    HostErr err = WalkTree(p, skip, [&](const std::string& path) {
      if (accept(path)) add(path);
      return HostErr();
    });
    if (err) return err;
  }
  std::sort(files->begin(), files->end());
  return nullptr;
}

HostErr LoadScriptFile(const std::string& path, std::string_view source, const Options& opts,
                       const std::function<void(runtime::Env*)>& prepare, ScriptFile* out) {
  parse::FileResult parsed = parse::ParseFile(path, source);
  if (parsed.errs.HasErrors()) return MakeError("parse: " + parsed.errs.Error());
  // A parse failure has returned by now, leaving `out` untouched.
  out->ctx = New(opts);
  runtime::Env* env = out->ctx.Env();
  // `prepare` has to run before compilation because the compiler is handed this same environment.
  if (prepare) prepare(env);
  compile::CompileResult compiled = compile::CompileFileLib(parsed.file, env);
  if (compiled.errs.HasErrors()) return MakeError("compile: " + compiled.errs.Error());
  out->funcs.clear();
  for (auto& [name, fn] : compiled.program.Funcs) out->funcs.emplace(name, fn);
  return nullptr;
}

std::vector<std::string> SelectFuncs(const ScriptFile& file, std::string_view prefix,
                                     std::string_view filter) {
  std::vector<std::string> names;
  // The map iterates in key order, which gives the byte order promised to callers without a sort.
  for (const auto& [name, fn] : file.funcs) {
    if (!name.starts_with(prefix) || fn->arity != 0) continue;
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    names.push_back(name);
  }
  return names;
}

runtime::Outcome RunScriptFunc(runtime::Env* env, runtime::FuncObj* fn) {
  // The raw pointers are captured by value and used on the other thread, so the caller must keep
  // `env` and `fn` alive until this returns.
  return RunOnLargeStack([env, fn] {
    vm::VM machine(env);
    return machine.RunFunc(fn, {});
  });
}

}  // namespace vorn
