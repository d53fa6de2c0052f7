// New, RunFile and RunSource: making a host context and turning the way a run ended
// into an error value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "pkgman/pkgman.h"
#include "stdlib/pkg.h"
#include "vm/vm.h"
#include "vorn/large_stack.h"
#include "vorn/vorn.h"

namespace vorn {

namespace fs = std::filesystem;

using runtime::HostErr;
using runtime::Outcome;
using runtime::Value;

std::string ExitError::Message() const {
  if (Err != nullptr) return Err->Message();
  if (Code == 0) return "";
  return "exit " + std::to_string(Code);
}

const ExitError* AsExitError(const HostErr& err) {
  return dynamic_cast<const ExitError*>(err.get());
}

const DiagnosticsError* AsDiagnosticsError(const HostErr& err) {
  return dynamic_cast<const DiagnosticsError*>(err.get());
}

namespace {

// An absolute path without empty, "." or ".." parts and without a trailing slash (or
// "/" itself): what AbsolutePath gives, searched upwards with plain string steps.
bool isPlainAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    // p[from, i) is the part before this slash (or the end).
    size_t from = p.rfind('/', i - 1) + 1;
    std::string_view part = p.substr(from, i - from);
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

std::string DetectProjectDir(const std::string& start) {
  if (isPlainAbsolute(start)) {
    std::string dir = start;
    std::string file;
    while (true) {
      for (const char* manifest : {"vorn.json", "kelt.json"}) {
        file = dir == "/" ? "/" : dir + "/";
        file += manifest;
        struct stat st;
        if (::lstat(file.c_str(), &st) == 0) return dir;
      }
      if (dir == "/") return start;
      size_t slash = dir.rfind('/');
      dir.resize(slash == 0 ? 1 : slash);
    }
  }
  fs::path dir(start);
  while (true) {
    for (const char* manifest : {"vorn.json", "kelt.json"}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / manifest, ec))) return dir.string();
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return start;
    dir = parent;
  }
}

bool AbsolutePath(const std::string& path, std::string* out, std::string* err) {
  if (isPlainAbsolute(path)) {  // already what the general way would make of it
    *out = path;
    return true;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) {
    *err = ec.message();
    return false;
  }
  *out = abs.lexically_normal().string();
  return true;
}

namespace {

// Appends what is left of `fd`, read in pieces; an errno, or 0 at the end. Apart from
// ReadFileText so that its usual path carries no large buffer on the stack.
[[gnu::noinline]] int readRest(int fd, std::string* text) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

HostErr ReadFileText(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::MakeError("open " + path + ": " + std::strerror(errno));
  std::string text;
  int e = 0;
  // A regular file is read straight into a string of its size; what follows (a file
  // that grew meanwhile), and a file of no known size, in pieces.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < text.size()) {
      ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      have += static_cast<size_t>(n);
    }
    const bool filled = have == text.size();
    text.resize(have);
    if (e == 0 && filled) e = readRest(fd, &text);
  } else {
    e = readRest(fd, &text);
  }
  ::close(fd);
  if (e != 0) return runtime::MakeError("read " + path + ": " + std::strerror(e));
  *out = std::move(text);
  return nullptr;
}

namespace {

// Gives the compiler the package manager's lookups for named packages, and tells it
// which standard packages this build holds, so that importing one that is missing names
// the reason instead of failing as a withheld capability.
void installPackageHooks() {
  // A function-local static rather than std::call_once, whose glibc part makes a futex
  // system call after every first run.
  static const bool installed = [] {
    compile::PackageHooks hooks = pkgman::CompilerHooks();
    hooks.PackageAvailable = [](std::string_view name) { return stdlib::IsPackageAvailable(name); };
    compile::SetPackageHooks(std::move(hooks));
    return true;
  }();
  (void)installed;
}

}  // namespace

Context New(Options opts) {
  installPackageHooks();
  Context c;
  c.env_ = runtime::NewEnv();
  runtime::Env* env = c.env_.get();
  if (opts.Stdout) env->Stdout = opts.Stdout;
  if (opts.Stderr) env->Stderr = opts.Stderr;
  stdlib::SetToolchainVersion(kVersion);
  stdlib::Register(env, stdlib::Options{opts.HTTPClient, opts.Environ, opts.LLMBaseURL});
  if (opts.LLMDo) env->LLMDo = opts.LLMDo;
  vm::InstallCallHook(env);
  std::vector<Value> args;
  args.reserve(opts.Args.size());
  for (const std::string& a : opts.Args) args.push_back(runtime::Str(a));
  env->SetShared("args", runtime::List(std::move(args)));
  if (opts.ProjectFromWorkingDir) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) env->ProjectDir = DetectProjectDir(cwd.string());
  }
  c.opts_ = std::move(opts);
  return c;
}

std::shared_ptr<runtime::Context> Context::EnvContext() const { return env_->GetContext(); }

HostErr Context::RunFile(std::shared_ptr<runtime::Context> ctx, const std::string& path) {
  if (ctx == nullptr) ctx = runtime::Context::Background();
  if (ctx->Done()) return runtime::MakeError(ctx->Err());
  std::string abs;
  std::string absErr;
  if (AbsolutePath(path, &abs, &absErr)) {
    env_->ProjectDir = DetectProjectDir(fs::path(abs).parent_path().string());
  }
  // Vendored packages run only while they match the hashes "vorn.lock" recorded.
  if (!env_->ProjectDir.empty()) {
    struct stat st;
    if (::stat((env_->ProjectDir + "/vorn.lock").c_str(), &st) == 0) {
      if (std::string err = pkgman::VerifyLock(env_->ProjectDir); !err.empty()) {
        return runtime::MakeError(err);
      }
    }
  }
  std::string source;
  if (HostErr err = ReadFileText(path, &source)) return err;
  return RunSource(std::move(ctx), path, source);
}

HostErr Context::RunSource(std::shared_ptr<runtime::Context> ctx, std::string_view file,
                           std::string_view source) {
  if (ctx == nullptr) ctx = runtime::Context::Background();
  if (ctx->Done()) return runtime::MakeError(ctx->Err());
  env_->SetContext(ctx);
  parse::FileResult parsed = parse::ParseFile(file, source);
  if (parsed.errs.HasErrors()) return std::make_shared<DiagnosticsError>(std::move(parsed.errs));
  compile::CompileResult compiled = compile::CompileFile(parsed.file, env_.get());
  if (compiled.errs.HasErrors()) {
    return std::make_shared<DiagnosticsError>(std::move(compiled.errs));
  }
  runtime::Env* env = env_.get();
  runtime::FuncObj* mainFn = compiled.program.Main.get();
  Outcome out = RunOnLargeStack([env, mainFn, ctx] {
    runtime::ThreadContext scope(ctx);
    vm::VM machine(env);
    return machine.RunFunc(mainFn, {});
  });
  if (out.err != nullptr) {
    if (const auto* sig = dynamic_cast<const runtime::ExitSignal*>(out.err.get())) {
      if (sig->Msg.empty() || sig->Code == 0)
        return std::make_shared<ExitError>(sig->Code, nullptr);
      return std::make_shared<ExitError>(sig->Code, runtime::MakeError(sig->Msg));
    }
    if (ctx->Done()) return runtime::MakeError(ctx->Err());
    return out.err;
  }
  if (out.value.IsResult() && !out.value.AsResult()->ok) {
    return std::make_shared<ExitError>(1, runtime::MakeError(out.value.AsResult()->err.String()));
  }
  return nullptr;
}

}  // namespace vorn
