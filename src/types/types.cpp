/*
 * Builds the immutable type records of the checker and answers questions about them: how they
 * print, whether they match, whether one may be stored in another and what two of them join to.
 * Composite types take shape through constructors that cap the height of the tree, and the
 * recursive functions below rely on that cap to bound their stack use. Written types enter through
 * FromAST, which works bottom-up through the same constructors. An absent reference reads as any,
 * so null is tested before a record is dereferenced. There is no global state.
 */
#include "types/types.h"

#include <algorithm>
#include <utility>

namespace vorn::types {

void FieldMap::Set(const std::string& name, TypeRef type) {
  // The name is listed only on first insertion, so names_ and types_ hold the same set of names.
  // tyStruct depends on this when it dereferences Find for each listed name.
  auto [it, added] = types_.insert_or_assign(name, std::move(type));
  if (added) names_.push_back(name);
}

const TypeRef* FieldMap::Find(std::string_view name) const {
  auto it = types_.find(std::string(name));
  return it == types_.end() ? nullptr : &it->second;
}

bool Type::HasDefault(std::string_view field) const {
  auto it = FieldHasDefault.find(std::string(field));
  return it != FieldHasDefault.end() && it->second;
}

namespace {

TypeRef make(Kind k) {
  auto t = std::make_shared<Type>();
  t->Kind = k;
  return t;
}

int depthOf(const TypeRef& t) { return t ? t->Depth : 1; }

// A child slot of a composite: absent becomes `fallback`, and a child already
// at the depth limit is cut to any.
TypeRef child(TypeRef t, TypeRef (*fallback)()) {
  if (!t) return fallback();
  // The child is dropped whole, not trimmed. An int wrapped in 255 lists reaches depth 256;
  // wrapping it once more yields [any], with depth 2.
  if (t->Depth >= kMaxDepth) return tyAny();
  return t;
}

TypeRef composite(Kind k, TypeRef elem) {
  auto t = std::make_shared<Type>();
  t->Kind = k;
  t->Elem = child(std::move(elem), tyAny);
  // child never returns null here, because its fallback fills an absent slot, so Elem can be read
  // directly.
  t->Depth = t->Elem->Depth + 1;
  return t;
}

bool is(const TypeRef& t, Kind k) { return t && t->Kind == k; }
bool isAny(const TypeRef& t) { return !t || t->Kind == Kind::kAny; }

}  // namespace

TypeRef tyAny() { return make(Kind::kAny); }
TypeRef tyUnit() { return make(Kind::kUnit); }
TypeRef tyNull() { return make(Kind::kNull); }
TypeRef tyBool() { return make(Kind::kBool); }
TypeRef tyInt() { return make(Kind::kInt); }
TypeRef tyFloat() { return make(Kind::kFloat); }
TypeRef tyStr() { return make(Kind::kStr); }
TypeRef tyChannel() { return make(Kind::kChannel); }

TypeRef tyNamed(std::string name) {
  auto t = std::make_shared<Type>();
  t->Kind = Kind::kNamed;
  t->Name = std::move(name);
  return t;
}

TypeRef tyStruct(std::string name, std::shared_ptr<const FieldMap> fields,
                 std::unordered_map<std::string, bool> has_default) {
  auto t = std::make_shared<Type>();
  t->Kind = Kind::kNamed;
  t->Name = std::move(name);
  t->FieldHasDefault = std::move(has_default);
  if (fields) {
    int deepest = 0;
    bool too_deep = false;
    for (const auto& n : fields->Names()) {
      int d = depthOf(*fields->Find(n));
      too_deep = too_deep || d >= kMaxDepth;
      // Clamping to kMaxDepth - 1 keeps the struct itself within the limit: a field of depth 256
      // counts as 255, giving the struct depth 256.
      deepest = std::max(deepest, std::min(d, kMaxDepth - 1));
    }
    if (too_deep) {
      // The field map is const and may be shared with other holders, so cutting builds a new map.
      // Going through Names() keeps the declaration order.
      auto cut = std::make_shared<FieldMap>();
      for (const auto& n : fields->Names()) cut->Set(n, child(*fields->Find(n), tyAny));
      fields = std::move(cut);
    }
    t->Depth = deepest + 1;
  }
  t->Fields = std::move(fields);
  return t;
}

TypeRef tyList(TypeRef elem) { return composite(Kind::kList, std::move(elem)); }
TypeRef tyOpt(TypeRef elem) { return composite(Kind::kOptional, std::move(elem)); }
TypeRef tyResult(TypeRef ok) { return composite(Kind::kResult, std::move(ok)); }

TypeRef tyMap(TypeRef key, TypeRef value) {
  auto t = std::make_shared<Type>();
  t->Kind = Kind::kMap;
  t->Key = child(std::move(key), tyStr);
  t->Elem = child(std::move(value), tyAny);
  t->Depth = std::max(t->Key->Depth, t->Elem->Depth) + 1;
  return t;
}

TypeRef tyFn(std::vector<TypeRef> params, TypeRef ret) {
  auto t = std::make_shared<Type>();
  t->Kind = Kind::kFn;
  t->Ret = child(std::move(ret), tyUnit);
  int deepest = t->Ret->Depth;
  for (auto& p : params) {
    // An absent parameter stays absent (it reads as any); only deep ones are cut.
    if (p && p->Depth >= kMaxDepth) p = tyAny();
    deepest = std::max(deepest, depthOf(p));
  }
  // Moved only after the loop, which edits and measures the parameters in place.
  t->Params = std::move(params);
  t->Depth = deepest + 1;
  return t;
}

std::string String(const TypeRef& t) {
  if (!t) return "any";
  switch (t->Kind) {
    case Kind::kAny:
      return "any";
    case Kind::kUnit:
      return "unit";
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kStr:
      return "str";
    case Kind::kChannel:
      return "channel";
    case Kind::kList:
      return "[" + String(t->Elem) + "]";
    case Kind::kMap:
      return "Map[" + String(t->Key) + "," + String(t->Elem) + "]";
    case Kind::kResult:
      return "Result[" + String(t->Elem) + "]";
    case Kind::kOptional:
      return String(t->Elem) + "?";
    case Kind::kFn: {
      std::string s = "fn(";
      for (std::size_t i = 0; i < t->Params.size(); ++i) {
        if (i > 0) s += ", ";
        s += String(t->Params[i]);
      }
      return s + ") -> " + (t->Ret ? String(t->Ret) : "unit");
    }
    case Kind::kNamed:
      return t->Name.empty() ? "named" : t->Name;
  }
  return "?";
}

std::string fmtType(const TypeRef& t) { return String(t); }

bool Equal(const TypeRef& t, const TypeRef& o) {
  // This makes equality non-transitive: int equals any and any equals str, yet int does not equal
  // str. Don't use it as a key comparison or to group types.
  if (isAny(t) || isAny(o)) return true;
  if (t->Kind != o->Kind) return false;
  switch (t->Kind) {
    case Kind::kList:
    case Kind::kResult:
    case Kind::kOptional:
      return Equal(t->Elem, o->Elem);
    case Kind::kMap:
      return Equal(t->Key, o->Key) && Equal(t->Elem, o->Elem);
    case Kind::kFn:
      if (t->Params.size() != o->Params.size()) return false;
      for (std::size_t i = 0; i < t->Params.size(); ++i) {
        if (!Equal(t->Params[i], o->Params[i])) return false;
      }
      return Equal(t->Ret, o->Ret);
    case Kind::kNamed:
      // Fields are not compared, so a bare named type from FromAST matches the tyStruct record of
      // the same name. An empty name matches every named type.
      return t->Name == o->Name || t->Name.empty() || o->Name.empty();
    default:
      return true;
  }
}

bool Assignable(const TypeRef& to, const TypeRef& from) {
  if (isAny(to) || isAny(from)) return true;
  // Must come before the Result rule, which would otherwise unwrap the target: null into
  // Result[int?] is refused here, though null into int? is accepted.
  if (from->Kind == Kind::kNull) return to->Kind == Kind::kOptional || to->Kind == Kind::kNull;
  if (to->Kind == Kind::kOptional) {
    // Strips one optional layer from each side that has it. An int into float? becomes int into
    // float, which passes; an int? into int never gets here and fails in Equal, since the kinds
    // differ.
    return Assignable(to->Elem, from->Kind == Kind::kOptional ? from->Elem : from);
  }
  if (to->Kind == Kind::kFloat && from->Kind == Kind::kInt) return true;
  // A plain value counts as the Ok value, so int fits Result[float] by way of int into float.
  if (to->Kind == Kind::kResult && from->Kind != Kind::kResult) return Assignable(to->Elem, from);
  if ((to->Kind == Kind::kList && from->Kind == Kind::kList) ||
      (to->Kind == Kind::kResult && from->Kind == Kind::kResult)) {
    return Assignable(to->Elem, from->Elem);
  }
  if (to->Kind == Kind::kMap && from->Kind == Kind::kMap) {
    return Assignable(to->Key, from->Key) && Assignable(to->Elem, from->Elem);
  }
  if (to->Kind == Kind::kFn && from->Kind == Kind::kFn) {
    if (to->Params.size() != from->Params.size()) return false;
    // Parameters are contravariant: the source must accept what the destination may be given.
    for (std::size_t i = 0; i < to->Params.size(); ++i) {
      // With fn(float) -> int stored as fn(int) -> float, this asks whether int fits float, and it
      // does. The reverse store asks whether float fits int and fails.
      if (!Assignable(from->Params[i], to->Params[i])) return false;
    }
    return Assignable(to->Ret, from->Ret);
  }
  return Equal(to, from);
}

TypeRef FromAST(const ast::TypeExpr* e) {
  if (e == nullptr) return tyAny();
  switch (e->tag) {
    case ast::Tag::kNamedType: {
      const auto& name = static_cast<const ast::NamedType*>(e)->Name;
      if (name == "any") return tyAny();
      if (name == "int") return tyInt();
      if (name == "str") return tyStr();
      if (name == "bool") return tyBool();
      if (name == "unit") return tyUnit();
      if (name == "float") return tyFloat();
      if (name == "channel") return tyChannel();
      return tyNamed(name);
    }
    case ast::Tag::kListType:
      return tyList(FromAST(static_cast<const ast::ListType*>(e)->Element));
    case ast::Tag::kMapType: {
      const auto* m = static_cast<const ast::MapType*>(e);
      return tyMap(FromAST(m->Key), FromAST(m->Value));
    }
    case ast::Tag::kResultType:
      return tyResult(FromAST(static_cast<const ast::ResultType*>(e)->Ok));
    case ast::Tag::kOptionalType:
      return tyOpt(FromAST(static_cast<const ast::OptionalType*>(e)->Element));
    case ast::Tag::kFnType: {
      const auto* f = static_cast<const ast::FnType*>(e);
      std::vector<TypeRef> params;
      params.reserve(f->Params.size());
      for (const auto* p : f->Params) params.push_back(FromAST(p));
      // The missing result is turned into unit here because FromAST(nullptr) gives any, which tyFn
      // would keep instead of applying its own unit fallback.
      return tyFn(std::move(params), f->Ret ? FromAST(f->Ret) : tyUnit());
    }
    case ast::Tag::kStructType: {
      auto fields = std::make_shared<FieldMap>();
      for (const auto* f : static_cast<const ast::StructType*>(e)->Fields) {
        // Null and unnamed fields are skipped. A repeated name keeps its first position but takes
        // the last type.
        if (f != nullptr && !f->Name.empty()) fields->Set(f->Name, FromAST(f->Type));
      }
      return tyStruct("struct", std::move(fields));
    }
    default:
      return tyAny();
  }
}

// An absent join of two elements becomes any through the constructors.
TypeRef Unify(const TypeRef& a, const TypeRef& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->Kind == Kind::kNull) {
    if (b->Kind == Kind::kNull) return tyNull();
    if (b->Kind == Kind::kOptional) return b;
    // Tested ahead of the general any rule, which would return plain null. The result any? still
    // records that null is possible.
    if (b->Kind == Kind::kAny) return tyOpt(tyAny());
    return tyOpt(b);
  }
  if (b->Kind == Kind::kNull) {
    if (a->Kind == Kind::kOptional) return a;
    if (a->Kind == Kind::kAny) return tyOpt(tyAny());
    return tyOpt(a);
  }
  if (a->Kind == Kind::kOptional || b->Kind == Kind::kOptional) {
    const TypeRef& ea = a->Kind == Kind::kOptional ? a->Elem : a;
    const TypeRef& eb = b->Kind == Kind::kOptional ? b->Elem : b;
    // Both sides are unwrapped, joined and wrapped once, so int? with float gives float?, and int?
    // with str gives any?.
    return tyOpt(Unify(ea, eb));
  }
  // Here any gives way to the more specific type: any joined with int is int.
  if (a->Kind == Kind::kAny) return b;
  if (b->Kind == Kind::kAny) return a;
  // Equal accepts a nested any, so the left operand decides the result: [any] with [int] stays
  // [any], while [int] with [any] stays [int].
  if (Equal(a, b)) return a;
  if ((is(a, Kind::kInt) && is(b, Kind::kFloat)) || (is(a, Kind::kFloat) && is(b, Kind::kInt))) {
    return tyFloat();
  }
  if (a->Kind == Kind::kList && b->Kind == Kind::kList) {
    // Reached only when the elements differ: [int] with [float] gives [float], and [int] with
    // [str] gives [any].
    return tyList(Unify(a->Elem, b->Elem));
  }
  if (a->Kind == Kind::kResult && b->Kind == Kind::kResult) {
    return tyResult(Unify(a->Elem, b->Elem));
  }
  // Maps and functions that are not Equal also end here; their parts are not joined one by one.
  return tyAny();
}

}  // namespace vorn::types
