/*
 * Expands the given paths into one list of files, checks each file by itself and folds the
 * outcomes into a single error. CheckPathsOpts builds the whole list first, through WalkTree for
 * directories, so a path that cannot be examined ends the command before any file is checked.
 * checkFile then parses, infers and compiles one file in its own context, and the loop turns the
 * resulting counts into report lines. A failing file does not stop that loop; only the first
 * failure is kept for the return value.
 */
#include "vorn/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <utility>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "pkgman/pkgman.h"
#include "types/types.h"
#include "vorn/std_streams.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

using runtime::HostErr;
using runtime::MakeError;

std::string JoinPath(const std::string& dir, const std::string& name) {
  // "/" and "a" give "/a", not "//a"; "src" and "a" give "src/a".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The last element of a path, trailing slashes ignored.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/" itself gives an empty name, which matches neither "vendor" nor ".git".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool Skipped(std::string_view name, std::initializer_list<std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

// Does not test `dir` itself against `skip`: WalkTree does that for the root, the loop below for
// subdirectories.
HostErr WalkDir(const std::string& dir, std::initializer_list<std::string_view> skip,
                const std::function<HostErr(const std::string&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return MakeError("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; without
  // the test of `ec` after it, a partly read directory would pass for a complete one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return MakeError("read " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = JoinPath(dir, name);
    struct stat st;
    // lstat reports a link to a directory as a link, so it goes to `visit` and a cycle of links
    // cannot make the recursion endless.
    if (::lstat(path.c_str(), &st) != 0) {
      return MakeError("lstat " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (Skipped(name, skip)) continue;
      if (HostErr err = WalkDir(path, skip, visit)) return err;
    } else if (HostErr err = visit(path)) {
      return err;
    }
  }
  return nullptr;
}

bool StrictFromEnv() {
  for (const char* name : {"VORN_STRICT", "KELT_STRICT"}) {
    const char* v = std::getenv(name);
    // Only the exact text "1" counts; "true" or an empty value leaves strict mode as the caller
    // set it.
    if (v != nullptr && std::string_view(v) == "1") return true;
  }
  return false;
}

// The entries that have a type, by name, so that listings are stable.
std::vector<std::pair<std::string, types::TypeRef>> Typed(
    const std::unordered_map<std::string, types::TypeRef>& m) {
  std::vector<std::pair<std::string, types::TypeRef>> v;
  for (const auto& [name, t] : m) {
    if (t != nullptr) v.emplace_back(name, t);
  }
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

// One file's check: parsing, inference, then the compiler's own checks (what `run`
// would refuse before running), without running anything.
struct FileCheck {
  HostErr readErr;   // the file could not be read
  types::Info info;  // inference's result (empty after parse errors)
  diag::List diags;  // every diagnostic, each once, in the order found
  size_t errors = 0;
  size_t warnings = 0;
};

// The compiler's package services, except that a package that is not installed is
// reported, never fetched: checking changes nothing.
std::shared_ptr<const compile::PackageHooks> checkHooks() {
  // Edits a local copy, keeping the other hooks. New installs the package hooks, so this must run
  // after the first New, as it does in checkFile.
  compile::PackageHooks hooks = compile::GetPackageHooks();
  hooks.FindInstalledPackage = [](const std::string& projectDir, const std::string& name) {
    pkgman::Installed found = pkgman::FindInstalledPackage(projectDir, name, false);
    return compile::FoundPackage{found.dir, found.entry, found.err};
  };
  return std::make_shared<const compile::PackageHooks>(std::move(hooks));
}

// Severity is not compared: when place and text agree, the diagnostic found first decides whether
// it counts as an error or a warning.
bool sameDiagnostic(const diag::Diagnostic& a, const diag::Diagnostic& b) {
  return a.File == b.File && a.Pos.Line == b.Pos.Line && a.Pos.Column == b.Pos.Column &&
         a.Message == b.Message;
}

FileCheck checkFile(const std::string& path) {
  FileCheck c;
  std::string source;
  if ((c.readErr = ReadFileText(path, &source))) return c;
  parse::FileResult parsed = parse::ParseFile(path, source);
  if (parsed.errs.HasErrors()) {
    c.diags = std::move(parsed.errs);
  } else {
    // Compiling follows even when inference reported errors, so one check shows the findings of
    // both.
    c.info = types::Infer(parsed.file);
    c.diags = c.info.Diags;
    // A fresh environment, as `run` gives the file, which compiling only fills with
    // definitions.
    Context ctx = New(Options{});
    std::string abs;
    std::string absErr;
    // The manifest search starts in the script's own directory: for "/p/src/a.vorn" it tries
    // "/p/src", then "/p", then "/". If no absolute path can be made, ProjectDir stays as New left
    // it.
    if (AbsolutePath(path, &abs, &absErr)) {
      ctx.Env()->ProjectDir = DetectProjectDir(std::filesystem::path(abs).parent_path().string());
    }
    compile::CompileResult compiled = compile::CompileFileLib(parsed.file, ctx.Env(), checkHooks());
    for (diag::Diagnostic& d : compiled.errs) {
      bool seen = false;
      // The list grows as the loop runs, so repeats among the compiler's own diagnostics are
      // dropped too.
      for (const diag::Diagnostic& have : c.diags) seen = seen || sameDiagnostic(have, d);
      if (!seen) c.diags.Add(std::move(d));
    }
  }
  // Counted after merging, so a problem reported by both inference and the compiler adds one to
  // the totals, not two.
  for (const diag::Diagnostic& d : c.diags) {
    (d.Severity == diag::Severity::kError ? c.errors : c.warnings)++;
  }
  return c;
}

}  // namespace

bool IsScriptPath(std::string_view path) {
  return path.ends_with(".vorn") || path.ends_with(".kelt");
}

HostErr WalkTree(const std::string& root, std::initializer_list<std::string_view> skip,
                 const std::function<HostErr(const std::string& path)>& visit) {
  if (Skipped(BaseName(root), skip)) return nullptr;
  return WalkDir(root, skip, visit);
}

HostErr CheckPathsOpts(const std::vector<std::string>& paths, bool showTypes, bool strict,
                       std::ostream& out, std::ostream& err) {
  if (paths.empty()) return MakeError("no paths");
  strict = strict || StrictFromEnv();

  std::vector<std::string> files;
  for (const std::string& p : paths) {
    struct stat st;
    // stat follows links, so a link to a directory named by the caller is walked, unlike one met
    // inside the walk.
    if (::stat(p.c_str(), &st) != 0) return MakeError("stat " + p + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) {
      // A file named outright is taken whatever its ending; IsScriptPath filters only what a walk
      // finds.
      files.push_back(p);
      continue;
    }
    HostErr walk_err = WalkTree(p, {"vendor", ".git"}, [&files](const std::string& path) {
      if (IsScriptPath(path)) files.push_back(path);
      return HostErr();
    });
    if (walk_err) return walk_err;
  }

  HostErr kept;
  int processed = 0;
  for (const std::string& file : files) {
    FileCheck r = checkFile(file);
    if (r.readErr) {
      std::string text = r.readErr->Message();
      if (!kept) kept = MakeError(file + ": " + text);
      err << "FAIL  " << file << " — " << text << "\n";
      continue;
    }
    for (const diag::Diagnostic& d : r.diags) err << d.String() << "\n";
    if (r.errors > 0) {
      std::string why = std::to_string(r.errors) + " error(s)";
      if (!kept) kept = MakeError(file + ": " + why);
      err << "FAIL  " << file << " — " << why << "\n";
      continue;
    }
    // Reached by files without errors, including those strict mode fails below. Every other file
    // sets `kept`, so a zero count with no kept error means the list was empty.
    processed++;
    size_t warnings = r.warnings;
    // Tested before `showTypes`: a file with 2 warnings in strict mode gets a FAIL line and no
    // type listing.
    if (strict && warnings > 0) {
      std::string why = std::to_string(warnings) + " type warning(s) (--strict)";
      if (!kept) kept = MakeError(file + ": " + why);
      err << "FAIL  " << file << " — " << why << "\n";
    } else if (showTypes) {
      out << "// " << file << "\n";
      for (const auto& [name, t] : Typed(r.info.Bindings)) {
        out << "  " << name << " : " << types::String(t) << "\n";
      }
      for (const auto& [name, t] : Typed(r.info.FnRet)) {
        out << "  fn " << name << " -> " << types::String(t) << "\n";
      }
    } else if (warnings == 0) {
      out << "ok    " << file << "\n";
    } else {
      out << "ok    " << file << " (" << warnings << " warning(s))\n";
    }
  }
  // Pushes the results out before the caller writes the final error to the other stream.
  out.flush();
  if (kept) return kept;
  if (processed == 0) return MakeError("no .vorn files");
  return nullptr;
}

int cmdCheckPaths(const std::vector<std::string>& paths, bool showTypes, bool strict) {
  HostErr e = CheckPathsOpts(paths, showTypes, strict, vorn::StdOut(), vorn::StdErr());
  if (!e) return 0;
  vorn::StdErr() << e->Message() << "\n";
  return 1;
}

}  // namespace vorn
