// The compiler: turns one parsed file into a Program of bytecode chunks against an Env.
// Everything the file's top level defines (functions, constants, types, enums) is stored
// into the Env at compile time and every import is resolved before anything runs, so the
// only code that runs later is the functions themselves, starting with `main`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/ast.h"
#include "compile/bytecode.h"
#include "diag/diag.h"
#include "runtime/env.h"

namespace vorn::compile {

struct PackageHooks;

// The outcome of one compilation. The program is returned even when `errs` holds errors;
// callers treat any error diagnostic as failure and do not run it.
struct CompileResult {
  Program program;
  diag::List errs;
};

// `main` required; for running a program.
CompileResult CompileFile(ast::File& file, runtime::Env* env);
// Neither `main` required nor REPL mode; for test and benchmark files (and modules).
// `hooks` replace the installed package services for this compilation when given.
CompileResult CompileFileLib(ast::File& file, runtime::Env* env,
                             std::shared_ptr<const PackageHooks> hooks = nullptr);
// The globals that REPL entries bound with `let`, by name: true when the binding may be
// reassigned (`mut`).
using ReplBindings = std::unordered_map<std::string, bool>;

// REPL mode: a function whose name begins with "__repl" also binds its `let`s as globals.
// With `bindings`, assigning to an immutable one of them is refused as in a script, and
// the entry's own `let`s are added to them.
CompileResult CompileFileREPL(ast::File& file, runtime::Env* env,
                              ReplBindings* bindings = nullptr);

// What the package manager reports for one installed package.
struct FoundPackage {
  std::string dir;    // the package root
  std::string entry;  // the entry file, compiled as a path module
  std::string err;    // non-empty when the package cannot be used
};

// What a named package's module may use of one standard package: all of it, none of it
// (`withheldBy` names the grant that would give it), or all but some members (each with
// the grant it needs).
struct PackageAccess {
  std::string withheldBy;
  std::vector<std::pair<std::string, std::string>> deniedMembers;
};

// Services of the package manager, which lives in a higher layer; the host installs them.
// Without them, no named package resolves ("package %q not found ...").
struct PackageHooks {
  std::function<FoundPackage(const std::string& projectDir, const std::string& name)>
      FindInstalledPackage;
  // The package's granted capabilities ("*" grants all); empty when unreadable.
  std::function<std::vector<std::string>(const std::string& packageDir)> LoadCapabilities;
  // What a module of a named package with these grants may use of a standard package.
  // Unset: every standard package is withheld from named packages.
  std::function<PackageAccess(const std::vector<std::string>& caps, std::string_view pkg)>
      Access;
  // Whether a standard package is part of this build; an import of one that is not
  // fails with "package %q is not available in this build". Unset: every one is.
  std::function<bool(std::string_view name)> PackageAvailable;
};
void SetPackageHooks(PackageHooks hooks);
PackageHooks GetPackageHooks();

// Makes the code later compiled into `env` run as a named package rooted at
// `packageDir` that holds exactly the grants `caps`: what those grants do not give is
// withheld, by the installed hooks' rules. For running code nobody vetted.
void RunAsNamedPackage(runtime::Env* env, const std::string& packageDir,
                       const std::vector<std::string>& caps);

// Whether `name` may name an installed package: segments of ASCII letters, digits, "_",
// "-" and "." separated by "/", none empty, none starting with "." or "-".
bool ValidPackageName(std::string_view name);

// The path with redundant separators, "." and resolvable ".." parts removed ("." for an
// empty result).
std::string CleanPath(std::string_view path);

// Whether `target` lies inside `root` (or is it), comparing canonical paths so that a
// symbolic link cannot lead out of the root.
bool pathWithin(const std::string& root, const std::string& target);

}  // namespace vorn::compile
