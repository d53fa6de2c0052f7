/*
 * Checks how type records print, compare, accept one another, merge, come out of syntax trees and
 * stay within a depth limit. Most tests walk a table of operands built with the ty constructors
 * and judge the result by its String text, so the display cases at the top underpin the later
 * ones. Where text can't tell two results apart, a test looks at the pointer, Kind or Depth
 * instead. Written types go through the parser, while trees with absent parts are put together by
 * hand in an arena.
 */
#include "types/types.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "parse/parser.h"

namespace vorn::types {
namespace {

// The type a written type expression denotes, read through the parser.
std::string FromText(const std::string& texpr) {
  // The expression becomes the right side of an alias, so "[int]" is parsed as "type T = [int]"
  // and only the Alias part is converted.
  auto r = parse::ParseFile("", "type T = " + texpr);
  EXPECT_FALSE(r.errs.HasErrors()) << r.errs.Error();
  EXPECT_EQ(r.file.Decls.size(), 1u);
  if (r.file.Decls.empty()) return "<none>";
  const auto* d = static_cast<const ast::TypeDecl*>(r.file.Decls[0]);
  return String(FromAST(d->Alias));
}

TypeRef Point() { return tyNamed("Point"); }
TypeRef Unnamed() { return tyNamed(""); }

// A null reference prints as any, but a null part depends on its place: a map key falls back to
// str, a function result to unit, and list elements, map values, parameters and Result payloads to
// any. The position of "?" matters too: [int?] is a list of optionals, [str]? an optional list.
TEST(TypeString, DisplayTexts) {
  const std::vector<std::pair<TypeRef, std::string>> cases = {
      {nullptr, "any"},
      {tyAny(), "any"},
      {tyUnit(), "unit"},
      {tyNull(), "null"},
      {tyBool(), "bool"},
      {tyInt(), "int"},
      {tyFloat(), "float"},
      {tyStr(), "str"},
      {tyChannel(), "channel"},
      {tyList(tyInt()), "[int]"},
      {tyList(tyList(tyStr())), "[[str]]"},
      {tyList(nullptr), "[any]"},
      {tyMap(nullptr, nullptr), "Map[str,any]"},
      {tyMap(tyStr(), tyList(tyOpt(tyInt()))), "Map[str,[int?]]"},
      {tyResult(tyInt()), "Result[int]"},
      {tyOpt(tyInt()), "int?"},
      {tyOpt(tyList(tyStr())), "[str]?"},
      {tyFn({}, nullptr), "fn() -> unit"},
      {tyFn({tyInt(), tyStr()}, tyResult(nullptr)), "fn(int, str) -> Result[any]"},
      {tyFn({nullptr}, tyInt()), "fn(any) -> int"},
      {Point(), "Point"},
      {Unnamed(), "named"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(String(t), want);
  EXPECT_EQ(fmtType(nullptr), "any");
  EXPECT_EQ(fmtType(tyMap(tyInt(), tyBool())), "Map[int,bool]");
}

// Both records are filled in directly, bypassing the constructors, so the function has no result
// set and String itself must supply the unit.
TEST(TypeString, UnknownKindAndFnWithoutResult) {
  auto odd = std::make_shared<Type>();
  odd->Kind = static_cast<Kind>(99);
  EXPECT_EQ(String(odd), "?");
  auto fn = std::make_shared<Type>();
  fn->Kind = Kind::kFn;
  EXPECT_EQ(String(fn), "fn() -> unit");
}

// any, or a null reference, equals whatever it meets, also inside a list. Equality is therefore
// not transitive: int equals any and any equals str, yet int and str remain distinct types. int
// and float differ here although one is assignable to the other.
TEST(TypeEqual, Cases) {
  struct Case {
    TypeRef a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {Point(), Unnamed(), true},
      {Point(), Point(), true},
      {Point(), tyNamed("Line"), false},
      {tyInt(), tyAny(), true},
      {nullptr, tyStr(), true},
      {tyList(tyInt()), tyList(tyFloat()), false},
      {tyList(tyInt()), tyList(tyAny()), true},
      {tyInt(), tyFloat(), false},
      {tyUnit(), tyUnit(), true},
      {tyMap(tyStr(), tyInt()), tyMap(tyStr(), tyInt()), true},
      {tyMap(tyStr(), tyInt()), tyMap(tyInt(), tyInt()), false},
      {tyFn({tyInt()}, tyStr()), tyFn({tyInt()}, tyStr()), true},
      {tyFn({tyInt()}, tyStr()), tyFn({tyInt(), tyInt()}, tyStr()), false},
      {tyFn({tyInt()}, tyStr()), tyFn({tyInt()}, tyInt()), false},
      {tyOpt(tyInt()), tyInt(), false},
      {tyResult(tyStr()), tyResult(tyStr()), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.want) << String(c.a) << " vs " << String(c.b);
    // Swapping the operands checks that Equal is symmetric.
    EXPECT_EQ(Equal(c.b, c.a), c.want) << String(c.b) << " vs " << String(c.a);
  }
}

// The target comes first and the source second. int widens to float but not back, and that carries
// through lists, map values, optionals, Results and function results. Parameters run the other
// way: a fn(int) target takes a fn(float), because the int its caller passes can widen, while a
// fn(float) target refuses a fn(int).
TEST(TypeAssignable, Cases) {
  struct Case {
    TypeRef to, from;
    bool want;
  };
  const std::vector<Case> cases = {
      {tyFloat(), tyInt(), true},
      {tyInt(), tyFloat(), false},
      {tyResult(tyInt()), tyInt(), true},
      {tyResult(tyInt()), tyStr(), false},
      {tyOpt(tyInt()), tyNull(), true},
      {tyNull(), tyNull(), true},
      {tyInt(), tyNull(), false},
      {tyInt(), tyOpt(tyInt()), false},
      {tyOpt(tyInt()), tyInt(), true},
      {tyOpt(tyFloat()), tyInt(), true},
      {tyOpt(tyFloat()), tyOpt(tyInt()), true},
      {tyOpt(tyInt()), tyOpt(tyStr()), false},
      {tyUnit(), tyUnit(), true},
      {tyChannel(), tyChannel(), true},
      {tyAny(), tyStr(), true},
      {tyStr(), tyAny(), true},
      {nullptr, tyStr(), true},
      {tyStr(), nullptr, true},
      {tyList(tyFloat()), tyList(tyInt()), true},
      {tyList(tyInt()), tyList(tyFloat()), false},
      {tyResult(tyFloat()), tyResult(tyInt()), true},
      {tyMap(tyStr(), tyFloat()), tyMap(tyStr(), tyInt()), true},
      {tyMap(tyStr(), tyInt()), tyMap(tyStr(), tyStr()), false},
      {tyFn({tyInt()}, tyUnit()), tyFn({tyFloat()}, tyUnit()), true},
      {tyFn({tyFloat()}, tyUnit()), tyFn({tyInt()}, tyUnit()), false},
      {tyFn({tyInt()}, tyUnit()), tyFn({tyInt(), tyInt()}, tyUnit()), false},
      {tyFn({}, tyFloat()), tyFn({}, tyInt()), true},
      {tyFn({}, tyInt()), tyFn({}, tyFloat()), false},
      {Point(), Unnamed(), true},
      {Point(), tyNamed("Line"), false},
      {Point(), tyInt(), false},
      {tyStr(), tyInt(), false},
      {tyInt(), tyBool(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Assignable(c.to, c.from), c.want) << String(c.to) << " <- " << String(c.from);
  }
}

// any gives way to the other operand, and int with float gives float. null makes the other side
// optional without doubling an existing "?". A mismatch under a list, Result or optional turns
// only the inner type into any, as int? with str gives any?, but maps and functions that differ
// collapse to any as a whole.
TEST(TypeUnify, Cases) {
  struct Case {
    TypeRef a, b;
    std::string want;
  };
  const std::vector<Case> cases = {
      {tyNull(), tyNull(), "null"},
      {tyInt(), tyNull(), "int?"},
      {tyNull(), tyInt(), "int?"},
      {tyNull(), tyAny(), "any?"},
      {tyAny(), tyNull(), "any?"},
      {tyNull(), tyOpt(tyStr()), "str?"},
      {tyOpt(tyStr()), tyNull(), "str?"},
      {tyOpt(tyInt()), tyStr(), "any?"},
      {tyOpt(tyInt()), tyInt(), "int?"},
      {tyInt(), tyOpt(tyFloat()), "float?"},
      {tyAny(), tyStr(), "str"},
      {tyStr(), tyAny(), "str"},
      {tyInt(), tyFloat(), "float"},
      {tyFloat(), tyInt(), "float"},
      {tyInt(), tyInt(), "int"},
      {tyResult(tyInt()), tyResult(tyStr()), "Result[any]"},
      {tyResult(tyInt()), tyResult(tyFloat()), "Result[float]"},
      {tyMap(tyStr(), tyInt()), tyMap(tyStr(), tyStr()), "any"},
      {tyList(tyInt()), tyList(tyFloat()), "[float]"},
      {tyList(tyInt()), tyList(tyStr()), "[any]"},
      {tyStr(), tyInt(), "any"},
      {tyFn({tyInt()}, tyInt()), tyFn({tyStr()}, tyInt()), "any"},
      {nullptr, tyInt(), "int"},
      {tyInt(), nullptr, "int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(Unify(c.a, c.b)), c.want) << String(c.a) << " | " << String(c.b);
  }
  // String prints both a null reference and any as "any", so the pointer itself is compared.
  EXPECT_EQ(Unify(nullptr, nullptr), nullptr);
}

// Pointers are compared because a fresh record with the same content would print the same text.
// The second case also shows that an optional already admits null and is handed back as it is.
TEST(TypeUnify, EqualOperandsGiveTheLeftRecord) {
  TypeRef left = tyNamed("");
  TypeRef right = Point();
  EXPECT_EQ(Unify(left, right), left);
  TypeRef opt = tyOpt(tyInt());
  EXPECT_EQ(Unify(opt, tyNull()), opt);
}

// A bare Result gains an any payload, while a bare Map keeps just its name. A function written
// without a result gets unit.
TEST(TypeFromAST, WrittenTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int", "int"},
      {"any", "any"},
      {"str", "str"},
      {"bool", "bool"},
      {"unit", "unit"},
      {"float", "float"},
      {"channel", "channel"},
      {"Map", "Map"},
      {"Point", "Point"},
      {"[int]", "[int]"},
      {"Map[str, [int]]?", "Map[str,[int]]?"},
      {"Result[int]", "Result[int]"},
      {"Result", "Result[any]"},
      {"fn(int, str) -> bool", "fn(int, str) -> bool"},
      {"fn(int)", "fn(int) -> unit"},
      {"fn()", "fn() -> unit"},
      {"struct { x: int }", "struct"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FromText(text), want) << text;
}

TEST(TypeFromAST, NullIsANamedTypeNotTheNullKind) {
  // `null` is a keyword, so only a tree built by hand spells this type.
  ast::Arena arena;
  auto* n = arena.New<ast::NamedType>(token::Pos{1, 1, 0});
  n->Name = "null";
  TypeRef t = FromAST(n);
  // The null kind prints as "null" too, so the text alone could not show which of the two came
  // back.
  EXPECT_EQ(t->Kind, Kind::kNamed);
  EXPECT_EQ(t->Name, "null");
}

// The repeated x replaces the first one instead of adding an entry, which leaves two fields, x as
// [bool] and y as str.
TEST(TypeFromAST, StructFieldsLaterNameWins) {
  auto r = parse::ParseFile("", "type T = struct { x: int, y: str = \"d\", x: [bool], }");
  ASSERT_FALSE(r.errs.HasErrors()) << r.errs.Error();
  const auto* d = static_cast<const ast::TypeDecl*>(r.file.Decls.at(0));
  TypeRef t = FromAST(d->Alias);
  ASSERT_TRUE(t->Fields);
  EXPECT_EQ(t->Fields->size(), 2u);
  EXPECT_EQ(String(*t->Fields->Find("x")), "[bool]");
  EXPECT_EQ(String(*t->Fields->Find("y")), "str");
  EXPECT_EQ(t->Fields->Find("z"), nullptr);
  // y is written with a default, yet the conversion records none.
  EXPECT_TRUE(t->FieldHasDefault.empty());
}

// An absent map key becomes any here, unlike tyMap(nullptr, nullptr), which picks str. An absent
// function result still becomes unit.
TEST(TypeFromAST, MissingPartsBecomeAny) {
  ast::Arena arena;
  token::Pos pos{1, 1, 0};
  auto* m = arena.New<ast::MapType>(pos);
  auto* v = arena.New<ast::NamedType>(pos);
  v->Name = "int";
  m->Value = v;
  EXPECT_EQ(String(FromAST(m)), "Map[any,int]");
  EXPECT_EQ(String(FromAST(nullptr)), "any");
  auto* l = arena.New<ast::ListType>(pos);
  EXPECT_EQ(String(FromAST(l)), "[any]");
  auto* f = arena.New<ast::FnType>(pos);
  f->Params.push_back(nullptr);
  EXPECT_EQ(String(FromAST(f)), "fn(any) -> unit");
}

// The constructors cut composites at kMaxDepth, so every recursive operation
// stays within a bounded depth however the types were built.
TEST(TypeDepth, DeepCompositesAreCut) {
  TypeRef t = tyInt();
  int deepest = 0;
  // Five times the limit in wraps forces repeated cuts. Exact equality below shows that the limit
  // is both reached and not exceeded.
  for (int i = 0; i < 5 * kMaxDepth; ++i) {
    t = (i % 3 == 0) ? tyList(t) : (i % 3 == 1) ? tyOpt(t) : tyMap(tyStr(), t);
    deepest = std::max(deepest, t->Depth);
  }
  EXPECT_EQ(deepest, kMaxDepth);
  TypeRef copy = t;
  EXPECT_TRUE(Equal(t, copy));
  EXPECT_TRUE(Assignable(t, copy));
  EXPECT_EQ(String(Unify(t, copy)), String(t));

  TypeRef chain = tyInt();
  // A plain int already has depth 1, so kMaxDepth - 1 wraps land exactly on the limit. One more
  // wrap then replaces the whole chain with any.
  for (int i = 1; i < kMaxDepth; ++i) chain = tyList(chain);
  EXPECT_EQ(chain->Depth, kMaxDepth);
  EXPECT_EQ(String(tyList(chain)), "[any]");
  EXPECT_EQ(String(tyFn({chain}, nullptr)), "fn(any) -> unit");
}

// Each field is cut on its own: the chain at the limit turns into any, while its shallow neighbour
// stays str.
TEST(TypeDepth, StructFieldsAreCutToo) {
  TypeRef chain = tyInt();
  for (int i = 1; i < kMaxDepth; ++i) chain = tyList(chain);
  auto fields = std::make_shared<FieldMap>();
  fields->Set("deep", chain);
  fields->Set("flat", tyStr());
  TypeRef s = tyStruct("S", fields);
  EXPECT_EQ(String(*s->Fields->Find("deep")), "any");
  EXPECT_EQ(String(*s->Fields->Find("flat")), "str");
  EXPECT_LE(s->Depth, kMaxDepth);
}

}  // namespace
}  // namespace vorn::types
