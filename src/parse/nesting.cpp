// The bound on the tree's height. The parser's own recursion is bounded as it
// goes (Parser::Nest), but chains built by loops (a + b + c ..., a.b.c ...,
// a |> f |> g ...) grow a tree deeper than the recursion that made them, so
// the finished tree is measured once more, iteratively, and cut where it is
// too deep for a recursive walker.
#include <utility>
#include <vector>

#include "parse/parser.h"
#include "parse/parser_impl.h"

namespace vorn::parse {
namespace {

// Calls f with a reference to every child slot of n that holds a node.
template <typename F>
void forEachChild(ast::Node* n, F&& f) {
  using ast::Tag;
  // Both helpers pass the slot itself, not a copy of the pointer, so f can replace the child in
  // place. The slot's declared type also reaches f, and that is what selects the matching cut
  // overload.
  auto each = [&](auto& seq) {
    for (auto& c : seq) {
      if (c != nullptr) f(c);
    }
  };
  auto one = [&](auto& c) {
    if (c != nullptr) f(c);
  };
  // Each cast relies on the tag naming the node's real type. A tag that returns without calling f
  // ends the walk at that node, so whatever hangs below it goes unmeasured.
  switch (n->tag) {
    case Tag::kImportDecl:
    case Tag::kBreakStmt:
    case Tag::kContinueStmt:
    case Tag::kIdent:
    case Tag::kBasicLit:
    case Tag::kNamedType:
      return;
    case Tag::kTypeDecl: {
      auto* d = static_cast<ast::TypeDecl*>(n);
      one(d->Alias);
      each(d->Fields);
      return;
    }
    case Tag::kFnDecl: {
      auto* d = static_cast<ast::FnDecl*>(n);
      each(d->Params);
      one(d->Ret);
      one(d->Body);
      return;
    }
    case Tag::kEnumDecl:
      return;
    case Tag::kConstDecl: {
      auto* d = static_cast<ast::ConstDecl*>(n);
      one(d->Type);
      one(d->Value);
      return;
    }
    case Tag::kBlock:
      each(static_cast<ast::Block*>(n)->Stmts);
      return;
    case Tag::kLetStmt: {
      auto* s = static_cast<ast::LetStmt*>(n);
      one(s->Type);
      one(s->Init);
      return;
    }
    case Tag::kAssignStmt: {
      auto* s = static_cast<ast::AssignStmt*>(n);
      one(s->Target);
      one(s->Value);
      return;
    }
    case Tag::kExprStmt:
      one(static_cast<ast::ExprStmt*>(n)->X);
      return;
    case Tag::kReturnStmt:
      one(static_cast<ast::ReturnStmt*>(n)->Value);
      return;
    case Tag::kDeferStmt:
      one(static_cast<ast::DeferStmt*>(n)->Call);
      return;
    case Tag::kIfStmt: {
      auto* s = static_cast<ast::IfStmt*>(n);
      one(s->Cond);
      one(s->Then);
      one(s->Else);
      return;
    }
    case Tag::kWhileStmt: {
      auto* s = static_cast<ast::WhileStmt*>(n);
      one(s->Cond);
      one(s->Body);
      return;
    }
    case Tag::kForStmt: {
      auto* s = static_cast<ast::ForStmt*>(n);
      one(s->Iter);
      one(s->Body);
      return;
    }
    case Tag::kFStringExpr:
      // Text pieces carry a null Expr and are skipped by one().
      for (ast::FStringPart& p : static_cast<ast::FStringExpr*>(n)->Parts) one(p.Expr);
      return;
    case Tag::kListLit:
      each(static_cast<ast::ListLit*>(n)->Elts);
      return;
    case Tag::kMapLit: {
      auto* e = static_cast<ast::MapLit*>(n);
      each(e->Keys);
      each(e->Vals);
      return;
    }
    case Tag::kStructLit:
      // Struct fields are plain values inside the literal, not nodes, so a field's value counts as
      // one level below the literal itself.
      for (ast::StructField& fld : static_cast<ast::StructLit*>(n)->Fields) one(fld.Value);
      return;
    case Tag::kUnaryExpr:
      one(static_cast<ast::UnaryExpr*>(n)->X);
      return;
    case Tag::kBinaryExpr: {
      auto* e = static_cast<ast::BinaryExpr*>(n);
      one(e->X);
      one(e->Y);
      return;
    }
    case Tag::kCallExpr: {
      auto* e = static_cast<ast::CallExpr*>(n);
      one(e->Fun);
      // A pipe chain grows through here: a |> f |> g is g(f(a)), with each earlier call as the
      // first argument of the next. A chain such as a.b().c() grows through Fun instead.
      each(e->Args);
      return;
    }
    case Tag::kIndexExpr: {
      auto* e = static_cast<ast::IndexExpr*>(n);
      one(e->X);
      one(e->Index);
      return;
    }
    case Tag::kFieldExpr:
      one(static_cast<ast::FieldExpr*>(n)->X);
      return;
    case Tag::kQuestionExpr:
      one(static_cast<ast::QuestionExpr*>(n)->X);
      return;
    case Tag::kIfExpr: {
      auto* e = static_cast<ast::IfExpr*>(n);
      one(e->Cond);
      one(e->Then);
      one(e->Else);
      return;
    }
    case Tag::kMatchExpr: {
      auto* e = static_cast<ast::MatchExpr*>(n);
      one(e->Scrutinee);
      // An arm adds no level of its own: its pattern and body are direct children of the match.
      for (ast::MatchArm& a : e->Arms) {
        one(a.Pattern);
        one(a.Body);
      }
      return;
    }
    case Tag::kFuncLit: {
      auto* e = static_cast<ast::FuncLit*>(n);
      each(e->Params);
      one(e->Ret);
      one(e->Body);
      return;
    }
    case Tag::kListType:
      one(static_cast<ast::ListType*>(n)->Element);
      return;
    case Tag::kMapType: {
      auto* t = static_cast<ast::MapType*>(n);
      one(t->Key);
      one(t->Value);
      return;
    }
    case Tag::kResultType:
      one(static_cast<ast::ResultType*>(n)->Ok);
      return;
    case Tag::kOptionalType:
      one(static_cast<ast::OptionalType*>(n)->Element);
      return;
    case Tag::kStructType:
      each(static_cast<ast::StructType*>(n)->Fields);
      return;
    case Tag::kFnType: {
      auto* t = static_cast<ast::FnType*>(n);
      each(t->Params);
      one(t->Ret);
      return;
    }
    case Tag::kField: {
      auto* fld = static_cast<ast::Field*>(n);
      one(fld->Type);
      one(fld->Default);
      return;
    }
    case Tag::kParam:
      one(static_cast<ast::Param*>(n)->Type);
      return;
  }
}

// Measures depth with an explicit stack, so a very tall tree can't exhaust the call stack here. It
// edits the tree in place, takes placeholders from the arena and adds at most one diagnostic
// however many subtrees it cuts. The file name and error list are held by reference and must
// outlive it.
class HeightBound {
 public:
  HeightBound(ast::Arena& arena, const std::string& file, diag::List& errs, bool reported)
      : arena_(arena), file_(file), errs_(errs), reported_(reported) {}

  // Walks the tree under `root` (at depth 1) and replaces every subtree that
  // would start deeper than kMaxNesting by a leaf placeholder.
  void Run(ast::Node* root) {
    // Last in, first out: the child pushed last is walked first, so the single diagnostic need not
    // point at the earliest deep spot in the source.
    std::vector<std::pair<ast::Node*, int>> stack{{root, 1}};
    while (!stack.empty()) {
      // The entry is copied out before the pop, because the pushes below may reuse or reallocate
      // its storage.
      auto [n, depth] = stack.back();
      stack.pop_back();
      forEachChild(n, [&](auto*& child) {
        // With a limit of 3, a + b + c + d has its root at depth 1, (a + b) + c at 2 and a + b at
        // 3; a and b would be at 4, so both become null, though they are leaves already. A
        // replaced child isn't pushed, while one whose cut returns false is walked on at its real
        // depth.
        if (depth + 1 > kMaxNesting && cut(child)) return;
        stack.emplace_back(child, depth + 1);
      });
    }
  }

 private:
  void report(token::Pos pos) {
    // Starting with the flag set silences the message but not the cutting.
    if (reported_) return;
    reported_ = true;
    errs_.Errorf(file_, pos, tooDeepMessage());
  }

  ast::Block* emptyBlock(token::Pos pos) { return arena_.New<ast::Block>(pos); }

  // The overloads are separate because a reference to a Block pointer can't bind as a reference to
  // a Stmt pointer. Each puts in a leaf that fits its slot and keeps the old node's position,
  // which has to be read before the slot is overwritten.
  bool cut(ast::Expr*& e) {
    report(e->Pos_);
    auto* lit = arena_.New<ast::BasicLit>(e->Pos_);
    lit->Kind = token::Kind::kNull;
    lit->Value = "null";
    e = lit;
    return true;
  }
  bool cut(ast::TypeExpr*& t) {
    report(t->Pos_);
    auto* any = arena_.New<ast::NamedType>(t->Pos_);
    any->Name = "any";
    t = any;
    return true;
  }
  bool cut(ast::Stmt*& s) {
    report(s->Pos_);
    s = emptyBlock(s->Pos_);
    return true;
  }
  bool cut(ast::Block*& b) {
    report(b->Pos_);
    b = emptyBlock(b->Pos_);
    return true;
  }
  bool cut(ast::Node*& n) {
    report(n->Pos_);
    n = emptyBlock(n->Pos_);
    return true;
  }
  // Fields and parameters stay; their own children are cut one level on.
  bool cut(ast::Field*&) { return false; }
  // Returning false makes Run push the parameter even past the limit, so its type is reached and
  // cut there.
  bool cut(ast::Param*&) { return false; }

  ast::Arena& arena_;
  const std::string& file_;
  diag::List& errs_;
  bool reported_;
};

}  // namespace

// One HeightBound serves all declarations, so they share a single diagnostic. Entries must not be
// null, since Run reads the root's tag at once. A declaration here is a root at depth 1 and is
// itself never replaced.
void boundHeight(const std::vector<ast::Decl*>& decls, ast::Arena& arena, const std::string& file,
                 diag::List& errs, bool reported) {
  HeightBound bound(arena, file, errs, reported);
  for (ast::Decl* d : decls) bound.Run(d);
}

void boundHeight(ast::Expr*& root, ast::Arena& arena, const std::string& file, diag::List& errs,
                 bool reported) {
  // A null root is left alone; otherwise only nodes below the root can change.
  if (root != nullptr) HeightBound(arena, file, errs, reported).Run(root);
}

}  // namespace vorn::parse
