// The file-level walk: each top-level declaration is compiled, evaluated or resolved in
// source order, and its result stored into the Program and the Env.
#include <mutex>
#include <utility>

#include "compile/codegen.h"

namespace vorn::compile {

using runtime::Ref;
using runtime::Value;

namespace {

// Guards only the pointer that installedHooks holds. The PackageHooks it points to is const, so a
// compilation that has copied the pointer keeps one consistent set even if SetPackageHooks swaps
// in another meanwhile.
std::mutex hooksMu;
// Allocated once and never deleted, so it stays usable during static destruction. It starts with
// an empty PackageHooks, so the pointer is never null. Callers hold hooksMu while they use the
// returned reference.
std::shared_ptr<const PackageHooks>& installedHooks() {
  static auto* hooks = new std::shared_ptr<const PackageHooks>(std::make_shared<PackageHooks>());
  return *hooks;
}

bool enumHasPayloads(const ast::EnumDecl* d) {
  for (const ast::EnumVariant& v : d->Payloads) {
    if (!v.Fields.empty()) return true;
  }
  return false;
}

// Payloads runs parallel to Variants, so an entry counts only when index and name both agree;
// otherwise the result is null and compileEnum treats the variant as having no fields. The pointer
// refers into the declaration and is not owned.
const std::vector<std::string>* payloadFields(const ast::EnumDecl* d, size_t i) {
  if (i < d->Payloads.size() && d->Payloads[i].Name == d->Variants[i]) {
    return &d->Payloads[i].Fields;
  }
  return nullptr;
}

// The constructor of a payload variant: a struct of the enum's type whose "_tag" is
// "Enum.Variant", followed by the payload fields (null for arguments not given).
Value variantConstructor(const std::string& enumName, const std::string& variant,
                         std::vector<std::string> fields) {
  std::string tag = enumName + "." + variant;
  int arity = static_cast<int>(fields.size());
  // The lambda owns copies of the names, so the constructor does not depend on the AST after
  // compilation. For Shape.Circle with the field r, calling it with 2 gives {_tag: "Shape.Circle",
  // r: 2}; arguments beyond the fields are not read.
  return runtime::MakeBuiltin(
      tag, arity,
      [enumName, tag, fields = std::move(fields)](runtime::Args args) -> runtime::Outcome {
        std::vector<std::pair<std::string, Value>> vals;
        std::vector<std::string> order;
        vals.reserve(fields.size() + 1);
        order.reserve(fields.size() + 1);
        vals.emplace_back("_tag", runtime::Str(tag));
        order.emplace_back("_tag");
        for (size_t i = 0; i < fields.size(); i++) {
          vals.emplace_back(fields[i], i < args.size() ? args[i] : Value());
          order.push_back(fields[i]);
        }
        return runtime::Struct(enumName, std::move(vals), std::move(order));
      });
}

}  // namespace

void SetPackageHooks(PackageHooks hooks) {
  auto h = std::make_shared<const PackageHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(hooksMu);
  installedHooks() = std::move(h);
}

// Returns a copy, so a caller such as RunAsNamedPackage can replace a hook without changing the
// installed set.
PackageHooks GetPackageHooks() {
  std::lock_guard<std::mutex> lock(hooksMu);
  return *installedHooks();
}

void Compiler::errorf(token::Pos pos, std::string message) {
  errs.Errorf(file, pos, std::move(message));
}

CompileResult compileFile(ast::File& file, runtime::Env* env, bool requireMain, bool replMode,
                          std::shared_ptr<const PackageHooks> hooks, ReplBindings* replBindings) {
  // Module compilations pass on their importer's hooks; only a null pointer falls back to the
  // installed ones. The lock ends before compiling starts, since imports compile further files
  // through this same function.
  if (!hooks) {
    std::lock_guard<std::mutex> lock(hooksMu);
    hooks = installedHooks();
  }
  Compiler c;
  c.file = file.Path;
  c.env = env;
  c.requireMain = requireMain;
  c.replMode = replMode;
  c.replBindings = replBindings;
  c.hooks = std::move(hooks);
  CompileResult r;
  r.program = c.compileFile(file);
  r.errs = std::move(c.errs);
  return r;
}

CompileResult CompileFile(ast::File& file, runtime::Env* env) {
  return compileFile(file, env, true, false);
}

CompileResult CompileFileLib(ast::File& file, runtime::Env* env,
                             std::shared_ptr<const PackageHooks> hooks) {
  return compileFile(file, env, false, false, std::move(hooks));
}

CompileResult CompileFileREPL(ast::File& file, runtime::Env* env, ReplBindings* bindings) {
  return compileFile(file, env, false, true, nullptr, bindings);
}

Program Compiler::compileFile(ast::File& f) {
  Program prog;
  prog.File = f.Path;
  importedModules = std::make_shared<ImportedModules>();
  for (ast::Decl* d : f.Decls) {
    if (d == nullptr) continue;
    switch (d->tag) {
      case ast::Tag::kImportDecl:
        compileImport(static_cast<ast::ImportDecl*>(d));
        break;
      case ast::Tag::kTypeDecl: {
        auto* td = static_cast<const ast::TypeDecl*>(d);
        Ref<runtime::TypeInfo> ti = typeInfoFromDecl(td);
        if (env) {
          // Stored twice under one name: as a type, which moduleExports looks up with GetType, and
          // as an ordinary global value.
          env->SetType(td->Name, ti);
          env->Set(td->Name, runtime::TypeInfoValue(ti));
        }
        if (!typeFields) typeFields = std::make_shared<TypeFields>();
        (*typeFields)[td->Name] = td->Fields;
        break;
      }
      case ast::Tag::kFnDecl: {
        auto* fd = static_cast<const ast::FnDecl*>(d);
        FnSpec spec{fd->Pos(), fd->Name, &fd->Params, fd->Ret, fd->Body};
        FnResult r = compileFnWithFree(spec, {});
        // A function's diagnostics join the file's list and the walk goes on, so one run reports
        // errors from several declarations.
        for (diag::Diagnostic& dg : r.errs) errs.Add(std::move(dg));
        // A function a module exports keeps the module's own Env, not the importer's.
        r.fn->env = env;
        prog.Funcs[fd->Name] = r.fn;
        prog.Globals.push_back(fd->Name);
        if (fd->Name == "main") prog.Main = r.fn;
        if (env) env->Set(fd->Name, runtime::Func(r.fn));
        break;
      }
      case ast::Tag::kConstDecl:
        compileConst(static_cast<const ast::ConstDecl*>(d));
        break;
      case ast::Tag::kEnumDecl:
        compileEnum(static_cast<const ast::EnumDecl*>(d), prog);
        break;
      default:
        break;
    }
  }
  if (requireMain && !prog.Main) errorf(token::Pos{1, 1, 0}, "no main function");
  if (!errs.HasErrors()) {
    std::string err = ValidateProgram(&prog);
    if (!err.empty()) errorf(token::Pos{1, 1, 0}, "bytecode validation: " + err);
  }
  return prog;
}

void Compiler::compileConst(const ast::ConstDecl* d) {
  Value v;
  if (constEval(d->Value, &v)) {
    if (env) env->Set(d->Name, std::move(v));
    return;
  }
  // A literal that constEval refused goes through litValue to get its specific error message;
  // anything else gets the general one below. A failed constant is left unbound.
  if (d->Value != nullptr && d->Value->tag == ast::Tag::kBasicLit) {
    std::string err;
    if (!litValue(static_cast<const ast::BasicLit*>(d->Value), &v, &err)) {
      errorf(d->Pos(), err);
      return;
    }
    if (env) env->Set(d->Name, std::move(v));
    return;
  }
  errorf(d->Pos(),
         "top-level const must be a constant expression (literals, negation, lists, maps)");
}

// One variant with fields changes the form of the whole enum. Without any, Color.Red is the string
// "Red". With Some(v) beside None in Opt, None becomes a struct tagged "Opt.None" and Some a
// constructor function.
void Compiler::compileEnum(const ast::EnumDecl* d, Program& prog) {
  const bool payloads = enumHasPayloads(d);
  Value map = runtime::NewMap();
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < d->Variants.size(); i++) {
    const std::string& name = d->Variants[i];
    // Skipped before the duplicate check, so several empty names cause no duplicate error.
    if (name.empty()) continue;
    // The first variant of a name wins; the loop continues so that later duplicates are reported
    // too.
    if (seen.count(name)) {
      errorf(d->Pos(), "duplicate enum variant " + d->Name + "." + name);
      continue;
    }
    seen.insert(name);
    Value v;
    const std::vector<std::string>* fields = payloadFields(d, i);
    if (!payloads) {
      v = runtime::Str(name);
    } else if (fields == nullptr || fields->empty()) {
      v = runtime::Struct(d->Name, {{"_tag", runtime::Str(d->Name + "." + name)}}, {"_tag"});
    } else {
      v = variantConstructor(d->Name, name, *fields);
    }
    map.AsMap()->Set(name, std::move(v));
  }
  if (env) env->Set(d->Name, map);
  prog.Globals.push_back(d->Name);
}

}  // namespace vorn::compile
