// Registration of the prelude and the output, Result and error builtins.
#include "runtime/prelude.h"

#include <string>

#include "runtime/chan.h"
#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/task.h"

namespace vorn::runtime {

namespace prelude {
namespace {

// The display texts of the arguments joined by blanks, built whole so that one
// `Write` carries the line and concurrent printers never split it.
std::string JoinArgs(Args a) {
  std::string line;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) line += ' ';
    line += a[i].String();
  }
  return line;
}

void WriteOut(Env* env, const std::string& text) {
  // An environment without a `Stdout` drops the text silently; printing still succeeds.
  if (env->Stdout) env->Stdout->Write(text);
}

Value PrintlnBuiltin(Env* env) {
  // The closure holds a bare `Env` pointer, so the builtin may only be called while that
  // environment is alive.
  return MakeBuiltin("println", -1, [env](Args a) -> Outcome {
    std::string line = JoinArgs(a);
    // The newline is added before the write, not by a second one, to keep the line whole. With no
    // arguments the line is just the newline.
    line += '\n';
    WriteOut(env, line);
    return Unit();
  });
}

Value PrintBuiltin(Env* env) {
  return MakeBuiltin("print", -1, [env](Args a) -> Outcome {
    // With no arguments `print` does not write at all, unlike `println`.
    if (!a.empty()) WriteOut(env, JoinArgs(a));
    return Unit();
  });
}

// The String of `a[i]` when present and not empty, else `fallback`.
std::string TextOr(Args a, size_t i, const char* fallback) {
  if (i < a.size()) {
    std::string s = a[i].String();
    if (!s.empty()) return s;
  }
  return fallback;
}

// Goes by the type name alone, so any struct whose type is called "Error" counts as an error
// record.
bool IsErrorRecord(const Value& v) { return v.IsStruct() && v.AsStruct()->TypeName() == "Error"; }

Outcome OkFn(Args a) {
  if (a.size() != 1) return Fail("Ok expects 1 arg");
  return Ok(a[0]);
}

// Builds an Err result in one of three ways. A string becomes the message of a new record, with
// the optional second argument as its kind; an error record is passed on unchanged; any other
// value is turned into text. Only the string form reads the kind, so Err(42, "io") still has kind
// "user".
Outcome ErrFn(Args a) {
  if (a.empty()) return Fail("Err(error|message, kind?)");
  if (a[0].IsStr()) return Err(NewError(a[0].S(), TextOr(a, 1, "user")));
  if (IsErrorRecord(a[0])) return Err(a[0]);
  return Err(NewError(a[0].String(), "user"));
}

Outcome ErrorNew(Args a) {
  if (a.empty()) return Fail("Error.new(message, kind?)");
  return NewError(a[0].String(), TextOr(a, 1, "user"));
}

Outcome ErrorWrap(Args a) {
  if (a.size() < 2) return Fail("Error.wrap(cause, message)");
  return WrapError(a[0], a[1].String());
}

// Options that are not a map are ignored. A message inside the map is used only when the first
// argument's text is empty, so the positional message wins.
Outcome ErrorWith(Args a) {
  if (a.empty()) return Fail("Error.with(message, {kind, code, cause}?)");
  std::string message = a[0].String();
  std::string kind = "user";
  Value code, cause;
  if (a.size() >= 2 && a[1].IsMap()) {
    const MapObj* opts = a[1].AsMap();
    Value v;
    if (opts->Get("kind", &v)) kind = v.String();
    // A missing key is no failure here: `code` and `cause` then go on as the values they were
    // created with.
    opts->Get("code", &code);
    opts->Get("cause", &cause);
    if (message.empty() && opts->Get("message", &v)) message = v.String();
  }
  Value rec = NewErrorCode(message, kind, std::move(code));
  // The cause is set only when there is one, so a null cause adds no entry to the record.
  if (!cause.IsNull()) rec.AsStruct()->Set("cause", std::move(cause));
  return rec;
}

// Even a call without arguments returns an Err result the script can inspect, where `Ok` or
// `type_of` would fail the call itself.
Outcome Ensure(Args a) {
  if (a.empty()) return Err(NewError("ensure(cond, msg?)", "ensure"));
  if (a[0].IsTruthy()) return Ok(Unit());
  return Err(NewError(TextOr(a, 1, "ensure failed"), "ensure"));
}

// Empty texts count as missing: bail("", "io") gives the message "bail" with kind "io".
Outcome Bail(Args a) { return Err(NewError(TextOr(a, 0, "bail"), TextOr(a, 1, "user"))); }

// The order of the tests matters, as the `ok` flag may only be read once the value is known to be
// a Result.
Outcome IsOk(Args a) { return Bool(!a.empty() && a[0].IsResult() && a[0].AsResult()->ok); }

// Not the exact opposite of `IsOk`: a bare error record also counts as an error, while a plain
// value such as 3 is neither ok nor err.
Outcome IsErr(Args a) {
  if (a.empty()) return Bool(false);
  if (a[0].IsResult()) return Bool(!a[0].AsResult()->ok);
  return Bool(IsErrorRecord(a[0]));
}

// These names are what scripts compare against, so changing one changes the language. There is no
// default case, which lets a compiler that checks enum switches point out a new `Kind` not handled
// here.
const char* TypeOfName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Struct:
      return "struct";
    // Scripts see one "func" for all three, whether the callable is their own or built in.
    case Kind::Fn:
    case Kind::Builtin:
    case Kind::Reserved:
      return "func";
    case Kind::Result:
      return "result";
    case Kind::TypeInfo:
      return "type";
    case Kind::Unit:
      return "unit";
    case Kind::Iter:
      return "iter";
  }
  return "unknown";
}

Outcome TypeOf(Args a) {
  if (a.size() != 1) return Fail("type_of expects 1 arg");
  return Str(TypeOfName(a[0].kind()));
}

Value ErrorGlobal() {
  Value m = NewMap();
  MapObj* map = m.AsMap();
  map->Set("new", MakeBuiltin("Error.new", -1, ErrorNew));
  map->Set("wrap", MakeBuiltin("Error.wrap", 2, ErrorWrap));
  map->Set("with", MakeBuiltin("Error.with", -1, ErrorWith));
  return m;
}

// The descriptor of the error record; `at` is left undeclared on purpose, as scripts
// never build it themselves.
Ref<TypeInfo> ErrorType() {
  auto t = MakeRef<TypeInfo>("Error", "struct");
  auto str_opt = MakeRef<TypeInfo>("str?", "optional");
  str_opt->elem = TypeStr();
  auto err_opt = MakeRef<TypeInfo>("Error?", "optional");
  // Appends to the descriptor, so the fields keep the order of the calls below.
  auto field = [&](const char* name, Ref<TypeInfo> type, bool optional) {
    FieldInfo f;
    f.name = name;
    f.type = std::move(type);
    f.optional = optional;
    t->fields.push_back(std::move(f));
  };
  field("message", TypeStr(), false);
  field("kind", TypeStr(), false);
  field("code", str_opt, true);
  field("cause", err_opt, true);
  return t;
}

}  // namespace
}  // namespace prelude

// Collects the globals in a list and binds them with one `SetShared` call, then locks the maps
// among them that scripts must not alter. The builtins made with `this` keep a pointer to this
// environment.
void Env::RegisterPrelude() {
  // A fresh environment gets every global in one batch, already marked shared.
  const bool fresh = HasNoGlobals();
  std::vector<std::pair<std::string_view, Value>> globals;
  globals.reserve(64);
  Value println = prelude::PrintlnBuiltin(this);
  globals.emplace_back("println", println);
  // `say` is the same value as `println`, not a second builtin; `gather` and `parallel` are paired
  // the same way below.
  globals.emplace_back("say", println);
  globals.emplace_back("print", prelude::PrintBuiltin(this));
  globals.emplace_back("Ok", MakeBuiltin("Ok", 1, prelude::OkFn));
  globals.emplace_back("Err", MakeBuiltin("Err", -1, prelude::ErrFn));
  globals.emplace_back("Error", prelude::ErrorGlobal());
  globals.emplace_back("ensure", MakeBuiltin("ensure", -1, prelude::Ensure));
  globals.emplace_back("bail", MakeBuiltin("bail", -1, prelude::Bail));
  globals.emplace_back("is_ok", MakeBuiltin("is_ok", 1, prelude::IsOk));
  globals.emplace_back("is_err", MakeBuiltin("is_err", 1, prelude::IsErr));
  globals.emplace_back("type_of", MakeBuiltin("type_of", 1, prelude::TypeOf));
  std::vector<std::pair<std::string, Value>> collections = prelude::CollectionGlobals();
  // The list takes only a view of each name, so `collections` must live until `SetShared` has run.
  // The values can be moved out, the strings cannot. The same holds for `channels`.
  for (auto& [name, v] : collections) globals.emplace_back(name, std::move(v));
  globals.emplace_back("unit", Struct("unit", {}, {}));

  SetType("Error", prelude::ErrorType());

  globals.emplace_back("spawn", SpawnBuiltin(this));
  Value parallel = ParallelBuiltin(this);
  globals.emplace_back("parallel", parallel);
  globals.emplace_back("gather", parallel);
  globals.emplace_back("race", RaceBuiltin(this));
  globals.emplace_back("timeout", TimeoutBuiltin(this));
  std::vector<std::pair<std::string, Value>> channels = ChannelBuiltins();
  for (auto& [name, v] : channels) globals.emplace_back(name, std::move(v));
  globals.emplace_back("group", GroupBuiltin(this));
  globals.emplace_back("deepcopy", prelude::DeepcopyBuiltin());
  SetShared(globals);

  // Modules share these with the program, so no script may change them.
  for (const char* name : {"Error", "int"}) {
    // Looks the values up by name, so this must follow `SetShared`. Both are maps, which a script
    // could otherwise write to.
    MakeReadOnly(Get(name), std::string("builtin ") + QuoteString(name));
  }
  // Globals bound before are shared as well.
  if (!fresh) MarkAllGlobalsShared();
}

}  // namespace vorn::runtime
