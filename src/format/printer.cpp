// The buffer, files, declarations, written types, blocks and statements.
#include "format/printer.h"

#include <climits>

#include "format/format.h"

namespace vorn::format {

using ast::Tag;
using token::Kind;

// Prints a syntax tree as source text by recursive descent: files lead to declarations, then to
// types, blocks, statements and expressions, all appending to buf_. The shared fields depth_ and
// bol_ decide the indentation, so nested bodies raise and lower depth_ around their lines. Before
// a statement list is printed, planStatements settles the form of each statement, and stmt carries
// that plan out. Given a source index, the printer also passes source offsets along as it goes, so
// that comments can be placed between the printed parts. An empty indent means four spaces, and an
// index without comments leaves comments_ as it is with no index.
Printer::Printer(std::string_view indent, const SourceIndex* index)
    : indent_(indent.empty() ? std::string_view("    ") : indent), index_(index) {
  if (index_ != nullptr && !index_->comments().empty()) comments_ = &index_->comments();
}

// ---- buffer -----------------------------------------------------------------------

// Indentation is written lazily by the first text of a line, so an empty line
// holds no blanks.
void Printer::write(std::string_view s) {
  // Only the start of s is indented: a line break inside s is copied as it stands, and the text
  // after it gets no indentation.
  if (bol_ && !s.empty() && s != "\n") {
    for (int i = 0; i < depth_; ++i) buf_ += indent_;
    bol_ = false;
  }
  buf_ += s;
  if (!s.empty() && s.back() == '\n') bol_ = true;
}

void Printer::newline() {
  // Comments that belong at the end of the line must go in before the break, and only where the
  // line already holds text.
  if (commenting() && !bol_) lineEndComments();
  buf_ += '\n';
  bol_ = true;
  // The record of the line just ended moves to lastClosed_ and the new line starts with a cleared
  // one. The order matters, as clearing first would lose the record.
  lastClosed_ = lineClosed_;
  lineClosed_ = false;
}

// ---- files and declarations ----------------------------------------------------------

void Printer::file(const ast::File& f) {
  for (std::size_t i = 0; i < f.Decls.size(); ++i) {
    const ast::Decl* d = f.Decls[i];
    int start = d->Pos_.Offset;
    if (commenting()) {
      // `pub` comes before the keyword the declaration stands at.
      int t = index_->tokenAt(start);
      // The test t > 0 covers both a failed lookup and a declaration at the very first token,
      // which has nothing before it.
      if (t > 0 && index_->kind(t - 1) == Kind::kPub) start = index_->offset(t - 1);
    }
    if (i > 0) {
      trailingComments(start);
      newline();
      newline();
    }
    ownLineComments(start, false, true);
    decl(d);
  }
  // INT_MAX lies beyond any source offset, so the limit holds back none of the comments left after
  // the last declaration.
  trailingComments(INT_MAX);
  ownLineComments(INT_MAX, true, false);
  if (!buf_.empty()) newline();
}

void Printer::decl(const ast::Decl* d) {
  mark(d->Pos_.Offset);
  switch (d->tag) {
    case Tag::kImportDecl: {
      auto* im = static_cast<const ast::ImportDecl*>(d);
      write("use ");
      if (im->IsPath) {
        stringLit(im->Path);
      } else {
        write(im->Path);
      }
      if (!im->Alias.empty()) {
        write(" as ");
        write(im->Alias);
      }
      break;
    }
    case Tag::kTypeDecl:
      typeDecl(static_cast<const ast::TypeDecl*>(d));
      break;
    case Tag::kFnDecl:
      fnDecl(static_cast<const ast::FnDecl*>(d));
      break;
    case Tag::kConstDecl:
      constDecl(static_cast<const ast::ConstDecl*>(d));
      break;
    case Tag::kEnumDecl:
      enumDecl(static_cast<const ast::EnumDecl*>(d));
      break;
    default:
      // An unknown kind leaves a visible comment in the output, and printing carries on.
      write("/* unhandled decl ");
      write(tagName(d->tag));
      write(" */");
      break;
  }
  newline();
}

void Printer::typeDecl(const ast::TypeDecl* d) {
  if (d->Pub) write("pub ");
  write("type ");
  write(d->Name);
  if (d->Alias != nullptr) {
    write(" = ");
    typeExpr(d->Alias);
    return;
  }
  write(" {");
  int close = -1;
  if (commenting()) {
    int t = index_->tokenAt(d->Pos_.Offset);
    // Counting from the keyword, the tokens are `type`, the name, then `{`, hence t + 2. If
    // something else stands there, close stays -1 and no closing offset is known.
    if (t >= 0 && t + 2 < index_->size() && index_->kind(t + 2) == Kind::kLBrace) {
      close = closeOf(index_->offset(t + 2));
    }
  }
  newline();
  ++depth_;
  for (std::size_t i = 0; i < d->Fields.size(); ++i) {
    anchor(d->Fields[i]->Pos_.Offset, i == 0);
    field(d->Fields[i]);
    newline();
  }
  // Called before depth_ drops, so that what it writes before the brace is indented like the
  // fields.
  closeAnchor(close, d->Fields.empty());
  --depth_;
  write("}");
  mark(close);
}

void Printer::field(const ast::Field* f) {
  mark(f->Pos_.Offset);
  write(f->Name);
  if (f->Type != nullptr) {
    write(": ");
    typeExpr(f->Type);
  }
  if (f->Default != nullptr) {
    write(" = ");
    expr(f->Default, 0);
  }
}

void Printer::fnDecl(const ast::FnDecl* d) {
  if (d->Pub) write("pub ");
  write("fn ");
  write(d->Name);
  // A function without parameters is written without parentheses, as in `fn main {}`.
  if (!d->Params.empty()) {
    write("(");
    params(d->Params);
    write(")");
  }
  if (d->Ret != nullptr) {
    write(" -> ");
    typeExpr(d->Ret);
  }
  write(" ");
  block(d->Body, false);
}

void Printer::params(const std::vector<ast::Param*>& ps) {
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) write(", ");
    mark(ps[i]->Pos_.Offset);
    write(ps[i]->Name);
    if (ps[i]->Type != nullptr) {
      write(": ");
      typeExpr(ps[i]->Type);
    }
  }
}

void Printer::constDecl(const ast::ConstDecl* d) {
  write("const ");
  write(d->Name);
  if (d->Type != nullptr) {
    write(": ");
    typeExpr(d->Type);
  }
  write(" = ");
  expr(d->Value, 0);
}

void Printer::enumDecl(const ast::EnumDecl* d) {
  if (d->Pub) write("pub ");
  write("enum ");
  write(d->Name);
  write(" {");

  // Variants are built as strings first, because the choice between one line and several depends
  // on all of them.
  std::vector<std::string> variants;
  // The 8 covers `enum `, ` {` and the space after it; each variant then adds its name and 2 for
  // `, ` or the final ` }`. For Color with Red and Green that is 13 + 5 + 7 = 25, the exact length
  // of `enum Color { Red, Green }`.
  std::uint64_t width = d->Name.size() + 8;
  for (const ast::EnumVariant& v : d->Payloads) {
    std::string s = v.Name;
    if (!v.Fields.empty()) {
      s += '(';
      for (std::size_t i = 0; i < v.Fields.size(); ++i) {
        if (i > 0) s += ", ";
        s += v.Fields[i];
      }
      s += ')';
    }
    // Only the variant's name is counted, not its payload: `Pair(a, b)` adds 6.
    width += v.Name.size() + 2;
    variants.push_back(std::move(s));
  }

  std::vector<int> starts;
  int open = -1;
  int close = -1;
  if (commenting()) {
    starts = variantOffsets(d);
    int t = index_->tokenAt(d->Pos_.Offset);
    if (t >= 0 && t + 2 < index_->size()) {
      open = index_->offset(t + 2);
      close = closeOf(open);
    }
  }
  // A comment inside the braces rules out both short forms below, since they have no line of their
  // own to put it on.
  const bool comments = commentsWithin(open, close);
  if (variants.empty() && !comments) {
    write("}");
    return;
  }
  if (!comments && variants.size() <= 8 && width <= 72) {
    write(" ");
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) write(", ");
      write(variants[i]);
    }
    write(" }");
    return;
  }
  newline();
  ++depth_;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // A variant without a known source offset passes -1.
    anchor(i < starts.size() ? starts[i] : -1, i == 0);
    write(variants[i]);
    if (i + 1 < variants.size()) write(",");
    newline();
  }
  closeAnchor(close, variants.empty());
  --depth_;
  write("}");
  mark(close);
}

void Printer::typeExpr(const ast::TypeExpr* t) {
  // A null type prints nothing, whereas a kind not listed below prints `any`.
  if (t == nullptr) return;
  switch (t->tag) {
    case Tag::kNamedType:
      write(static_cast<const ast::NamedType*>(t)->Name);
      return;
    case Tag::kListType:
      write("[");
      typeExpr(static_cast<const ast::ListType*>(t)->Element);
      write("]");
      return;
    case Tag::kMapType: {
      auto* m = static_cast<const ast::MapType*>(t);
      write("Map[");
      typeExpr(m->Key);
      write(", ");
      typeExpr(m->Value);
      write("]");
      return;
    }
    case Tag::kResultType: {
      auto* r = static_cast<const ast::ResultType*>(t);
      write("Result");
      // Without a value type the brackets go too, leaving a bare `Result`.
      if (r->Ok != nullptr) {
        write("[");
        typeExpr(r->Ok);
        write("]");
      }
      return;
    }
    case Tag::kOptionalType:
      typeExpr(static_cast<const ast::OptionalType*>(t)->Element);
      write("?");
      return;
    case Tag::kStructType: {
      auto* s = static_cast<const ast::StructType*>(t);
      write("struct {");
      for (std::size_t i = 0; i < s->Fields.size(); ++i) {
        if (i > 0) write(", ");
        field(s->Fields[i]);
      }
      write("}");
      return;
    }
    case Tag::kFnType: {
      auto* f = static_cast<const ast::FnType*>(t);
      write("fn(");
      for (std::size_t i = 0; i < f->Params.size(); ++i) {
        if (i > 0) write(", ");
        typeExpr(f->Params[i]);
      }
      write(")");
      if (f->Ret != nullptr) {
        write(" -> ");
        typeExpr(f->Ret);
      }
      return;
    }
    default:
      write("any");
      return;
  }
}

// ---- blocks and statements ---------------------------------------------------------

void Printer::block(const ast::Block* b, bool blockStmt) {
  // Three forms are possible: `{}` for an empty block, `{ x }` for a single simple expression, and
  // one statement per line otherwise. None of them ends the line after the closing brace, so a
  // caller can go on with ` else ` or break the line itself.
  int open = -1;
  int close = -1;
  if (b != nullptr) {
    open = b->Pos_.Offset;
    mark(open);
    close = closeOf(open);
  }
  const bool comments = commentsWithin(open, close);
  if (!comments && (b == nullptr || b->Stmts.empty())) {
    write("{}");
    mark(close);
    return;
  }
  if (!comments && b->Stmts.size() == 1 && simpleBlockExpr(b->Stmts[0])) {
    // The one-line form still needs its plan, because the expression may have to be wrapped in
    // parentheses. The cast below relies on simpleBlockExpr accepting expression statements only.
    StmtPlan plan = planStatements(b->Stmts, blockStmt)[0];
    // The previous window is kept and put back after the brace, so a one-line block nested in
    // another does not disturb the outer one.
    Window saved = enterOneLine(open, close);
    write("{ ");
    leadExpr(static_cast<const ast::ExprStmt*>(b->Stmts[0])->X, plan.wrapLead, false);
    write(" }");
    window_ = saved;
    mark(close);
    return;
  }
  // The whole list is planned at once, since a statement's form can depend on the one before it.
  // Entry i belongs to statement i, which is why null statements are skipped in the loop and not
  // removed from the list.
  std::vector<StmtPlan> plans = planStatements(b->Stmts, blockStmt);
  write("{");
  newline();
  ++depth_;
  for (std::size_t i = 0; i < b->Stmts.size(); ++i) {
    const ast::Stmt* s = b->Stmts[i];
    if (s == nullptr) continue;
    anchor(s->Pos_.Offset, i == 0);
    stmt(s, plans[i]);
  }
  closeAnchor(close, b->Stmts.empty());
  --depth_;
  write("}");
  mark(close);
}

void Printer::stmt(const ast::Stmt* s, const StmtPlan& plan) {
  // A statement nested in an expression (in a function literal's body) comes
  // before the name its enclosing statement may still have to protect.
  const ast::Expr* outer = parenName_;
  // Without wrapTrail the enclosing statement's name stays in force while this one prints.
  if (plan.wrapTrail) parenName_ = stmtLastName(s, plan);
  stmtBody(s, plan);
  parenName_ = outer;
}

// Cases that break share the newline at the end; a case that returns must have ended its line
// already.
void Printer::stmtBody(const ast::Stmt* s, const StmtPlan& plan) {
  mark(s->Pos_.Offset);
  switch (s->tag) {
    case Tag::kLetStmt: {
      auto* l = static_cast<const ast::LetStmt*>(s);
      if (plan.letKeyword) write("let ");
      if (l->Mut) write("mut ");
      write(l->Name);
      if (l->Type != nullptr) {
        write(": ");
        typeExpr(l->Type);
      }
      write(" := ");
      expr(l->Init, 0);
      break;
    }
    case Tag::kAssignStmt: {
      auto* a = static_cast<const ast::AssignStmt*>(s);
      leadExpr(a->Target, plan.wrapLead, plan.pipeForm);
      write(" = ");
      expr(a->Value, 0);
      break;
    }
    case Tag::kExprStmt: {
      const ast::Expr* x = static_cast<const ast::ExprStmt*>(s)->X;
      // Print calls are written as `say(...)` and never reach leadExpr, so the plan's wrapping and
      // pipe form do not apply to them.
      if (isPrintCall(x)) {
        mark(x->Pos_.Offset);
        write("say(");
        args(static_cast<const ast::CallExpr*>(x)->Args);
        write(")");
        break;
      }
      leadExpr(x, plan.wrapLead, plan.pipeForm);
      break;
    }
    case Tag::kReturnStmt: {
      auto* r = static_cast<const ast::ReturnStmt*>(s);
      write("return");
      if (r->Value != nullptr) {
        write(" ");
        expr(r->Value, 0);
      }
      break;
    }
    case Tag::kDeferStmt:
      write("defer ");
      expr(static_cast<const ast::DeferStmt*>(s)->Call, 0);
      break;
    case Tag::kBreakStmt:
      write("break");
      break;
    case Tag::kContinueStmt:
      write("continue");
      break;
    case Tag::kIfStmt:
      // The chain ends its own line.
      ifStmt(static_cast<const ast::IfStmt*>(s));
      return;
    case Tag::kWhileStmt: {
      auto* w = static_cast<const ast::WhileStmt*>(s);
      write("while ");
      condition(w->Cond, w->Body);
      write(" ");
      block(w->Body, false);
      break;
    }
    case Tag::kForStmt: {
      auto* f = static_cast<const ast::ForStmt*>(s);
      write("for ");
      write(f->Name);
      write(" in ");
      // Here a name directly before `{` is read alone, whether it begins a
      // struct literal or stands before the body.
      if (f->Iter != nullptr && f->Iter->tag == Tag::kIdent) {
        expr(f->Iter, 0);
      } else if (leadOf(f->Iter, 0) == Lead::kStruct) {
        // An iterated expression that starts with a struct literal is always parenthesized,
        // whatever the loop body looks like.
        wrapped(f->Iter, true);
      } else {
        condition(f->Iter, f->Body);
      }
      write(" ");
      block(f->Body, false);
      break;
    }
    case Tag::kBlock:
      // Here the block is itself a statement, so it passes true; the bodies of functions, loops
      // and if statements pass false.
      block(static_cast<const ast::Block*>(s), true);
      break;
    case Tag::kConstDecl:
      constDecl(static_cast<const ast::ConstDecl*>(s));
      break;
    default:
      write("/* stmt ");
      write(tagName(s->tag));
      write(" */");
      break;
  }
  newline();
}

// An else-if chain is printed in one loop, ending the line after the last part.
void Printer::ifStmt(const ast::IfStmt* s) {
  // Stepping s along the chain keeps each `else if` on the line of the closing brace before it and
  // at the same depth, however long the chain is.
  for (;;) {
    mark(s->Pos_.Offset);
    write("if ");
    condition(s->Cond, s->Then);
    write(" ");
    block(s->Then, false);
    if (s->Else == nullptr) break;
    write(" else ");
    if (s->Else->tag == Tag::kIfStmt) {
      s = static_cast<const ast::IfStmt*>(s->Else);
      continue;
    }
    if (s->Else->tag == Tag::kBlock) {
      block(static_cast<const ast::Block*>(s->Else), false);
    } else {
      write("/* stmt ");
      write(tagName(s->Else->tag));
      write(" */");
    }
    break;
  }
  newline();
}

// A condition ending in a name directly before `{}` or `{ name:` would read as
// a struct literal; parentheses keep it a condition.
void Printer::condition(const ast::Expr* c, const ast::Block* body) {
  // Both tests must hold: the expression ends in a name, and the body could be read as a literal's
  // fields. The whole condition is wrapped, not just the name, so `while a < b {}` becomes `while
  // (a < b) {}`.
  wrapped(c, lastName(c, 0) != nullptr && bodyOpensLiteral(body));
}

void Printer::wrapped(const ast::Expr* e, bool wrap) {
  if (wrap) write("(");
  expr(e, 0);
  if (wrap) write(")");
}

void Printer::leadExpr(const ast::Expr* e, bool wrap, bool pipe) {
  // The pipe form takes precedence and ignores wrap. A pipe request for anything but a call falls
  // through to the ordinary form.
  if (pipe && e != nullptr && e->tag == Tag::kCallExpr) {
    pipeline(static_cast<const ast::CallExpr*>(e));
    return;
  }
  wrapped(e, wrap);
}

// `a |> f(b)` for the call f(a, b), used only where the call form would join
// the statement before.
void Printer::pipeline(const ast::CallExpr* c) {
  // Nested first arguments are unfolded from the inside out: when both calls qualify, g(f(a, b),
  // c) prints as `a |> f(b) |> g(c)`. The call needs at least one argument, because Args[0] is
  // read without a check.
  if (pipeFirstArgument(c)) {
    pipeline(static_cast<const ast::CallExpr*>(c->Args[0]));
  } else {
    expr(c->Args[0], 1);
  }
  mark(c->Pos_.Offset);
  write(" |> ");
  if (pipeBareCallee(c)) {
    // Only the callee is written on this path, so pipeBareCallee must hold only for calls with no
    // argument besides the piped one; others would be lost.
    expr(c->Fun, 1);
    return;
  }
  expr(c->Fun, 9);
  write("(");
  // The first argument already stands to the left of the pipe, so the copy starts at the second:
  // f(a, b, c) gives `a |> f(b, c)`.
  args(std::vector<ast::Expr*>(c->Args.begin() + 1, c->Args.end()));
  write(")");
}

// ---- entry ------------------------------------------------------------------------------

std::string File(const ast::File& file, const Options& opts) {
  // Without source text there is no index, so the tree alone is printed and comments cannot be
  // carried over.
  if (opts.Source.empty()) {
    Printer p(opts.Indent, nullptr);
    p.file(file);
    return p.take();
  }
  // The index is declared before the printer, which keeps a pointer to it, so it is destroyed
  // after the printer. Offsets in the tree are looked up in this text, so Source must be the text
  // the tree was parsed from.
  SourceIndex index(opts.Source);
  Printer p(opts.Indent, &index);
  p.file(file);
  return p.take();
}

}  // namespace vorn::format
