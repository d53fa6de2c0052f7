/*
 * Infers static types for a parsed file and collects errors and warnings on the way. Run loads the
 * built-in types and the prelude, enters the declarations in source order, checks struct defaults,
 * then infers each function body and replaces its provisional signature. Statements and
 * expressions recurse through inferStmt and inferExpr, which return a type and report into one
 * shared list. Locals live in chained Scope objects, while globals, user types and bindings are
 * members that last for the whole run. What cannot be typed becomes any, so inference carries on
 * after a problem.
 */
#include "types/infer.h"

#include <string_view>
#include <utility>
#include <vector>

#include "runtime/quote.h"
#include "types/builtins.h"

namespace vorn::types {

namespace {

using TypeMap = std::unordered_map<std::string, TypeRef>;

// The names bound in one block. A nested block gets a child scope: bindings
// made inside never reach the parent, which is what walking the nested block
// with a copy of the enclosing map gives, without the copy.
class Scope {
 public:
  Scope() = default;
  explicit Scope(const Scope* parent) : parent_(parent) {}
  // Child scopes hold their parent's address, so names bound in a copy would be invisible to them.
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Searches this block first and then outward, so an inner binding hides an outer one. The
  // pointer leads into the map: a later Set of the same name changes the type it points to.
  const TypeRef* Find(const std::string& name) const {
    for (const Scope* s = this; s != nullptr; s = s->parent_) {
      auto it = s->vars_.find(name);
      if (it != s->vars_.end()) return &it->second;
    }
    return nullptr;
  }
  // Writes to this block alone. Setting a name that an outer block also binds hides the outer type
  // until this block ends.
  void Set(const std::string& name, TypeRef t) { vars_[name] = std::move(t); }

 private:
  // Not owned. The enclosing scope must outlive this one, which holds as long as scopes are locals
  // of nested calls.
  const Scope* parent_ = nullptr;
  TypeMap vars_;
};

bool isKind(const TypeRef& t, Kind k) { return t && t->Kind == k; }
// A null type counts as any, so an unwritten type needs no special case at the callers.
bool isAnyType(const TypeRef& t) { return !t || t->Kind == Kind::kAny; }
TypeRef orAny(const TypeRef& t) { return t ? t : tyAny(); }

// The name a file import is known by: the alias, else the last path element
// without ".vorn" (unless that would leave nothing), else the name itself.
std::string importName(const ast::ImportDecl& d) {
  if (!d.Alias.empty()) return d.Alias;
  if (!d.IsPath) return d.Path;
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, which keeps the whole path.
  // "lib/util.vorn" becomes "util.vorn" and then "util"; a file called just ".vorn" keeps its
  // name.
  std::string name = d.Path.substr(d.Path.rfind('/') + 1);
  constexpr std::string_view kExt = ".vorn";
  if (name.size() > kExt.size() && name.ends_with(kExt)) name.resize(name.size() - kExt.size());
  return name;
}

// Holds the state of one pass over one file. Run moves the result maps out at the end, so an
// object is good for a single run.
class Inferrer {
 public:
  explicit Inferrer(const ast::File& f) : file_(f) {}

  Info Run() {
    // The type names an annotation can use without a declaration. A type declared under the same
    // name replaces the entry for whatever is resolved after it.
    userTypes_["str"] = tyStr();
    userTypes_["int"] = tyInt();
    userTypes_["float"] = tyFloat();
    userTypes_["bool"] = tyBool();
    userTypes_["unit"] = tyUnit();
    userTypes_["any"] = tyAny();
    userTypes_["Error"] = tyNamed("Error");
    installPrelude(globals_);

    // Defaults wait until all declarations are entered, because a default may name a function or
    // constant further down the file.
    std::vector<std::pair<const ast::TypeDecl*, TypeRef>> structs;
    for (const ast::Decl* d : file_.Decls) {
      if (d != nullptr) declare(*d, structs);
    }
    for (const auto& [decl, type] : structs) checkDefaults(*decl, type);
    // Bodies are inferred in source order. A call to a function further down, or to the function
    // itself, sees the signature that declare built from written types; a call to an earlier one
    // sees its inferred result.
    for (const ast::Decl* d : file_.Decls) {
      if (d != nullptr && d->tag == ast::Tag::kFnDecl) inferFn(*static_cast<const ast::FnDecl*>(d));
    }
    // The first three maps have the same type, so swapping them would compile and silently mix up
    // the results.
    return Info{std::move(globals_), std::move(fnRet_), std::move(bindings_), std::move(errs_)};
  }

 private:
  void errorf(token::Pos pos, std::string msg) { errs_.Errorf(file_.Path, pos, std::move(msg)); }
  void warnf(token::Pos pos, std::string msg) { errs_.Warnf(file_.Path, pos, std::move(msg)); }

  // ---- declarations -------------------------------------------------------

  void declare(const ast::Decl& d, std::vector<std::pair<const ast::TypeDecl*, TypeRef>>& structs) {
    switch (d.tag) {
      case ast::Tag::kImportDecl: {
        std::string name = importName(static_cast<const ast::ImportDecl&>(d));
        globals_[name] = tyNamed("package:" + name);
        break;
      }
      case ast::Tag::kEnumDecl: {
        const auto& e = static_cast<const ast::EnumDecl&>(d);
        // One payload field anywhere makes the enum a named type. Without any, it is a map from
        // str to str, so indexing it gives str. Neither form enters userTypes_, so inferField
        // gives any for a member without a warning.
        bool payload = false;
        for (const auto& v : e.Payloads) payload = payload || !v.Fields.empty();
        globals_[e.Name] = payload ? tyNamed(e.Name) : tyMap(tyStr(), tyStr());
        break;
      }
      case ast::Tag::kTypeDecl: {
        const auto& t = static_cast<const ast::TypeDecl&>(d);
        // Built before the name is entered, so a struct that mentions itself keeps a bare name at
        // that spot; inferField looks the fields up by name later.
        TypeRef type = declaredType(t);
        if (!t.Fields.empty()) structs.emplace_back(&t, type);
        userTypes_[t.Name] = type;
        globals_[t.Name] = std::move(type);
        break;
      }
      case ast::Tag::kFnDecl: {
        const auto& f = static_cast<const ast::FnDecl&>(d);
        std::vector<TypeRef> params;
        params.reserve(f.Params.size());
        // FromAST only translates the syntax, and types declared further down are not in
        // userTypes_ yet. inferFn resolves the names when it writes the final signature.
        for (const ast::Param* p : f.Params) params.push_back(FromAST(p ? p->Type : nullptr));
        globals_[f.Name] = tyFn(std::move(params), FromAST(f.Ret));
        break;
      }
      case ast::Tag::kConstDecl: {
        // The compiler stores top-level constants as globals, so functions may
        // name them; they are typed like a constant statement.
        Scope none;
        const auto& c = static_cast<const ast::ConstDecl&>(d);
        // The value sees the prelude and the declarations above it. A name declared further down
        // is reported as undefined here, so the order of constants matters.
        globals_[c.Name] = constType(c, none);
        break;
      }
      default:
        break;
    }
  }

  TypeRef declaredType(const ast::TypeDecl& t) {
    if (t.Alias != nullptr) {
      TypeRef type = FromAST(t.Alias);
      // When the alias translates to a type without a name, the declared name is used for it.
      if (isKind(type, Kind::kNamed) && type->Name.empty()) return tyNamed(t.Name);
      return type;
    }
    if (t.Fields.empty()) return tyNamed(t.Name);
    auto fields = std::make_shared<FieldMap>();
    std::unordered_map<std::string, bool> defaults;
    for (const ast::Field* f : t.Fields) {
      if (f == nullptr || f->Name.empty()) continue;
      TypeRef ft = FromAST(f->Type);
      // Only a field type that is itself a name is replaced. One nested in a list or an optional
      // stays as FromAST gave it.
      if (isKind(ft, Kind::kNamed)) {
        // A struct declared earlier lends its fields; a later one stays a bare name.
        auto it = userTypes_.find(ft->Name);
        if (it != userTypes_.end()) ft = it->second;
      }
      fields->Set(f->Name, std::move(ft));
      // Only presence is recorded; inferStructLit uses it to leave out the missing-field warning.
      if (f->Default != nullptr) defaults[f->Name] = true;
    }
    return tyStruct(t.Name, std::move(fields), std::move(defaults));
  }

  void checkDefaults(const ast::TypeDecl& decl, const TypeRef& type) {
    for (const ast::Field* f : decl.Fields) {
      if (f == nullptr || f->Default == nullptr) continue;
      // A fresh scope for each default: it can use globals but not the other fields of the struct.
      Scope none;
      TypeRef have = inferExpr(f->Default, none);
      // Fields can be null when the declaration also had an Alias, which declaredType prefers, and
      // a field without a name was not entered at all. Both cases go unchecked.
      const TypeRef* want = type->Fields ? type->Fields->Find(f->Name) : nullptr;
      if (want != nullptr && !Assignable(*want, have)) {
        warnf(f->Pos(), "default for field " + runtime::QuoteString(f->Name) + ": have " + fmtType(have) +
                            ", want " + fmtType(*want));
      }
    }
  }

  // ---- types --------------------------------------------------------------

  TypeRef resolveType(const TypeRef& t) {
    if (!t) return tyAny();
    switch (t->Kind) {
      case Kind::kNamed: {
        // Looks up one step and does not resolve the result again. Run maps "Error" to a type
        // named "Error", so following names to the end would not terminate there.
        auto it = userTypes_.find(t->Name);
        return it == userTypes_.end() ? t : it->second;
      }
      case Kind::kList:
        // Composite types are rebuilt around their resolved parts and the input stays unchanged.
        // [Point] becomes a list whose element carries the fields of Point.
        return tyList(resolveType(t->Elem));
      case Kind::kOptional:
        return tyOpt(resolveType(t->Elem));
      case Kind::kResult:
        return tyResult(resolveType(t->Elem));
      case Kind::kMap:
        return tyMap(resolveType(t->Key), resolveType(t->Elem));
      case Kind::kFn: {
        std::vector<TypeRef> params;
        params.reserve(t->Params.size());
        for (const auto& p : t->Params) params.push_back(resolveType(p));
        return tyFn(std::move(params), resolveType(t->Ret));
      }
      default:
        return t;
    }
  }

  TypeRef fromAST(const ast::TypeExpr* e) { return resolveType(FromAST(e)); }

  // Whether `want` accepts `have` directly or, for a Result, as its Ok value.
  static bool acceptsResult(const TypeRef& want, const TypeRef& have) {
    // With Result[int] wanted, a plain int fails the first test and passes the second, so a body
    // may end in the bare value.
    return Assignable(want, have) || (isKind(want, Kind::kResult) && Assignable(want->Elem, have));
  }

  // Globals come before type names, so int used as an expression is the prelude's package, while
  // int in an annotation is resolved through userTypes_ to the number type.
  const TypeRef* lookup(const std::string& name, const Scope& locals) const {
    if (const TypeRef* t = locals.Find(name)) return t;
    auto g = globals_.find(name);
    if (g != globals_.end()) return &g->second;
    auto u = userTypes_.find(name);
    if (u != userTypes_.end()) return &u->second;
    return nullptr;
  }

  // Besides the scope, records the type in bindings_, which is keyed by name alone: when two
  // functions bind the same name, the later one stays. Parameters and local constants use Set
  // directly and are not recorded.
  void bind(const std::string& name, const TypeRef& t, Scope& locals) {
    locals.Set(name, t);
    bindings_[name] = t;
  }

  // ---- functions and statements -------------------------------------------

  void inferFn(const ast::FnDecl& d) {
    Scope locals;
    // Stays parallel to d.Params, with null where no type was written, so the loop after the body
    // can tell an unwritten type from a written any.
    std::vector<TypeRef> written;
    written.reserve(d.Params.size());
    for (const ast::Param* p : d.Params) {
      if (p == nullptr) {
        written.push_back(nullptr);
        continue;
      }
      written.push_back(p->Type != nullptr ? fromAST(p->Type) : nullptr);
      locals.Set(p->Name, written.back() ? written.back() : tyAny());
    }
    TypeRef declared = d.Ret != nullptr ? fromAST(d.Ret) : nullptr;
    // Set for the duration of the body so that `?` can check the function's result type; null when
    // none is declared.
    TypeRef saved = std::exchange(currentRet_, declared);
    // The body runs directly in locals rather than in a child scope, because the parameters are
    // looked up there afterwards.
    TypeRef inferred = inferBlock(d.Body, locals, declared);
    currentRet_ = std::move(saved);

    std::vector<TypeRef> params;
    params.reserve(d.Params.size());
    for (std::size_t i = 0; i < d.Params.size(); ++i) {
      // For an untyped parameter x, a top-level `let x = 1` makes its type int, whereas an
      // assignment to x leaves it any, since assignments do not rebind.
      if (written[i]) {
        params.push_back(written[i]);
      } else {
        // An unwritten type is whatever the body's top level left bound to the name.
        const TypeRef* t = d.Params[i] ? locals.Find(d.Params[i]->Name) : nullptr;
        params.push_back(t ? *t : tyAny());
      }
    }
    if (declared && !acceptsResult(declared, inferred)) {
      warnf(d.Pos(), "function " + runtime::QuoteString(d.Name) + " returns " + fmtType(inferred) +
                         ", declared " + fmtType(declared));
    }
    // The declared result wins even after a mismatch, so callers are checked against what the
    // signature says.
    TypeRef final_ret = declared ? declared : inferred;
    fnRet_[d.Name] = final_ret;
    globals_[d.Name] = tyFn(std::move(params), std::move(final_ret));
  }

  TypeRef inferBlock(const ast::Block* b, Scope& locals, const TypeRef& expected) {
    if (b == nullptr || b->Stmts.empty()) return tyUnit();
    TypeRef last;
    for (std::size_t i = 0; i < b->Stmts.size(); ++i) {
      // The last statement alone gives the block its type. An earlier return does not contribute
      // to it; its value is compared with expected inside inferStmt.
      last = inferStmt(b->Stmts[i], locals, expected, i + 1 == b->Stmts.size());
    }
    return last;
  }

  TypeRef inferNested(const ast::Block* b, const Scope& locals, const TypeRef& expected) {
    Scope inner(&locals);
    return inferBlock(b, inner, expected);
  }

  TypeRef constType(const ast::ConstDecl& c, Scope& locals) {
    TypeRef v = inferExpr(c.Value, locals);
    if (c.Type == nullptr) return v;
    TypeRef want = fromAST(c.Type);
    // The written type stands if the value fits it. Otherwise the value's own type is kept, so
    // later uses are judged by what the constant really holds.
    if (Assignable(want, v)) return want;
    warnf(c.Pos(), "const " + runtime::QuoteString(c.Name) + ": " + fmtType(v) + " is not " + fmtType(want));
    return v;
  }

  TypeRef inferStmt(const ast::Stmt* s, Scope& locals, const TypeRef& expected, bool isLast) {
    if (s == nullptr) return tyUnit();
    switch (s->tag) {
      case ast::Tag::kLetStmt: {
        const auto& l = *static_cast<const ast::LetStmt*>(s);
        // Inferred before the name is bound, so in `let x = x + 1` the x on the right is the
        // earlier one.
        TypeRef v = inferExpr(l.Init, locals);
        TypeRef t;
        if (l.Type != nullptr) {
          TypeRef want = fromAST(l.Type);
          if (Assignable(want, v)) {
            t = std::move(want);
          } else {
            warnf(l.Pos(), "cannot assign " + fmtType(v) + " to " + fmtType(want) + " (variable " +
                               runtime::QuoteString(l.Name) + ")");
            t = std::move(v);
          }
        } else {
          t = resolveType(v);
          // A mutable binding that starts as null is a placeholder whose type comes
          // later; only an immutable one is null for good.
          if (l.Mut && t != nullptr && t->Kind == Kind::kNull) t = tyAny();
        }
        if (!l.Name.empty()) bind(l.Name, t, locals);
        return tyUnit();
      }
      case ast::Tag::kConstDecl: {
        const auto& c = *static_cast<const ast::ConstDecl*>(s);
        TypeRef t = constType(c, locals);
        if (!c.Name.empty()) locals.Set(c.Name, std::move(t));
        return tyUnit();
      }
      case ast::Tag::kAssignStmt: {
        const auto& a = *static_cast<const ast::AssignStmt*>(s);
        TypeRef v = inferExpr(a.Value, locals);
        if (a.Target != nullptr && a.Target->tag == ast::Tag::kIdent) {
          const auto& id = *static_cast<const ast::Ident*>(a.Target);
          // The target keeps its type: the value is checked against it and nothing is rebound. A
          // global is accepted without a type check, and only a name found in neither place is an
          // error.
          if (const TypeRef* have = locals.Find(id.Name)) {
            if (!Assignable(*have, v)) {
              warnf(a.Pos(), "cannot assign " + fmtType(v) + " to " + fmtType(*have) + " (" +
                                 runtime::QuoteString(id.Name) + ")");
            }
          } else if (!globals_.contains(id.Name)) {
            errorf(id.Pos(), "undefined name " + runtime::QuoteString(id.Name));
          }
        } else {
          // Index and field targets are walked for the diagnostics inside them; their type is not
          // compared with the value.
          inferExpr(a.Target, locals);
        }
        return tyUnit();
      }
      case ast::Tag::kExprStmt: {
        TypeRef t = inferExpr(static_cast<const ast::ExprStmt*>(s)->X, locals);
        return isLast ? t : tyUnit();
      }
      case ast::Tag::kReturnStmt: {
        const auto& r = *static_cast<const ast::ReturnStmt*>(s);
        // A bare return counts as unit. The check is skipped where no result type is expected, as
        // in a function without a declared one.
        TypeRef t = r.Value != nullptr ? inferExpr(r.Value, locals) : tyUnit();
        if (expected && !acceptsResult(expected, t)) {
          warnf(r.Pos(), "return has type " + fmtType(t) + ", expected " + fmtType(expected));
        }
        return t;
      }
      case ast::Tag::kIfStmt: {
        const auto& i = *static_cast<const ast::IfStmt*>(s);
        inferExpr(i.Cond, locals);
        TypeRef then = inferNested(i.Then, locals, expected);
        TypeRef other;
        if (i.Else == nullptr) {
          // Without an else the statement may produce nothing, so the missing branch takes part as
          // unit.
          other = tyUnit();
        } else if (i.Else->tag == ast::Tag::kBlock) {
          other = inferNested(static_cast<const ast::Block*>(i.Else), locals, expected);
        } else {
          other = inferStmt(i.Else, locals, expected, true);  // else if: copies for itself
        }
        // Both branches have been inferred by now even if the value is unused, since their
        // diagnostics and bindings are still needed.
        return isLast ? orAny(Unify(then, other)) : tyUnit();
      }
      case ast::Tag::kWhileStmt: {
        const auto& w = *static_cast<const ast::WhileStmt*>(s);
        inferExpr(w.Cond, locals);
        inferNested(w.Body, locals, expected);
        return tyUnit();
      }
      case ast::Tag::kForStmt: {
        const auto& f = *static_cast<const ast::ForStmt*>(s);
        TypeRef iter = inferExpr(f.Iter, locals);
        // Only lists give the loop variable a known type; looping over anything else makes it any.
        TypeRef elem = isKind(iter, Kind::kList) ? orAny(iter->Elem) : tyAny();
        Scope inner(&locals);
        if (!f.Name.empty()) bind(f.Name, elem, inner);
        inferBlock(f.Body, inner, expected);
        return tyUnit();
      }
      case ast::Tag::kDeferStmt:
        inferExpr(static_cast<const ast::DeferStmt*>(s)->Call, locals);
        return tyUnit();
      case ast::Tag::kBlock:
        return inferNested(static_cast<const ast::Block*>(s), locals, expected);
      default:
        return tyUnit();
    }
  }

  // ---- expressions --------------------------------------------------------

  TypeRef inferExpr(const ast::Expr* e, Scope& locals) {
    if (e == nullptr) return tyAny();
    switch (e->tag) {
      case ast::Tag::kIdent: {
        const auto& id = *static_cast<const ast::Ident*>(e);
        // These words are answered before any lookup, so a binding with the same name cannot
        // change their type.
        if (id.Name == "null") return tyNull();
        if (id.Name == "true" || id.Name == "false") return tyBool();
        if (id.Name == "unit") return tyUnit();
        if (const TypeRef* t = lookup(id.Name, locals)) return orAny(*t);
        errorf(id.Pos(), "undefined name " + runtime::QuoteString(id.Name));
        // Returning any lets the surrounding expression be inferred further. The name is not
        // entered anywhere, so each further use is reported again.
        return tyAny();
      }
      case ast::Tag::kBasicLit:
        switch (static_cast<const ast::BasicLit*>(e)->Kind) {
          case token::Kind::kInt:
            return tyInt();
          case token::Kind::kFloat:
            return tyFloat();
          case token::Kind::kString:
          case token::Kind::kRawString:
          case token::Kind::kFString:
            return tyStr();
          case token::Kind::kTrue:
          case token::Kind::kFalse:
            return tyBool();
          case token::Kind::kNull:
            return tyNull();
          default:
            return tyAny();
        }
      case ast::Tag::kFStringExpr:
        for (const auto& part : static_cast<const ast::FStringExpr*>(e)->Parts) {
          if (part.Expr != nullptr) inferExpr(part.Expr, locals);
        }
        return tyStr();
      case ast::Tag::kListLit: {
        // Starts as null, and an empty list keeps it that way. Readers of Elem wrap it in orAny
        // for this reason.
        TypeRef elem;
        for (const ast::Expr* x : static_cast<const ast::ListLit*>(e)->Elts) {
          elem = Unify(elem, inferExpr(x, locals));
        }
        return tyList(elem);
      }
      case ast::Tag::kMapLit: {
        const auto& m = *static_cast<const ast::MapLit*>(e);
        TypeRef value;
        // Runs to the longer of the two lists, so a key without a value, or the reverse, is still
        // inferred. Keys are walked for diagnostics only, as the key type is str regardless.
        for (std::size_t i = 0; i < m.Keys.size() || i < m.Vals.size(); ++i) {
          if (i < m.Keys.size()) inferExpr(m.Keys[i], locals);
          if (i < m.Vals.size()) value = Unify(value, inferExpr(m.Vals[i], locals));
        }
        return tyMap(tyStr(), value);
      }
      case ast::Tag::kStructLit:
        return inferStructLit(*static_cast<const ast::StructLit*>(e), locals);
      case ast::Tag::kUnaryExpr: {
        const auto& u = *static_cast<const ast::UnaryExpr*>(e);
        TypeRef t = inferExpr(u.X, locals);
        return u.Op == token::Kind::kBang ? tyBool() : t;
      }
      case ast::Tag::kBinaryExpr: {
        const auto& b = *static_cast<const ast::BinaryExpr*>(e);
        TypeRef l = inferExpr(b.X, locals);
        TypeRef r = inferExpr(b.Y, locals);
        return inferBinary(b.Op, l, r);
      }
      case ast::Tag::kIndexExpr: {
        const auto& ix = *static_cast<const ast::IndexExpr*>(e);
        TypeRef x = inferExpr(ix.X, locals);
        inferExpr(ix.Index, locals);
        if (isKind(x, Kind::kList) || isKind(x, Kind::kMap)) return orAny(x->Elem);
        if (isKind(x, Kind::kStr)) return tyStr();
        return tyAny();
      }
      case ast::Tag::kFieldExpr:
        return inferField(*static_cast<const ast::FieldExpr*>(e), locals);
      case ast::Tag::kCallExpr:
        return inferCall(*static_cast<const ast::CallExpr*>(e), locals);
      case ast::Tag::kQuestionExpr: {
        // A null currentRet_, meaning no declared result or code outside a function, allows `?`
        // anywhere. A declared any is not a Result and is rejected.
        if (currentRet_ && currentRet_->Kind != Kind::kResult) {
          errorf(e->Pos(), "`?` only allowed in functions returning Result (got " +
                               fmtType(currentRet_) + ")");
        }
        // Unwraps the Ok type, so Result[int] becomes int; an operand that is not a Result gives
        // any without a diagnostic.
        TypeRef x = inferExpr(static_cast<const ast::QuestionExpr*>(e)->X, locals);
        return isKind(x, Kind::kResult) ? orAny(x->Elem) : tyAny();
      }
      case ast::Tag::kIfExpr:
        return inferIfExpr(*static_cast<const ast::IfExpr*>(e), locals);
      case ast::Tag::kMatchExpr:
        return inferMatch(*static_cast<const ast::MatchExpr*>(e), locals);
      case ast::Tag::kFuncLit:
        return inferFuncLit(*static_cast<const ast::FuncLit*>(e), locals);
      default:
        return tyAny();
    }
  }

  static TypeRef inferBinary(token::Kind op, const TypeRef& l, const TypeRef& r) {
    switch (op) {
      case token::Kind::kPlus:
        // Tested before Unify, so one str operand is enough: "n=" + 1 is str.
        if (isKind(l, Kind::kStr) || isKind(r, Kind::kStr)) return tyStr();
        return orAny(Unify(l, r));
      case token::Kind::kMinus:
      case token::Kind::kStar:
      case token::Kind::kSlash:
      case token::Kind::kPercent:
        return orAny(Unify(l, r));
      case token::Kind::kEq:
      case token::Kind::kNotEq:
      case token::Kind::kLt:
      case token::Kind::kLtEq:
      case token::Kind::kGt:
      case token::Kind::kGtEq:
      case token::Kind::kAndAnd:
      case token::Kind::kOrOr:
        return tyBool();
      case token::Kind::kCoalesce:
        return orAny(Unify(isKind(l, Kind::kOptional) ? l->Elem : l, r));
      default:
        return tyAny();
    }
  }

  TypeRef inferField(const ast::FieldExpr& f, Scope& locals) {
    TypeRef x = inferExpr(f.X, locals);
    if (!isKind(x, Kind::kNamed)) return tyAny();
    TypeRef withFields;
    // A record may be a bare name, as with a struct that mentions itself, so its fields are then
    // fetched through userTypes_. If none turn up, as for a package, the access is any and draws
    // no warning.
    if (x->Fields) {
      withFields = x;
    } else {
      auto it = userTypes_.find(x->Name);
      if (it != userTypes_.end() && it->second && it->second->Fields) withFields = it->second;
    }
    if (!withFields) return tyAny();
    if (const TypeRef* t = withFields->Fields->Find(f.Name)) return orAny(*t);
    warnf(f.Pos(), "type " + x->Name + " has no field " + runtime::QuoteString(f.Name));
    return tyAny();
  }

  TypeRef inferStructLit(const ast::StructLit& s, Scope& locals) {
    TypeRef declared;
    if (!s.Name.empty()) {
      auto it = userTypes_.find(s.Name);
      if (it != userTypes_.end()) declared = it->second;
    }
    const FieldMap* fields = declared ? declared->Fields.get() : nullptr;
    std::unordered_map<std::string_view, bool> written;
    for (const auto& sf : s.Fields) {
      TypeRef v = inferExpr(sf.Value, locals);
      written[sf.Name] = true;
      // The value has already been inferred by this point, so its own diagnostics appear even when
      // the struct's fields are unknown.
      if (fields == nullptr) continue;
      const TypeRef* want = fields->Find(sf.Name);
      if (want == nullptr) {
        warnf(sf.Pos_, "type " + s.Name + " has no field " + runtime::QuoteString(sf.Name));
      } else if (!Assignable(*want, v)) {
        warnf(sf.Pos_, "field " + runtime::QuoteString(sf.Name) + ": have " + fmtType(v) + ", want " +
                           fmtType(*want));
      }
    }
    if (fields != nullptr) {
      for (const auto& name : fields->Names()) {
        // A field may be left out if it has a default or is optional. Find is dereferenced
        // unchecked because the name comes from Names() of the same field map.
        if (written.contains(name) || declared->HasDefault(name) ||
            isKind(*fields->Find(name), Kind::kOptional)) {
          continue;
        }
        warnf(s.Pos(), "missing field " + runtime::QuoteString(name) + " on " + s.Name);
      }
    }
    if (declared) return declared;
    // An unknown struct name draws no diagnostic and becomes a bare named type.
    return tyNamed(s.Name.empty() ? "struct" : s.Name);
  }

  TypeRef inferCall(const ast::CallExpr& c, Scope& locals) {
    // The callee and arguments are inferred before any of the early returns below, so problems
    // inside them are reported for every form of call.
    TypeRef callee = inferExpr(c.Fun, locals);
    std::vector<TypeRef> args;
    args.reserve(c.Args.size());
    for (const ast::Expr* a : c.Args) args.push_back(inferExpr(a, locals));

    if (c.Fun != nullptr && c.Fun->tag == ast::Tag::kIdent) {
      const auto& name = static_cast<const ast::Ident*>(c.Fun)->Name;
      // Matched by the written name, ahead of the prelude signature, which would give only
      // Result[any]: Ok(1) is typed Result[int]. These two calls skip the argument checks.
      if (name == "Ok") return tyResult(args.empty() ? tyAny() : args[0]);
      if (name == "Err") return tyResult(tyAny());
    }
    // Member calls leave here too, typed by the package table alone; their arguments are not
    // checked against parameters.
    if (c.Fun != nullptr && c.Fun->tag == ast::Tag::kFieldExpr) {
      return inferMethod(*static_cast<const ast::FieldExpr*>(c.Fun));
    }
    if (!isKind(callee, Kind::kFn)) return tyAny();

    const auto& params = callee->Params;
    // One past the last parameter that is not any. For a list, an int and an any this is 2, so one
    // argument warns and two pass. An any before a typed parameter is still required.
    std::size_t required = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!isAnyType(params[i])) required = i + 1;
    }
    // An upper limit applies only if all parameters are typed: three arguments to fn(int, int)
    // warn. One any parameter, or an empty list, lifts the limit.
    bool allConcrete = !params.empty();
    for (const auto& p : params) allConcrete = allConcrete && !isAnyType(p);

    if (args.size() < required) {
      warnf(c.Pos(), "wrong number of arguments: have " + std::to_string(args.size()) +
                         ", want at least " + std::to_string(required));
    }
    if (allConcrete && args.size() > params.size()) {
      warnf(c.Pos(), "wrong number of arguments: have " + std::to_string(args.size()) + ", want " +
                         std::to_string(params.size()));
    }
    for (std::size_t i = 0; i < params.size() && i < args.size(); ++i) {
      if (!Assignable(params[i], args[i])) {
        warnf(c.Pos(), "argument " + std::to_string(i + 1) + ": have " + fmtType(args[i]) +
                           ", want " + fmtType(params[i]));
      }
    }
    return orAny(callee->Ret);
  }

  // A member call is typed by the package table, keyed by the identifier's
  // text: what the name is bound to plays no part, so an alias is not found.
  static TypeRef inferMethod(const ast::FieldExpr& f) {
    if (f.X == nullptr || f.X->tag != ast::Tag::kIdent) return tyAny();
    return MemberResult(static_cast<const ast::Ident*>(f.X)->Name, f.Name);
  }

  TypeRef inferIfExpr(const ast::IfExpr& i, Scope& locals) {
    inferExpr(i.Cond, locals);
    // Null is passed as the expected type, so a return inside a branch is not compared with the
    // function's result here.
    TypeRef then = inferNested(i.Then, locals, nullptr);
    TypeRef other;
    if (i.Else != nullptr && i.Else->tag == ast::Tag::kIfExpr) {
      other = inferIfExpr(*static_cast<const ast::IfExpr*>(i.Else), locals);
    } else if (i.Else != nullptr && i.Else->tag == ast::Tag::kBlock) {
      other = inferNested(static_cast<const ast::Block*>(i.Else), locals, nullptr);
    } else {
      other = tyUnit();
    }
    return orAny(Unify(then, other));
  }

  TypeRef inferMatch(const ast::MatchExpr& m, Scope& locals) {
    inferExpr(m.Scrutinee, locals);
    TypeRef result;
    for (const auto& arm : m.Arms) {
      // Inferred in the enclosing scope, before the arm's bindings exist; those are visible only
      // in the arm's body.
      if (arm.Pattern != nullptr) inferExpr(arm.Pattern, locals);
      Scope inner(&locals);
      for (const auto& name : arm.Bindings) bind(name, tyAny(), inner);
      TypeRef t = inferBlock(arm.Body, inner, nullptr);
      // The first arm supplies the type as it is and later arms are unified with it. A match
      // without arms is unit.
      result = result ? orAny(Unify(result, t)) : t;
    }
    return result ? result : tyUnit();
  }

  TypeRef inferFuncLit(const ast::FuncLit& f, const Scope& locals) {
    // A child of the enclosing scope, so the body can read the surrounding locals while its own
    // names stay inside.
    Scope inner(&locals);
    std::vector<TypeRef> params;
    params.reserve(f.Params.size());
    for (const ast::Param* p : f.Params) {
      params.push_back(p != nullptr ? fromAST(p->Type) : tyAny());
      if (p != nullptr) inner.Set(p->Name, params.back());
    }
    // A declared result is passed down so that return statements are checked against it, and it
    // becomes the literal's result type. Otherwise the body's last statement decides.
    TypeRef declared = f.Ret != nullptr ? fromAST(f.Ret) : nullptr;
    TypeRef body = inferBlock(f.Body, inner, declared);
    return tyFn(std::move(params), declared ? declared : body);
  }

  // Held by reference, so the file must stay alive until Run returns.
  const ast::File& file_;
  diag::List errs_;
  TypeMap globals_;
  TypeMap fnRet_;
  TypeMap bindings_;
  // Type names to types, kept apart from globals_ so that one name can be a package in expressions
  // and a type in annotations.
  TypeMap userTypes_;
  // Declared result of the function being inferred; null outside a body or when none is written.
  TypeRef currentRet_;
};

}  // namespace

Info Infer(const ast::File& file) { return Inferrer(file).Run(); }

// Runs the full inference and keeps only the diagnostics, so it costs as much as Infer; a caller
// that needs both should call Infer once.
diag::List Check(const ast::File& file) { return Infer(file).Diags; }

}  // namespace vorn::types
