/*
 * Exercises the arena that owns syntax-tree nodes, the predicates that sort node tags into
 * families, and the textual tree dump. The arena tests watch a counter that objects raise on
 * construction and lower on destruction, so a skipped or repeated destructor shows as a wrong
 * count. The dump tests build nodes by hand in an arena, link them with plain pointers and compare
 * the result with exact strings, so no parser takes part.
 */
#include "ast/ast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ast/arena.h"
#include "ast/dump.h"

namespace vorn::ast {
namespace {

// The counter is borrowed and must outlive the object, because the destructor writes through it.
// The tests therefore declare it before the arena.
struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
  std::string payload = std::string(100, 'x');  // owns heap memory of its own
};

struct alignas(64) Wide {
  char c = 0;
};

TEST(Arena, DestroysEveryObjectOnce) {
  int live = 0;
  {
    Arena a;
    for (int i = 0; i < 10000; ++i) a.New<Counted>(&live);
    EXPECT_EQ(live, 10000);
  }
  EXPECT_EQ(live, 0);
}

TEST(Arena, MovingKeepsObjectsInPlace) {
  int live = 0;
  Arena a;
  Counted* c = a.New<Counted>(&live);
  Arena b = std::move(a);
  EXPECT_EQ(c->payload.size(), 100u);
  EXPECT_EQ(live, 1);
  Arena d;
  d.New<Counted>(&live);
  d = std::move(b);  // destroys d's own object, takes b's
  EXPECT_EQ(live, 1);
  EXPECT_EQ(c->live, &live);
}

TEST(Arena, AlignsAndServesLargeObjects) {
  Arena a;
  for (int i = 0; i < 100; ++i) {
    // A one-byte object precedes each Wide, so a run of equal sizes cannot produce the alignment
    // by luck.
    a.New<char>('x');
    auto* w = a.New<Wide>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 64, 0u);
  }
  struct Big {
    char bytes[3 << 20];
  };
  auto* big = a.New<Big>();
  // Writing the last of the 3,145,728 bytes shows that the storage reaches to the object's end.
  big->bytes[(3 << 20) - 1] = 1;
  EXPECT_EQ(big->bytes[(3 << 20) - 1], 1);
}

TEST(Tags, FamiliesAreRanges) {
  EXPECT_TRUE(IsDecl(Tag::kFnDecl));
  EXPECT_FALSE(IsStmt(Tag::kFnDecl));
  EXPECT_TRUE(IsDecl(Tag::kConstDecl));
  // kConstDecl belongs to two families, so the declaration and statement ranges overlap there.
  EXPECT_TRUE(IsStmt(Tag::kConstDecl));
  EXPECT_TRUE(IsStmt(Tag::kBlock));
  EXPECT_TRUE(IsStmt(Tag::kForStmt));
  EXPECT_FALSE(IsExpr(Tag::kForStmt));
  EXPECT_TRUE(IsExpr(Tag::kIdent));
  EXPECT_TRUE(IsExpr(Tag::kFuncLit));
  EXPECT_FALSE(IsTypeExpr(Tag::kFuncLit));
  EXPECT_TRUE(IsTypeExpr(Tag::kNamedType));
  EXPECT_TRUE(IsTypeExpr(Tag::kFnType));
  for (Tag t : {Tag::kField, Tag::kParam}) {
    EXPECT_FALSE(IsDecl(t) || IsStmt(t) || IsExpr(t) || IsTypeExpr(t));
  }
}

TEST(Dump, HandBuiltTree) {
  File f;
  Arena& a = f.arena;
  auto* fn = a.New<FnDecl>(token::Pos{1, 1, 0});
  fn->Name = "f";
  auto* p = a.New<Param>(token::Pos{1, 6, 5});
  p->Name = "m";
  auto* mt = a.New<MapType>(token::Pos{1, 9, 8});
  auto* k = a.New<NamedType>(token::Pos{1, 13, 12});
  k->Name = "str";
  auto* fnt = a.New<FnType>(token::Pos{1, 18, 17});
  auto* st = a.New<StructType>(token::Pos{1, 20, 19});
  auto* fld = a.New<Field>(token::Pos{1, 28, 27});
  fld->Name = "x";
  auto* i = a.New<NamedType>(token::Pos{1, 31, 30});
  i->Name = "int";
  fld->Type = i;
  auto* one = a.New<BasicLit>(token::Pos{1, 37, 36});
  one->Kind = token::Kind::kInt;
  one->Value = "1";
  fld->Default = one;
  st->Fields.push_back(fld);
  fnt->Params.push_back(st);
  mt->Key = k;
  mt->Value = fnt;
  p->Type = mt;
  fn->Params.push_back(p);
  fn->Body = a.New<Block>(token::Pos{1, 40, 39});
  auto* ret = a.New<ReturnStmt>(token::Pos{1, 42, 41});
  auto* s = a.New<BasicLit>(token::Pos{1, 49, 48});
  s->Kind = token::Kind::kString;
  s->Value = "a\"b\n";
  ret->Value = s;
  fn->Body->Stmts.push_back(ret);
  f.Decls.push_back(fn);

  EXPECT_EQ(Dump(f), "(fn f (params (m Map[str,fn(struct{x:int=1})])) (block (return \"a\\\"b\\n\")))\n");
  // A position follows the node's own text as line:column: the struct's 1:20 comes after its
  // closing brace, the parameter's 1:6 after its name. The field x shows none.
  EXPECT_EQ(Dump(fn->Params[0], {.positions = true}),
            "(m@1:6 Map[str@1:13,fn(struct{x:int@1:31=1@1:37}@1:20)@1:18]@1:9)");
}

TEST(Dump, AbsentPartsAndEmptyNames) {
  Arena a;
  auto* b = a.New<BinaryExpr>(token::Pos{1, 1, 0});
  b->Op = token::Kind::kCoalesce;
  EXPECT_EQ(Dump(b), "(?? <nil> <nil>)");
  auto* let = a.New<LetStmt>(token::Pos{1, 1, 0});
  let->Mut = true;
  // An empty name prints as a pair of quotes, unlike the null operands above.
  EXPECT_EQ(Dump(let), "(let mut \"\")");
  EXPECT_EQ(Dump(static_cast<const Node*>(nullptr)), "<nil>");
}

}  // namespace
}  // namespace vorn::ast
