// Imports, resolved while the importing file compiles: standard packages (already
// globals of the Env), named packages found through the package manager's hooks, and
// path modules compiled once per program into an Env of their own. Inside a named
// package, modules lack the restricted packages its capabilities do not grant and may
// not import files outside the package's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "compile/codegen.h"
#include "parse/parser.h"
#include "runtime/package_names.h"
#include "runtime/quote.h"

namespace vorn::compile {

namespace fs = std::filesystem;
using runtime::Value;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// The directory part of a path, as filepath.Dir: "." when there is none.
std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

bool currentDir(std::string* out) {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return false;
  *out = p.string();
  return true;
}

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The whole file, or false with a message in the platform's words.
bool readFile(const std::string& path, std::string* out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = "open " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *err = "read " + path + ": " + std::generic_category().message(EISDIR);
    return false;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = "read " + path + ": " + std::generic_category().message(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

// The global a path module binds when the import has no alias: the file's base name
// without its extension, with "-" turned into "_".
std::string moduleBindName(const std::string& modulePath) {
  std::string base = modulePath.substr(modulePath.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  std::replace(base.begin(), base.end(), '-', '_');
  return base;
}

bool isPubDecl(const ast::Decl* d) {
  switch (d->tag) {
    case ast::Tag::kFnDecl:
      return static_cast<const ast::FnDecl*>(d)->Pub;
    case ast::Tag::kTypeDecl:
      return static_cast<const ast::TypeDecl*>(d)->Pub;
    case ast::Tag::kEnumDecl:
      return static_cast<const ast::EnumDecl*>(d)->Pub;
    default:
      return false;
  }
}

// The module value: the module's exported functions, types and enums by name.
Value moduleExports(const ast::File& f, const Program& prog, runtime::Env* modEnv) {
  bool anyPub = false;
  for (const ast::Decl* d : f.Decls) anyPub = anyPub || (d != nullptr && isPubDecl(d));
  Value mod = runtime::NewMap();
  for (const ast::Decl* d : f.Decls) {
    if (d == nullptr || (anyPub && !isPubDecl(d))) continue;
    switch (d->tag) {
      case ast::Tag::kFnDecl: {
        const std::string& name = static_cast<const ast::FnDecl*>(d)->Name;
        if (name == "main") break;
        auto it = prog.Funcs.find(name);
        if (it != prog.Funcs.end()) mod.AsMap()->Set(name, runtime::Func(it->second));
        break;
      }
      case ast::Tag::kTypeDecl: {
        const std::string& name = static_cast<const ast::TypeDecl*>(d)->Name;
        if (runtime::Ref<runtime::TypeInfo> ti = modEnv->GetType(name)) {
          mod.AsMap()->Set(name, runtime::TypeInfoValue(ti));
        }
        break;
      }
      case ast::Tag::kEnumDecl: {
        const std::string& name = static_cast<const ast::EnumDecl*>(d)->Name;
        Value v;
        if (modEnv->Get(name, &v)) mod.AsMap()->Set(name, std::move(v));
        break;
      }
      default:
        break;
    }
  }
  return mod;
}

}  // namespace

// ---- Paths and names ----------------------------------------------------------------

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool ValidPackageName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg.empty() || seg[0] == '.' || seg[0] == '-') return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '.';
      if (!ok) return false;
    }
    i = j + 1;
  }
  return true;
}

bool pathWithin(const std::string& root, const std::string& target) {
  auto canonical = [](const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::path(CleanPath(p)), ec);
    if (ec) c = fs::absolute(fs::path(CleanPath(p)), ec);
    return CleanPath(c.string());
  };
  const std::string r = canonical(root);
  const std::string t = canonical(target);
  if (t == r) return true;
  if (r == "/") return isAbs(t);
  return startsWith(t, r + "/");
}

// ---- Module environments ------------------------------------------------------------

std::shared_ptr<runtime::Env> cloneEnvForModule(runtime::Env* parent) {
  std::shared_ptr<runtime::Env> m = runtime::NewEnv();
  m->Stdout = parent->Stdout;
  m->Stderr = parent->Stderr;
  m->HTTPClient = parent->HTTPClient;
  m->Environ = parent->Environ;
  m->LLMBaseURL = parent->LLMBaseURL;
  m->LLMDo = parent->LLMDo;
  m->Call = parent->Call;
  m->Modules = parent->Modules;
  m->SetContext(parent->GetContext());
  m->ImportStack = parent->ImportStack;
  m->ProjectDir = parent->ProjectDir;
  m->PackageRoot = parent->PackageRoot;
  parent->CopyHostSharedInto(m.get());
  return m;
}

// A named package's module keeps only what its grants allow: a withheld package is
// removed (importing it fails at compile time), and a package with withheld members is
// replaced, in this module only, by a copy whose withheld members fail when called.
void applyPackageCapabilities(runtime::Env* env, const std::string& packageDir,
                              const PackageHooks& hooks) {
  std::vector<std::string> caps;
  if (hooks.LoadCapabilities) caps = hooks.LoadCapabilities(packageDir);
  for (const std::string& name : runtime::PackageTableNames()) {
    PackageAccess access;
    if (hooks.Access) {
      access = hooks.Access(caps, name);
    } else {
      access.withheldBy = name;
    }
    if (!access.withheldBy.empty()) {
      env->RevokeHost(name);
      continue;
    }
    if (access.deniedMembers.empty()) continue;
    Value pkg;
    if (!env->Get(name, &pkg) || !pkg.IsMap()) continue;
    Value copy = runtime::NewMap();
    for (auto& [key, val] : pkg.AsMap()->Entries()) copy.AsMap()->Set(key, val);
    for (const auto& [member, grant] : access.deniedMembers) {
      if (!copy.AsMap()->Has(member)) continue;
      std::string msg = "capability denied: " + name + "." + member + " needs the " +
                        runtime::QuoteString(grant) + " capability (declare capabilities in vorn.json)";
      copy.AsMap()->Set(member, runtime::MakeBuiltin(member, -1, [msg](runtime::Args) {
        return runtime::Outcome(runtime::MakeError(msg));
      }));
    }
    runtime::MakeReadOnly(copy, "package " + runtime::QuoteString(name));
    // Shared, so that the package's own path modules inherit the restricted copy.
    env->SetShared(name, std::move(copy));
  }
}

void RunAsNamedPackage(runtime::Env* env, const std::string& packageDir,
                       const std::vector<std::string>& caps) {
  PackageHooks hooks = GetPackageHooks();
  hooks.LoadCapabilities = [caps](const std::string&) { return caps; };
  env->PackageRoot = packageDir;
  applyPackageCapabilities(env, packageDir, hooks);
}

// ---- Import resolution --------------------------------------------------------------

// The grant a named package's module lacks for the standard package `pkg`; empty
// outside named packages and when nothing is withheld.
std::string Compiler::withheldBy(const std::string& pkg) const {
  if (env->PackageRoot.empty()) return "";
  if (!hooks || !hooks->Access) return pkg;
  std::vector<std::string> caps;
  if (hooks->LoadCapabilities) caps = hooks->LoadCapabilities(env->PackageRoot);
  return hooks->Access(caps, pkg).withheldBy;
}

// How the author of a named package gets the withheld package `pkg`: naming it in the
// manifest's capabilities, or naming the grant that covers it ("fs" for a file reader).
std::string Compiler::grantAdvice(const std::string& pkg) const {
  std::string grant = withheldBy(pkg);
  if (grant.empty() || grant == pkg) return "declare capabilities in vorn.json";
  return "declare the " + runtime::QuoteString(grant) + " capability in vorn.json";
}

void Compiler::compileImport(ast::ImportDecl* d) {
  const std::string& p = d->Path;
  const token::Pos pos = d->Pos();
  if (env == nullptr) {
    errorf(pos, "import " + runtime::QuoteString(p) + " needs an environment to compile into");
    return;
  }
  if (!d->IsPath) {
    if (runtime::IsPackageName(p)) {
      // Inside a named package a withheld package is refused for that reason first,
      // whether or not this build holds it.
      if (!withheldBy(p).empty()) {
        errorf(pos, "capability denied: package " + runtime::QuoteString(p) + " not available in this " +
                        "module (" + grantAdvice(p) + ")");
        return;
      }
      if (hooks && hooks->PackageAvailable && !hooks->PackageAvailable(p)) {
        errorf(pos, "package " + runtime::QuoteString(p) + " is not available in this build");
        return;
      }
      Value pkg;
      if (!env->Get(p, &pkg)) {
        errorf(pos, "capability denied: package " + runtime::QuoteString(p) + " not available in this " +
                        "module (" + grantAdvice(p) + ")");
        return;
      }
      if (!d->Alias.empty()) env->Set(d->Alias, std::move(pkg));
      return;
    }
    if (!ValidPackageName(p)) {
      errorf(pos, "invalid package name " + runtime::QuoteString(p));
      return;
    }
    loadNamedPackage(d, p);
    return;
  }
  const bool file =
      startsWith(p, ".") || startsWith(p, "/") || endsWith(p, ".vorn") || endsWith(p, ".kelt");
  if (file) {
    loadPathModule(d);
    return;
  }
  // A package named by a path ("tool", "org/tool"); its name is the last part.
  if (!ValidPackageName(p)) {
    errorf(pos, "invalid package name " + runtime::QuoteString(p));
    return;
  }
  std::string name = p.substr(p.rfind('/') + 1);
  if (d->Alias.empty() && p.find('/') != std::string::npos) d->Alias = name;
  loadNamedPackage(d, name);
}

std::string Compiler::projectRoot() {
  fs::path start;
  std::string cwd;
  if (file.empty() || file == "<repl>") {
    if (!currentDir(&cwd)) return "";
    start = cwd;
  } else {
    // Walk from an absolute start, so that directories above a relative file's own
    // are searched too.
    std::error_code ec;
    start = fs::absolute(fs::path(dirOf(file)), ec);
    if (ec) start = dirOf(file);
    start = CleanPath(start.string());
  }
  for (fs::path dir = start;;) {
    if (entryExists(dir / "vorn.json") || entryExists(dir / "vendor")) return dir.string();
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return start.string();
    dir = parent;
  }
}

void Compiler::loadNamedPackage(const ast::ImportDecl* d, const std::string& name) {
  if (env->ProjectDir.empty()) env->ProjectDir = projectRoot();
  FoundPackage found;
  if (hooks && hooks->FindInstalledPackage) {
    found = hooks->FindInstalledPackage(env->ProjectDir, name);
  } else {
    found.err =
        "package " + runtime::QuoteString(name) + " not found (run: vorn registry install " + name + ")";
  }
  if (!found.err.empty()) {
    errorf(d->Pos(), found.err);
    return;
  }
  ast::ImportDecl entry(d->Pos());
  entry.Path = found.entry;
  entry.IsPath = true;
  entry.Alias = d->Alias.empty() ? name : d->Alias;
  std::string saved = std::exchange(env->PackageRoot, found.dir);
  enteringPackage = true;
  loadPathModule(&entry);
  enteringPackage = false;
  env->PackageRoot = std::move(saved);
}

void Compiler::recordModule(const std::string& bindName, const Value& mod, const ast::File* f) {
  if (!importedModules || !mod.IsMap()) return;
  ImportedModule& m = (*importedModules)[bindName];
  m = ImportedModule{};
  for (const Value& k : mod.AsMap()->Keys()) m.exports.insert(k.String());
  if (f == nullptr) return;
  for (const ast::Decl* d : f->Decls) {
    if (d == nullptr) continue;
    switch (d->tag) {
      case ast::Tag::kFnDecl:
        m.names.insert(static_cast<const ast::FnDecl*>(d)->Name);
        break;
      case ast::Tag::kTypeDecl:
        m.names.insert(static_cast<const ast::TypeDecl*>(d)->Name);
        break;
      case ast::Tag::kEnumDecl:
        m.names.insert(static_cast<const ast::EnumDecl*>(d)->Name);
        break;
      case ast::Tag::kConstDecl:
        m.names.insert(static_cast<const ast::ConstDecl*>(d)->Name);
        break;
      default:
        break;
    }
  }
}

void Compiler::loadPathModule(const ast::ImportDecl* d) {
  const std::string& p = d->Path;
  const token::Pos pos = d->Pos();

  std::string base = dirOf(file);
  std::error_code ec;
  const bool baseFromCwd =
      file.empty() || file == "<repl>" || (!isAbs(file) && !fs::exists(fs::path(file), ec));
  std::string cwd;
  if (baseFromCwd && currentDir(&cwd)) {
    base = base == "." || base.empty() ? cwd : joinPath(cwd, base);
  }
  const std::string modulePath = isAbs(p) ? CleanPath(p) : joinPath(base, p);

  if (!env->PackageRoot.empty() && !pathWithin(env->PackageRoot, modulePath)) {
    errorf(pos, "path import " + runtime::QuoteString(p) + " escapes package root " + env->PackageRoot);
    return;
  }
  const std::string bindName = d->Alias.empty() ? moduleBindName(modulePath) : d->Alias;

  const bool freshPackage = std::exchange(enteringPackage, false);
  if (!env->Modules) {
    env->Modules = std::make_shared<runtime::ModuleCache>();
    env->Modules->root = env;
  }
  {
    std::lock_guard<std::mutex> lock(env->Modules->mu);
    auto it = env->Modules->modules.find(modulePath);
    if (it != env->Modules->modules.end()) {
      recordModule(bindName, it->second, nullptr);
      env->Set(bindName, it->second);
      return;
    }
  }
  if (std::find(env->ImportStack.begin(), env->ImportStack.end(), modulePath) !=
      env->ImportStack.end()) {
    errorf(pos, "import cycle involving " + runtime::QuoteString(modulePath));
    return;
  }
  std::string src, readErr;
  if (!readFile(modulePath, &src, &readErr)) {
    errorf(pos, "cannot read module " + runtime::QuoteString(modulePath) + ": " + readErr);
    return;
  }
  parse::FileResult parsed = parse::ParseFile(modulePath, src);
  if (parsed.errs.HasErrors()) {
    for (diag::Diagnostic& dg : parsed.errs) errs.Add(std::move(dg));
    return;
  }

  env->ImportStack.push_back(modulePath);
  std::shared_ptr<runtime::Env> modEnv = cloneEnvForModule(env);
  // Each named package is judged by its own grants, also when another package imports it.
  if (freshPackage && env->Modules->root != nullptr && env->Modules->root != env) {
    env->Modules->root->CopyHostSharedInto(modEnv.get());
  }
  if (!env->PackageRoot.empty()) {
    applyPackageCapabilities(modEnv.get(), env->PackageRoot, hooks ? *hooks : PackageHooks{});
  }
  CompileResult r = compile::compileFile(parsed.file, modEnv.get(), false, false, hooks);
  // The cache is needed only while modules compile. Dropping the module's reference now
  // leaves the program's Env the only owner of the cache (which owns the module Envs), so
  // they are freed with the program instead of keeping each other alive.
  modEnv->Modules.reset();
  auto onChain = std::find(env->ImportStack.rbegin(), env->ImportStack.rend(), modulePath);
  if (onChain != env->ImportStack.rend()) env->ImportStack.erase(std::next(onChain).base());

  if (r.errs.HasErrors()) {
    for (diag::Diagnostic& dg : r.errs) errs.Add(std::move(dg));
    return;
  }
  Value mod = moduleExports(parsed.file, r.program, modEnv.get());
  // A named package's module is shared by every importer, other packages included, so
  // none of them may change what the others see.
  if (!env->PackageRoot.empty()) {
    runtime::MakeReadOnly(mod, "module " + runtime::QuoteString(bindName));
  }
  recordModule(bindName, mod, &parsed.file);
  {
    std::lock_guard<std::mutex> lock(env->Modules->mu);
    env->Modules->modules[modulePath] = mod;
    env->Modules->envs.push_back(std::move(modEnv));
  }
  env->Set(bindName, std::move(mod));
}

}  // namespace vorn::compile
