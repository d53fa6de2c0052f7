// Expressions: every expression form compiled to code that leaves one value, literal
// conversion, and the compile-time evaluation of constant expressions. Folding uses the
// machine's own operator functions, so a constant holds exactly what the same expression
// computes at run time.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "compile/codegen.h"
#include "runtime/quote.h"
#include "vm/ops.h"

namespace vorn::compile {

using runtime::Value;

// ---- Expressions --------------------------------------------------------------------

void Compiler::compileExpr(const ast::Expr* e) {
  if (e == nullptr) {
    emitLine(OP_NULL, 0);
    return;
  }
  const token::Pos pos = e->Pos();
  switch (e->tag) {
    case ast::Tag::kBasicLit: {
      auto* lit = static_cast<const ast::BasicLit*>(e);
      switch (lit->Kind) {
        // These three have opcodes of their own and so take no slot in the constant table.
        case token::Kind::kTrue:
          emit(OP_TRUE, pos);
          return;
        case token::Kind::kFalse:
          emit(OP_FALSE, pos);
          return;
        case token::Kind::kNull:
          emit(OP_NULL, pos);
          return;
        default:
          break;
      }
      Value v;
      std::string err;
      // After a failed conversion a null stands in for the value, so the code around it keeps its
      // stack shape and compilation can go on to report further errors.
      if (!litValue(lit, &v, &err)) {
        errorf(pos, err);
        emit(OP_NULL, pos);
        return;
      }
      emitConst(std::move(v), pos);
      return;
    }
    case ast::Tag::kIdent: {
      const std::string& name = static_cast<const ast::Ident*>(e)->Name;
      // Tested before the locals, so an identifier spelled `unit` gives the unit value even where
      // a local has that name.
      if (name == "unit") {
        emit(OP_UNIT, pos);
      } else if (std::optional<size_t> slot = localSlot(name)) {
        emitArg(OP_LOAD_LOCAL, *slot, pos);
      } else {
        // LOAD_GLOBAL has no operand bytes; it finds the name on the stack, so the constant must
        // be emitted first.
        emitConst(runtime::Str(name), pos);
        emit(OP_LOAD_GLOBAL, pos);
      }
      return;
    }
    case ast::Tag::kUnaryExpr: {
      auto* u = static_cast<const ast::UnaryExpr*>(e);
      compileExpr(u->X);
      if (u->Op == token::Kind::kMinus) {
        emit(OP_NEG, pos);
      } else if (u->Op == token::Kind::kBang) {
        emit(OP_NOT, pos);
      }
      return;
    }
    case ast::Tag::kBinaryExpr:
      compileBinary(static_cast<const ast::BinaryExpr*>(e));
      return;
    case ast::Tag::kCallExpr: {
      auto* c = static_cast<const ast::CallExpr*>(e);
      // The callee goes below its arguments, which follow from left to right. The operand counts
      // the arguments alone: f(1, 2) becomes f, 1, 2, CALL 2.
      compileExpr(c->Fun);
      for (const ast::Expr* a : c->Args) compileExpr(a);
      emitArg(OP_CALL, c->Args.size(), pos);
      return;
    }
    case ast::Tag::kIndexExpr: {
      auto* x = static_cast<const ast::IndexExpr*>(e);
      compileExpr(x->X);
      compileExpr(x->Index);
      emit(OP_GET_INDEX, pos);
      return;
    }
    case ast::Tag::kFieldExpr: {
      auto* f = static_cast<const ast::FieldExpr*>(e);
      // The check only records an error; the field access is compiled either way.
      checkModuleMember(f);
      compileExpr(f->X);
      emitConst(runtime::Str(f->Name), pos);
      emit(OP_GET_FIELD, pos);
      return;
    }
    case ast::Tag::kQuestionExpr:
      compileExpr(static_cast<const ast::QuestionExpr*>(e)->X);
      emit(OP_TRY_Q, pos);
      return;
    case ast::Tag::kListLit: {
      auto* l = static_cast<const ast::ListLit*>(e);
      for (const ast::Expr* x : l->Elts) compileExpr(x);
      emitArg(OP_MAKE_LIST, l->Elts.size(), pos);
      return;
    }
    case ast::Tag::kMapLit: {
      auto* m = static_cast<const ast::MapLit*>(e);
      for (size_t i = 0; i < m->Keys.size(); i++) {
        compileExpr(m->Keys[i]);
        // A key without a matching value gets null, which keeps the pairs whole for the count
        // given to MAKE_MAP.
        compileExpr(i < m->Vals.size() ? m->Vals[i] : nullptr);
      }
      emitArg(OP_MAKE_MAP, m->Keys.size(), pos);
      return;
    }
    case ast::Tag::kStructLit:
      compileStructLit(static_cast<const ast::StructLit*>(e));
      return;
    case ast::Tag::kFStringExpr:
      compileFString(static_cast<const ast::FStringExpr*>(e));
      return;
    case ast::Tag::kFuncLit:
      compileFuncLit(static_cast<const ast::FuncLit*>(e));
      return;
    case ast::Tag::kIfExpr: {
      auto* ie = static_cast<const ast::IfExpr*>(e);
      compileIfBranches(ie->Cond, ie->Then, ie->Else, pos);
      return;
    }
    case ast::Tag::kMatchExpr:
      compileMatchExpr(static_cast<const ast::MatchExpr*>(e));
      return;
    default:
      errorf(pos, "unsupported expression " + nodeTypeName(e));
      emit(OP_NULL, pos);
      return;
  }
}

void Compiler::compileBinary(const ast::BinaryExpr* e) {
  const token::Pos pos = e->Pos();
  Op op;
  switch (e->Op) {
    case token::Kind::kAndAnd:
      // The two logical operators leave before the shared path below, since that path runs both
      // operands unconditionally and these must be able to jump over the right one.
      compileAnd(e);
      return;
    case token::Kind::kOrOr:
      compileOr(e);
      return;
    case token::Kind::kCoalesce:
      op = OP_NULL_COALESCE;
      break;
    case token::Kind::kPlus:
      op = OP_ADD;
      break;
    case token::Kind::kMinus:
      op = OP_SUB;
      break;
    case token::Kind::kStar:
      op = OP_MUL;
      break;
    case token::Kind::kSlash:
      op = OP_DIV;
      break;
    case token::Kind::kPercent:
      op = OP_MOD;
      break;
    case token::Kind::kEq:
      op = OP_EQ;
      break;
    case token::Kind::kNotEq:
      op = OP_NEQ;
      break;
    case token::Kind::kLt:
      op = OP_LT;
      break;
    case token::Kind::kLtEq:
      op = OP_LTE;
      break;
    case token::Kind::kGt:
      op = OP_GT;
      break;
    case token::Kind::kGtEq:
      op = OP_GTE;
      break;
    default:
      compileExpr(e->X);
      compileExpr(e->Y);
      errorf(pos, "unsupported operator " + std::string(token::String(e->Op)));
      return;
  }
  compileExpr(e->X);
  compileExpr(e->Y);
  emit(op, pos);
}

void Compiler::compileAnd(const ast::BinaryExpr* e) {
  compileExpr(e->X);
  // The jump leaves the tested value on the stack, so a false left operand is itself the result.
  // Otherwise POP drops it and the right operand takes its place. In `false && f()` the call is
  // skipped and false remains; both paths reach the end with exactly one value.
  size_t end = emitJump(OP_JUMP_IF_FALSE, e->Pos());
  emit(OP_POP, e->Pos());
  compileExpr(e->Y);
  patchJump(end);
}

void Compiler::compileOr(const ast::BinaryExpr* e) {
  compileExpr(e->X);
  // The mirror of compileAnd: a true left operand stays as the result and the right one is
  // skipped, so `true || f()` never calls f.
  size_t end = emitJump(OP_JUMP_IF_TRUE, e->Pos());
  emit(OP_POP, e->Pos());
  compileExpr(e->Y);
  patchJump(end);
}

void Compiler::checkModuleMember(const ast::FieldExpr* f) {
  // Only a plain name before the dot can be a module. For a.b.c the outer access returns here, and
  // a.b is checked when compileExpr descends into it.
  if (!importedModules || f->X == nullptr || f->X->tag != ast::Tag::kIdent) return;
  const std::string& name = static_cast<const ast::Ident*>(f->X)->Name;
  // A local of the same name hides the module, just as the identifier case in compileExpr prefers
  // the local slot.
  if (localSlot(name)) return;
  auto it = importedModules->find(name);
  if (it == importedModules->end() || it->second.exports.count(f->Name) != 0) return;
  // A name the module has but does not export gets its own message, so that a missing `pub` is not
  // mistaken for a misspelling.
  if (it->second.names.count(f->Name) != 0) {
    errorf(f->Pos(), runtime::QuoteString(f->Name) + " is private to module " +
                         runtime::QuoteString(name) + " (only pub declarations are exported)");
  } else {
    errorf(f->Pos(), "module " + runtime::QuoteString(name) + " has no member " +
                         runtime::QuoteString(f->Name));
  }
}

void Compiler::compileStructLit(const ast::StructLit* e) {
  const token::Pos pos = e->Pos();
  std::set<std::string, std::less<>> provided;
  // Counts the name and value pairs on the stack, not the distinct fields. It must grow with each
  // default pushed below, because MAKE_STRUCT receives it as its operand.
  size_t n = e->Fields.size();
  for (const ast::StructField& f : e->Fields) {
    emitConst(runtime::Str(f.Name), pos);
    // Written values are compiled before the type enters expandingDefaults, so nesting a type in
    // its own literal, as in A{x: A{}}, is not taken for a default that repeats itself.
    compileExpr(f.Value);
    provided.insert(f.Name);
  }
  if (!e->Name.empty()) {
    const std::vector<ast::Field*>* declared = nullptr;
    // Declarations in typeFields win; the environment's types are consulted only when the name is
    // not found there.
    if (typeFields) {
      auto it = typeFields->find(e->Name);
      if (it != typeFields->end()) declared = &it->second;
    }
    if (declared != nullptr) {
      // A default that builds its own type again would expand without end.
      if (!expandingDefaults.insert(e->Name).second) {
        errorf(pos, "default value of a field of " + e->Name + " builds " + e->Name + " again");
      } else {
        for (const ast::Field* f : *declared) {
          if (f == nullptr || provided.count(f->Name)) continue;
          // The default's expression is compiled into this literal, so it is evaluated each time
          // the literal runs. With x given and y defaulting to 2, Point{x: 1} becomes "x", 1, "y",
          // 2, "Point", MAKE_STRUCT 2.
          if (f->Default != nullptr) {
            emitConst(runtime::Str(f->Name), pos);
            compileExpr(f->Default);
            // An omitted optional field without a default is filled with null. An omitted field
            // that has neither is left out, and no error is raised here.
            n++;
          } else if (f->Type != nullptr && f->Type->tag == ast::Tag::kOptionalType) {
            emitConst(runtime::Str(f->Name), pos);
            emitConst(Value(), pos);
            n++;
          }
        }
        // The mark lasts only while these defaults are expanded. Two literals of one type side by
        // side are fine; only one reached from within its own defaults is refused.
        expandingDefaults.erase(e->Name);
      }
    } else if (env != nullptr) {
      if (runtime::Ref<runtime::TypeInfo> ti = env->GetType(e->Name)) {
        for (const runtime::FieldInfo& fi : ti->fields) {
          if (provided.count(fi.name)) continue;
          // Here the default is already a value rather than an expression, so it goes in as a
          // constant and cannot lead to further expansion.
          if (fi.has_default) {
            emitConst(runtime::Str(fi.name), pos);
            emitConst(fi.def, pos);
            n++;
          } else if (fi.optional) {
            emitConst(runtime::Str(fi.name), pos);
            emitConst(Value(), pos);
            n++;
          }
        }
      }
    }
  }
  // The type name is pushed last, above all the pairs, and is not part of n.
  emitConst(runtime::Str(e->Name), pos);
  emitArg(OP_MAKE_STRUCT, n, pos);
}

void Compiler::compileFString(const ast::FStringExpr* e) {
  const token::Pos pos = e->Pos();
  const std::vector<ast::FStringPart>& parts = e->Parts;
  if (parts.empty()) {
    emitConst(runtime::Str(""), pos);
    return;
  }
  // A lone expression needs its own case: the loop below emits CONCAT only from the second part
  // on, so the value would otherwise be left as it is, without passing through CONCAT.
  if (parts.size() == 1 && parts[0].Expr != nullptr) {
    emitConst(runtime::Str(""), pos);
    compileExpr(parts[0].Expr);
    emit(OP_CONCAT, pos);
    return;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].Expr != nullptr) {
      compileExpr(parts[i].Expr);
    } else {
      emitConst(runtime::Str(parts[i].Text), pos);
    }
    // Joins as it goes, so at most one partial result waits below the next part: three parts a, b,
    // c become a, b, CONCAT, c, CONCAT.
    if (i > 0) emit(OP_CONCAT, pos);
  }
}

// ---- Literals -----------------------------------------------------------------------

std::string stripNumSep(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Drops every underscore wherever it stands, so 1_000 becomes 1000; placement is not checked
    // here.
    if (c != '_') out += c;
  }
  return out;
}

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base in use, so the single test d >= base refuses both characters that are
  // not digits and digits too big for the base, such as 9 in octal.
  return 99;
}

// Reads a non-negative int64 with an optional base prefix; false with the reason.
bool parseIntLiteral(const std::string& text, int64_t* out, std::string* err) {
  std::string_view digits = text;
  int base = 10;
  // The length test keeps a plain "0" decimal; without it the leading-zero branch would strip its
  // only digit.
  if (digits.size() >= 2 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      // A leading zero alone means octal: 010 reads as 8, and 08 is invalid.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  auto fail = [&](const char* why) {
    *err = "invalid integer literal " + runtime::QuoteString(text) + ": " + why;
    return false;
  };
  // Catches empty text and a prefix with nothing after it, such as 0x.
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = digitValue(c);
    if (d >= base) return fail("invalid syntax");
    // Tests before multiplying, so v never passes INT64_MAX. In base 10 with v =
    // 922337203685477580, the digit 7 gives a limit equal to v and is accepted, while 8 lowers the
    // limit by one and overflows. The loop then carries on, so that a bad digit further along is
    // still reported as invalid syntax rather than as out of range.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (overflow) return fail("value out of range");
  *out = static_cast<int64_t>(v);
  return true;
}

bool parseFloatLiteral(const std::string& text, double* out, std::string* err) {
  const char* first = text.data();
  const char* last = first + text.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed. A range error is let through at this point because the text
  // is well formed; it is settled below.
  if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    *err = "invalid float literal " + runtime::QuoteString(text) + ": invalid syntax";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow as well as overflow; only overflow is an error, a
    // tiny value reads as the nearest float (zero or subnormal).
    errno = 0;
    // from_chars leaves v unchanged on a range error, so the number is read again: 1e999 becomes
    // infinite and is refused, 1e-999 becomes zero and is accepted.
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) {
      *err = "invalid float literal " + runtime::QuoteString(text) + ": value out of range";
      return false;
    }
  }
  *out = v;
  return true;
}

}  // namespace

bool litValue(const ast::BasicLit* lit, Value* out, std::string* err) {
  switch (lit->Kind) {
    case token::Kind::kInt: {
      int64_t v = 0;
      // Separators are removed first, so an error message quotes the literal without its
      // underscores.
      if (!parseIntLiteral(stripNumSep(lit->Value), &v, err)) return false;
      *out = runtime::Int(v);
      return true;
    }
    case token::Kind::kFloat: {
      double v;
      if (!parseFloatLiteral(stripNumSep(lit->Value), &v, err)) return false;
      *out = runtime::Float(v);
      return true;
    }
    case token::Kind::kString:
    case token::Kind::kRawString:
      *out = runtime::Str(lit->Value);
      return true;
    case token::Kind::kTrue:
      *out = runtime::Bool(true);
      return true;
    case token::Kind::kFalse:
      *out = runtime::Bool(false);
      return true;
    case token::Kind::kNull:
      *out = Value();
      return true;
    default:
      *err = "bad literal kind";
      return false;
  }
}

// ---- Constant expressions -----------------------------------------------------------

bool constEval(const ast::Expr* e, Value* out) {
  // False means the expression is not a constant this function can compute. *out is written only
  // on success, so a caller's value survives a failed attempt.
  if (e == nullptr) return false;
  switch (e->tag) {
    case ast::Tag::kBasicLit: {
      // The conversion message is dropped: here a malformed literal merely counts as not constant.
      std::string err;
      return litValue(static_cast<const ast::BasicLit*>(e), out, &err);
    }
    case ast::Tag::kUnaryExpr: {
      auto* u = static_cast<const ast::UnaryExpr*>(e);
      Value x;
      // Minus on a number is the only unary form folded; `!` is not, even on a literal.
      if (u->Op != token::Kind::kMinus || !constEval(u->X, &x) || !x.IsNumber()) return false;
      runtime::Outcome r = vm::neg(x);
      if (!r.ok()) return false;
      *out = std::move(r.value);
      return true;
    }
    case ast::Tag::kBinaryExpr: {
      auto* b = static_cast<const ast::BinaryExpr*>(e);
      // Division, remainder, comparisons and logical operators are not folded.
      if (b->Op != token::Kind::kPlus && b->Op != token::Kind::kMinus &&
          b->Op != token::Kind::kStar) {
        return false;
      }
      Value x, y;
      // Both sides must be integers, so 2 + 3 * 4 folds to 14, but 1.5 + 2 and a sum of two
      // strings do not, although each operand is constant.
      if (!constEval(b->X, &x) || !constEval(b->Y, &y) || !x.IsInt() || !y.IsInt()) return false;
      runtime::Outcome r = b->Op == token::Kind::kPlus    ? vm::binAdd(x, y)
                           : b->Op == token::Kind::kMinus ? vm::binNum(x, y, vm::NumOp::kSub)
                                                          : vm::binNum(x, y, vm::NumOp::kMul);
      // An operation the machine's function refuses makes the expression non-constant instead of
      // raising an error here.
      if (!r.ok()) return false;
      *out = std::move(r.value);
      return true;
    }
    case ast::Tag::kListLit: {
      std::vector<Value> items;
      for (const ast::Expr* x : static_cast<const ast::ListLit*>(e)->Elts) {
        Value v;
        // One non-constant element makes the whole list non-constant; the items gathered so far
        // are discarded.
        if (!constEval(x, &v)) return false;
        items.push_back(std::move(v));
      }
      *out = runtime::List(std::move(items));
      return true;
    }
    case ast::Tag::kMapLit: {
      auto* m = static_cast<const ast::MapLit*>(e);
      // Unlike compileExpr, which fills a missing value with null, folding gives up when keys and
      // values do not pair up.
      if (m->Keys.size() != m->Vals.size()) return false;
      Value map = runtime::NewMap();
      for (size_t i = 0; i < m->Keys.size(); i++) {
        const ast::Expr* k = m->Keys[i];
        Value key, val;
        // A key must be a literal itself: -1 folds as a value, but as a key it is a unary
        // expression and stops the folding.
        if (k == nullptr || k->tag != ast::Tag::kBasicLit || !constEval(k, &key) ||
            !constEval(m->Vals[i], &val)) {
          return false;
        }
        // Keyed by the key's display text, as the same literal built at run time is.
        map.AsMap()->Set(key.String(), std::move(val));
      }
      *out = std::move(map);
      return true;
    }
    default:
      return false;
  }
}

// ---- Node names ---------------------------------------------------------------------

std::string nodeTypeName(const ast::Node* n) {
  static const char* const kNames[] = {
      "ImportDecl",   "TypeDecl",   "FnDecl",    "EnumDecl",     "ConstDecl",  "Block",
      "LetStmt",      "AssignStmt", "ExprStmt",  "ReturnStmt",   "DeferStmt",  "BreakStmt",
      "ContinueStmt", "IfStmt",     "WhileStmt", "ForStmt",      "Ident",      "BasicLit",
      "FStringExpr",  "ListLit",    "MapLit",    "StructLit",    "UnaryExpr",  "BinaryExpr",
      "CallExpr",     "IndexExpr",  "FieldExpr", "QuestionExpr", "IfExpr",     "MatchExpr",
      "FuncLit",      "NamedType",  "ListType",  "MapType",      "ResultType", "OptionalType",
      "StructType",   "FnType",     "Field",     "Param"};
  // The tag's numeric value is the index, so the names must stay in the order of ast::Tag, and a
  // tag added there needs its entry at the same place. A tag beyond the table reads as
  // "*ast.Node". n must not be null.
  size_t i = static_cast<size_t>(n->tag);
  return std::string("*ast.") + (i < std::size(kNames) ? kNames[i] : "Node");
}

}  // namespace vorn::compile
