// Bringing a tree's strings to one spelling, so that two trees of the same
// program compare equal however their strings were written.
#include "format/normalize.h"

#include <utility>
#include <vector>

namespace vorn::format {
namespace {

using ast::Tag;

// Walks a whole tree and rewrites its interpolated strings in place. The methods call each other
// recursively: stmt takes declarations and statements, type looks through written types, and expr
// handles expressions, going back to block for the bodies they contain. Each method takes a node
// and passes its children on. Only expr can put another node in a slot, which is why it takes the
// pointer by reference and why the lists of expressions are walked by reference too. The new nodes
// come from the arena given at construction.
class StringNormalizer {
 public:
  explicit StringNormalizer(ast::Arena& arena) : arena_(arena) {}

  void file(ast::File& f) {
    for (ast::Decl* d : f.Decls) stmt(d);
  }

 private:
  void fields(std::vector<ast::Field*>& fs) {
    for (ast::Field* f : fs) {
      type(f->Type);
      expr(f->Default);
    }
  }

  void params(std::vector<ast::Param*>& ps) {
    for (ast::Param* p : ps) type(p->Type);
  }

  // Types are walked because a struct type's fields may have default values, and those are
  // expressions that can hold strings. Kinds that reach no such field end in the default case.
  void type(ast::TypeExpr* t) {
    if (t == nullptr) return;
    switch (t->tag) {
      case Tag::kListType:
        type(static_cast<ast::ListType*>(t)->Element);
        return;
      case Tag::kMapType:
        type(static_cast<ast::MapType*>(t)->Key);
        type(static_cast<ast::MapType*>(t)->Value);
        return;
      case Tag::kResultType:
        type(static_cast<ast::ResultType*>(t)->Ok);
        return;
      case Tag::kOptionalType:
        type(static_cast<ast::OptionalType*>(t)->Element);
        return;
      case Tag::kStructType:
        fields(static_cast<ast::StructType*>(t)->Fields);
        return;
      case Tag::kFnType: {
        auto* f = static_cast<ast::FnType*>(t);
        for (ast::TypeExpr* p : f->Params) type(p);
        type(f->Ret);
        return;
      }
      default:
        return;
    }
  }

  void block(ast::Block* b) {
    if (b == nullptr) return;
    for (ast::Stmt* s : b->Stmts) stmt(s);
  }

  // Declarations arrive here too, from file. Null is accepted, so an absent else branch can be
  // passed without a check, and kinds not listed are left as they are.
  void stmt(ast::Stmt* s) {
    if (s == nullptr) return;
    switch (s->tag) {
      case Tag::kTypeDecl: {
        auto* d = static_cast<ast::TypeDecl*>(s);
        type(d->Alias);
        fields(d->Fields);
        return;
      }
      case Tag::kFnDecl: {
        auto* d = static_cast<ast::FnDecl*>(s);
        params(d->Params);
        type(d->Ret);
        block(d->Body);
        return;
      }
      case Tag::kConstDecl: {
        auto* d = static_cast<ast::ConstDecl*>(s);
        type(d->Type);
        expr(d->Value);
        return;
      }
      case Tag::kBlock:
        block(static_cast<ast::Block*>(s));
        return;
      case Tag::kLetStmt: {
        auto* l = static_cast<ast::LetStmt*>(s);
        type(l->Type);
        expr(l->Init);
        return;
      }
      case Tag::kAssignStmt:
        expr(static_cast<ast::AssignStmt*>(s)->Target);
        expr(static_cast<ast::AssignStmt*>(s)->Value);
        return;
      case Tag::kExprStmt:
        expr(static_cast<ast::ExprStmt*>(s)->X);
        return;
      case Tag::kReturnStmt:
        expr(static_cast<ast::ReturnStmt*>(s)->Value);
        return;
      case Tag::kDeferStmt:
        expr(static_cast<ast::DeferStmt*>(s)->Call);
        return;
      case Tag::kIfStmt: {
        auto* i = static_cast<ast::IfStmt*>(s);
        expr(i->Cond);
        block(i->Then);
        stmt(i->Else);
        return;
      }
      case Tag::kWhileStmt:
        expr(static_cast<ast::WhileStmt*>(s)->Cond);
        block(static_cast<ast::WhileStmt*>(s)->Body);
        return;
      case Tag::kForStmt:
        expr(static_cast<ast::ForStmt*>(s)->Iter);
        block(static_cast<ast::ForStmt*>(s)->Body);
        return;
      default:
        return;
    }
  }

  void exprs(std::vector<ast::Expr*>& es) {
    for (ast::Expr*& e : es) expr(e);
  }

  // Pass the slot that owns the expression, not a copy of it: an interpolated string may be
  // replaced by assigning to e, and a copy would drop the replacement.
  void expr(ast::Expr*& e) {
    if (e == nullptr) return;
    switch (e->tag) {
      case Tag::kFStringExpr:
        // No further descent is needed here, since fstring has already visited the embedded
        // expressions.
        e = fstring(static_cast<ast::FStringExpr*>(e));
        return;
      case Tag::kListLit:
        exprs(static_cast<ast::ListLit*>(e)->Elts);
        return;
      case Tag::kMapLit:
        exprs(static_cast<ast::MapLit*>(e)->Keys);
        exprs(static_cast<ast::MapLit*>(e)->Vals);
        return;
      case Tag::kStructLit:
        for (ast::StructField& f : static_cast<ast::StructLit*>(e)->Fields) expr(f.Value);
        return;
      case Tag::kUnaryExpr:
        expr(static_cast<ast::UnaryExpr*>(e)->X);
        return;
      case Tag::kBinaryExpr:
        expr(static_cast<ast::BinaryExpr*>(e)->X);
        expr(static_cast<ast::BinaryExpr*>(e)->Y);
        return;
      case Tag::kCallExpr:
        expr(static_cast<ast::CallExpr*>(e)->Fun);
        exprs(static_cast<ast::CallExpr*>(e)->Args);
        return;
      case Tag::kIndexExpr:
        expr(static_cast<ast::IndexExpr*>(e)->X);
        expr(static_cast<ast::IndexExpr*>(e)->Index);
        return;
      case Tag::kFieldExpr:
        expr(static_cast<ast::FieldExpr*>(e)->X);
        return;
      case Tag::kQuestionExpr:
        expr(static_cast<ast::QuestionExpr*>(e)->X);
        return;
      case Tag::kIfExpr: {
        auto* i = static_cast<ast::IfExpr*>(e);
        expr(i->Cond);
        block(i->Then);
        if (i->Else != nullptr && i->Else->tag == Tag::kBlock) {
          block(static_cast<ast::Block*>(i->Else));
        } else if (i->Else != nullptr && i->Else->tag == Tag::kIfExpr) {
          // A local copy of the pointer is enough here: expr reassigns its argument only for
          // kFStringExpr, so an if expression is changed in place and keeps its node.
          ast::Expr* next = static_cast<ast::IfExpr*>(i->Else);
          expr(next);
        }
        return;
      }
      case Tag::kMatchExpr: {
        auto* m = static_cast<ast::MatchExpr*>(e);
        expr(m->Scrutinee);
        for (ast::MatchArm& a : m->Arms) {
          expr(a.Pattern);
          block(a.Body);
        }
        return;
      }
      case Tag::kFuncLit: {
        auto* f = static_cast<ast::FuncLit*>(e);
        params(f->Params);
        type(f->Ret);
        block(f->Body);
        return;
      }
      default:
        return;
    }
  }

  // Returns the node that belongs in the string's slot: f itself while an interpolation remains,
  // otherwise a new plain literal. Pieces "a", "$", "b" merge to "a$b" and become a literal; "a",
  // "$", x, "b" become "a$", x, "b" and stay interpolated.
  ast::Expr* fstring(ast::FStringExpr* f) {
    std::vector<ast::FStringPart> parts;
    for (ast::FStringPart& p : f->Parts) {
      if (p.Expr != nullptr) {
        // This must come before the copy below, so that the copied part holds the replacement if
        // the embedded expression is itself a string.
        expr(p.Expr);
        parts.push_back(p);
      } else if (!parts.empty() && parts.back().Expr == nullptr) {
        parts.back().Text += p.Text;
      } else {
        parts.push_back(p);
      }
    }
    f->Parts = std::move(parts);
    // After merging, no two literal pieces are adjacent, so more than one part means at least one
    // interpolation. A single part still has to be checked.
    if (f->Parts.size() > 1 || (f->Parts.size() == 1 && f->Parts[0].Expr != nullptr)) return f;
    auto* lit = arena_.New<ast::BasicLit>(f->Pos_);
    lit->Kind = token::Kind::kString;
    // With no parts at all, Value keeps what the new node was built with.
    if (!f->Parts.empty()) lit->Value = f->Parts[0].Text;
    return lit;
  }

  ast::Arena& arena_;
};

}  // namespace

// Replacements are allocated in the file's own arena, next to the tree that will point to them. A
// second run finds nothing left to merge or replace.
void NormalizeStrings(ast::File& file) { StringNormalizer(file.arena).file(file); }

}  // namespace vorn::format
