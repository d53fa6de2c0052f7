// Layout decisions from the tree alone, and the read-back hazards of the
// printed text.
#include <algorithm>
#include <climits>
#include <iterator>

#include "format/printer.h"

namespace vorn::format {

using ast::Tag;
using token::Kind;

// ---- layout -------------------------------------------------------------------

int binPrec(Kind op) {
  // A higher level binds tighter, and 0 means not a binary operator. Printer::expr prints the left
  // operand at the operator's level and the right one at level + 1, so operators of equal level
  // group to the left. Levels 8 and 9 are used there for unary operands and for what stands before
  // a call, index, field or `?`.
  switch (op) {
    case Kind::kCoalesce:
      return 1;
    case Kind::kOrOr:
      return 2;
    case Kind::kAndAnd:
      return 3;
    case Kind::kEq:
    case Kind::kNotEq:
      return 4;
    case Kind::kLt:
    case Kind::kLtEq:
    case Kind::kGt:
    case Kind::kGtEq:
      return 5;
    case Kind::kPlus:
    case Kind::kMinus:
      return 6;
    case Kind::kStar:
    case Kind::kSlash:
    case Kind::kPercent:
      return 7;
    default:
      return 0;
  }
}

// Looks at the outermost node only: a list literal makes its container multi-line, but a call that
// has a list among its arguments does not.
bool complexExpr(const ast::Expr* e) {
  if (e == nullptr) return false;
  switch (e->tag) {
    case Tag::kStructLit:
    case Tag::kMapLit:
    case Tag::kListLit:
    case Tag::kIfExpr:
    case Tag::kMatchExpr:
    case Tag::kFuncLit:
      return true;
    default:
      return false;
  }
}

// A byte estimate for choosing a layout, not the printed length: parentheses and string escapes
// are not counted, and an absent expression counts as 4.
std::uint64_t approxWidth(const ast::Expr* e) {
  if (e == nullptr) return 4;
  switch (e->tag) {
    case Tag::kIdent:
      return static_cast<const ast::Ident*>(e)->Name.size();
    case Tag::kBasicLit: {
      auto* b = static_cast<const ast::BasicLit*>(e);
      return b->Value.size() + (b->Kind == Kind::kString ? 2 : 0);
    }
    case Tag::kUnaryExpr:
      return approxWidth(static_cast<const ast::UnaryExpr*>(e)->X) + 1;
    case Tag::kFieldExpr: {
      auto* f = static_cast<const ast::FieldExpr*>(e);
      return approxWidth(f->X) + f->Name.size() + 1;
    }
    case Tag::kBinaryExpr: {
      auto* b = static_cast<const ast::BinaryExpr*>(e);
      return approxWidth(b->X) + approxWidth(b->Y) + 3;
    }
    case Tag::kCallExpr: {
      auto* c = static_cast<const ast::CallExpr*>(e);
      std::uint64_t w = approxWidth(c->Fun) + 2;
      // Each argument is charged for a separator, the last one too, so `f(a, b)` counts 1 + 2 + 3
      // + 3 = 9 although it prints as 7 characters.
      for (const ast::Expr* a : c->Args) w += approxWidth(a) + 2;
      return w;
    }
    case Tag::kMapLit:
      // Nested literals are sized by entry count without descending into them: three map entries
      // give 44, three list elements 28. This matters for literals inside a call or operator,
      // since one that is itself a list element or map value has already forced several lines
      // through complexExpr.
      return 8 * static_cast<const ast::MapLit*>(e)->Keys.size() + 20;
    case Tag::kListLit:
      return 6 * static_cast<const ast::ListLit*>(e)->Elts.size() + 10;
    default:
      return 12;
  }
}

bool listNeedsMulti(const ast::ListLit* l) {
  if (l->Elts.size() > 5) return true;
  // Starts with the two brackets, then adds two per element for the separator. Five names of 12
  // bytes give 2 + 5 * 14 = 72 and stay on one line; one more byte breaks the list. The current
  // indentation plays no part, so a list keeps its layout at any depth.
  std::uint64_t w = 2;
  for (const ast::Expr* e : l->Elts) {
    if (complexExpr(e)) return true;
    w += approxWidth(e) + 2;
  }
  return w > 72;
}

bool mapNeedsMulti(const ast::MapLit* m) {
  if (m->Keys.size() > 2) return true;
  std::uint64_t w = 2;
  for (std::size_t i = 0; i < m->Keys.size(); ++i) {
    // Vals may be shorter than Keys; a missing value is then measured as an absent expression
    // instead of being read past the end.
    const ast::Expr* v = i < m->Vals.size() ? m->Vals[i] : nullptr;
    if (complexExpr(v)) return true;
    w += approxWidth(m->Keys[i]) + approxWidth(v) + 4;
  }
  return w > 60;
}

bool structNeedsMulti(const ast::StructLit* s) {
  // Width is not considered here: two fields with plain values share a line however long they are.
  if (s->Fields.size() >= 3) return true;
  return std::any_of(s->Fields.begin(), s->Fields.end(),
                     [](const ast::StructField& f) { return complexExpr(f.Value); });
}

bool simpleBlockExpr(const ast::Stmt* s) {
  if (s == nullptr || s->tag != Tag::kExprStmt) return false;
  const ast::Expr* x = static_cast<const ast::ExprStmt*>(s)->X;
  // Tests the outermost node only, so a call taking a function literal as an argument still counts
  // as simple.
  return x != nullptr && x->tag != Tag::kMatchExpr && x->tag != Tag::kIfExpr &&
         x->tag != Tag::kFuncLit;
}

// ---- read-back hazards ----------------------------------------------------------

bool needsParens(const ast::Expr* e, int ctx) {
  // `ctx` is the lowest level that may stand bare at this place. In `a - (b - c)` the right
  // operand is printed with ctx 7, and 6 < 7 keeps the parentheses; the left operand of `(a - b) -
  // c` gets ctx 6 and loses them. A unary expression needs them only at ctx 9, as in `(-a).b`.
  // Other kinds never get them from here.
  if (e == nullptr) return false;
  if (e->tag == Tag::kUnaryExpr) return ctx > 8;
  if (e->tag == Tag::kBinaryExpr) {
    return binPrec(static_cast<const ast::BinaryExpr*>(e)->Op) < ctx;
  }
  return false;
}

namespace {

bool isName(const ast::Expr* e) {
  return e != nullptr && e->tag == Tag::kIdent && static_cast<const ast::Ident*>(e)->Name != "say";
}

bool isStringKey(const ast::Expr* e) {
  return e != nullptr && (e->tag == Tag::kFStringExpr ||
                          (e->tag == Tag::kBasicLit &&
                           static_cast<const ast::BasicLit*>(e)->Kind == Kind::kString));
}

// Leads that, after a statement ending in an expression, continue it.
bool continues(Lead l) { return l == Lead::kParen || l == Lead::kBracket || l == Lead::kMinus; }

// Leads that a statement start reads as something else than an expression.
bool misreadAtStart(Lead l, bool blockStmtFirst) {
  return l == Lead::kIf || l == Lead::kSay || l == Lead::kMapOther ||
         (blockStmtFirst && l == Lead::kString);
}

bool endsWithExpr(const ast::Stmt* s) {
  switch (s->tag) {
    case Tag::kLetStmt:
      // Without an initializer (or a return value, below) there is no expression for the next line
      // to continue. Statements ending in a block fall to the default for the same reason.
      return static_cast<const ast::LetStmt*>(s)->Init != nullptr;
    case Tag::kReturnStmt:
      return static_cast<const ast::ReturnStmt*>(s)->Value != nullptr;
    case Tag::kAssignStmt:
    case Tag::kExprStmt:
    case Tag::kDeferStmt:
    case Tag::kConstDecl:
      return true;
    default:
      return false;
  }
}

// The expression a statement begins with, when it begins with one.
const ast::Expr* leadingExpr(const ast::Stmt* s) {
  if (s->tag == Tag::kAssignStmt) return static_cast<const ast::AssignStmt*>(s)->Target;
  if (s->tag == Tag::kExprStmt) {
    const ast::Expr* x = static_cast<const ast::ExprStmt*>(s)->X;
    // A println call is reported as having no leading expression, so planLead never wraps it or
    // turns it into a pipeline.
    return isPrintCall(x) ? nullptr : x;
  }
  return nullptr;
}

bool unsafeLead(Lead l, bool blockStmtFirst) {
  return continues(l) || misreadAtStart(l, blockStmtFirst);
}

// Whether `e`, a call the parser built from a pipeline, printed as one again
// (and so its first argument, where that helps too) begins safely.
bool pipeFixes(const ast::Expr* e, bool blockStmtFirst) {
  if (e == nullptr || e->tag != Tag::kCallExpr) return false;
  auto* c = static_cast<const ast::CallExpr*>(e);
  // isPipeCall has to come first: it ensures that Args is not empty before Args[0] is read.
  if (!isPipeCall(c) || c->Args[0] == nullptr) return false;
  // The argument is what a pipeline prints first, at ctx 1. If it begins unsafely but is a
  // pipeline itself, its own first argument may still give a safe start, hence the recursion.
  return !unsafeLead(leadOf(c->Args[0], 1), blockStmtFirst) ||
         pipeFixes(c->Args[0], blockStmtFirst);
}

StmtPlan planLead(const ast::Stmt* s, bool prevEndsExpr, bool blockStmtFirst) {
  StmtPlan plan;
  if (s->tag == Tag::kLetStmt) {
    auto* l = static_cast<const ast::LetStmt*>(s);
    // An immutable let with a type, first in a block statement, is the shape bodyOpensLiteral also
    // treats as reading like a literal after `{`; the keyword prevents that.
    plan.letKeyword = blockStmtFirst && !l->Mut && l->Type != nullptr;
    return plan;
  }
  const ast::Expr* x = leadingExpr(s);
  if (x == nullptr) return plan;
  Lead lead = leadOf(x, 0);
  plan.wrapLead = misreadAtStart(lead, blockStmtFirst);
  // Wrapping puts a `(` in front, and that can itself continue the previous statement, so the
  // check below must see the new lead.
  if (plan.wrapLead) lead = Lead::kParen;
  if (prevEndsExpr && continues(lead) && pipeFixes(x, blockStmtFirst)) {
    plan.pipeForm = true;
    plan.wrapLead = false;
  }
  return plan;
}

// The expression a statement ends with, when it ends with one.
const ast::Expr* trailingExpr(const ast::Stmt* s) {
  switch (s->tag) {
    case Tag::kLetStmt:
      return static_cast<const ast::LetStmt*>(s)->Init;
    case Tag::kAssignStmt:
      return static_cast<const ast::AssignStmt*>(s)->Value;
    case Tag::kReturnStmt:
      return static_cast<const ast::ReturnStmt*>(s)->Value;
    case Tag::kDeferStmt:
      return static_cast<const ast::DeferStmt*>(s)->Call;
    case Tag::kConstDecl:
      return static_cast<const ast::ConstDecl*>(s)->Value;
    default:
      return nullptr;
  }
}

// Whether a statement printed after a name would make it a struct literal.
bool opensLiteral(const ast::Stmt* s, const StmtPlan& plan) {
  // An empty block prints as `{}`, which after a name reads as a struct literal without fields.
  if (s->tag == Tag::kBlock) return static_cast<const ast::Block*>(s)->Stmts.empty();
  const ast::Expr* x = leadingExpr(s);
  if (x == nullptr || plan.wrapLead) return false;
  int ctx = 0;
  // In pipeline form the first argument is printed first, so the lead is looked up there, going
  // down as long as that argument is printed as a pipeline too.
  while (plan.pipeForm && x->tag == Tag::kCallExpr) {
    auto* c = static_cast<const ast::CallExpr*>(x);
    x = c->Args[0];
    ctx = 1;
    if (!pipeFirstArgument(c)) break;
  }
  return leadOf(x, ctx) == Lead::kMapNamed;
}

}  // namespace

Lead leadOf(const ast::Expr* e, int ctx) {
  if (e == nullptr) return Lead::kOther;
  // Must precede the switch, since an added `(` hides whatever the expression starts with. The
  // contexts passed down have to match those in Printer::expr, or the lead found here is not the
  // one printed: in `(a + b) * c` the left operand gets ctx 7, and 6 < 7 gives kParen.
  if (needsParens(e, ctx)) return Lead::kParen;
  switch (e->tag) {
    case Tag::kIdent:
      return isName(e) ? Lead::kOther : Lead::kSay;
    case Tag::kBasicLit:
    case Tag::kFStringExpr:
      return isStringKey(e) ? Lead::kString : Lead::kOther;
    case Tag::kListLit:
      return Lead::kBracket;
    case Tag::kMapLit: {
      auto* m = static_cast<const ast::MapLit*>(e);
      if (m->Keys.empty()) return Lead::kMapOther;
      if (isStringKey(m->Keys[0])) return Lead::kMapQuoted;
      return isName(m->Keys[0]) ? Lead::kMapNamed : Lead::kMapOther;
    }
    case Tag::kUnaryExpr:
      return static_cast<const ast::UnaryExpr*>(e)->Op == Kind::kMinus ? Lead::kMinus
                                                                       : Lead::kOther;
    case Tag::kBinaryExpr: {
      auto* b = static_cast<const ast::BinaryExpr*>(e);
      return leadOf(b->X, binPrec(b->Op));
    }
    case Tag::kCallExpr:
      return leadOf(static_cast<const ast::CallExpr*>(e)->Fun, 9);
    case Tag::kIndexExpr:
      return leadOf(static_cast<const ast::IndexExpr*>(e)->X, 9);
    case Tag::kFieldExpr:
      return leadOf(static_cast<const ast::FieldExpr*>(e)->X, 9);
    case Tag::kQuestionExpr:
      return leadOf(static_cast<const ast::QuestionExpr*>(e)->X, 9);
    case Tag::kIfExpr:
      return Lead::kIf;
    case Tag::kStructLit:
      return Lead::kStruct;
    default:
      return Lead::kOther;
  }
}

const ast::Expr* lastName(const ast::Expr* e, int ctx) {
  // Finds the name that is the very last thing printed: `a + b` gives `b`, while `a * (b + c)`
  // gives null because it ends in `)`. The node itself is returned, as Printer::expr recognizes
  // the name to parenthesize by comparing pointers.
  if (e == nullptr || needsParens(e, ctx)) return nullptr;
  switch (e->tag) {
    case Tag::kIdent:
      return isName(e) ? e : nullptr;
    case Tag::kUnaryExpr:
      return lastName(static_cast<const ast::UnaryExpr*>(e)->X, 8);
    case Tag::kBinaryExpr: {
      auto* b = static_cast<const ast::BinaryExpr*>(e);
      return lastName(b->Y, binPrec(b->Op) + 1);
    }
    default:
      return nullptr;
  }
}

const ast::Expr* stmtLastName(const ast::Stmt* s, const StmtPlan& plan) {
  if (s->tag == Tag::kExprStmt) {
    const ast::Expr* x = leadingExpr(s);
    if (x == nullptr || plan.wrapLead) return nullptr;
    if (plan.pipeForm) {
      auto* c = static_cast<const ast::CallExpr*>(x);
      // A pipeline ends with its callee only when that is printed bare; otherwise the closing
      // parenthesis of its arguments comes last.
      return pipeBareCallee(c) ? lastName(c->Fun, 1) : nullptr;
    }
    return lastName(x, 0);
  }
  return lastName(trailingExpr(s), 0);
}

int leftmostOffset(const ast::Expr* e) {
  // The largest value, so an absent operand never wins the std::min calls below.
  if (e == nullptr) return INT_MAX;
  // A node's own position need not be its start: for a binary expression it is the operator, for
  // an ordinary call the `(`. The operands to the left must be searched too.
  int off = e->Pos_.Offset;
  switch (e->tag) {
    case Tag::kBinaryExpr:
      return std::min(off, leftmostOffset(static_cast<const ast::BinaryExpr*>(e)->X));
    case Tag::kCallExpr: {
      auto* c = static_cast<const ast::CallExpr*>(e);
      off = std::min(off, leftmostOffset(c->Fun));
      // In a pipeline the first argument precedes the callee. With `x` at 4, the call's position
      // at 6 and the callee at 9, the result is 4.
      return c->Args.empty() ? off : std::min(off, leftmostOffset(c->Args[0]));
    }
    case Tag::kIndexExpr:
      return std::min(off, leftmostOffset(static_cast<const ast::IndexExpr*>(e)->X));
    case Tag::kFieldExpr:
      return std::min(off, leftmostOffset(static_cast<const ast::FieldExpr*>(e)->X));
    case Tag::kQuestionExpr:
      return std::min(off, leftmostOffset(static_cast<const ast::QuestionExpr*>(e)->X));
    default:
      return off;
  }
}

bool isPipeCall(const ast::CallExpr* c) {
  // An ordinary call's position is its `(`, after the callee; a pipeline's lies before the callee.
  // With a callee at 4 and `(` at 5, 5 < 4 fails; with a position of 6 and a callee at 9 it holds.
  // Calls without a source position never count as pipelines.
  return c->Fun != nullptr && !c->Args.empty() && c->Pos_.Line > 0 &&
         c->Pos_.Offset < leftmostOffset(c->Fun);
}

bool pipeBareCallee(const ast::CallExpr* c) {
  // Expects a call that passed isPipeCall, as Fun is not checked for null. A callee that is itself
  // a call cannot stand bare, because its parentheses would be taken for the pipeline's own
  // argument list.
  return c->Args.size() == 1 && c->Fun->tag != Tag::kCallExpr;
}

bool pipeFirstArgument(const ast::CallExpr* c) {
  // The first argument becomes a pipeline as well only when its call form begins unsafely and the
  // pipeline form cures that; otherwise it stays a call.
  return unsafeLead(leadOf(c->Args[0], 1), false) && pipeFixes(c->Args[0], false);
}

bool isPrintCall(const ast::Expr* e) {
  if (e == nullptr || e->tag != Tag::kCallExpr) return false;
  const ast::Expr* f = static_cast<const ast::CallExpr*>(e)->Fun;
  return f != nullptr && f->tag == Tag::kIdent &&
         static_cast<const ast::Ident*>(f)->Name == "println";
}

std::vector<StmtPlan> planStatements(const std::vector<ast::Stmt*>& stmts, bool blockStmt) {
  std::vector<StmtPlan> plans(stmts.size());
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    if (stmts[i] == nullptr) continue;
    // Only the statement directly before counts; a null entry there means nothing can be
    // continued.
    bool prevEndsExpr = i > 0 && stmts[i - 1] != nullptr && endsWithExpr(stmts[i - 1]);
    plans[i] = planLead(stmts[i], prevEndsExpr, blockStmt && i == 0);
  }
  // A second pass, because opensLiteral needs the finished plan of the following statement. For `x
  // = a` followed by `{b: 1}`, the text would read as the struct literal `a{b: 1}`, so the
  // trailing `a` is marked for wrapping.
  for (std::size_t i = 0; i + 1 < stmts.size(); ++i) {
    if (stmts[i] == nullptr || stmts[i + 1] == nullptr) continue;
    if (stmtLastName(stmts[i], plans[i]) != nullptr && opensLiteral(stmts[i + 1], plans[i + 1])) {
      plans[i].wrapTrail = true;
    }
  }
  return plans;
}

bool bodyOpensLiteral(const ast::Block* body) {
  // For a body printed after an expression ending in a name: `{}` would turn that name into a
  // struct literal. A null body is treated like an empty one.
  if (body == nullptr || body->Stmts.empty()) return true;
  const ast::Stmt* first = body->Stmts[0];
  if (first == nullptr || first->tag != Tag::kLetStmt) return false;
  auto* l = static_cast<const ast::LetStmt*>(first);
  // The same condition as for letKeyword in planLead; the two should change together.
  return !l->Mut && l->Type != nullptr;
}

std::string_view tagName(Tag t) {
  static constexpr std::string_view kNames[] = {
      "ImportDecl",   "TypeDecl",   "FnDecl",    "EnumDecl",     "ConstDecl",  "Block",
      "LetStmt",      "AssignStmt", "ExprStmt",  "ReturnStmt",   "DeferStmt",  "BreakStmt",
      "ContinueStmt", "IfStmt",     "WhileStmt", "ForStmt",      "Ident",      "BasicLit",
      "FStringExpr",  "ListLit",    "MapLit",    "StructLit",    "UnaryExpr",  "BinaryExpr",
      "CallExpr",     "IndexExpr",  "FieldExpr", "QuestionExpr", "IfExpr",     "MatchExpr",
      "FuncLit",      "NamedType",  "ListType",  "MapType",      "ResultType", "OptionalType",
      "StructType",   "FnType",     "Field",     "Param",
  };
  // The table is indexed by the tag's value, so its order must follow the enum. This check catches
  // a missing or extra name, but not two names swapped.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Tag::kParam) + 1);
  return kNames[static_cast<std::size_t>(t)];
}

}  // namespace vorn::format
