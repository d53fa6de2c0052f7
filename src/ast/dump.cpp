/*
 * Renders a syntax tree as S-expression text by walking it once and appending to a single string.
 * Node switches on the tag and recurses into children mostly through Child, which writes the
 * separating blank first. Type expressions branch off to Type, which writes source-like syntax and
 * comes back to Node for the default values of struct fields. Each Dump call builds its own
 * Dumper, runs one walk and then takes the text out, so calls share no state. The tree is only
 * read, and the recursion goes as deep as the tree is high.
 */
#include "ast/dump.h"

#include <string_view>

#include "diag/diag.h"
#include "runtime/quote.h"

namespace vorn::ast {
namespace {

// Text comes out in the order of the calls, since all methods append to out_. A node's own text
// has no blank in front; whoever calls Node writes the separator. The methods File and Node hide
// the tree types of the same names, hence ast::File and ast::Node inside the class.
class Dumper {
 public:
  explicit Dumper(DumpOptions opts) : opts_(opts) {}

  // Moves the text out, so it has to be the last call on a Dumper.
  std::string Take() { return std::move(out_); }

  // Every declaration ends with a newline, the last one too; a file without declarations gives an
  // empty text.
  void File(const ast::File& f) {
    for (const Decl* d : f.Decls) {
      Node(d);
      out_ += '\n';
    }
  }

  // Accepts null and prints it as <nil>, so callers pass required children unchecked and test only
  // the optional ones, which are left out when absent.
  void Node(const ast::Node* n) {
    if (n == nullptr) {
      out_ += "<nil>";
      return;
    }
    // Types have to be taken out first: the switch below has no case for them and would print <?>.
    if (IsTypeExpr(n->tag)) {
      Type(static_cast<const TypeExpr*>(n));
      return;
    }
    switch (n->tag) {
      case Tag::kImportDecl: {
        auto* d = static_cast<const ImportDecl*>(n);
        Open("import", n);
        out_ += ' ';
        // Quotes tell a path from a name: `import "a"` and `import a` give different text. Alias
        // may have been filled in by the compiler, so a dump taken after that stage can show an
        // `as` the source lacks.
        if (d->IsPath) {
          out_ += runtime::QuoteString(d->Path);
        } else {
          Name(d->Path);
        }
        if (!d->Alias.empty()) {
          out_ += " as ";
          out_ += d->Alias;
        }
        out_ += ')';
        return;
      }
      case Tag::kTypeDecl: {
        auto* d = static_cast<const TypeDecl*>(n);
        Open("type", n);
        if (d->Pub) out_ += " pub";
        out_ += ' ';
        Name(d->Name);
        if (d->Alias != nullptr) {
          out_ += " = ";
          Type(d->Alias);
        }
        for (const ast::Field* f : d->Fields) {
          out_ += ' ';
          FieldNode(f);
        }
        out_ += ')';
        return;
      }
      case Tag::kFnDecl: {
        auto* d = static_cast<const FnDecl*>(n);
        Open("fn", n);
        if (d->Pub) out_ += " pub";
        out_ += ' ';
        Name(d->Name);
        // Only when name and body are both missing does the rest disappear, giving `(fn "")`. A
        // named function with a null body still prints `(fn f (params) <nil>)`.
        if (!d->Name.empty() || d->Body != nullptr) Func(d->Params, d->Ret, d->Body);
        out_ += ')';
        return;
      }
      case Tag::kConstDecl: {
        auto* d = static_cast<const ConstDecl*>(n);
        Open("const", n);
        out_ += ' ';
        Name(d->Name);
        OptType(d->Type);
        if (d->Value != nullptr) Child(d->Value);
        out_ += ')';
        return;
      }
      case Tag::kEnumDecl: {
        auto* d = static_cast<const EnumDecl*>(n);
        Open("enum", n);
        if (d->Pub) out_ += " pub";
        out_ += ' ';
        Name(d->Name);
        // Walks Payloads instead of Variants because only Payloads has the field names; the
        // variant names are the same in both. A variant V with fields a and b prints as `(V a b)`,
        // one without fields as the bare name.
        for (const EnumVariant& v : d->Payloads) {
          out_ += ' ';
          if (v.Fields.empty()) {
            Name(v.Name);
            continue;
          }
          out_ += '(';
          Name(v.Name);
          for (const std::string& f : v.Fields) {
            out_ += ' ';
            out_ += f;
          }
          out_ += ')';
        }
        out_ += ')';
        return;
      }
      case Tag::kBlock: {
        Open("block", n);
        for (const Stmt* s : static_cast<const Block*>(n)->Stmts) Child(s);
        out_ += ')';
        return;
      }
      case Tag::kLetStmt: {
        auto* s = static_cast<const LetStmt*>(n);
        Open("let", n);
        if (s->Mut) out_ += " mut";
        out_ += ' ';
        Name(s->Name);
        OptType(s->Type);
        if (s->Init != nullptr) Child(s->Init);
        out_ += ')';
        return;
      }
      case Tag::kAssignStmt: {
        auto* s = static_cast<const AssignStmt*>(n);
        Open("=", n);
        Child(s->Target);
        Child(s->Value);
        out_ += ')';
        return;
      }
      // The statement adds no parentheses and no position of its own, so the output can't tell it
      // from its bare expression.
      case Tag::kExprStmt:
        Node(static_cast<const ExprStmt*>(n)->X);
        return;
      case Tag::kReturnStmt: {
        auto* s = static_cast<const ReturnStmt*>(n);
        Open("return", n);
        if (s->Value != nullptr) Child(s->Value);
        out_ += ')';
        return;
      }
      case Tag::kDeferStmt:
        Open("defer", n);
        Child(static_cast<const DeferStmt*>(n)->Call);
        out_ += ')';
        return;
      case Tag::kBreakStmt:
        Open("break", n);
        out_ += ')';
        return;
      case Tag::kContinueStmt:
        Open("continue", n);
        out_ += ')';
        return;
      case Tag::kIfStmt: {
        auto* s = static_cast<const IfStmt*>(n);
        Open("if", n);
        Child(s->Cond);
        // Then is required and shows up as <nil> when null, while a null Else is left out. An
        // `else if` is an IfStmt in Else and so nests as another `(if ...)`.
        Child(s->Then);
        if (s->Else != nullptr) Child(s->Else);
        out_ += ')';
        return;
      }
      case Tag::kWhileStmt: {
        auto* s = static_cast<const WhileStmt*>(n);
        Open("while", n);
        Child(s->Cond);
        Child(s->Body);
        out_ += ')';
        return;
      }
      case Tag::kForStmt: {
        auto* s = static_cast<const ForStmt*>(n);
        Open("for", n);
        // Without a name the other fields were not set either, so the loop prints as `(for)` and
        // not with two <nil> children.
        if (!s->Name.empty()) {
          out_ += ' ';
          out_ += s->Name;
          Child(s->Iter);
          Child(s->Body);
        }
        out_ += ')';
        return;
      }
      case Tag::kIdent:
        Name(static_cast<const Ident*>(n)->Name);
        At(n);
        return;
      case Tag::kBasicLit: {
        auto* e = static_cast<const BasicLit*>(n);
        // Kind picks the delimiters, which keeps the string "1" apart from the number 1. Raw text
        // is copied as it is, including any line break in it; numbers, true, false and null print
        // as the lexer's literal.
        switch (e->Kind) {
          case token::Kind::kString:
            out_ += runtime::QuoteString(e->Value);
            break;
          case token::Kind::kRawString:
            out_ += '`';
            out_ += e->Value;
            out_ += '`';
            break;
          default:
            out_ += e->Value;
        }
        At(n);
        return;
      }
      case Tag::kFStringExpr: {
        Open("fstr", n);
        for (const FStringPart& p : static_cast<const FStringExpr*>(n)->Parts) {
          // A set Expr decides the kind of part; otherwise Text is printed, quoted even when it is
          // empty.
          if (p.Expr != nullptr) {
            Child(p.Expr);
          } else {
            out_ += ' ';
            out_ += runtime::QuoteString(p.Text);
          }
        }
        out_ += ')';
        return;
      }
      case Tag::kListLit:
        Open("list", n);
        for (const Expr* e : static_cast<const ListLit*>(n)->Elts) Child(e);
        out_ += ')';
        return;
      case Tag::kMapLit: {
        auto* e = static_cast<const MapLit*>(n);
        Open("map", n);
        for (std::size_t i = 0; i < e->Keys.size(); ++i) {
          out_ += " (";
          // The key follows the parenthesis directly, so it goes through Node; the value needs a
          // blank and goes through Child. If Vals were shorter than Keys, the missing values would
          // print as <nil>.
          Node(e->Keys[i]);
          Child(i < e->Vals.size() ? e->Vals[i] : nullptr);
          out_ += ')';
        }
        out_ += ')';
        return;
      }
      case Tag::kStructLit: {
        auto* e = static_cast<const StructLit*>(n);
        Open("struct", n);
        out_ += ' ';
        Name(e->Name);
        for (const StructField& f : e->Fields) {
          out_ += " (";
          Name(f.Name);
          // A StructField is no Node, so its position is passed by value instead of through At.
          AtPos(f.Pos_);
          Child(f.Value);
          out_ += ')';
        }
        out_ += ')';
        return;
      }
      case Tag::kUnaryExpr: {
        auto* e = static_cast<const UnaryExpr*>(n);
        // The operator's own text is the head. Unary and binary minus share it and differ by
        // operand count: `(- x)` against `(- a b)`.
        Open(token::String(e->Op), n);
        Child(e->X);
        out_ += ')';
        return;
      }
      case Tag::kBinaryExpr: {
        auto* e = static_cast<const BinaryExpr*>(n);
        Open(token::String(e->Op), n);
        Child(e->X);
        Child(e->Y);
        out_ += ')';
        return;
      }
      case Tag::kCallExpr: {
        auto* e = static_cast<const CallExpr*>(n);
        Open("call", n);
        Child(e->Fun);
        for (const Expr* a : e->Args) Child(a);
        out_ += ')';
        return;
      }
      case Tag::kIndexExpr: {
        auto* e = static_cast<const IndexExpr*>(n);
        Open("index", n);
        Child(e->X);
        Child(e->Index);
        out_ += ')';
        return;
      }
      case Tag::kFieldExpr: {
        auto* e = static_cast<const FieldExpr*>(n);
        Open(".", n);
        Child(e->X);
        out_ += ' ';
        Name(e->Name);
        out_ += ')';
        return;
      }
      case Tag::kQuestionExpr:
        Open("?", n);
        Child(static_cast<const QuestionExpr*>(n)->X);
        out_ += ')';
        return;
      case Tag::kIfExpr: {
        auto* e = static_cast<const IfExpr*>(n);
        // A head of its own keeps the expression form apart from the `if` statement.
        Open("if-expr", n);
        Child(e->Cond);
        Child(e->Then);
        if (e->Else != nullptr) Child(e->Else);
        out_ += ')';
        return;
      }
      case Tag::kMatchExpr: {
        auto* e = static_cast<const MatchExpr*>(n);
        Open("match", n);
        Child(e->Scrutinee);
        for (const MatchArm& a : e->Arms) {
          out_ += " (arm";
          AtPos(a.Pos_);
          out_ += ' ';
          // IsWildcard is tested before Pattern because Pattern is null in both cases: `_` marks a
          // real wildcard, and <nil> is left to mean a bad pattern.
          if (a.IsWildcard) {
            out_ += '_';
          } else {
            Node(a.Pattern);
          }
          if (!a.Bindings.empty()) {
            out_ += " (bind";
            for (const std::string& b : a.Bindings) {
              out_ += ' ';
              out_ += b;
            }
            out_ += ')';
          }
          Child(a.Body);
          out_ += ')';
        }
        out_ += ')';
        return;
      }
      case Tag::kFuncLit: {
        auto* e = static_cast<const FuncLit*>(n);
        Open("fn", n);
        Func(e->Params, e->Ret, e->Body);
        out_ += ')';
        return;
      }
      // The walk itself calls FieldNode and ParamNode directly, so these two cases serve a Field
      // or Param handed to Dump as the root.
      case Tag::kField:
        FieldNode(static_cast<const ast::Field*>(n));
        return;
      case Tag::kParam:
        ParamNode(static_cast<const Param*>(n));
        return;
      // No tag of the present enum gets here. A new one without a case prints as <?>, and the
      // default keeps the usual compiler warning about unhandled enumerators quiet.
      default:
        out_ += "<?>";
        return;
    }
  }

 private:
  // Leaves the parenthesis open: each caller has to append the closing one on its way out.
  void Open(std::string_view head, const ast::Node* n) {
    out_ += '(';
    out_ += head;
    At(n);
  }

  void At(const ast::Node* n) { AtPos(n->Pos_); }

  // Does nothing unless positions were asked for. No blank goes in front, so the position sticks
  // to the text before it, as in `x@3:8`.
  void AtPos(token::Pos p) {
    if (!opts_.positions) return;
    out_ += '@';
    out_ += std::to_string(p.Line);
    out_ += ':';
    out_ += std::to_string(p.Column);
  }

  void Child(const ast::Node* n) {
    out_ += ' ';
    Node(n);
  }

  // A missing name prints as `""`, which keeps its place in the list visible.
  void Name(const std::string& s) { out_ += s.empty() ? std::string("\"\"") : s; }

  void OptType(const TypeExpr* t) {
    if (t == nullptr) return;
    out_ += " :";
    Type(t);
  }

  // Writes the part that declarations and literals of functions share. The params list appears
  // even when empty, a missing result type is left out, and a null body prints as <nil>. With a
  // typed `a`, an untyped `b` and result T the text is ` (params (a int) b) -> T (block)`.
  void Func(const std::vector<Param*>& params, const TypeExpr* ret, const Block* body) {
    out_ += " (params";
    for (const Param* p : params) {
      out_ += ' ';
      ParamNode(p);
    }
    out_ += ')';
    if (ret != nullptr) {
      out_ += " -> ";
      Type(ret);
    }
    Child(body);
  }

  // An untyped parameter is a bare atom and a typed one a pair; in both the position follows the
  // name.
  void ParamNode(const Param* p) {
    if (p->Type == nullptr) {
      Name(p->Name);
      At(p);
      return;
    }
    out_ += '(';
    Name(p->Name);
    At(p);
    out_ += ' ';
    Type(p->Type);
    out_ += ')';
  }

  void FieldNode(const ast::Field* f) {
    out_ += "(field ";
    Name(f->Name);
    At(f);
    out_ += ' ';
    Type(f->Type);
    if (f->Default != nullptr) Child(f->Default);
    out_ += ')';
  }

  // Types print in source syntax without blanks, so each is one atom.
  void Type(const TypeExpr* t) {
    if (t == nullptr) {
      out_ += "<nil>";
      return;
    }
    switch (t->tag) {
      case Tag::kNamedType:
        Name(static_cast<const NamedType*>(t)->Name);
        break;
      case Tag::kListType:
        out_ += '[';
        Type(static_cast<const ListType*>(t)->Element);
        out_ += ']';
        break;
      case Tag::kMapType: {
        auto* m = static_cast<const MapType*>(t);
        out_ += "Map[";
        Type(m->Key);
        out_ += ',';
        Type(m->Value);
        out_ += ']';
        break;
      }
      case Tag::kResultType:
        out_ += "Result[";
        Type(static_cast<const ResultType*>(t)->Ok);
        out_ += ']';
        break;
      case Tag::kOptionalType:
        Type(static_cast<const OptionalType*>(t)->Element);
        out_ += '?';
        break;
      case Tag::kStructType: {
        out_ += "struct{";
        bool first = true;
        for (const ast::Field* f : static_cast<const StructType*>(t)->Fields) {
          if (!first) out_ += ',';
          first = false;
          Name(f->Name);
          out_ += ':';
          Type(f->Type);
          // The default is an expression and is written by Node, so a compound one brings its own
          // parentheses into the type.
          if (f->Default != nullptr) {
            out_ += '=';
            Node(f->Default);
          }
        }
        out_ += '}';
        break;
      }
      case Tag::kFnType: {
        auto* f = static_cast<const FnType*>(t);
        out_ += "fn(";
        for (std::size_t i = 0; i < f->Params.size(); ++i) {
          if (i > 0) out_ += ',';
          Type(f->Params[i]);
        }
        out_ += ')';
        if (f->Ret != nullptr) {
          out_ += "->";
          Type(f->Ret);
        }
        break;
      }
      default:
        out_ += "<?>";
        return;
    }
    // The position comes after the whole type, and inner types have already written theirs: a list
    // type can print as `[int@3:9]@3:8`. The default case returns early to skip this.
    At(t);
  }

  DumpOptions opts_;
  std::string out_;
};

}  // namespace

std::string Dump(const File& file, DumpOptions opts) {
  Dumper d(opts);
  d.File(file);
  return d.Take();
}

// Takes any node, null included, and adds no newline at the end. File is not a Node, which is why
// it needs the other overload.
std::string Dump(const Node* node, DumpOptions opts) {
  Dumper d(opts);
  d.Node(node);
  return d.Take();
}

}  // namespace vorn::ast
