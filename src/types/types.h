// Static types: the lenient model that inference computes for a parsed file and
// that the check command, the language server and code generation display.
// `any` is compatible with everything, an absent type (null TypeRef) means
// `any`, and the join of two unrelated types is `any`, never a failure.
#ifndef VORN_TYPES_TYPES_H_
#define VORN_TYPES_TYPES_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/ast.h"

namespace vorn::types {

// The kind of a static type; unrelated to runtime value kinds and token kinds.
enum class Kind : int {
  kAny = 0,
  kUnit = 1,
  kNull = 2,
  kBool = 3,
  kInt = 4,
  kFloat = 5,
  kStr = 6,
  kList = 7,
  kMap = 8,
  kResult = 9,
  kOptional = 10,
  kFn = 11,
  kNamed = 12,
  kChannel = 13,
};

struct Type;
// Types are shared, immutable records; a null reference is the unknown type and
// behaves as `any` everywhere.
using TypeRef = std::shared_ptr<const Type>;

// The fields of a struct type: lookup by name, iteration in declaration order.
class FieldMap {
 public:
  // Adds a field, or replaces the type of one already present (keeping its place).
  void Set(const std::string& name, TypeRef type);
  // The field's type, or nullptr when there is no such field.
  const TypeRef* Find(std::string_view name) const;
  const std::vector<std::string>& Names() const { return names_; }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, TypeRef> types_;
};

// Composite types deeper than this hold `any` at the cut. Long chains of
// bindings (`b := [a]; c := [b]; ...`) can otherwise build types deep enough
// to overflow the stack of every operation that recurses over them.
inline constexpr int kMaxDepth = 256;

struct Type {
  types::Kind Kind = types::Kind::kAny;
  std::string Name;                        // named types
  TypeRef Elem;                            // list element, map value, Result Ok, optional inner
  TypeRef Key;                             // map key
  std::vector<TypeRef> Params;             // fn parameters
  TypeRef Ret;                             // fn result
  std::shared_ptr<const FieldMap> Fields;  // struct types only; null when absent
  // Fields whose declaration carries a default; empty when none does.
  std::unordered_map<std::string, bool> FieldHasDefault;
  // Height of the type tree (fields included), kept by the constructors below.
  int Depth = 1;

  bool HasDefault(std::string_view field) const;
};

// Constructors: each makes a fresh record.
TypeRef tyAny();
TypeRef tyUnit();
TypeRef tyNull();
TypeRef tyBool();
TypeRef tyInt();
TypeRef tyFloat();
TypeRef tyStr();
TypeRef tyChannel();
TypeRef tyNamed(std::string name);
// A named type carrying struct fields (`fields` may be null: no fields).
TypeRef tyStruct(std::string name, std::shared_ptr<const FieldMap> fields,
                 std::unordered_map<std::string, bool> has_default = {});
TypeRef tyList(TypeRef elem);                            // absent elem: any
TypeRef tyOpt(TypeRef elem);                             // absent elem: any
TypeRef tyResult(TypeRef ok);                            // absent ok: any
TypeRef tyMap(TypeRef key, TypeRef value);               // absent key: str; absent value: any
TypeRef tyFn(std::vector<TypeRef> params, TypeRef ret);  // absent ret: unit

// The display text: "any", "[int]", "Map[str,any]", "Result[int]", "int?",
// "fn(int, str) -> unit", a named type's name.
std::string String(const TypeRef& t);
// The display text used in diagnostics; "any" for an absent type.
std::string fmtType(const TypeRef& t);

// Structural equality; any and absent types equal everything.
bool Equal(const TypeRef& t, const TypeRef& o);
// Whether a value of type `from` may be stored where a `to` is expected.
bool Assignable(const TypeRef& to, const TypeRef& from);
// The type a written type expression denotes; never absent. Declared names are
// not looked up: a struct's name stays a bare named type.
TypeRef FromAST(const ast::TypeExpr* e);
// The type of a value that is either an `a` or a `b`; absent only when both are.
TypeRef Unify(const TypeRef& a, const TypeRef& b);

}  // namespace vorn::types

#endif  // VORN_TYPES_TYPES_H_
