/*
 * Checks the globals that a new environment starts with: their order, names and arities, and what
 * the builtins return, print or refuse. Each test makes a Fixture, looks a builtin up by its path
 * and calls its function directly through CallBuiltin. A call can go wrong in two ways that the
 * tests keep apart: the Outcome itself carries an error, read with ErrText, or the Outcome is ok
 * and its value is an Err result. Tables of cases compare display text where that is enough, and
 * separate tests compare object pointers where identity or later changes matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/env.h"
#include "runtime/errors.h"
#include "runtime/iter.h"

namespace vorn::runtime {
namespace {

// A fresh environment whose output is captured.
struct Fixture {
  std::shared_ptr<Env> env = NewEnv();
  std::shared_ptr<StringStream> out = std::make_shared<StringStream>();
  // Setting Stdout after NewEnv is early enough, because the print builtins look it up when they
  // are called.
  Fixture() { env->Stdout = out; }
};

// The global `path` names, or a member of a global map ("Error.new", "int.parse").
Value Global(Env& env, std::string_view path) {
  size_t dot = path.find('.');
  // Without a dot, substr(0, npos) is the whole path, so the same lookup serves "len" and
  // "int.parse".
  Value v = env.Get(path.substr(0, dot));
  if (dot == std::string_view::npos) return v;
  // If the global is not a map, member stays null, which CallBuiltin then reports as not being a
  // builtin.
  Value member;
  if (v.IsMap()) v.AsMap()->Get(path.substr(dot + 1), &member);
  return member;
}

// Calls a builtin the way the machine does: the arguments as given, unchecked.
Outcome CallBuiltin(Env& env, std::string_view path, std::vector<Value> args) {
  Value f = Global(env, path);
  if (!f.IsBuiltin()) return Outcome(MakeError("test: not a builtin"));
  // The declared arity is not compared with the arguments here, so calls with too few or too many
  // reach the checks inside the builtin itself.
  return f.AsBuiltin()->fn(Args(args));
}

// The error is read only when the outcome is not ok. The fixed text for success makes a comparison
// with an expected message fail when a call unexpectedly works.
std::string ErrText(const Outcome& o) { return o.ok() ? "<no error>" : o.err->Message(); }

Value Map(std::vector<std::pair<std::string, Value>> entries) {
  Value m = NewMap();
  for (auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

Value Ints(std::initializer_list<int64_t> xs) {
  std::vector<Value> items;
  for (int64_t x : xs) items.push_back(Int(x));
  return List(std::move(items));
}

// GlobalNames must match this list exactly, both in a fresh environment and after the prelude is
// registered again, so a new global has to be added here at the place where it is bound.
const std::vector<std::string> kPreludeOrder = {
    "println",  "say",         "print",    "Ok",      "Err",     "Error",  "ensure", "bail",
    "is_ok",    "is_err",      "type_of",  "int",     "len",     "push",   "concat", "slice",
    "range",    "pop",         "contains", "keys",    "values",  "delete", "unit",   "spawn",
    "parallel", "gather",      "race",     "timeout", "channel", "send",   "recv",   "try_recv",
    "close",    "select_recv", "group",    "deepcopy"};

TEST(PreludeTest, GlobalsAreBoundInOrder) {
  Fixture f;
  EXPECT_EQ(f.env->GlobalNames(), kPreludeOrder);
}

TEST(PreludeTest, BuiltinNamesAndArities) {
  Fixture f;
  // Each row is the path to look up, the name the builtin reports and its arity. The name differs
  // from the path for aliases: say reports println and gather reports parallel. Arity -1 goes with
  // builtins that take a varying number of arguments, such as println, which is called below with
  // none and with three.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"println", "println", -1},
      {"say", "println", -1},
      {"print", "print", -1},
      {"Ok", "Ok", 1},
      {"Err", "Err", -1},
      {"Error.new", "Error.new", -1},
      {"Error.wrap", "Error.wrap", 2},
      {"Error.with", "Error.with", -1},
      {"ensure", "ensure", -1},
      {"bail", "bail", -1},
      {"is_ok", "is_ok", 1},
      {"is_err", "is_err", 1},
      {"type_of", "type_of", 1},
      {"int.parse", "int.parse", 1},
      {"len", "len", 1},
      {"push", "push", 2},
      {"concat", "concat", 2},
      {"slice", "slice", -1},
      {"range", "range", -1},
      {"pop", "pop", 1},
      {"contains", "contains", 2},
      {"keys", "keys", 1},
      {"values", "values", 1},
      {"delete", "delete", 2},
      {"spawn", "spawn", -1},
      {"parallel", "parallel", 1},
      {"gather", "parallel", 1},
      {"race", "race", 1},
      {"timeout", "timeout", 2},
      {"channel", "channel", -1},
      {"send", "send", 2},
      {"recv", "recv", 1},
      {"try_recv", "try_recv", 1},
      {"close", "close", 1},
      {"select_recv", "select_recv", -1},
      {"group", "group", 0},
      {"deepcopy", "deepcopy", 1},
  };
  for (const auto& [path, name, arity] : cases) {
    Value b = Global(*f.env, path);
    ASSERT_TRUE(b.IsBuiltin()) << path;
    EXPECT_EQ(b.AsBuiltin()->name, name) << path;
    EXPECT_EQ(b.AsBuiltin()->arity, arity) << path;
  }
}

TEST(PreludeTest, AliasesAreTheSameObjects) {
  Fixture f;
  Value say = f.env->Get("say"), println = f.env->Get("println");
  // Comparing the object pointers proves that there is one builtin under two names; equal display
  // text alone would not.
  EXPECT_EQ(say.Obj(), println.Obj());
  EXPECT_TRUE(Equal(say, println));
  EXPECT_EQ(say.String(), "<builtin println>");
  Value gather = f.env->Get("gather");
  EXPECT_EQ(gather.Obj(), f.env->Get("parallel").Obj());
  EXPECT_EQ(gather.String(), "<builtin parallel>");
}

TEST(PreludeTest, MapGlobalsKeepTheirKeyOrder) {
  Fixture f;
  std::vector<std::string> keys;
  for (const Value& k : f.env->Get("Error").AsMap()->Keys()) keys.emplace_back(k.S());
  EXPECT_EQ(keys, (std::vector<std::string>{"new", "wrap", "with"}));
  // The global int is a map whose single entry is parse, not a function.
  EXPECT_EQ(f.env->Get("int").AsMap()->Len(), 1u);
}

TEST(PreludeTest, UnitGlobalIsAnEmptyStruct) {
  Fixture f;
  Value u = f.env->Get("unit");
  // The global is a struct without fields and prints as "unit{}". It is not the same as Unit(),
  // the value that println returns, which prints as "unit" and has a kind of its own.
  ASSERT_TRUE(u.IsStruct());
  EXPECT_EQ(u.AsStruct()->TypeName(), "unit");
  EXPECT_EQ(u.AsStruct()->FieldCount(), 0u);
  EXPECT_TRUE(u.AsStruct()->OrderSnapshot().empty());
  EXPECT_EQ(u.String(), "unit{}");
}

TEST(PreludeTest, ErrorTypeDescriptor) {
  Fixture f;
  Ref<TypeInfo> t = f.env->GetType("Error");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "Error");
  EXPECT_EQ(t->kind, "struct");
  ASSERT_EQ(t->fields.size(), 4u);
  // Name, type name and whether the field is optional, in declaration order; in these rows the
  // optional fields are those whose type name ends in a question mark.
  const std::vector<std::tuple<std::string, std::string, bool>> want = {{"message", "str", false},
                                                                        {"kind", "str", false},
                                                                        {"code", "str?", true},
                                                                        {"cause", "Error?", true}};
  for (size_t i = 0; i < want.size(); i++) {
    const FieldInfo& fi = t->fields[i];
    EXPECT_EQ(fi.name, std::get<0>(want[i]));
    ASSERT_TRUE(fi.type) << fi.name;
    EXPECT_EQ(fi.type->name, std::get<1>(want[i]));
    EXPECT_EQ(fi.optional, std::get<2>(want[i]));
    EXPECT_FALSE(fi.has_default);
  }
  // The pointers are compared, so the field must use the one shared str descriptor and not an
  // equal copy.
  EXPECT_EQ(t->fields[0].type.get(), TypeStr().get());
  EXPECT_EQ(t->fields[2].type->kind, "optional");
  EXPECT_EQ(t->fields[2].type->elem.get(), TypeStr().get());
  EXPECT_EQ(t->fields[3].type->kind, "optional");
  // The optional type of cause has no element type, although its name is "Error?", so code that
  // follows elem must expect null here.
  EXPECT_FALSE(t->fields[3].type->elem);
}

TEST(PreludeTest, RegisteringAgainReplacesGlobals) {
  Fixture f;
  // The overwritten global must come back as a builtin, and the order check shows that registering
  // twice neither repeats a name nor moves one.
  f.env->Set("len", Int(0));
  f.env->RegisterPrelude();
  EXPECT_TRUE(f.env->Get("len").IsBuiltin());
  EXPECT_EQ(f.env->GlobalNames(), kPreludeOrder);
}

TEST(PreludeTest, PrintAndPrintlnWriteOneLine) {
  const std::vector<std::tuple<std::string, std::vector<Value>, std::string>> cases = {
      {"println", {Int(1), Str("a"), Ints({2, 3})}, "1 a [2, 3]\n"},
      {"print", {Int(1), Str("a"), Ints({2, 3})}, "1 a [2, 3]"},
      {"say", {Str("hi")}, "hi\n"},
      {"println", {}, "\n"},
      {"print", {}, ""},
      {"println", {Str(""), Str("")}, " \n"},
  };
  for (const auto& [name, args, want] : cases) {
    // A fresh fixture for each case keeps the captured output to that one call. Arguments are
    // joined by single spaces, so two empty strings still give one space before the newline.
    Fixture f;
    Outcome o = CallBuiltin(*f.env, name, args);
    ASSERT_TRUE(o.ok()) << name;
    EXPECT_TRUE(o.value.IsUnit());
    EXPECT_EQ(f.out->Contents(), want) << name;
  }
}

TEST(PreludeTest, PrintlnFollowsTheCurrentStdout) {
  Fixture f;
  auto second = std::make_shared<StringStream>();
  CallBuiltin(*f.env, "println", {Str("one")});
  // Only the field is replaced, and the prelude is not registered again, so println must read
  // Stdout on each call and not keep the first stream.
  f.env->Stdout = second;
  CallBuiltin(*f.env, "println", {Str("two")});
  EXPECT_EQ(f.out->Contents(), "one\n");
  EXPECT_EQ(second->Contents(), "two\n");
}

TEST(PreludeTest, ConcurrentPrintlnKeepsEachLineWhole) {
  Fixture f;
  const int threads = 8, lines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    // The loop changes t, so it is captured by value; lines is a constant and needs no capture.
    ts.emplace_back([&f, t] {
      for (int i = 0; i < lines; i++) {
        // Each thread fills its line with its own letter, 'a' + t, so pieces of two lines mixed
        // together cannot pass for a whole one.
        CallBuiltin(*f.env, "println",
                    {Str("thread"), Int(t), Str("line"), Int(i), Str(std::string(40, 'a' + t))});
      }
    });
  }
  for (auto& th : ts) th.join();
  std::map<std::string, int> seen;
  std::istringstream in(f.out->Contents());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    seen[line]++;
    count++;
  }
  // There must be 8 * 300 = 2400 lines. The total catches extra or missing newlines, and the
  // lookup below catches lines that were torn, lost or written twice.
  EXPECT_EQ(count, threads * lines);
  for (int t = 0; t < threads; t++) {
    for (int i = 0; i < lines; i++) {
      std::string want = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(40, 'a' + t);
      EXPECT_EQ(seen[want], 1) << want;
    }
  }
}

// ---- Results and errors ---------------------------------------------------------------

struct ShowCase {
  std::string builtin;
  std::vector<Value> args;
  std::string shown;  // the display text of the result
};

// All cases of one call share an environment, so a case must not change a global that a later one
// uses.
void CheckShown(const std::vector<ShowCase>& cases) {
  Fixture f;
  for (const auto& c : cases) {
    Outcome o = CallBuiltin(*f.env, c.builtin, c.args);
    ASSERT_TRUE(o.ok()) << c.builtin << ": " << ErrText(o);
    // Display text shows strings without quotes, so it cannot tell Str("7") from Int(7); where the
    // type matters, a test has to look at the value itself.
    EXPECT_EQ(o.value.String(), c.shown) << c.builtin;
  }
}

TEST(PreludeTest, ResultAndErrorBuiltins) {
  // The common tail of an error record that has no code, cause or position set.
  const std::string rest = ", code: null, cause: null, at: null}";
  // A missing or empty kind becomes "user". Err takes the kind only next to a string message, so
  // 42 with "io" stays "user", while Error.new accepts "db" next to 5. In Error.with, the message
  // from the map counts only when the first argument is empty, and a second argument that is not a
  // map is ignored. Calling ensure without arguments is no failed call: it returns an Err whose
  // message is the usage text.
  CheckShown({
      {"Ok", {Int(1)}, "Ok(1)"},
      {"Err", {Str("boom"), Str("io")}, "Err(Error{message: boom, kind: io" + rest + ")"},
      {"Err", {Str("boom"), Str("")}, "Err(Error{message: boom, kind: user" + rest + ")"},
      {"Err", {Str("boom")}, "Err(Error{message: boom, kind: user" + rest + ")"},
      {"Err", {Int(42), Str("io")}, "Err(Error{message: 42, kind: user" + rest + ")"},
      {"Err", {Str("x"), Int(7)}, "Err(Error{message: x, kind: 7" + rest + ")"},
      {"Error.new", {Str("m")}, "Error{message: m, kind: user" + rest},
      {"Error.new", {Int(5), Str("db")}, "Error{message: 5, kind: db" + rest},
      {"Error.new", {Str("m"), Str("")}, "Error{message: m, kind: user" + rest},
      {"Error.with",
       {Str("x"), Map({{"kind", Str("db")}, {"code", Int(7)}})},
       "Error{message: x, kind: db, code: 7, cause: null, at: null}"},
      {"Error.with",
       {Str(""), Map({{"message", Str("y")}})},
       "Error{message: y, kind: user" + rest},
      {"Error.with",
       {Str("x"), Map({{"message", Str("y")}})},
       "Error{message: x, kind: user" + rest},
      {"Error.with", {Str("x"), Map({{"kind", Str("")}})}, "Error{message: x, kind: user" + rest},
      {"Error.with", {Str("x"), Int(3)}, "Error{message: x, kind: user" + rest},
      {"Error.with",
       {Str("x"), Map({{"cause", Str("c")}})},
       "Error{message: x, kind: user, code: null, cause: c, at: null}"},
      {"ensure", {Bool(true)}, "Ok(unit)"},
      {"ensure", {}, "Err(Error{message: ensure(cond, msg?), kind: ensure" + rest + ")"},
      {"ensure",
       {Int(0), Str("must be positive")},
       "Err(Error{message: must be positive, kind: ensure" + rest + ")"},
      {"ensure", {Int(0), Str("")}, "Err(Error{message: ensure failed, kind: ensure" + rest + ")"},
      {"bail", {}, "Err(Error{message: bail, kind: user" + rest + ")"},
      {"bail", {Str("stop"), Str("cfg")}, "Err(Error{message: stop, kind: cfg" + rest + ")"},
  });
}

TEST(PreludeTest, ErrorWrapLinksTheCause) {
  Fixture f;
  Value cause = NewErrorCode("boom", "io", Int(404));
  // The third argument is ignored. The new message is put before the old one, giving "loading:
  // boom", and the result is an error record, not an Err result.
  Outcome o = CallBuiltin(*f.env, "Error.wrap", {cause, Str("loading"), Str("ignored")});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(ErrorMessage(o.value), "loading: boom");
  Value linked;
  ASSERT_TRUE(o.value.AsStruct()->Get("cause", &linked));
  // The cause is linked as the same object, so its own kind and code stay reachable through it.
  EXPECT_EQ(linked.Obj(), cause.Obj());
}

TEST(PreludeTest, ErrOfARecordHoldsThatRecord) {
  Fixture f;
  Value rec = NewError("boom", "io");
  Outcome o = CallBuiltin(*f.env, "Err", {rec, Str("ignored")});
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o.value.IsResult());
  EXPECT_EQ(o.value.AsResult()->err.Obj(), rec.Obj());
  // Changing the record after the call and seeing it through the result shows that Err kept the
  // record and did not copy its fields.
  rec.AsStruct()->Set("kind", Str("changed"));
  Value kind;
  o.value.AsResult()->err.AsStruct()->Get("kind", &kind);
  EXPECT_EQ(kind.S(), "changed");
}

TEST(PreludeTest, OkHoldsItsArgumentItself) {
  Fixture f;
  Value xs = Ints({1});
  Outcome o = CallBuiltin(*f.env, "Ok", {xs});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.AsResult()->val.Obj(), xs.Obj());
}

TEST(PreludeTest, EnsureOfFalsyValues) {
  Fixture f;
  // An Err result counts as false, just like zero, the empty string, null and unit.
  for (const Value& v : {Int(0), Str(""), Value(), Unit(), Err(Str("e"))}) {
    Outcome o = CallBuiltin(*f.env, "ensure", {v});
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o.value.IsResult());
    EXPECT_FALSE(o.value.AsResult()->ok) << v.String();
    EXPECT_EQ(ErrorMessage(o.value), "ensure failed");
    Value kind;
    o.value.AsResult()->err.AsStruct()->Get("kind", &kind);
    EXPECT_EQ(kind.S(), "ensure");
  }
  // Ok passes even around false: the condition looks at the result itself, not at the value inside
  // it.
  Outcome o = CallBuiltin(*f.env, "ensure", {Ok(Bool(false))});
  EXPECT_EQ(o.value.String(), "Ok(unit)");
}

TEST(PreludeTest, IsOkAndIsErr) {
  Fixture f;
  // Error.new gives a bare record, not wrapped in a result. is_err accepts that as well as an Err,
  // but neither a struct of another type nor the string "Error".
  Value err_rec = CallBuiltin(*f.env, "Error.new", {Str("any")}).value;
  const std::vector<std::tuple<std::string, std::vector<Value>, bool>> cases = {
      {"is_ok", {Ok(Int(1))}, true},     {"is_ok", {Err(Str("e"))}, false},
      {"is_ok", {Map({})}, false},       {"is_ok", {}, false},
      {"is_err", {Err(Str("e"))}, true}, {"is_err", {err_rec}, true},
      {"is_err", {Ok(Int(1))}, false},   {"is_err", {Struct("Other", {}, {})}, false},
      {"is_err", {Str("Error")}, false}, {"is_err", {}, false},
  };
  // Without arguments both answer false instead of failing, unlike type_of or len.
  for (const auto& [name, args, want] : cases) {
    Outcome o = CallBuiltin(*f.env, name, args);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o.value.IsBool());
    EXPECT_EQ(o.value.B(), want) << name << " " << (args.empty() ? "()" : args[0].String());
  }
}

TEST(PreludeTest, TypeOfNamesEveryKind) {
  Fixture f;
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {Bool(false), "bool"},
      {Int(1), "int"},
      {Float(1.5), "float"},
      {Str("s"), "str"},
      {Ints({}), "list"},
      {Map({}), "map"},
      {Struct("Point", {}, {}), "struct"},
      {f.env->Get("println"), "func"},
      {Value::FromObject(Kind::Reserved, nullptr), "func"},
      {Ok(Int(1)), "result"},
      {TypeInfoValue(TypeInt()), "type"},
      {Unit(), "unit"},
      {MakeIter(MakeRef<SliceIter>(std::vector<Value>{})), "iter"},
      {Value::FromObject(static_cast<Kind>(99), nullptr), "unknown"},
  };
  // The Reserved and 99 entries hold a null object, so their names must come from the kind alone.
  // A kind with no name of its own gives "unknown".
  for (const auto& [v, want] : cases) {
    Outcome o = CallBuiltin(*f.env, "type_of", {v});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value.S(), want);
  }
}

// ---- Collections and conversions --------------------------------------------------------

TEST(PreludeTest, CollectionResults) {
  // The smallest integer as a slice start checks that a bound far below zero is clamped to the
  // front; paired with the largest as the end, it must give the whole list.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Negative slice bounds count from the end: with 5 items, -2 starts at index 3 and gives [4, 5].
  // Bounds are converted to int first, so "1" and 1.9 both mean 1. len counts code points of a
  // string, with a bad byte counting as one. contains turns the item into text when searching a
  // string, but compares values in a list, where 1.0 matches 1 and "2" does not match 2.
  CheckShown({
      {"int.parse", {Str("42")}, "Ok(42)"},
      {"int.parse", {Float(3.9)}, "Ok(3)"},
      {"int.parse", {Int(-7)}, "Ok(-7)"},
      {"len", {Value()}, "0"},
      {"len", {Str("h\xC3\xA9llo")}, "5"},
      {"len", {Str("hello")}, "5"},
      {"len",
       {Str("a\xFF"
            "b")},
       "3"},
      {"len", {Str("")}, "0"},
      {"len", {Map({{"a", Int(1)}, {"b", Int(2)}})}, "2"},
      {"len", {Ints({1, 2, 3})}, "3"},
      {"concat", {Ints({1}), Ints({2, 3}), Int(9)}, "[1, 2, 3]"},
      {"concat", {Ints({}), Ints({})}, "[]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(1), Int(3)}, "[2, 3]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(-2)}, "[4, 5]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(0), Int(-1)}, "[1, 2, 3, 4]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(4), Int(2)}, "[]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(0), Int(-9)}, "[]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Int(10)}, "[]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Str("1")}, "[2, 3, 4, 5]"},
      {"slice", {Ints({1, 2, 3, 4, 5}), Float(1.9), Int(99)}, "[2, 3, 4, 5]"},
      {"slice",
       {Ints({1, 2, 3}), Int(kMin), Int(std::numeric_limits<int64_t>::max())},
       "[1, 2, 3]"},
      {"range", {Int(3)}, "[0, 1, 2]"},
      {"range", {Int(2), Int(5)}, "[2, 3, 4]"},
      {"range", {Int(5), Int(2)}, "[]"},
      {"range", {Int(-2), Int(1)}, "[-2, -1, 0]"},
      {"range", {Int(0)}, "[]"},
      {"range", {Int(0), Int(10), Int(2)}, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
      {"range", {Str("2")}, "[0, 1]"},
      {"pop", {Ints({})}, "null"},
      {"contains", {Str("hello"), Str("ell")}, "true"},
      {"contains", {Str("a1"), Int(1)}, "true"},
      {"contains", {Str("abc"), Str("")}, "true"},
      {"contains", {Str("abc"), Str("x")}, "false"},
      {"contains", {Ints({2, 1}), Float(1.0)}, "true"},
      {"contains", {Ints({2}), Str("2")}, "false"},
      {"contains", {Map({{"k", Int(1)}}), Str("k")}, "false"},
      {"contains", {Str("abc")}, "false"},
      {"keys", {Int(5)}, "[]"},
      {"keys", {}, "[]"},
      {"keys", {Map({{"z", Int(1)}, {"a", Int(2)}})}, "[z, a]"},
      {"values", {Map({{"z", Int(1)}, {"a", Int(2)}})}, "[1, 2]"},
      {"values", {Ints({1})}, "[]"},
      {"deepcopy", {}, "null"},
      {"deepcopy", {Int(3)}, "3"},
  });
}

TEST(PreludeTest, IntParseReportsValidationErrs) {
  Fixture f;
  const std::vector<std::pair<Value, std::string>> cases = {
      {Str("4.2"), "invalid syntax"},
      {Bool(true), "cannot convert bool to int"},
      {Str("99999999999999999999"), "value out of range"},
  };
  for (const auto& [v, want] : cases) {
    Outcome o = CallBuiltin(*f.env, "int.parse", {v});
    // The call itself succeeds and the bad input is reported as an Err value, so a program can
    // handle it; a wrong number of arguments fails the call instead.
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o.value.IsResult());
    EXPECT_FALSE(o.value.AsResult()->ok);
    std::string msg = ErrorMessage(o.value);
    // Only a part of the message is compared, because it also holds other text, such as the quoted
    // input checked below.
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    Value kind;
    o.value.AsResult()->err.AsStruct()->Get("kind", &kind);
    EXPECT_EQ(kind.S(), "validation");
  }
  std::string quoted = ErrorMessage(CallBuiltin(*f.env, "int.parse", {Str("4.2")}).value);
  EXPECT_NE(quoted.find("\"4.2\""), std::string::npos) << quoted;
}

TEST(PreludeTest, MisuseFailsWithItsMessage) {
  Fixture f;
  // Two cases share this map, which is fine because both calls are refused before they could
  // change it.
  Value m = Map({});
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Here the outcome itself carries the error. A null end for slice is refused and not treated as
  // left out. The size of a range is worked out without signed overflow: from -1 to the largest
  // integer is 2^63 elements, one more than an int64_t can hold, and the full span is 2^64 - 1.
  const std::vector<std::tuple<std::string, std::vector<Value>, std::string>> cases = {
      {"Ok", {}, "Ok expects 1 arg"},
      {"Ok", {Int(1), Int(2)}, "Ok expects 1 arg"},
      {"Err", {}, "Err(error|message, kind?)"},
      {"Error.new", {}, "Error.new(message, kind?)"},
      {"Error.wrap", {Str("x")}, "Error.wrap(cause, message)"},
      {"Error.with", {}, "Error.with(message, {kind, code, cause}?)"},
      {"type_of", {}, "type_of expects 1 arg"},
      {"type_of", {Int(1), Int(2)}, "type_of expects 1 arg"},
      {"int.parse", {}, "int.parse expects 1 arg"},
      {"int.parse", {Str("1"), Str("2")}, "int.parse expects 1 arg"},
      {"len", {Int(5)}, "len: unsupported int"},
      {"len", {Bool(true)}, "len: unsupported bool"},
      {"len", {Struct("P", {}, {})}, "len: unsupported struct"},
      {"len", {Ok(Int(1))}, "len: unsupported Result"},
      {"len", {Str("a"), Str("b")}, "len expects 1 arg"},
      {"len", {}, "len expects 1 arg"},
      {"push", {Ints({})}, "push(list, item)"},
      {"push", {m, Int(1)}, "push(list, item)"},
      {"concat", {Ints({}), Int(1)}, "concat(list, list)"},
      {"concat", {Ints({})}, "concat(list, list)"},
      {"slice", {Ints({1})}, "slice(list, start, end?)"},
      {"slice", {Str("abc"), Int(0)}, "slice(list, start, end?)"},
      {"slice", {Ints({1}), Bool(true)}, "cannot convert bool to int"},
      {"slice", {Ints({1}), Int(0), Value()}, "cannot convert null to int"},
      {"range", {}, "range(n) or range(start, end)"},
      {"range", {Bool(false)}, "cannot convert bool to int"},
      {"range", {Int(0), Int(10000001)}, "range too large (10000001 elements, max 10000000)"},
      {"range",
       {Int(kMin), Int(kMax)},
       "range too large (18446744073709551615 elements, max 10000000)"},
      {"range",
       {Int(-1), Int(kMax)},
       "range too large (9223372036854775808 elements, max 10000000)"},
      {"pop", {Str("abc")}, "pop(list)"},
      {"pop", {}, "pop(list)"},
      {"delete", {Ints({1}), Int(0)}, "delete(map, key)"},
      {"delete", {m}, "delete(map, key)"},
  };
  for (const auto& [name, args, want] : cases) {
    Outcome o = CallBuiltin(*f.env, name, args);
    EXPECT_EQ(ErrText(o), want) << name;
  }
}

TEST(PreludeTest, BadSliceBoundsMessageComesFromTheConversion) {
  Fixture f;
  // A string bound is converted like the "1" that works above; when the text is no number, the
  // reason from the conversion must reach the caller instead of the usage text.
  Outcome o = CallBuiltin(*f.env, "slice", {Ints({1, 2}), Str("x")});
  ASSERT_FALSE(o.ok());
  std::string msg = o.err->Message();
  EXPECT_NE(msg.find("invalid syntax"), std::string::npos) << msg;
}

TEST(PreludeTest, RangeAllowsExactlyTheLimit) {
  Fixture f;
  // The limit counts elements, so 10,000,000 is still allowed and one more is refused by the case
  // above. The end is excluded, which makes the last value 9,999,999.
  Outcome o = CallBuiltin(*f.env, "range", {Int(0), Int(10'000'000)});
  ASSERT_TRUE(o.ok()) << ErrText(o);
  ListObj* list = o.value.AsList();
  ASSERT_EQ(list->Len(), 10'000'000u);
  Value last;
  ASSERT_TRUE(list->Get(9'999'999, &last));
  EXPECT_EQ(last.I(), 9'999'999);
}

TEST(PreludeTest, RangeNearTheTopOfTheIntRange) {
  Fixture f;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The end is the largest integer and is itself excluded, so two elements remain; producing them
  // must not overflow.
  Outcome o = CallBuiltin(*f.env, "range", {Int(kMax - 2), Int(kMax)});
  ASSERT_TRUE(o.ok()) << ErrText(o);
  EXPECT_EQ(o.value.String(),
            "[" + std::to_string(kMax - 2) + ", " + std::to_string(kMax - 1) + "]");
}

TEST(PreludeTest, PushPopAndDeleteChangeInPlace) {
  Fixture f;
  Value xs = Ints({1, 2});
  // A second handle to the same list, so a change made in place shows through it while a copy
  // would not.
  Value alias = xs;
  // Only the first item is pushed and the 4 is ignored. The list itself is returned, not a new
  // one.
  Outcome o = CallBuiltin(*f.env, "push", {xs, Int(3), Int(4)});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.Obj(), xs.Obj());
  EXPECT_EQ(alias.String(), "[1, 2, 3]");

  o = CallBuiltin(*f.env, "pop", {xs});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.I(), 3);
  EXPECT_EQ(alias.String(), "[1, 2]");

  Value m = Map({{"1", Int(1)}, {"b", Int(2)}, {"c", Int(3)}});
  // The integer key is turned into text and so removes the entry "1".
  o = CallBuiltin(*f.env, "delete", {m, Int(1)});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.Obj(), m.Obj());
  EXPECT_EQ(m.String(), "{\"b\": 2, \"c\": 3}");
  // Deleting a key that is not there is no error and leaves the map as it was.
  o = CallBuiltin(*f.env, "delete", {m, Str("absent")});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(m.String(), "{\"b\": 2, \"c\": 3}");

  Value self = Ints({});
  // A list may hold itself. It then keeps a reference to itself and would outlive the test if the
  // item were not popped again.
  CallBuiltin(*f.env, "push", {self, self});
  EXPECT_EQ(self.AsList()->Len(), 1u);
  Value popped = CallBuiltin(*f.env, "pop", {self}).value;  // breaks the cycle again
  EXPECT_EQ(popped.Obj(), self.Obj());
}

TEST(PreludeTest, NewListsDoNotShareTheSource) {
  Fixture f;
  Value xs = Ints({1, 2, 3});
  Value part = CallBuiltin(*f.env, "slice", {xs, Int(0), Int(2)}).value;
  Value joined = CallBuiltin(*f.env, "concat", {xs, xs}).value;
  // Pushing to the source after both calls shows that slice and concat built lists with storage of
  // their own.
  xs.AsList()->Push(Int(4));
  EXPECT_EQ(part.String(), "[1, 2]");
  EXPECT_EQ(joined.String(), "[1, 2, 3, 1, 2, 3]");
  EXPECT_EQ(xs.String(), "[1, 2, 3, 4]");
}

TEST(PreludeTest, DeepcopyCopiesContainersRecursively) {
  Fixture f;
  Value inner = Ints({1});
  Value outer = List({inner, Str("s")});
  Value copy = CallBuiltin(*f.env, "deepcopy", {outer}).value;
  ASSERT_TRUE(copy.IsList());
  EXPECT_NE(copy.Obj(), outer.Obj());
  // Changing the inner list after the copy shows that nested lists are copied too; a shallow copy
  // would print [[1, 2], s].
  inner.AsList()->Push(Int(2));
  EXPECT_EQ(copy.String(), "[[1], s]");
  EXPECT_TRUE(Equal(CallBuiltin(*f.env, "deepcopy", {outer}).value, outer));
}

TEST(PreludeTest, DeepcopyPastTheNestingLimitFails) {
  Fixture f;
  Value v = Ints({});
  // Each pass wraps the value in one more list, ending at kMaxValueDepth + 11 levels, clearly past
  // the limit. deepcopy must fail the call there instead of recursing on until the stack runs out.
  for (int i = 0; i < kMaxValueDepth + 10; i++) v = List({v});
  Outcome o = CallBuiltin(*f.env, "deepcopy", {v});
  EXPECT_FALSE(o.ok());
}

}  // namespace
}  // namespace vorn::runtime
