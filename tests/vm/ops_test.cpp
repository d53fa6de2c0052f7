/*
 * Checks the value operators by calling them directly, without a machine or bytecode, so the error
 * messages carry no location. Most tests are tables whose expected column is a string: Show and
 * ShowErr turn a value or an error into text, and a loop compares it with each row. The later
 * tests change maps, structs and lists in place and then print them, so the order of their
 * statements matters. Members of a Result are fetched with getField and, where they are builtins,
 * called through CallMember.
 */
#include "vm/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace vorn::vm {
namespace {

using runtime::Bool;
using runtime::Float;
using runtime::Int;
using runtime::Str;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::nan("");

// "kind:display" of a value, or "error:message".
std::string Show(const Outcome& o) {
  if (!o.ok()) return "error:" + o.err->Message();
  return std::string(o.value.KindName()) + ":" + o.value.String();
}

// A null HostErr means success, so operations that return only an error can be checked with the
// same kind of string as those that return a value.
std::string ShowErr(const HostErr& e) { return e ? "error:" + e->Message() : "ok"; }

Value ListOf(std::vector<Value> items) { return runtime::List(std::move(items)); }

struct BinCase {
  const char* op;
  Value a, b;
  std::string want;
};

// Addition has its own function because it also joins strings and wraps on overflow, whereas
// binNum stops at the integer limits. Any symbol not tested here ends up in mod, so a new operator
// needs its own line before the last one.
Outcome Apply(const std::string& op, const Value& a, const Value& b) {
  if (op == "+") return binAdd(a, b);
  if (op == "-") return binNum(a, b, NumOp::kSub);
  if (op == "*") return binNum(a, b, NumOp::kMul);
  if (op == "/") return div(a, b);
  return mod(a, b);
}

TEST(OpsTest, Arithmetic) {
  // A double cannot represent 2^53 + 1, so a result that keeps the final 1 proves that two ints
  // are never computed through floats.
  const int64_t p53 = int64_t{1} << 53;
  const int64_t p32 = int64_t{1} << 32;
  // Operators differ in what they check first. Division looks for a zero divisor before the types,
  // so "a" / 0 is a division by zero, while % looks at the types first and reports that it
  // requires ints. kMin times -1 is 2^63, one more than an int can hold, and stops at kMax; kMin
  // divided by -1 wraps back to kMin instead. With +, one string operand is enough to turn the
  // other into text.
  const std::vector<BinCase> cases = {
      {"+", Int(kMax), Int(1), "int:" + std::to_string(kMin)},
      {"+", Int(kMin), Int(-1), "int:" + std::to_string(kMax)},
      {"-", Int(kMax), Int(-1), "int:" + std::to_string(kMax)},
      {"-", Int(kMin), Int(1), "int:" + std::to_string(kMin)},
      {"*", Int(p32), Int(p32), "int:" + std::to_string(kMax)},
      {"*", Int(-p32), Int(p32), "int:" + std::to_string(kMin)},
      {"*", Int(kMin), Int(-1), "int:" + std::to_string(kMax)},
      // Exact beyond 2^53, where floats would round.
      {"-", Int(p53 + 1), Int(0), "int:" + std::to_string(p53 + 1)},
      {"*", Int(p53 + 1), Int(3), "int:" + std::to_string(3 * (p53 + 1))},
      {"-", Int(kMax), Int(1), "int:" + std::to_string(kMax - 1)},
      {"+", Int(1), Float(2.5), "float:3.5"},
      {"*", Int(2), Int(3), "int:6"},
      {"-", Float(0.5), Int(2), "float:-1.5"},
      {"*", Float(1e308), Float(10), "float:+Inf"},
      {"+", Str("n="), Int(5), "str:n=5"},
      {"+", Int(1), Str("x"), "str:1x"},
      {"+", Str("a"), Value(), "str:anull"},
      {"+", Str("v"), ListOf({Int(1), Int(2)}), "str:v[1, 2]"},
      {"+", ListOf({Int(1)}), ListOf({Int(2)}), "error:numeric op on list and list"},
      {"+", runtime::NewMap(), ListOf({}), "error:numeric op on map and list"},
      {"*", Str("a"), Int(3), "error:numeric op on str and int"},
      {"+", Bool(true), Int(1), "error:numeric op on bool and int"},
      {"-", Value(), Float(1), "error:numeric op on null and float"},
      {"/", Int(7), Int(2), "int:3"},
      {"/", Int(-7), Int(2), "int:-3"},
      {"/", Int(7), Int(-2), "int:-3"},
      {"/", Int(7), Float(2.0), "float:3.5"},
      {"/", Int(kMin), Int(-1), "int:" + std::to_string(kMin)},
      {"/", Int(1), Int(0), "error:division by zero"},
      {"/", Int(1), Float(0.0), "error:division by zero"},
      {"/", Float(1.5), Int(0), "error:division by zero"},
      {"/", Float(1.5), Float(-0.0), "error:division by zero"},
      {"/", Str("a"), Int(0), "error:division by zero"},
      {"/", Str("a"), Int(2), "error:numeric op on str and int"},
      {"/", Int(1), Float(kNaN), "float:NaN"},
      {"%", Int(-7), Int(2), "int:-1"},
      {"%", Int(7), Int(-2), "int:1"},
      {"%", Int(5), Int(-1), "int:0"},
      {"%", Int(kMin), Int(-1), "int:0"},
      {"%", Int(5), Int(0), "error:division by zero"},
      {"%", Float(5.0), Int(2), "error:% requires ints"},
      {"%", Str("a"), Int(0), "error:% requires ints"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Apply(c.op, c.a, c.b)), c.want)
        << c.a.String() << " " << c.op << " " << c.b.String();
  }
}

TEST(OpsTest, IntHelpersAreTheOperators) {
  EXPECT_EQ(addInt(kMax, 1), kMin);
  EXPECT_EQ(subInt(kMin, kMax), kMin);
  // Subtracting kMin from 0 stops at kMax, yet negInt(kMin) below returns kMin. Negation is
  // therefore not interchangeable with subtraction from zero.
  EXPECT_EQ(subInt(0, kMin), kMax);
  EXPECT_EQ(mulInt(kMin, kMin), kMax);
  EXPECT_EQ(divInt(kMin, -1), kMin);
  EXPECT_EQ(modInt(kMin, -1), 0);
  EXPECT_EQ(negInt(kMin), kMin);
  EXPECT_EQ(negInt(5), -5);
}

TEST(OpsTest, Negation) {
  EXPECT_EQ(Show(neg(Int(kMin))), "int:" + std::to_string(kMin));
  EXPECT_EQ(Show(neg(Int(3))), "int:-3");
  EXPECT_EQ(Show(neg(Float(2.25))), "float:-2.25");
  EXPECT_EQ(Show(neg(Str("x"))), "error:unary - on str");
}

TEST(OpsTest, Compare) {
  struct Case {
    Value a, b;
    // The result and the error share one column; the error text has the same "error:" prefix as in
    // the other tables.
    std::string want;  // "-1", "0", "1" or the error
  };
  const int64_t p53 = int64_t{1} << 53;
  // NaN compares as 0 on either side, so callers that test for "less or equal" see it as true. A
  // string that is a prefix of another sorts first, and two ints are compared without going
  // through floats, where 2^53 + 1 and 2^53 would look equal.
  const std::vector<Case> cases = {
      {Str("abc"), Str("abd"), "-1"},
      {Str("Z"), Str("a"), "-1"},
      {Str("ab"), Str("abc"), "-1"},
      {Str("\xC3\xA9"), Str("z"), "1"},  // bytes compare unsigned
      {Str("x"), Str("x"), "0"},
      {Int(1), Float(1.5), "-1"},
      {Float(2), Int(2), "0"},
      {Int(p53 + 1), Int(p53), "1"},  // exact for two ints
      {Int(kMax), Int(kMax - 1), "1"},
      {Float(kNaN), Int(1), "0"},
      {Int(1), Float(kNaN), "0"},
      {Str("1"), Int(2), "error:cannot compare str and int"},
      {Value(), Int(1), "error:cannot compare null and int"},
      {Bool(true), Bool(false), "error:cannot compare bool and bool"},
  };
  for (const auto& c : cases) {
    // 99 is not a possible result, so a comparison that reports success without writing `r` shows
    // up in the output.
    int r = 99;
    HostErr e = compare(c.a, c.b, &r);
    EXPECT_EQ(e ? "error:" + e->Message() : std::to_string(r), c.want)
        << c.a.String() << " vs " << c.b.String();
  }
}

TEST(OpsTest, GetIndex) {
  Value list = ListOf({Int(10), Int(20), Int(30)});
  Value m = runtime::NewMap();
  // Map keys are text. An index is turned into its display form first, which is why the integer 1
  // finds "1" and the boolean true finds "true" in the table below.
  m.AsMap()->Set("1", Str("one"));
  m.AsMap()->Set("true", Str("yes"));
  struct Case {
    Value x, idx;
    std::string want;
  };
  // Strings are indexed by character and not by byte: "h\xC3\xA9llo" has six bytes but five
  // characters, so index 4 is "o" and 5 is out of range. List indexes are converted to an int
  // first, so "1" and 1.9 both select element 1, but a bool is refused. Negative indexes do not
  // count from the end.
  const std::vector<Case> cases = {
      {Str("h\xC3\xA9llo"), Int(1), "str:\xC3\xA9"},
      {Str("h\xC3\xA9llo"), Int(4), "str:o"},
      {Str("h\xC3\xA9llo"), Int(5), "error:index 5 out of range (string has 5 characters)"},
      {Str("abc"), Int(2), "str:c"},
      {Str("abc"), Int(-1), "error:index -1 out of range (string has 3 characters)"},
      {Str("a\xFFz"), Int(1), "str:\xEF\xBF\xBD"},  // an invalid byte is one U+FFFD
      {Str("a\xFFz"), Int(2), "str:z"},
      {list, Int(-1), "error:index -1 out of range (list has 3 elements)"},
      {list, Int(3), "error:index 3 out of range (list has 3 elements)"},
      {list, Str("1"), "int:20"},
      {list, Float(1.9), "int:20"},
      {ListOf({Int(10), Int(20)}), Bool(true), "error:cannot convert bool to int"},
      {m, Int(1), "str:one"},
      {m, Bool(true), "str:yes"},
      {m, Str("k"), "null:null"},
      {Int(5), Int(0), "error:cannot index int"},
      {Value(), Int(0), "error:cannot index null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(getIndex(c.x, c.idx)), c.want) << c.x.String() << "[" << c.idx.String() << "]";
  }
}

TEST(OpsTest, SetIndex) {
  Value list = ListOf({Int(1), Int(2)});
  EXPECT_EQ(ShowErr(setIndex(list, Int(1), Str("x"))), "ok");
  EXPECT_EQ(list.String(), "[1, x]");
  // Index 2 is one past the last element. The write must fail without appending, and the list is
  // printed again to show that it did not change.
  EXPECT_EQ(ShowErr(setIndex(list, Int(2), Int(0))),
            "error:index 2 out of range (list has 2 elements)");
  EXPECT_EQ(list.String(), "[1, x]");

  Value m = runtime::NewMap();
  m.AsMap()->Set("a", Int(1));
  EXPECT_EQ(ShowErr(setIndex(m, Int(1), Str("x"))), "ok");
  EXPECT_EQ(ShowErr(setIndex(m, Str("a"), Int(9))), "ok");
  // The integer key 1 was stored as "1" after "a". Overwriting "a" changed its value but not its
  // position.
  EXPECT_EQ(m.String(), "{\"a\": 9, \"1\": x}");

  EXPECT_EQ(ShowErr(setIndex(Str("abc"), Int(0), Str("x"))), "error:cannot set index on str");
  EXPECT_EQ(ShowErr(setIndex(list, Value(), Int(0))), "error:cannot convert null to int");
}

TEST(OpsTest, FieldsOfMapsAndStructs) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("k", Int(1));
  EXPECT_EQ(Show(getField(m, "k")), "int:1");
  // Field access is stricter than indexing: a missing key is an error here, while getIndex returns
  // null for it.
  EXPECT_EQ(Show(getField(m, "missing")), "error:no key \"missing\"");
  EXPECT_EQ(Show(getField(m, "a\"b")), "error:no key \"a\\\"b\"");
  EXPECT_EQ(ShowErr(setField(m, "z", Int(2))), "ok");
  EXPECT_EQ(m.String(), "{\"k\": 1, \"z\": 2}");

  Value p = runtime::Struct("P", {{"x", Int(1)}}, {"x"});
  EXPECT_EQ(Show(getField(p, "x")), "int:1");
  EXPECT_EQ(Show(getField(p, "missing")), "error:no field \"missing\" on P");
  // A struct accepts a field it was not created with and lists it last, while writing an existing
  // field keeps its place.
  EXPECT_EQ(ShowErr(setField(p, "extra", Int(2))), "ok");
  EXPECT_EQ(ShowErr(setField(p, "x", Int(5))), "ok");
  EXPECT_EQ(p.String(), "P{x: 5, extra: 2}");

  EXPECT_EQ(Show(getField(Int(1), "x")), "error:cannot get field on int");
  EXPECT_EQ(ShowErr(setField(ListOf({}), "x", Int(1))), "error:cannot set field on list");
  EXPECT_EQ(ShowErr(setField(runtime::Ok(Int(1)), "foo", Int(1))),
            "error:cannot set field on Result");
}

TEST(OpsTest, SecretFieldsAreSealed) {
  Value s = runtime::Struct("Secret", {{"value", Str("hunter2")}}, {"value"});
  const std::string sealed = "error:Secret fields are sealed; use secrets.unwrap";
  EXPECT_EQ(Show(getField(s, "value")), sealed);
  // A field that does not exist gives the same message as one that does, so the error does not
  // reveal which fields the struct has.
  EXPECT_EQ(Show(getField(s, "other")), sealed);
  EXPECT_EQ(ShowErr(setField(s, "value", Int(1))), sealed);
  Value out;
  // Reads the storage directly, past the check in getField, to show that the refused setField left
  // the value as it was.
  ASSERT_TRUE(s.AsStruct()->Get("value", &out));
  EXPECT_EQ(out.String(), "hunter2");
  EXPECT_FALSE(s.AsStruct()->Has("other"));
}

// Calls the member `name` of r (a builtin) with args.
Outcome CallMember(const Value& r, const char* name, std::vector<Value> args = {}) {
  Outcome m = getField(r, name);
  if (!m.ok()) return m;
  EXPECT_TRUE(m.value.IsBuiltin()) << name;
  // The builtin is already tied to r, so args holds only the caller's arguments. Calling fn
  // directly lets tests pass fewer arguments than the declared arity, as ErrMembers does with
  // unwrap_or.
  return m.value.AsBuiltin()->fn(runtime::Args(args));
}

std::string ErrField(const Outcome& o, const char* field) {
  // These expectations record a failure but do not stop the function, so the outcome passed in
  // must hold an Err whose payload is a record.
  EXPECT_TRUE(o.ok());
  EXPECT_TRUE(o.value.IsResult() && !o.value.AsResult()->ok) << o.value.String();
  Value v;
  o.value.AsResult()->err.AsStruct()->Get(field, &v);
  return v.String();
}

TEST(OpsTest, OkMembers) {
  Value r = runtime::Ok(Int(5));
  const std::vector<std::pair<const char*, std::string>> plain = {
      {"ok", "bool:true"},      {"is_ok", "bool:true"},
      {"is_err", "bool:false"}, {"value", "int:5"},
      {"val", "int:5"},         {"err", "null:null"},
      {"error", "null:null"},   {"foo", "error:no field \"foo\" on Result"},
  };
  for (const auto& [name, want] : plain) EXPECT_EQ(Show(getField(r, name)), want) << name;
  EXPECT_EQ(Show(CallMember(r, "unwrap")), "int:5");
  EXPECT_EQ(Show(CallMember(r, "unwrap_or", {Int(0)})), "int:5");
  // Only unwrap and unwrap_or take the value out of an Ok. The members or, expect and context
  // return the Result itself, still wrapped.
  EXPECT_EQ(Show(CallMember(r, "or", {Int(0)})), "Result:Ok(5)");
  EXPECT_EQ(Show(CallMember(r, "expect", {Str("x")})), "Result:Ok(5)");
  EXPECT_EQ(Show(CallMember(r, "context")), "Result:Ok(5)");
  const std::vector<std::pair<const char*, std::string>> names = {
      {"unwrap", "<builtin Result.unwrap>"},   {"unwrap_or", "<builtin Result.unwrap_or>"},
      {"or", "<builtin Result.or>"},           {"expect", "<builtin Result.expect>"},
      {"context", "<builtin Result.context>"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(getField(r, name).value.String(), want);
  EXPECT_EQ(getField(r, "unwrap_or").value.AsBuiltin()->arity, 1);
  EXPECT_EQ(getField(r, "unwrap").value.AsBuiltin()->arity, 0);
}

TEST(OpsTest, ErrMembers) {
  Value cause = runtime::NewError("boom", "io");
  Value r = runtime::Err(cause);
  EXPECT_EQ(Show(getField(r, "ok")), "bool:false");
  EXPECT_EQ(Show(getField(r, "is_err")), "bool:true");
  EXPECT_EQ(Show(getField(r, "value")), "null:null");
  // Compares the record pointers, because an equal copy would print the same text.
  EXPECT_EQ(getField(r, "error").value.AsStruct(), cause.AsStruct());

  EXPECT_EQ(Show(CallMember(r, "unwrap")), "error:boom");
  // An Err may hold something other than an error record; a string payload then becomes the
  // message itself.
  EXPECT_EQ(Show(CallMember(runtime::Err(Str("disk full")), "unwrap")), "error:disk full");
  EXPECT_EQ(Show(CallMember(r, "unwrap_or", {Int(0)})), "int:0");
  EXPECT_EQ(Show(CallMember(r, "unwrap_or")), "null:null");
  // On an Err, or returns the fallback as given, here a bare 7 and not Ok(7).
  EXPECT_EQ(Show(CallMember(r, "or", {Int(7)})), "int:7");

  // Without a fallback, or reports the wrong call as a new Err of kind "result" instead of
  // returning null as unwrap_or does.
  Outcome orNone = CallMember(r, "or");
  EXPECT_EQ(ErrField(orNone, "message"), "Result.or(fallback)");
  EXPECT_EQ(ErrField(orNone, "kind"), "result");

  struct Case {
    const char* member;
    std::vector<Value> args;
    std::string message;
  };
  // Both members put their text and ": " before the message of the cause, so "loading" and "boom"
  // give "loading: boom". Without an argument, expect uses "expectation failed" and context uses
  // "error".
  const std::vector<Case> wraps = {
      {"expect", {Str("loading")}, "loading: boom"},     {"expect", {}, "expectation failed: boom"},
      {"expect", {Str("")}, "expectation failed: boom"}, {"context", {}, "error: boom"},
      {"context", {Str("reading")}, "reading: boom"},
  };
  for (const auto& c : wraps) {
    Outcome o = CallMember(r, c.member, c.args);
    EXPECT_EQ(ErrField(o, "message"), c.message) << c.member;
    // The wrapper takes over the kind of the error it wraps, so code that looks at the kind still
    // works after context was added. The original record stays reachable under "cause".
    EXPECT_EQ(ErrField(o, "kind"), "io") << c.member;
    Value got;
    o.value.AsResult()->err.AsStruct()->Get("cause", &got);
    EXPECT_EQ(got.AsStruct(), cause.AsStruct()) << c.member;
  }
}

}  // namespace
}  // namespace vorn::vm
