// Files, declarations, written types and blocks.
#include <gtest/gtest.h>

#include <string>

#include "parse/parser.h"
#include "parse_test_util.h"

namespace vorn::parse {
namespace {

using testing::Messages;

struct Case {
  const char* src;
  const char* dump;
};

std::string DumpOf(const std::string& src, std::string* errs = nullptr) {
  FileResult r = ParseFile("t.vorn", src);
  if (errs != nullptr) *errs = Messages(r.errs);
  return ast::Dump(r.file);
}

TEST(ParseFile, EmptySource) {
  FileResult r = ParseFile("empty.vorn", "");
  EXPECT_EQ(r.file.Path, "empty.vorn");
  EXPECT_TRUE(r.file.Decls.empty());
  EXPECT_TRUE(r.errs.empty());
}

TEST(ParseFile, Declarations) {
  const Case cases[] = {
      {"import json", "(import json)\n"},
      {"use json as j", "(import json as j)\n"},
      {"import \"lib/util\"", "(import \"lib/util\")\n"},
      {"use `raw/path` as r", "(import \"raw/path\" as r)\n"},
      {"use { a \"lib/b\" as b2 }", "(import a)\n(import \"lib/b\" as b2)\n"},
      {"type P = struct { x: int }", "(type P = struct{x:int})\n"},
      {"type P { x: int, y: str = \"a\" }",
       "(type P (field x int) (field y str \"a\"))\n"},
      {"type P { x: int y: int, }", "(type P (field x int) (field y int))\n"},
      {"pub type T = Map[str, [int]]?", "(type pub T = Map[str,[int]]?)\n"},
      {"type F = fn(int, str,) -> bool", "(type F = fn(int,str)->bool)\n"},
      {"type F = fn()", "(type F = fn())\n"},
      {"type R = Result", "(type R = Result[any])\n"},
      {"type R = Result[[str]]", "(type R = Result[[str]])\n"},
      {"type M = map", "(type M = map)\n"},
      {"type M = Map", "(type M = Map)\n"},
      {"fn main { }", "(fn main (params) (block))\n"},
      {"pub fn f(a, b: int,) -> str { }", "(fn pub f (params a (b int)) -> str (block))\n"},
      {"fn f(x: Result) {}", "(fn f (params (x Result[any])) (block))\n"},
      {"fn f() -> int? {}", "(fn f (params) -> int? (block))\n"},
      {"const X = 1", "(const X 1)\n"},
      {"const X: float = 1.5", "(const X :float 1.5)\n"},
      {"enum Shape { Circle(r), Dot }", "(enum Shape (Circle r) Dot)\n"},
      {"pub enum E { A(x, y,) B C, }", "(enum pub E (A x y) B C)\n"},
      {"enum E {}", "(enum E)\n"},
      {"fn a {} fn b {}", "(fn a (params) (block))\n(fn b (params) (block))\n"},
  };
  for (const Case& c : cases) {
    std::string errs;
    EXPECT_EQ(DumpOf(c.src, &errs), c.dump) << c.src;
    EXPECT_EQ(errs, "") << c.src;
  }
}

TEST(ParseFile, EnumVariantsAndPayloadsAgree) {
  FileResult r = ParseFile("t.vorn", "enum Shape { Circle(r), Dot }");
  ASSERT_EQ(r.file.Decls.size(), 1u);
  auto* e = static_cast<const ast::EnumDecl*>(r.file.Decls[0]);
  ASSERT_EQ(e->Variants, (std::vector<std::string>{"Circle", "Dot"}));
  ASSERT_EQ(e->Payloads.size(), 2u);
  EXPECT_EQ(e->Payloads[0].Name, "Circle");
  EXPECT_EQ(e->Payloads[0].Fields, std::vector<std::string>{"r"});
  EXPECT_EQ(e->Payloads[1].Name, "Dot");
  EXPECT_TRUE(e->Payloads[1].Fields.empty());
}

TEST(ParseFile, TypeDeclAliasOrFields) {
  FileResult r = ParseFile("t.vorn", "type P = struct { x: int }\ntype Q { x: int }");
  ASSERT_EQ(r.file.Decls.size(), 2u);
  auto* p = static_cast<const ast::TypeDecl*>(r.file.Decls[0]);
  ASSERT_NE(p->Alias, nullptr);
  EXPECT_EQ(p->Alias->tag, ast::Tag::kStructType);
  EXPECT_TRUE(p->Fields.empty());
  auto* q = static_cast<const ast::TypeDecl*>(r.file.Decls[1]);
  EXPECT_EQ(q->Alias, nullptr);
  ASSERT_EQ(q->Fields.size(), 1u);
  EXPECT_EQ(q->Fields[0]->Default, nullptr);
}

TEST(ParseFile, DeclarationPositions) {
  const char* src = "use { a \"lib/b\" as b2 }\npub fn f(x: int?) {}\npub type T = [int]";
  FileResult r = ParseFile("t.vorn", src);
  EXPECT_EQ(ast::Dump(r.file, {.positions = true}),
            "(import@1:1 a)\n"
            "(import@1:1 \"lib/b\" as b2)\n"
            "(fn@2:5 pub f (params (x@2:10 int@2:13?@2:16)) (block@2:19))\n"
            "(type@3:5 pub T = [int@3:15]@3:14)\n");
  auto* imp = static_cast<const ast::ImportDecl*>(r.file.Decls[1]);
  EXPECT_TRUE(imp->IsPath);
  EXPECT_EQ(imp->Alias, "b2");
}

TEST(ParseFile, PlaceholdersAfterMissingNames) {
  const Case cases[] = {
      {"fn", "(fn \"\")\n"},
      {"pub fn (", "(fn pub \"\")\n"},
      {"type", "(type \"\")\n"},
      {"const", "(const \"\")\n"},
      {"enum", "(enum \"\")\n"},
      {"import", "(import \"\")\n"},
      {"use {}", "(import \"\")\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpOf(c.src), c.dump) << c.src;
  FileResult r = ParseFile("t.vorn", "fn");
  auto* fn = static_cast<const ast::FnDecl*>(r.file.Decls[0]);
  EXPECT_EQ(fn->Body, nullptr);
}

struct ErrCase {
  const char* src;
  const char* errs;
};

// Every message of declarations and types, provoked once, with its position.
TEST(ParseFile, DeclarationMessages) {
  const ErrCase cases[] = {
      {"pub const X = 1",
       "1:5: expected fn, type, or enum after pub\n"
       "1:11: expected declaration, got IDENT\n"
       "1:13: expected declaration, got =\n"
       "1:15: expected declaration, got INT"},
      {"use { a, b }", "1:8: expected package name or path in use block"},
      {"use std::json\nfn main {}",
       "1:8: invalid use path: write `use std` or `use \"path/to/pkg\"` (not pkg::name)"},
      {"import 1", "1:8: expected package name or path string after import\n"
                   "1:8: expected declaration, got INT"},
      {"import a as 1", "1:13: expected alias after as\n1:13: expected declaration, got INT"},
      {"type 1", "1:6: expected type name\n1:6: expected declaration, got INT"},
      {"type T 1", "1:8: expected = or { after type name\n1:8: expected declaration, got INT"},
      {"type T { 1 x: int }", "1:10: expected field name"},
      {"type T { x int }", "1:12: expected :, got IDENT"},
      {"type T = )", "1:10: expected type, got )"},
      {"type T = $", "1:10: expected type, got ILLEGAL"},
      {"fn 1", "1:4: expected function name\n1:4: expected declaration, got INT"},
      {"fn f(unit) {}", "1:6: \"unit\" is a reserved name and cannot be used as a parameter"},
      {"fn f(Ok, x: int, Err) {}",
       "1:6: \"Ok\" is a reserved name and cannot be used as a parameter\n"
       "1:18: \"Err\" is a reserved name and cannot be used as a parameter"},
      {"fn f(1) {}", "1:6: expected parameter name\n1:6: expected ), got INT\n"
                     "1:6: expected {, got INT\n1:7: expected expression, got )\n"
                     "1:10: expected }, got EOF"},
      {"const 1", "1:7: expected const name\n1:7: expected declaration, got INT"},
      {"const X 1", "1:9: expected =, got INT"},
      {"enum 1", "1:6: expected enum name\n1:6: expected declaration, got INT"},
      {"enum E { 1 A }", "1:10: expected enum variant name"},
      {"enum E { A(1) }", "1:12: expected field name in enum variant\n1:12: expected ), got INT\n"
                          "1:12: expected enum variant name\n1:13: expected enum variant name"},
      {"fn main { if a { b else { c } }",
       "1:20: expected } before else (missing closing brace?)"},
      {"fn main", "1:7: expected {, got EOF\n1:7: expected }, got EOF"},
      {"fn main { else }",
       "1:11: expected } before else (missing closing brace?)\n"
       "1:11: expected declaration, got else\n1:16: expected declaration, got }"},
      {"fn main else", "1:9: expected { before else (missing closing brace?)\n"
                       "1:9: expected } before else (missing closing brace?)\n"
                       "1:9: expected declaration, got else"},
      {"select", "1:1: expected declaration, got select"},
  };
  for (const ErrCase& c : cases) {
    std::string errs;
    DumpOf(c.src, &errs);
    EXPECT_EQ(errs, c.errs) << c.src;
  }
}

TEST(ParseFile, DiagnosticsPerDeclarationAreCapped) {
  // Thousands of unclosed interpolations on one line: the first problems are reported
  // as they are and the flood after them is dropped.
  std::string flood;
  for (int i = 0; i < 8000; ++i) flood += "\"${";
  FileResult r = ParseFile("t.vorn", "fn main() {\n  x = " + flood + "\n}\n");
  ASSERT_EQ(r.errs.size(), 21u);
  EXPECT_EQ(Messages(r.errs).substr(0, 34), "2:7: unterminated ${...} in string");
  // Each shown source line is cut to a window, so the whole text stays small.
  EXPECT_LT(r.errs.Error().size(), 20000u);

  // The cap counts per declaration: after a few problems in one, the next one still
  // reports its own first problems in full.
  std::string few, many;
  for (int i = 0; i < 5; ++i) few += ") ";
  for (int i = 0; i < 50; ++i) many += ") ";
  r = ParseFile("t.vorn", "fn a { " + few + "}\nfn b { " + many + "}\n");
  EXPECT_EQ(r.errs.size(), 5u + 21u);
  EXPECT_EQ(r.errs[5].Pos.Line, 2);
}

TEST(ParseFile, ReservedParameterKept) {
  FileResult r = ParseFile("t.vorn", "fn f(unit) {}");
  auto* fn = static_cast<const ast::FnDecl*>(r.file.Decls[0]);
  ASSERT_EQ(fn->Params.size(), 1u);
  EXPECT_EQ(fn->Params[0]->Name, "unit");
}

TEST(ParseFile, UsePathWithDoubleColonRecovers) {
  std::string errs;
  EXPECT_EQ(DumpOf("use std::json\nfn main {}", &errs),
            "(import std)\n(fn main (params) (block))\n");
  EXPECT_EQ(DumpOf("use { a, b }"), "(import a)\n(import b)\n");
}

TEST(ParseFile, BadParameterListRecovers) {
  std::string errs;
  EXPECT_EQ(DumpOf("fn f(a b) {}", &errs), "(fn f (params a) (block b null (block)))\n");
  EXPECT_EQ(errs,
            "1:8: expected ), got IDENT\n"
            "1:8: expected {, got IDENT\n"
            "1:9: expected expression, got )\n"
            "1:12: expected }, got EOF");
}

TEST(ParseFile, PayloadTypesAreNotAllowed) {
  std::string errs;
  DumpOf("enum S { Circle(r: float) }", &errs);
  EXPECT_EQ(errs.substr(0, errs.find('\n', errs.find('\n') + 1)),
            "1:18: expected field name in enum variant\n1:18: expected ), got :");
}

TEST(ParseFile, OnlyOneQuestionMarkInAType) {
  std::string errs;
  EXPECT_EQ(DumpOf("type T = int? ?", &errs), "(type T = int?)\n");
  EXPECT_EQ(errs, "1:15: expected declaration, got ?");
}

TEST(ParseFile, StopsAtIllegalTokenBetweenDeclarations) {
  std::string errs;
  EXPECT_EQ(DumpOf("fn a {}\n$ fn b {}", &errs), "(fn a (params) (block))\n");
  EXPECT_EQ(errs, "2:1: $");
  // At the very start the illegal token is a stray token like any other.
  EXPECT_EQ(DumpOf("$ fn b {}", &errs), "(fn b (params) (block))\n");
  EXPECT_EQ(errs, "1:1: expected declaration, got $");
  EXPECT_EQ(DumpOf("fn a {}\n\"abc", &errs), "(fn a (params) (block))\n");
  EXPECT_EQ(errs, "2:1: unterminated string");
}

TEST(ParseFile, GivesUpAfterTwentyDiagnostics) {
  std::string stray;
  for (int i = 0; i < 25; ++i) stray += ") ";
  FileResult top = ParseFile("t.vorn", stray + "fn f {}");
  EXPECT_EQ(top.errs.size(), 21u);
  EXPECT_TRUE(top.file.Decls.empty());

  std::string body;
  for (int i = 0; i < 30; ++i) body += ") ";
  FileResult in = ParseFile("t.vorn", "fn f { " + body + "}\nfn g {}");
  EXPECT_EQ(in.errs.size(), 21u);  // one declaration's problems are capped as well
  ASSERT_EQ(in.file.Decls.size(), 1u);
  EXPECT_EQ(static_cast<const ast::FnDecl*>(in.file.Decls[0])->Name, "f");
}

TEST(ParseFile, GroupMembersAreKeptWhenTheParseStops) {
  std::string errs;
  EXPECT_EQ(DumpOf("use { a b c }\n$", &errs), "(import a)\n(import b)\n(import c)\n");
  EXPECT_EQ(errs, "2:1: $");
}

TEST(ParseFile, DiagnosticsCarrySourceLines) {
  FileResult r = ParseFile("main.vorn", "fn main {\n  x := )\n}\n");
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs.Error(),
            "main.vorn:2:8: error: expected expression, got )\n"
            "    x := )\n"
            "         ^");
  EXPECT_TRUE(r.errs.HasErrors());
}

TEST(ParseFile, KeepsCommentsForTheFormatter) {
  FileResult r = ParseFile("t.vorn", "// head\nfn main { /* in */ x := 1 }\n");
  EXPECT_TRUE(r.errs.empty());
  ASSERT_EQ(r.file.Comments.size(), 2u);
  EXPECT_EQ(r.file.Comments[0].Text, "// head");
  EXPECT_EQ(r.file.Comments[1].Text, "/* in */");
  EXPECT_EQ(r.file.Comments[1].Pos.Line, 2);
  EXPECT_EQ(ast::Dump(r.file), "(fn main (params) (block (let x 1)))\n");
}

TEST(ParseFile, TypeExpressionShapes) {
  FileResult r = ParseFile("t.vorn", "type T = Map[str, [int]]?");
  auto* t = static_cast<const ast::TypeDecl*>(r.file.Decls[0]);
  ASSERT_EQ(t->Alias->tag, ast::Tag::kOptionalType);
  auto* m = static_cast<const ast::OptionalType*>(t->Alias)->Element;
  ASSERT_EQ(m->tag, ast::Tag::kMapType);
  EXPECT_EQ(static_cast<const ast::MapType*>(m)->Value->tag, ast::Tag::kListType);
}

}  // namespace
}  // namespace vorn::parse
