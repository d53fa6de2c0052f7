#include "runtime/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

namespace vorn::runtime {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value Secret(std::string text) { return Struct("Secret", {{"value", Str(text)}}, {"value"}); }

Value MapOf(std::vector<std::pair<std::string, Value>> entries) {
  Value m = NewMap();
  for (auto& [k, v] : entries) m.AsMap()->Set(k, v);
  return m;
}

// A list nested `depth` levels deep: [[[...[]...]]].
Value NestedList(int depth) {
  Value v = List({});
  for (int i = 1; i < depth; ++i) v = List({v});
  return v;
}

class StubIter final : public IterObj {
 public:
  bool Next(Value*) override { return false; }
};

// ---- Display ----------------------------------------------------------------------------

struct FloatCase {
  double f;
  const char* text;
};

TEST(ValueString, FloatLayouts) {
  const FloatCase cases[] = {
      {3.0, "3"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {1234567.0, "1.234567e+06"},
      {1e100, "1e+100"},
      {100.0, "100"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {-2.25, "-2.25"},
      {999999.0, "999999"},
      {123456.7, "123456.7"},
      {12.5, "12.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-1e-5, "-1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Float(c.f).String(), c.text) << "float " << c.f;
    EXPECT_EQ(FormatFloat(c.f), c.text);
  }
}

TEST(ValueString, FloatTextReadsBackToTheSameFloat) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string text = Float(f).String();
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
  }
}

TEST(ValueString, WholeFloatsBelowOneMillionLookLikeInts) {
  for (int64_t i : {0, 1, 7, 42, 999, 123456, 999999}) {
    EXPECT_EQ(Float(static_cast<double>(i)).String(), Int(i).String());
  }
  EXPECT_EQ(Int(1000000).String(), "1000000");
  EXPECT_EQ(Float(1000000).String(), "1e+06");
}

TEST(ValueString, Scalars) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Bool(true), "true"},
      {Bool(false), "false"},
      {Int(-42), "-42"},
      {Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Str("plain text"), "plain text"},
      {Str(""), ""},
      {Unit(), "unit"},
      {MakeIter(MakeRef<StubIter>()), "<iter>"},
      {MakeBuiltin("println", -1, [](Args) { return Outcome(Value()); }), "<builtin println>"},
      {TypeInfoValue(TypeInt()), "<type int>"},
      {Value::FromObject(Kind::Reserved, nullptr), "<unknown>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text);

  auto fn = MakeRef<FuncObj>();
  fn->name = "add";
  EXPECT_EQ(Func(fn).String(), "<fn add>");
}

TEST(ValueString, Containers) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {List({Str("a"), Value(), List({Int(1), Int(2)})}), "[a, null, [1, 2]]"},
      {List({Str("a"), Str("b"), Int(1)}), "[a, b, 1]"},
      {List({}), "[]"},
      {MapOf({{"b", Int(2)}, {"a", Int(1)}}), "{\"b\": 2, \"a\": 1}"},
      {MapOf({{"name", Str("Bob")}}), "{\"name\": Bob}"},
      {NewMap(), "{}"},
      {Struct("Point", {{"x", Int(1)}, {"y", Int(2)}}, {"x", "y"}), "Point{x: 1, y: 2}"},
      {Struct("", {{"x", Int(1)}, {"y", Int(2)}}, {"x", "y"}), "struct{x: 1, y: 2}"},
      {Struct("unit", {}, {}), "unit{}"},
      // Order decides what shows: missing fields show null, unlisted ones are hidden.
      {Struct("P", {{"x", Int(1)}, {"hidden", Int(9)}}, {"y", "x"}), "P{y: null, x: 1}"},
      {Struct("P", {{"x", Int(1)}}, {"x", "x"}), "P{x: 1, x: 1}"},
      {Ok(Int(1)), "Ok(1)"},
      {Err(Str("boom")), "Err(boom)"},
      {Ok(List({Float(0.5), Bool(false)})), "Ok([0.5, false])"},
      {List({Ok(Err(Value()))}), "[Ok(Err(null))]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text);
}

TEST(ValueString, MapKeyQuoting) {
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a b", R"("a b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\x01", 1), R"("\x01")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // é stays
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},                 // CJK letter stays
      {"e\xcc\x81", "\"e\xcc\x81\""},                       // combining mark stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji symbol stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                 // currency symbol stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},                          // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},                      // ideographic space
      {"\xc2\x85", R"("\u0085")"},                          // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                      // zero-width space (format)
      {"\xee\x80\x80", R"("\ue000")"},                      // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},              // noncharacter
      {"\xff", R"("\xff")"},                                // never valid
      {"a\x80z", R"("a\x80z")"},                            // stray continuation byte
      {"\xc0\x80", R"("\xc0\x80")"},                        // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                        // truncated sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},        // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapOf({{c.key, Int(1)}}).String(), "{" + c.shown + ": 1}") << c.shown;
    EXPECT_EQ(QuoteString(c.key), c.shown);
  }
}

TEST(ValueString, SecretsShowStarsEverywhere) {
  Value s = Secret("hunter2");
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {s, "***"},
      {List({s}), "[***]"},
      {Err(s), "Err(***)"},
      {Ok(s), "Ok(***)"},
      {MapOf({{"key", s}}), "{\"key\": ***}"},
      {Struct("Config", {{"token", s}, {"n", Int(1)}}, {"token", "n"}), "Config{token: ***, n: 1}"},
      {Struct("Secret", {}, {}), "***"},
  };
  for (const auto& c : cases) {
    std::string text = c.v.String();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
}

// ---- Kind names and truth ------------------------------------------------------------------

TEST(ValueKindName, EveryKind) {
  auto fn = MakeRef<FuncObj>();
  struct Case {
    Value v;
    const char* name;
  } cases[] = {
      {Value(), "null"},
      {Bool(false), "bool"},
      {Int(0), "int"},
      {Float(0), "float"},
      {Str("x"), "str"},
      {List({}), "list"},
      {NewMap(), "map"},
      {Secret("x"), "struct"},
      {Func(fn), "fn"},
      {MakeBuiltin("b", 0, [](Args) { return Outcome(Value()); }), "builtin"},
      {Value::FromObject(Kind::Reserved, nullptr), "?"},
      {Ok(Value()), "Result"},
      {TypeInfoValue(TypeStr()), "TypeInfo"},
      {Unit(), "unit"},
      {MakeIter(MakeRef<StubIter>()), "Iter"},
      {Value::FromObject(static_cast<Kind>(99), nullptr), "?"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.v.KindName(), c.name);
}

TEST(ValueTruth, Table) {
  struct Case {
    Value v;
    bool truthy;
  } cases[] = {
      {Value(), false},
      {Unit(), false},
      {Bool(false), false},
      {Bool(true), true},
      {Int(0), false},
      {Int(-1), true},
      {Float(0.0), false},
      {Float(-0.0), false},
      {Float(kNaN), true},
      {Float(0.1), true},
      {Str(""), false},
      {Str("0"), true},
      {Str("false"), true},
      {List({}), false},
      {List({Value()}), true},
      {NewMap(), false},
      {MapOf({{"k", Value()}}), true},
      {Ok(Bool(false)), true},
      {Ok(Value()), true},
      {Err(Bool(true)), false},
      {Struct("Empty", {}, {}), true},
      {Secret(""), true},
      {MakeIter(MakeRef<StubIter>()), true},
      {TypeInfoValue(TypeAny()), true},
      {Value::FromObject(Kind::Reserved, nullptr), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.IsTruthy(), c.truthy) << c.v.String();
}

// ---- Equality -------------------------------------------------------------------------------

TEST(ValueEqual, Pairs) {
  Value builtin = MakeBuiltin("f", 0, [](Args) { return Outcome(Value()); });
  Value builtin2 = MakeBuiltin("f", 0, [](Args) { return Outcome(Value()); });
  Value it = MakeIter(MakeRef<StubIter>());
  auto fn = MakeRef<FuncObj>();
  const int64_t two53 = int64_t{1} << 53;
  struct Case {
    Value a;
    Value b;
    bool equal;
  } cases[] = {
      {Int(1), Float(1.0), true},
      {Int(1), Float(1.5), false},
      {Int(two53 + 1), Float(static_cast<double>(two53)), true},
      {Float(kNaN), Float(kNaN), false},
      {Float(0.0), Float(-0.0), true},
      {Float(kInf), Float(kInf), true},
      {Value(), Value(), true},
      {Unit(), Unit(), true},
      {Value(), Unit(), false},
      {Value(), Bool(false), false},
      {Value(), Int(0), false},
      {Value(), Str(""), false},
      {Bool(true), Int(1), false},
      {Str("1"), Int(1), false},
      {Str("abc"), Str("abc"), true},
      {Str("abc"), Str("abd"), false},
      {Str(std::string("a\0b", 3)), Str(std::string("a\0c", 3)), false},
      {List({Int(1), Str("x")}), List({Float(1.0), Str("x")}), true},
      {List({Int(1)}), List({Int(1), Int(2)}), false},
      {List({Int(1), Int(2)}), List({Int(2), Int(1)}), false},
      {List({Float(kNaN)}), List({Float(kNaN)}), false},
      {MapOf({{"b", Int(2)}, {"a", Int(1)}}), MapOf({{"a", Int(1)}, {"b", Int(2)}}), true},
      {MapOf({{"a", Int(1)}}), MapOf({{"a", Int(1)}, {"b", Int(2)}}), false},
      {MapOf({{"a", Int(1)}}), MapOf({{"b", Int(1)}}), false},
      {MapOf({{"a", Int(1)}}), MapOf({{"a", Int(2)}}), false},
      {Struct("P", {{"x", Int(1)}, {"y", Int(2)}}, {"x", "y"}),
       Struct("P", {{"y", Int(2)}, {"x", Int(1)}}, {"y"}), true},
      {Struct("P", {{"x", Int(1)}}, {"x"}), Struct("Q", {{"x", Int(1)}}, {"x"}), false},
      {Struct("P", {{"x", Int(1)}}, {"x"}), Struct("P", {{"x", Int(1)}, {"y", Value()}}, {"x"}),
       false},
      {Ok(List({Int(1), Int(2)})), Ok(List({Int(1), Int(2)})), true},
      {Err(Str("e")), Err(Str("e")), true},
      {Ok(Str("e")), Err(Str("e")), false},
      {Ok(Value()), Err(Value()), false},
      {builtin, builtin, true},
      {builtin, builtin2, false},
      {Func(fn), Func(fn), true},
      {Func(fn), Func(MakeRef<FuncObj>()), false},
      {TypeInfoValue(TypeInt()), TypeInfoValue(TypeInt()), true},
      {TypeInfoValue(TypeInt()), TypeInfoValue(MakeRef<TypeInfo>("int", "builtin")), false},
      {it, it, true},
      {it, MakeIter(MakeRef<StubIter>()), false},
      {Value::FromObject(Kind::Reserved, nullptr), Value::FromObject(Kind::Reserved, nullptr), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << c.a.String() << " vs " << c.b.String();
    EXPECT_EQ(Equal(c.b, c.a), c.equal) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(ValueEqual, SameListHoldingNaNIsUnequalToItself) {
  Value l = List({Float(kNaN)});
  EXPECT_FALSE(Equal(l, l));
  Value ok = List({Int(1)});
  EXPECT_TRUE(Equal(ok, ok));
}

TEST(ValueEqual, SecretsAreEqualOnlyToThemselves) {
  Value s = Secret("pw");
  EXPECT_TRUE(Equal(s, s));
  // Field equality would let a script test guesses against the sealed text.
  EXPECT_FALSE(Equal(s, Secret("pw")));
  EXPECT_FALSE(Equal(List({s}), List({Secret("pw")})));
  EXPECT_TRUE(Equal(List({s}), List({s})));
  EXPECT_FALSE(Equal(s, Struct("NotSecret", {{"value", Str("pw")}}, {"value"})));
}

// ---- Integer conversion -------------------------------------------------------------------

TEST(ValueAsInt, Conversions) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Int(-5), -5},
      {Float(2.9), 2},
      {Float(-2.9), -2},
      {Float(-0.5), 0},
      {Float(1e300), kMax},
      {Float(-1e300), kMin},
      {Float(9223372036854775808.0), kMax},
      {Float(-9223372036854775808.0), kMin},
      {Float(kInf), kMax},
      {Float(-kInf), kMin},
      {Float(kNaN), 0},
      {Str("12"), 12},
      {Str("+7"), 7},
      {Str("-0"), 0},
      {Str("007"), 7},
      {Str("9223372036854775807"), kMax},
      {Str("-9223372036854775808"), kMin},
  };
  for (const auto& c : cases) {
    int64_t got = 123;
    std::string err;
    EXPECT_TRUE(AsInt(c.v, &got, &err)) << c.v.String() << ": " << err;
    EXPECT_EQ(got, c.want) << c.v.String();
  }
}

TEST(ValueAsInt, Failures) {
  struct Case {
    Value v;
    std::string quoted;  // the input as the message quotes it; empty for kind errors
    const char* ending;
  } cases[] = {
      {Str(" 12"), "\" 12\"", "invalid syntax"},
      {Str("12 "), "\"12 \"", "invalid syntax"},
      {Str("1_000"), "\"1_000\"", "invalid syntax"},
      {Str("0x10"), "\"0x10\"", "invalid syntax"},
      {Str("1.5"), "\"1.5\"", "invalid syntax"},
      {Str(""), "\"\"", "invalid syntax"},
      {Str("+"), "\"+\"", "invalid syntax"},
      {Str("-"), "\"-\"", "invalid syntax"},
      {Str("+-1"), "\"+-1\"", "invalid syntax"},
      {Str("99999999999999999999x"), "\"99999999999999999999x\"", "invalid syntax"},
      {Str("a\nb"), "\"a\\nb\"", "invalid syntax"},
      {Str("99999999999999999999"), "\"99999999999999999999\"", "value out of range"},
      {Str("9223372036854775808"), "\"9223372036854775808\"", "value out of range"},
      {Str("-9223372036854775809"), "\"-9223372036854775809\"", "value out of range"},
      {Bool(true), "", "cannot convert bool to int"},
      {Value(), "", "cannot convert null to int"},
      {List({}), "", "cannot convert list to int"},
      {Value::FromObject(Kind::Reserved, nullptr), "", "cannot convert ? to int"},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    std::string err;
    EXPECT_FALSE(AsInt(c.v, &got, &err)) << c.v.String();
    if (c.quoted.empty()) {
      EXPECT_EQ(err, c.ending);
    } else {
      EXPECT_NE(err.find(c.quoted), std::string::npos) << err;
      ASSERT_GE(err.size(), std::strlen(c.ending));
      EXPECT_EQ(err.substr(err.size() - std::strlen(c.ending)), c.ending) << err;
    }
  }
}

// ---- Deep copy ---------------------------------------------------------------------------------

TEST(ValueDeepCopy, InnerListsAreIndependent) {
  Value src = List({List({Int(1)}), List({Int(2)})});
  Value copy = DeepCopy(src);
  ASSERT_TRUE(Equal(src, copy));
  EXPECT_NE(src.Obj(), copy.Obj());
  Value inner;
  ASSERT_TRUE(copy.AsList()->Get(0, &inner));
  inner.AsList()->Push(Int(99));
  EXPECT_EQ(src.String(), "[[1], [2]]");
  EXPECT_EQ(copy.String(), "[[1, 99], [2]]");
}

TEST(ValueDeepCopy, MapsAndStructsKeepOrderAndName) {
  Value m = MapOf({{"z", List({})}, {"a", Int(1)}});
  Value mc = DeepCopy(m);
  EXPECT_EQ(mc.String(), "{\"z\": [], \"a\": 1}");
  Value z;
  ASSERT_TRUE(mc.AsMap()->Get("z", &z));
  z.AsList()->Push(Int(5));
  EXPECT_EQ(m.String(), "{\"z\": [], \"a\": 1}");

  Value s = Struct("P", {{"x", List({Int(1)})}, {"extra", Int(2)}}, {"x"});
  Value sc = DeepCopy(s);
  EXPECT_NE(s.Obj(), sc.Obj());
  EXPECT_EQ(sc.AsStruct()->TypeName(), "P");
  EXPECT_EQ(sc.AsStruct()->OrderSnapshot(), std::vector<std::string>{"x"});
  EXPECT_TRUE(Equal(s, sc));
  sc.AsStruct()->Set("extra", Int(3));
  EXPECT_FALSE(Equal(s, sc));
}

TEST(ValueDeepCopy, SharedKindsStayShared) {
  Value payload = List({Int(1)});
  Value ok = Ok(payload);
  Value fn = MakeBuiltin("f", 0, [](Args) { return Outcome(Value()); });
  Value it = MakeIter(MakeRef<StubIter>());
  Value type = TypeInfoValue(TypeStr());
  for (const Value& v : {ok, fn, it, type}) EXPECT_EQ(DeepCopy(v).Obj(), v.Obj()) << v.String();

  // A struct holding a shared handle is copied, the handle is not.
  Value handle = Struct("channel", {{"ch", it}}, {"ch"});
  Value hc = DeepCopy(handle);
  EXPECT_NE(hc.Obj(), handle.Obj());
  Value ch;
  ASSERT_TRUE(hc.AsStruct()->Get("ch", &ch));
  EXPECT_EQ(ch.Obj(), it.Obj());

  Value secret = Secret("pw");
  Value sc = DeepCopy(secret);
  EXPECT_NE(sc.Obj(), secret.Obj());
  EXPECT_TRUE(sc.AsStruct()->IsSecret());
  EXPECT_EQ(sc.String(), "***");
}

TEST(ValueDeepCopy, KeepsSharingAndCycles) {
  Value shared = List({Int(1)});
  Value src = List({shared, shared});
  Value copy = DeepCopy(src);
  Value a, b;
  ASSERT_TRUE(copy.AsList()->Get(0, &a));
  ASSERT_TRUE(copy.AsList()->Get(1, &b));
  EXPECT_EQ(a.Obj(), b.Obj());
  EXPECT_NE(a.Obj(), shared.Obj());

  Value cyc = List({Int(1)});
  cyc.AsList()->Push(cyc);
  Value cc = DeepCopy(cyc);
  Value self;
  ASSERT_TRUE(cc.AsList()->Get(1, &self));
  EXPECT_EQ(self.Obj(), cc.Obj());
  EXPECT_NE(cc.Obj(), cyc.Obj());
  EXPECT_TRUE(Equal(cc, cyc));
  // Break the cycles so the test does not leak them.
  cc.AsList()->Pop(&self);
  cyc.AsList()->Pop(&self);
}

TEST(ValueDeepCopy, DepthLimit) {
  Value ok_depth = NestedList(kMaxValueDepth);
  Value out;
  std::string err;
  ASSERT_TRUE(DeepCopyChecked(ok_depth, &out, &err)) << err;
  EXPECT_TRUE(Equal(out, ok_depth));

  Value too_deep = NestedList(kMaxValueDepth + 1);
  out = Int(7);
  EXPECT_FALSE(DeepCopyChecked(too_deep, &out, &err));
  EXPECT_NE(err.find(std::to_string(kMaxValueDepth)), std::string::npos) << err;
  EXPECT_TRUE(out.IsInt()) << "output untouched on failure";
  EXPECT_EQ(DeepCopy(too_deep).Obj(), too_deep.Obj());
}

// ---- Cycles and depth -----------------------------------------------------------------------

TEST(ValueCycles, StringMarksContainersAlreadyOnThePath) {
  Value l = List({Int(1)});
  l.AsList()->Push(l);
  EXPECT_EQ(l.String(), "[1, [...]]");

  Value m = NewMap();
  m.AsMap()->Set("self", m);
  EXPECT_EQ(m.String(), "{\"self\": {...}}");

  Value s = Struct("Node", {}, {"next"});
  s.AsStruct()->Set("next", s);
  EXPECT_EQ(s.String(), "Node{next: Node{...}}");

  Value a = List({});
  Value b = List({a});
  a.AsList()->Push(b);
  EXPECT_EQ(a.String(), "[[[...]]]");

  // Shared but acyclic values display in full.
  Value x = List({Int(1)});
  EXPECT_EQ(List({x, x}).String(), "[[1], [1]]");

  Value tmp;
  l.AsList()->Pop(&tmp);
  m.AsMap()->Delete("self");
  s.AsStruct()->Set("next", Value());
  a.AsList()->Pop(&tmp);
}

TEST(ValueCycles, EqualTerminates) {
  Value a = List({Int(1)});
  a.AsList()->Push(a);
  Value b = List({Int(1)});
  b.AsList()->Push(b);
  Value c = List({Int(2)});
  c.AsList()->Push(c);
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, c));

  Value ma = NewMap();
  ma.AsMap()->Set("k", ma);
  Value mb = NewMap();
  mb.AsMap()->Set("k", mb);
  EXPECT_TRUE(Equal(ma, mb));

  Value tmp;
  for (Value* v : {&a, &b, &c}) v->AsList()->Pop(&tmp);
  ma.AsMap()->Delete("k");
  mb.AsMap()->Delete("k");
}

TEST(ValueDepth, StringStopsAtTheLimit) {
  Value deep = NestedList(kMaxValueDepth + 5);
  const size_t n = kMaxValueDepth;
  EXPECT_EQ(deep.String(), std::string(n, '[') + "[...]" + std::string(n, ']'));

  Value r = Int(1);
  for (int i = 0; i < kMaxValueDepth + 5; ++i) r = Ok(r);
  std::string want;
  for (size_t i = 0; i < n; ++i) want += "Ok(";
  EXPECT_EQ(r.String(), want + "Ok(...)" + std::string(n, ')'));
}

TEST(ValueDepth, EqualHandlesVeryDeepValues) {
  Value a = NestedList(200000);
  Value b = NestedList(200000);
  EXPECT_TRUE(Equal(a, b));
  Value c = List({Int(1)});
  for (int i = 1; i < 200000; ++i) c = List({c});
  EXPECT_FALSE(Equal(a, c));
}

TEST(ValueDepth, DroppingAMillionDeepValueDoesNotCrash) {
  Value l = NestedList(1000000);
  Value weak = l;
  EXPECT_EQ(l.AsList()->RefCount(), 2u);
  weak = Value();
  EXPECT_EQ(l.AsList()->RefCount(), 1u);
  l = Value();
  EXPECT_TRUE(l.IsNull());

  Value r = Int(0);
  for (int i = 0; i < 1000000; ++i) r = Err(r);
  r = Value();
  Value m = NewMap();
  Value key = Str("in");
  for (int i = 0; i < 300000; ++i) {
    Value outer = NewMap();
    outer.AsMap()->Set(key, m);
    m = outer;
  }
  m = Value();
  EXPECT_TRUE(m.IsNull());
}

// ---- Payload objects ----------------------------------------------------------------------

TEST(ValueStr, LengthAndAsciiFlag) {
  Value a = Str("hello");
  EXPECT_EQ(a.AsStrObj()->size(), 5u);
  EXPECT_TRUE(a.AsStrObj()->ascii());
  Value u = Str("h\xc3\xa9");
  EXPECT_EQ(u.AsStrObj()->size(), 3u);
  EXPECT_FALSE(u.AsStrObj()->ascii());
  Value z = Str(std::string("a\0b", 3));
  EXPECT_EQ(z.S(), std::string_view("a\0b", 3));
  EXPECT_EQ(Str("").S(), "");
}

TEST(ValueList, LockedAccessors) {
  std::vector<Value> items = {Int(1), Int(2)};
  Value l = List(items);
  items.push_back(Int(3));
  ListObj* lo = l.AsList();
  EXPECT_EQ(lo->Len(), 2u);
  Value got;
  EXPECT_FALSE(lo->Get(2, &got));
  EXPECT_TRUE(lo->Set(1, Str("b")));
  EXPECT_FALSE(lo->Set(5, Int(0)));
  lo->Push(Int(3));
  ASSERT_TRUE(lo->Pop(&got));
  EXPECT_EQ(got.I(), 3);
  EXPECT_EQ(l.String(), "[1, b]");
  ASSERT_TRUE(lo->Pop(&got));
  ASSERT_TRUE(lo->Pop(&got));
  EXPECT_FALSE(lo->Pop(&got));
}

TEST(ValueMap, InsertionOrderWithDeletes) {
  Value m = NewMap();
  MapObj* mo = m.AsMap();
  for (const char* k : {"a", "b", "c"}) mo->Set(k, Str(k));
  mo->Set("a", Int(1));  // updating keeps the position
  EXPECT_EQ(m.String(), "{\"a\": 1, \"b\": b, \"c\": c}");
  EXPECT_TRUE(mo->Delete("b"));
  EXPECT_FALSE(mo->Delete("b"));
  EXPECT_FALSE(mo->Has("b"));
  mo->Set("b", Int(2));  // a re-added key goes last
  EXPECT_EQ(m.String(), "{\"a\": 1, \"c\": c, \"b\": 2}");
  EXPECT_EQ(mo->Len(), 3u);

  Value key = Str("shared-key");
  mo->Set(key, Int(4));
  auto keys = mo->Keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[3].Obj(), key.Obj());
  auto vals = mo->Values();
  EXPECT_EQ(List(vals).String(), "[1, c, 2, 4]");
  auto entries = mo->Entries();
  EXPECT_EQ(entries[1].first.S(), "c");
}

TEST(ValueMap, ManyDeletesKeepOrderAndLookups) {
  Value m = NewMap();
  MapObj* mo = m.AsMap();
  const int n = 5000;
  for (int i = 0; i < n; ++i) mo->Set(std::to_string(i), Int(i));
  for (int i = 0; i < n; ++i) {
    if (i % 7 != 0) {
      EXPECT_TRUE(mo->Delete(std::to_string(i)));
    }
  }
  std::vector<Value> keys = mo->Keys();
  ASSERT_EQ(keys.size(), static_cast<size_t>((n + 6) / 7));
  for (size_t j = 0; j < keys.size(); ++j) {
    EXPECT_EQ(keys[j].S(), std::to_string(j * 7));
    Value v;
    ASSERT_TRUE(mo->Get(keys[j].S(), &v));
    EXPECT_EQ(v.I(), static_cast<int64_t>(j * 7));
  }
  EXPECT_LE(mo->EntriesUnlocked().size(), 2 * keys.size() + 16) << "tombstones compacted";
  for (auto& k : keys) EXPECT_TRUE(mo->Delete(k.S()));
  EXPECT_EQ(mo->Len(), 0u);
  EXPECT_FALSE(m.IsTruthy());
}

// Checks a map against a list of (key, value) pairs in insertion order.
void ExpectSameAs(MapObj* mo, const std::vector<std::pair<std::string, int64_t>>& want) {
  ASSERT_EQ(mo->Len(), want.size());
  std::vector<std::pair<Value, Value>> got = mo->Entries();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first.S(), want[i].first);
    EXPECT_EQ(got[i].second.I(), want[i].second);
    Value v;
    ASSERT_TRUE(mo->Get(want[i].first, &v)) << want[i].first;
    EXPECT_EQ(v.I(), want[i].second);
  }
}

// Random sets, deletes and lookups against a plain model, on maps that start without
// room, with room made with them (also past the 65,535 entries a map holds in its own
// block) and small enough to stay unindexed, so every layout (searched by tag,
// indexed, grown out of the map's own block, compacted) is crossed.
TEST(ValueMap, RandomOperationsMatchAModel) {
  struct Case {
    size_t capacity;
    int keys;  // distinct keys drawn from
    int ops;
  };
  const Case cases[] = {
      {0, 6, 400}, {3, 20, 2000}, {16, 40, 4000}, {0, 300, 20000}, {70000, 50, 2000},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    Value m = NewMap(c.capacity);
    MapObj* mo = m.AsMap();
    std::vector<std::pair<std::string, int64_t>> model;
    for (int op = 0; op < c.ops; ++op) {
      std::string key = "k" + std::to_string(rng() % c.keys);
      auto at = std::find_if(model.begin(), model.end(), [&](auto& p) { return p.first == key; });
      switch (rng() % 3) {
        case 0:
        case 1:
          mo->Set(key, Int(op));
          if (at == model.end()) {
            model.emplace_back(key, op);
          } else {
            at->second = op;
          }
          break;
        default:
          EXPECT_EQ(mo->Delete(key), at != model.end()) << key;
          if (at != model.end()) model.erase(at);
      }
      Value v;
      EXPECT_EQ(mo->Get("absent", &v), false);
      if (op % 97 == 0) ExpectSameAs(mo, model);
    }
    ExpectSameAs(mo, model);
    // A copy into an empty map and into one that already holds some of the keys.
    Value copy = NewMap(1);
    copy.AsMap()->SetAllUnlocked(*mo);
    ExpectSameAs(copy.AsMap(), model);
    Value merged = NewMap();
    merged.AsMap()->Set("k1", Int(-1));
    merged.AsMap()->Set("first", Int(-2));
    merged.AsMap()->SetAllUnlocked(*mo);
    std::vector<std::pair<std::string, int64_t>> want = {{"k1", -1}, {"first", -2}};
    for (auto& [k, v] : model) {
      if (k == "k1") {
        want[0].second = v;
      } else {
        want.emplace_back(k, v);
      }
    }
    ExpectSameAs(merged.AsMap(), want);
  }
}

TEST(ValueStruct, FieldsAndOrder) {
  Value s = Struct("P", {{"x", Int(1)}, {"x", Int(2)}}, {"x"});
  StructObj* so = s.AsStruct();
  EXPECT_EQ(so->FieldCount(), 1u);
  EXPECT_EQ(s.String(), "P{x: 2}");
  so->Set("y", Int(3));  // new fields do not join the display order
  EXPECT_TRUE(so->Has("y"));
  EXPECT_EQ(s.String(), "P{x: 2}");
  Value y;
  ASSERT_TRUE(so->Get("y", &y));
  EXPECT_EQ(y.I(), 3);
  EXPECT_FALSE(so->Get("z", &y));
}

TEST(ValueTypes, BuiltInDescriptors) {
  struct Case {
    const Ref<TypeInfo>& t;
    const char* name;
    const char* kind;
  } cases[] = {
      {TypeStr(), "str", "builtin"},   {TypeInt(), "int", "builtin"},
      {TypeFloat(), "float", "builtin"}, {TypeBool(), "bool", "builtin"},
      {TypeUnit(), "unit", "struct"},  {TypeAny(), "any", "builtin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->name, c.name);
    EXPECT_EQ(c.t->kind, c.kind);
    EXPECT_FALSE(c.t->alias);
    EXPECT_TRUE(c.t->fields.empty());
  }
  EXPECT_EQ(TypeStr().get(), TypeStr().get());
}

// ---- Threads ---------------------------------------------------------------------------------

TEST(ValueThreads, PushWhileDisplayingASelfContainingList) {
  Value l = List({});
  l.AsList()->Push(l);
  constexpr int kPushes = 20000;
  std::atomic<bool> done{false};
  std::thread pusher([l, &done] {
    for (int i = 0; i < kPushes; ++i) l.AsList()->Push(Int(i));
    done = true;
  });
  // Every display is one consistent state of the list: itself, then 0, 1, ..., k-1.
  int displays = 0;
  while (!done || displays < 50) {
    std::string text = l.String();
    std::string want = "[[...]";
    for (size_t pos = 0, k = 0; (pos = text.find(", ", pos)) != std::string::npos; pos += 2, ++k) {
      want += ", " + std::to_string(k);
    }
    want += "]";
    ASSERT_EQ(text, want);
    ++displays;
  }
  pusher.join();
  EXPECT_EQ(l.AsList()->Len(), static_cast<size_t>(kPushes + 1));
  Value copy = DeepCopy(l);
  EXPECT_TRUE(Equal(copy, l));
  copy.AsList()->Set(0, Value());
  l.AsList()->Set(0, Value());
}

TEST(ValueThreads, MapWritesWhileComparingAndCopying) {
  Value m = NewMap();
  std::atomic<bool> done{false};
  std::thread writer([m, &done] {
    for (int i = 0; i < 20000; ++i) {
      std::string k = std::to_string(i % 64);
      if (i % 3 == 0) {
        m.AsMap()->Delete(k);
      } else {
        m.AsMap()->Set(k, List({Int(i)}));
      }
    }
    done = true;
  });
  int rounds = 0;
  while (!done || rounds < 50) {
    Value c = DeepCopy(m);
    std::string text = m.String();
    ASSERT_EQ(text.front(), '{');
    ASSERT_EQ(text.back(), '}');
    ASSERT_TRUE(Equal(c, DeepCopy(c)));
    ++rounds;
  }
  writer.join();
  EXPECT_TRUE(Equal(DeepCopy(m), m));
}

}  // namespace
}  // namespace vorn::runtime
