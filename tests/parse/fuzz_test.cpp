// Random and damaged inputs, derived from valid programs: the parser must never
// crash, must always return a tree whose required parts are present (the
// placeholder conventions), and must keep that tree shallow.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parse/parser.h"
#include "parse_test_util.h"

namespace vorn::parse {
namespace {

// Drives ParseFile and ParseExpr with text that is mostly broken and checks the trees that come
// back. Each mutating test builds a string, by cutting a sample, editing it or drawing characters
// from kAlphabet, and hands it to Check. Check parses the text both as a file and as an
// expression, walks the results with a Validator, and then bounds the depth of the dump and the
// positions of the diagnostics. The samples must parse without errors themselves, which
// SamplesAreValid confirms, so that damage comes from the edits alone.
const char* const kSamples[] = {
    R"(use { json "lib/util" as u }
import math as m
// A comment.
type Point { x: int, y: int = 0 }
type Pair = struct { a: str, b: [int]? }
type Fn = fn(int, str) -> Map[str, Result[int]]
enum Shape { Circle(r), Rect(w, h), Dot }
const LIMIT: int = 1_000
pub fn area(s: Shape, scale: float) -> Result[float] {
  total := 0.0
  let mut count: int = 0
  items := [1, 2, 3, 4 * (5 + 6), -7, 0x1F, 1.5e3, `raw`]
  names := {"a": 1, b: 2, "c": [3, 4]}
  p := Point { x: 1, y: count + 2 }
  for i in items {
    if i % 2 == 0 && i > 0 || !done { total = total + i * scale }
    else if i < 0 { continue } else { count = count + 1 }
  }
  while count < LIMIT { count = count + 1 break }
  r := match s {
    Shape.Circle(r) { 3.14 * r * r }
    Shape.Rect(w, h) { w * h }
    "lit" {} 1 {} null {}
    _ { 0.0 }
  }
  say "area $r of ${p.x + p.y} points $$"
  say(f"{count} items, {{total}} {total}", 2)
  out := items |> map(fn(x) { x * 2 }) |> filter(fn(x: int) -> bool { x > 2 })
  defer close(out)
  v := load(names["a"])? ?? default_value
  mut k := if v { 1 } else if w { 2 } else { () }
  { "key": 1 }["key"] = 3
  const inner = -v.field[0]
  return Ok(total / float(count))
}
)",
    R"(fn main {
  x := f"nested {f\"{a + b}\"} and {m[\"k\"]}"
  y := "${ {\"a\": [1, 2]}[\"a\"][0] } $x"
  z := match f(Point { x: 1 }) { Ok(v) { v } Err(e) { 0 } }
  return
}
)",
};

// Characters that start or end constructs, to break things in useful ways.
const char kAlphabet[] =
    "{}()[]\"`$\\f:=.,|>?!-+*/%<&;_ \n\tabcxyz019emutlfninfor\x80\xff";

// Every required part of every node is present: after any error the parser
// puts placeholders there rather than leaving holes.
class Validator {
 public:
  // Filled in walk order and never cleared, so one Validator can cover several declarations. Check
  // prints only the first entry, which is the first hole met.
  std::vector<std::string> problems;

  // Null is accepted silently here, which is how optional children are visited; required ones go
  // through Need, which records the null first. The two call each other once per tree level, so
  // the walk relies on the parser keeping the tree shallow.
  void Node(const ast::Node* n) {
    if (n == nullptr) return;
    switch (n->tag) {
      // These tags end the walk: nothing inside them is examined, not even the variants of an enum
      // or the parts of an import.
      case ast::Tag::kImportDecl:
      case ast::Tag::kEnumDecl:
      case ast::Tag::kBreakStmt:
      case ast::Tag::kContinueStmt:
      case ast::Tag::kIdent:
      case ast::Tag::kBasicLit:
      case ast::Tag::kNamedType:
        return;
      case ast::Tag::kTypeDecl: {
        auto* d = static_cast<const ast::TypeDecl*>(n);
        // Alias may be null, as it is visited with Node, while a null entry in Fields is a
        // problem.
        Node(d->Alias);
        for (auto* f : d->Fields) Need(f, "type field");
        return;
      }
      case ast::Tag::kFnDecl: {
        auto* d = static_cast<const ast::FnDecl*>(n);
        for (auto* p : d->Params) Need(p, "param");
        Node(d->Ret);
        // The body is required only once a name was read. A declaration that broke off before its
        // name may come back without one.
        if (!d->Name.empty()) Need(d->Body, "fn body");
        return;
      }
      case ast::Tag::kConstDecl: {
        auto* d = static_cast<const ast::ConstDecl*>(n);
        Node(d->Type);
        // Same rule as for functions: a constant without a name may lack its value, a named one
        // may not.
        if (!d->Name.empty()) Need(d->Value, "const value");
        return;
      }
      case ast::Tag::kBlock:
        for (auto* s : static_cast<const ast::Block*>(n)->Stmts) Need(s, "stmt");
        return;
      case ast::Tag::kLetStmt: {
        auto* s = static_cast<const ast::LetStmt*>(n);
        // Both parts are optional. For `x: int` with nothing after it the parser reports an error
        // and leaves Init null, and `x := 1` has no Type.
        Node(s->Type);
        Node(s->Init);
        return;
      }
      case ast::Tag::kAssignStmt: {
        auto* s = static_cast<const ast::AssignStmt*>(n);
        Need(s->Target, "assign target");
        Need(s->Value, "assign value");
        return;
      }
      case ast::Tag::kExprStmt:
        Need(static_cast<const ast::ExprStmt*>(n)->X, "expr stmt");
        return;
      case ast::Tag::kReturnStmt:
        Node(static_cast<const ast::ReturnStmt*>(n)->Value);
        return;
      case ast::Tag::kDeferStmt:
        Need(static_cast<const ast::DeferStmt*>(n)->Call, "defer");
        return;
      case ast::Tag::kIfStmt: {
        auto* s = static_cast<const ast::IfStmt*>(n);
        Need(s->Cond, "if cond");
        Need(s->Then, "if then");
        // An else branch is either a block or a chained if of the same kind. A kIfExpr below an if
        // statement is therefore a problem, just as a kIfStmt is below an if expression.
        if (s->Else != nullptr && s->Else->tag != ast::Tag::kBlock &&
            s->Else->tag != ast::Tag::kIfStmt) {
          problems.push_back("if else kind");
        }
        Node(s->Else);
        return;
      }
      case ast::Tag::kWhileStmt: {
        auto* s = static_cast<const ast::WhileStmt*>(n);
        Need(s->Cond, "while cond");
        Need(s->Body, "while body");
        return;
      }
      case ast::Tag::kForStmt: {
        auto* s = static_cast<const ast::ForStmt*>(n);
        // A loop whose variable is missing, such as `for 1`, must stop there and hold neither Iter
        // nor Body. The early return keeps the Need calls below from reporting those two nulls as
        // holes.
        if (s->Name.empty()) {
          if (s->Iter != nullptr || s->Body != nullptr) problems.push_back("for without name");
          return;
        }
        Need(s->Iter, "for iter");
        Need(s->Body, "for body");
        return;
      }
      case ast::Tag::kFStringExpr:
        for (const auto& p : static_cast<const ast::FStringExpr*>(n)->Parts) {
          // A part is either an expression or a non-empty piece of text. These two checks reject a
          // part that has both and a part that has neither, so adjacent interpolations must not
          // leave an empty text between them.
          if (p.Expr != nullptr && !p.Text.empty()) problems.push_back("fstring part has both");
          if (p.Expr == nullptr && p.Text.empty()) problems.push_back("empty literal part");
          Node(p.Expr);
        }
        return;
      case ast::Tag::kListLit:
        for (auto* e : static_cast<const ast::ListLit*>(n)->Elts) Need(e, "list elt");
        return;
      case ast::Tag::kMapLit: {
        auto* m = static_cast<const ast::MapLit*>(n);
        // Keys and values are parallel lists. They are walked separately below, so a difference in
        // length is reported without indexing past the shorter one.
        if (m->Keys.size() != m->Vals.size()) problems.push_back("map sizes");
        for (auto* e : m->Keys) Need(e, "map key");
        for (auto* e : m->Vals) Need(e, "map val");
        return;
      }
      case ast::Tag::kStructLit:
        for (const auto& f : static_cast<const ast::StructLit*>(n)->Fields) {
          Need(f.Value, "struct field");
        }
        return;
      case ast::Tag::kUnaryExpr:
        Need(static_cast<const ast::UnaryExpr*>(n)->X, "unary");
        return;
      case ast::Tag::kBinaryExpr: {
        auto* b = static_cast<const ast::BinaryExpr*>(n);
        Need(b->X, "binary x");
        Need(b->Y, "binary y");
        return;
      }
      case ast::Tag::kCallExpr: {
        auto* c = static_cast<const ast::CallExpr*>(n);
        Need(c->Fun, "callee");
        for (auto* a : c->Args) Need(a, "arg");
        return;
      }
      case ast::Tag::kIndexExpr: {
        auto* e = static_cast<const ast::IndexExpr*>(n);
        Need(e->X, "index x");
        Need(e->Index, "index");
        return;
      }
      case ast::Tag::kFieldExpr:
        Need(static_cast<const ast::FieldExpr*>(n)->X, "field x");
        return;
      case ast::Tag::kQuestionExpr:
        Need(static_cast<const ast::QuestionExpr*>(n)->X, "question x");
        return;
      case ast::Tag::kIfExpr: {
        auto* e = static_cast<const ast::IfExpr*>(n);
        Need(e->Cond, "if-expr cond");
        Need(e->Then, "if-expr then");
        if (e->Else != nullptr && e->Else->tag != ast::Tag::kBlock &&
            e->Else->tag != ast::Tag::kIfExpr) {
          problems.push_back("if-expr else kind");
        }
        Node(e->Else);
        return;
      }
      case ast::Tag::kMatchExpr: {
        auto* m = static_cast<const ast::MatchExpr*>(n);
        Need(m->Scrutinee, "scrutinee");
        for (const auto& a : m->Arms) {
          // The wildcard is marked by the flag alone, so its Pattern must be null. Elsewhere a
          // null Pattern or Body is tolerated, since a damaged arm keeps its place: `A 1` gives
          // two arms without bodies.
          if (a.IsWildcard && a.Pattern != nullptr) problems.push_back("wildcard with pattern");
          Node(a.Pattern);
          Node(a.Body);
        }
        return;
      }
      case ast::Tag::kFuncLit: {
        auto* f = static_cast<const ast::FuncLit*>(n);
        for (auto* p : f->Params) Need(p, "param");
        Node(f->Ret);
        // A literal has no name to excuse a missing body, so unlike in kFnDecl the body is
        // required unconditionally.
        Need(f->Body, "fn literal body");
        return;
      }
      case ast::Tag::kListType:
        Need(static_cast<const ast::ListType*>(n)->Element, "list type");
        return;
      case ast::Tag::kMapType: {
        auto* t = static_cast<const ast::MapType*>(n);
        Need(t->Key, "map key type");
        Need(t->Value, "map value type");
        return;
      }
      case ast::Tag::kResultType:
        Need(static_cast<const ast::ResultType*>(n)->Ok, "result type");
        return;
      case ast::Tag::kOptionalType:
        Need(static_cast<const ast::OptionalType*>(n)->Element, "optional type");
        return;
      case ast::Tag::kStructType:
        for (auto* f : static_cast<const ast::StructType*>(n)->Fields) Need(f, "struct type field");
        return;
      case ast::Tag::kFnType: {
        auto* t = static_cast<const ast::FnType*>(n);
        for (auto* p : t->Params) Need(p, "fn type param");
        Node(t->Ret);
        return;
      }
      case ast::Tag::kField: {
        auto* f = static_cast<const ast::Field*>(n);
        // A field needs its type, but the default is optional. For a parameter even the type is
        // optional, as in `fn(x) { x * 2 }`.
        Need(f->Type, "field type");
        Node(f->Default);
        return;
      }
      case ast::Tag::kParam:
        Node(static_cast<const ast::Param*>(n)->Type);
        return;
    }
    // Reached only when no case matched, because every case returns. A tag added to the tree needs
    // a case above, or inputs that produce it fail here.
    problems.push_back("unknown tag");
  }

 private:
  void Need(const ast::Node* n, const char* what) {
    if (n == nullptr) {
      problems.push_back(std::string("missing ") + what);
      return;
    }
    Node(n);
  }
};

// Parses `src` and checks everything that must hold for any input.
void Check(const std::string& src) {
  // The ASSERT macros return from Check only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop at the first bad input instead of running on.
  FileResult r = ParseFile("f.vorn", src);
  Validator v;
  for (const ast::Decl* d : r.file.Decls) {
    ASSERT_TRUE(ast::IsDecl(d->tag));
    v.Node(d);
  }
  ASSERT_TRUE(v.problems.empty()) << v.problems.front() << " in:\n" << src;
  // The factor 2 is there because a map entry prints in its own parentheses: `{a: 1}` dumps as
  // (map (a 1)), two levels of dump for one of source. The constant covers the enclosing nodes.
  ASSERT_LE(testing::DumpDepth(ast::Dump(r.file)), 2 * kMaxNesting + 4);
  for (const diag::Diagnostic& d : r.errs) {
    ASSERT_EQ(d.File, "f.vorn");
    ASSERT_GE(d.Pos.Line, 1) << d.String();
    // Equality is allowed, since an error at the end of input may lie just past the last byte.
    ASSERT_LE(d.Pos.Offset, static_cast<int>(src.size())) << d.String();
  }
  // The text is usually no expression at all, which makes this a test of the placeholder. The null
  // check must be explicit, because Validator::Node accepts a null root without a word.
  ExprResult e = ParseExpr("f.vorn", src);
  ASSERT_NE(e.expr, nullptr);
  Validator ve;
  ve.Node(e.expr);
  ASSERT_TRUE(ve.problems.empty()) << ve.problems.front() << " in:\n" << src;
}

TEST(Fuzz, SamplesAreValid) {
  for (const char* s : kSamples) {
    FileResult r = ParseFile("f.vorn", s);
    EXPECT_TRUE(r.errs.empty()) << r.errs.Error();
  }
}

TEST(Fuzz, EveryPrefix) {
  for (const char* s : kSamples) {
    std::string src(s);
    // The bound is inclusive, so the empty text and the whole sample are both tried. The cuts in
    // between also fall inside tokens, strings and interpolations.
    for (std::size_t n = 0; n <= src.size(); ++n) {
      ASSERT_NO_FATAL_FAILURE(Check(src.substr(0, n)));
    }
  }
}

TEST(Fuzz, RandomEdits) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated. All draws come
  // from this one sequence: changing a sample, the alphabet or the number of draws changes the
  // inputs that follow.
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src = kSamples[iter % std::size(kSamples)];
    int edits = 1 + static_cast<int>(rng() % 12);
    // The emptiness test protects the modulus in the next line, as an erase could leave nothing to
    // index.
    for (int e = 0; e < edits && !src.empty(); ++e) {
      std::size_t at = rng() % src.size();
      switch (rng() % 4) {
        case 0:
          // Removes 1 to 8 characters; near the end of the text erase simply stops at the end.
          src.erase(at, 1 + rng() % 8);
          break;
        case 1:
          // The - 1 leaves out the terminating NUL of the array. A NUL ends the input for the
          // parser, so drawing it would hide the rest of the text from the test.
          src.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
          break;
        case 2:
          src[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)];
          break;
        default: {
          // Splice in a slice of the text elsewhere.
          std::size_t from = rng() % src.size();
          // Copies 0 to 39 characters, fewer near the end. substr makes its own string, so the
          // slice may overlap the place of insertion.
          src.insert(at, src.substr(from, rng() % 40));
          break;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(Check(src));
  }
}

TEST(Fuzz, RandomText) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 500; ++iter) {
    std::string src;
    // Lengths run from 0 to 299, so empty input can occur here as well.
    std::size_t len = rng() % 300;
    for (std::size_t i = 0; i < len; ++i) src += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    ASSERT_NO_FATAL_FAILURE(Check(src));
  }
}

TEST(Fuzz, NulEndsTheInput) {
  std::string src = "fn a {}\n";
  // Appended as a single char, because a NUL inside a literal would end the string at that point.
  src += '\0';
  src += "fn b { ) }";
  FileResult r = ParseFile("f.vorn", src);
  // The text after the NUL contains a stray `)`. Zero errors and a single declaration together
  // show that nothing behind the NUL was parsed.
  EXPECT_TRUE(r.errs.empty());
  EXPECT_EQ(r.file.Decls.size(), 1u);
}

}  // namespace
}  // namespace vorn::parse
