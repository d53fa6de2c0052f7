/*
 * Pins down how the shared helpers read options and convert between script values and Plain data.
 * Most tests run a table of inputs through one helper and compare the result, including the
 * fallback or refusal for unsuitable input. The conversions run both ways: asMap and valueToGo
 * turn script values into Plain, masking secrets on the way, and goToValue turns Plain back into
 * script values. The small builders at the top supply the maps and structs that the tables share.
 */
#include "stdlib/common/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "runtime/errors.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

Value MapOf(std::vector<std::pair<std::string, Value>> entries) {
  Value m = runtime::NewMap();
  for (auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

Value Point() {
  return runtime::Struct("Point", {{"x", runtime::Int(1)}, {"y", runtime::Int(2)}}, {"x", "y"});
}

// Built the same way as Point, yet the helpers mask or refuse it, so the two together show that
// sealing does not apply to every struct.
Value Secret() {
  return runtime::Struct("Secret", {{"value", runtime::Str("hunter2")}}, {"value"});
}

TEST(Getenv, OverlayReplacesProcessEnvironment) {
  ASSERT_EQ(setenv("VORN_HELPERS_TEST", "process", 1), 0);
  auto env = runtime::NewEnv();
  std::string got;
  ASSERT_TRUE(getenv(env.get(), "VORN_HELPERS_TEST", &got));
  EXPECT_EQ(got, "process");

  env->Environ = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"EMPTY", ""}});
  // With an overlay set, a name it lacks is not looked up in the process environment, although the
  // variable is still set there.
  EXPECT_FALSE(getenv(env.get(), "VORN_HELPERS_TEST", &got));
  // A preset value tells an empty result that was really written from an output left untouched.
  got = "unchanged";
  ASSERT_TRUE(getenv(env.get(), "EMPTY", &got));
  EXPECT_EQ(got, "");

  // An overlay with no entries still hides the process environment; it does not count as unset.
  env->Environ = std::make_shared<std::map<std::string, std::string>>();
  EXPECT_FALSE(getenv(env.get(), "VORN_HELPERS_TEST", &got));
  unsetenv("VORN_HELPERS_TEST");
}

// The default 99 differs from every convertible row, so a fallback cannot pass for a conversion.
// Floats truncate toward zero, 3.9 to 3 and -3.9 to -3. Text must be a whole signed integer that
// fits in 64 bits, so "4 2" and the twenty-digit number fall back, as do bools and null. A stored
// 0 is kept.
TEST(OptionMaps, MapGetInt) {
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {runtime::Float(3.9), 3},
      {runtime::Float(-3.9), -3},
      {runtime::Str("42"), 42},
      {runtime::Str("-7"), -7},
      {runtime::Str("+5"), 5},
      {runtime::Str("4 2"), 99},
      {runtime::Str(""), 99},
      {runtime::Bool(true), 99},
      {Value(), 99},
      {runtime::Str("99999999999999999999"), 99},
      {runtime::Int(0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapGetInt(MapOf({{"n", c.v}}), "n", 99), c.want) << c.v.String();
  }
  // A missing key falls back, and so does a container that is not a map: neither the list's index
  // nor Point's field x is looked up.
  EXPECT_EQ(mapGetInt(MapOf({{"n", runtime::Int(1)}}), "m", 99), 99);
  EXPECT_EQ(mapGetInt(runtime::List({runtime::Int(1)}), "0", 99), 99);
  EXPECT_EQ(mapGetInt(Point(), "x", 99), 99);
}

// Values other than null are rendered as text, so 2.0 gives "2". Null counts as absent and yields
// the default, whereas an empty string is a real value and is kept.
TEST(OptionMaps, MapGetStr) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {runtime::Float(2.0), "2"},
      {runtime::List({runtime::Int(1), runtime::Int(2)}), "[1, 2]"},
      {Value(), "dflt"},
      {runtime::Str("x"), "x"},
      {runtime::Str(""), ""},
      {runtime::Bool(false), "false"},
      {runtime::Float(1e6), "1e+06"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapGetStr(MapOf({{"t", c.v}}), "t", "dflt"), c.want) << c.v.String();
  }
  EXPECT_EQ(mapGetStr(MapOf({}), "t", "dflt"), "dflt");
  EXPECT_EQ(mapGetStr(runtime::Str("t"), "t", "dflt"), "dflt");
}

TEST(OptionMaps, MapGet) {
  Value out;
  // Unlike mapGetStr, a key that holds null counts as found.
  EXPECT_TRUE(mapGet(MapOf({{"k", Value()}}), "k", &out));
  EXPECT_TRUE(out.IsNull());
  EXPECT_FALSE(mapGet(MapOf({}), "k", &out));
  EXPECT_FALSE(mapGet(Point(), "x", &out));
}

TEST(AsMap, MapsAndStructs) {
  Plain::Map m;
  std::string err;
  ASSERT_TRUE(asMap(Point(), &m, &err));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("x").As<int64_t>(), 1);
  EXPECT_EQ(m.at("y").As<int64_t>(), 2);

  // A secret nested inside a map is masked and the conversion succeeds; as the top-level argument
  // it is refused, as the Refusals test shows.
  ASSERT_TRUE(asMap(MapOf({{"s", Secret()}, {"f", runtime::Float(0.5)}}), &m, &err));
  EXPECT_EQ(m.at("s").As<std::string>(), "***");
  EXPECT_EQ(m.at("f").As<double>(), 0.5);
}

// An Ok result is refused even when it wraps a map, because asMap does not unwrap it as valueToGo
// does.
TEST(AsMap, Refusals) {
  struct Case {
    Value v;
    const char* err;
  } cases[] = {
      {Secret(), "Secret fields are sealed; use secrets.unwrap"},
      {runtime::List({runtime::Int(1)}), "expected map, got list"},
      {Value(), "expected map, got null"},
      {runtime::Str("{}"), "expected map, got str"},
      {runtime::Ok(MapOf({})), "expected map, got Result"},
      {runtime::Unit(), "expected map, got unit"},
  };
  for (const Case& c : cases) {
    Plain::Map m;
    std::string err;
    EXPECT_FALSE(asMap(c.v, &m, &err)) << c.v.String();
    EXPECT_EQ(err, c.err);
  }
}

TEST(ValueToGo, Scalars) {
  EXPECT_TRUE(valueToGo(Value()).IsNull());
  EXPECT_EQ(valueToGo(runtime::Bool(true)).As<bool>(), true);
  EXPECT_EQ(valueToGo(runtime::Int(-5)).As<int64_t>(), -5);
  EXPECT_EQ(valueToGo(runtime::Float(2.5)).As<double>(), 2.5);
  EXPECT_EQ(valueToGo(runtime::Str("hi")).As<std::string>(), "hi");
  // Kinds with no Plain counterpart, such as unit and builtins, become their display text.
  EXPECT_EQ(valueToGo(runtime::Unit()).As<std::string>(), "unit");
  Value b = runtime::MakeBuiltin("len", 1, [](runtime::Args) { return runtime::Outcome(); });
  EXPECT_EQ(valueToGo(b).As<std::string>(), "<builtin len>");
}

TEST(ValueToGo, SecretsNeverLeak) {
  Plain p = valueToGo(runtime::List({Secret(), runtime::Int(1)}));
  const Plain::List& items = p.As<Plain::List>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].As<std::string>(), "***");
  EXPECT_EQ(items[1].As<int64_t>(), 1);
  Plain nested = valueToGo(Point());
  EXPECT_EQ(nested.As<Plain::Map>().size(), 2u);
  // Unwrapping a result must not bypass the masking.
  Plain inOk = valueToGo(runtime::Ok(Secret()));
  EXPECT_EQ(inOk.As<std::string>(), "***");
}

// Ok disappears and leaves its payload, while an error becomes a map whose single key "error"
// holds the whole record as text.
TEST(ValueToGo, Results) {
  EXPECT_EQ(valueToGo(runtime::Ok(runtime::Int(5))).As<int64_t>(), 5);
  Plain e = valueToGo(errRes("boom", ""));
  const Plain::Map& m = e.As<Plain::Map>();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("error").As<std::string>(),
            "Error{message: boom, kind: user, code: null, cause: null, at: null}");
}

TEST(ValueToGo, SelfContainingListEndsInMarker) {
  Value l = runtime::List({runtime::Int(1)});
  l.AsList()->Push(l);
  Plain p = valueToGo(l);
  const Plain::List& items = p.As<Plain::List>();
  // The list holds 1 and itself; the inner occurrence is cut to a marker at once instead of
  // recursing without end.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].As<std::string>(), "[...]");
  // Break the cycle so the list is freed.
  Value last;
  l.AsList()->Pop(&last);
}

// The same list appears twice side by side but never inside itself. A cycle check that remembered
// every list already visited would wrongly turn the second into a marker, so only enclosing
// containers may count.
TEST(ValueToGo, SharedButAcyclicValuesConvertFully) {
  Value inner = runtime::List({runtime::Int(7)});
  Plain p = valueToGo(runtime::List({inner, inner}));
  const Plain::List& items = p.As<Plain::List>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].As<Plain::List>()[0].As<int64_t>(), 7);
}

// A whole F64 becomes an Int if it fits in 64 signed bits: -2^63 does, 2^63 does not and stays a
// Float. F32 stays a Float even when whole. Number text follows its content: "42" is an Int,
// twenty digits overflow to a Float, -1e999 becomes negative infinity, and "abc" remains text.
TEST(GoToValue, Numbers) {
  struct Case {
    Plain in;
    Value want;
  } cases[] = {
      {Plain::F64(3.0), runtime::Int(3)},
      {Plain::F64(-0.0), runtime::Int(0)},
      {Plain::F64(3.5), runtime::Float(3.5)},
      {Plain::F64(1e19), runtime::Float(1e19)},
      {Plain::F64(-9223372036854775808.0), runtime::Int(std::numeric_limits<int64_t>::min())},
      {Plain::F64(9223372036854775808.0), runtime::Float(9223372036854775808.0)},
      {Plain::F32(3.0f), runtime::Float(3.0)},
      {Plain::Int(-12), runtime::Int(-12)},
      {Plain::Uint(5), runtime::Int(5)},
      {Plain::Uint(9223372036854775807u), runtime::Int(9223372036854775807)},
      {Plain::Uint(std::numeric_limits<uint64_t>::max()), runtime::Float(18446744073709551615.0)},
      {Plain::Number("42"), runtime::Int(42)},
      {Plain::Number("-0"), runtime::Int(0)},
      {Plain::Number("2.5"), runtime::Float(2.5)},
      {Plain::Number("12345678901234567890"), runtime::Float(1.2345678901234567e19)},
      {Plain::Number("-1e999"), runtime::Float(-HUGE_VAL)},
      {Plain::Number("abc"), runtime::Str("abc")},
  };
  for (const Case& c : cases) {
    Value got = goToValue(c.in);
    // The kind is checked separately, so an Int 3 where Float 3.0 is due fails however Equal
    // treats mixed numbers.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.want.String();
    EXPECT_TRUE(runtime::Equal(got, c.want)) << got.String() << " vs " << c.want.String();
  }
  // NaN is unequal to itself, so it cannot be a row in the table.
  Value nan = goToValue(Plain::F64(std::nan("")));
  ASSERT_TRUE(nan.IsFloat());
  EXPECT_TRUE(std::isnan(nan.F()));
}

TEST(GoToValue, Containers) {
  Plain::Map m;
  m.emplace("a", Plain::ListOf({Plain::Null(), Plain::Bool(false), Plain::Text("x")}));
  m.emplace("b", Plain::OtherOf("2024-01-02T03:04:05Z"));
  Value v = goToValue(Plain::MapOf(m));
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(v.AsMap()->Len(), 2u);
  Value a;
  ASSERT_TRUE(v.AsMap()->Get("a", &a));
  EXPECT_EQ(a.String(), "[null, false, x]");
  Value b;
  ASSERT_TRUE(v.AsMap()->Get("b", &b));
  EXPECT_EQ(b.String(), "2024-01-02T03:04:05Z");
}

TEST(GoToValue, AnyKeyedMapUsesKeyTexts) {
  Plain::AnyMap m = {
      {Plain::Int(1), Plain::Text("int")},
      {Plain::Bool(true), Plain::Text("bool")},
      {Plain::F64(1.5), Plain::Text("float")},
      {Plain::Uint(std::numeric_limits<uint64_t>::max()), Plain::Text("big")},
      {Plain::Text("1"), Plain::Text("text")},
  };
  Value v = goToValue(Plain::AnyMapOf(m));
  ASSERT_TRUE(v.IsMap());
  // Five entries become four, because the integer 1 and the text "1" share the key "1"; the text
  // entry's value is the one that remains.
  EXPECT_EQ(v.AsMap()->Len(), 4u);
  struct Want {
    const char* key;
    const char* val;
  } wants[] = {{"1", "text"}, {"true", "bool"}, {"1.5", "float"}, {"18446744073709551615", "big"}};
  for (const Want& w : wants) {
    Value got;
    ASSERT_TRUE(v.AsMap()->Get(w.key, &got)) << w.key;
    EXPECT_EQ(got.String(), w.val);
  }
}

TEST(AsFloat64, Table) {
  struct Case {
    Value v;
    double want;
    bool ok;
  } cases[] = {
      {runtime::Int(3), 3, true},      {runtime::Float(2.5), 2.5, true},
      {runtime::Str("42"), 42, true},  {runtime::Str("3.5"), 0, false},
      {runtime::Str("1e3"), 0, false}, {Value(), 0, false},
      {runtime::Bool(true), 0, false}, {runtime::List({}), 0, false},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that a refusal also writes 0 to the output. Text is accepted only in
    // integer form, so "42" passes while "3.5" and "1e3" do not.
    double got = -1;
    EXPECT_EQ(asFloat64(c.v, &got), c.ok) << c.v.String();
    EXPECT_EQ(got, c.want) << c.v.String();
  }
}

// Two operands that both read as numbers compare by value, so "10" is above "9"; otherwise their
// texts compare, so "10" is below "9a" and null, as "null", is above 0. NaN ties with a number.
// The INT64_MAX row needs integer comparison, since as doubles both sides would round to the same
// value.
TEST(CompareValues, Table) {
  struct Case {
    Value a, b;
    int want;
  } cases[] = {
      {runtime::Int(2), runtime::Int(10), -1},
      {runtime::Str("10"), runtime::Str("9"), 1},
      {runtime::Str("10"), runtime::Str("9a"), -1},
      {runtime::Int(1), runtime::Str("a"), -1},
      {Value(), runtime::Int(0), 1},
      {runtime::Int(2), runtime::Float(2.0), 0},
      {runtime::Float(std::nan("")), runtime::Int(1), 0},
      {runtime::Int(INT64_MAX), runtime::Int(INT64_MAX - 1), 1},
      {runtime::Str("b"), runtime::Str("a"), 1},
      {runtime::Str("a"), runtime::Str("a"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareValues(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Swapping the operands must flip the sign, which any ordering used for sorting relies on.
    EXPECT_EQ(compareValues(c.b, c.a), -c.want) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(ErrRes, BuildsErrorRecord) {
  Value e = errRes("bad input", "json");
  ASSERT_TRUE(e.IsResult());
  EXPECT_FALSE(e.AsResult()->ok);
  EXPECT_EQ(runtime::ErrorMessage(e.AsResult()->err), "bad input");
  Value kind;
  ASSERT_TRUE(e.AsResult()->err.AsStruct()->Get("kind", &kind));
  EXPECT_EQ(kind.String(), "json");
  // An empty kind falls back to "user".
  ASSERT_TRUE(errRes("x", "").AsResult()->err.AsStruct()->Get("kind", &kind));
  EXPECT_EQ(kind.String(), "user");
}

}  // namespace
}  // namespace vorn::stdlib
