/*
 * Tests the error records that scripts handle and the errors the host passes around itself. A
 * record is a struct value named "Error", made by NewError, NewErrorCode or by hand, then given
 * context by WrapError, a place by ErrorWithLocation and reduced to text by ErrorMessage. Besides
 * the fields, many checks compare object pointers, because these functions must link or return
 * existing values and leave their input unchanged. The last test covers ExitSignal, how IsExit
 * recognizes it, and Outcome.
 */
#include "runtime/errors.h"

#include <gtest/gtest.h>

namespace vorn::runtime {
namespace {

// A missing field is recorded as a failure but does not stop the test; the caller then goes on
// with whatever Get left in the value.
Value Field(const Value& rec, std::string_view name) {
  Value v;
  EXPECT_TRUE(rec.AsStruct()->Get(name, &v)) << "missing field " << name;
  return v;
}

TEST(ErrorRecord, NewErrorLayout) {
  // An empty kind becomes "user", and the fields that were not given are present as null instead
  // of missing.
  Value e = NewError("boom", "");
  ASSERT_TRUE(IsError(e));
  EXPECT_EQ(e.String(), "Error{message: boom, kind: user, code: null, cause: null, at: null}");
  EXPECT_EQ(Err(e).String(),
            "Err(Error{message: boom, kind: user, code: null, cause: null, at: null})");
  // The order is part of the layout, since the printed form follows it.
  EXPECT_EQ(e.AsStruct()->OrderSnapshot(),
            (std::vector<std::string>{"message", "kind", "code", "cause", "at"}));

  // An empty message is kept as an empty str, not turned into null.
  Value empty = NewError("", "db");
  EXPECT_TRUE(Field(empty, "message").IsStr());
  EXPECT_EQ(Field(empty, "message").S(), "");
  EXPECT_EQ(Field(empty, "kind").S(), "db");

  Value coded = NewErrorCode("nf", "http", Int(404));
  EXPECT_EQ(coded.String(), "Error{message: nf, kind: http, code: 404, cause: null, at: null}");
}

TEST(ErrorRecord, IsError) {
  // The struct's name alone decides, in exact case: a record without fields counts, while "error"
  // in lowercase does not. An Err holding a record is a result, not an error itself.
  EXPECT_TRUE(IsError(Struct("Error", {}, {})));
  EXPECT_FALSE(IsError(Struct("error", {{"message", Str("x")}}, {"message"})));
  EXPECT_FALSE(IsError(Err(NewError("x", ""))));
  EXPECT_FALSE(IsError(Str("Error")));
  EXPECT_FALSE(IsError(Value()));
}

TEST(ErrorWrap, Cases) {
  Value located = NewError("boom", "io");
  located.AsStruct()->Set("at", Str("main.vn:3"));
  Value no_message = Struct("Error", {{"kind", Str("db")}}, {"kind"});

  // The last four members are the expected fields. An error's message is joined to the context, so
  // 5 under "c" gives "c: 5"; without a message the context stands alone, or "error" if that is
  // empty too. The kind is carried over only if it is a non-empty str, otherwise it becomes
  // "wrap", and code and at are taken from the cause when it has them.
  struct Case {
    const char* name;
    Value cause;
    std::string context;
    std::string message;
    std::string kind;
    Value code;
    Value at;
  } cases[] = {
      {"record", NewErrorCode("boom", "io", Int(404)), "loading", "loading: boom", "io", Int(404),
       Value()},
      {"record, no context", NewError("boom", "io"), "", "boom", "io", Value(), Value()},
      {"str cause", Str("x"), "loading", "loading", "wrap", Value(), Value()},
      {"str cause, no context", Str("x"), "", "error", "wrap", Value(), Value()},
      {"result cause", Ok(Int(1)), "ctx", "ctx", "wrap", Value(), Value()},
      {"kind carried over", NewError("m", "user"), "c", "c: m", "user", Value(), Value()},
      {"kind is empty str", Struct("Error", {{"message", Str("m")}, {"kind", Str("")}}, {}), "c",
       "c: m", "wrap", Value(), Value()},
      {"kind is an int", Struct("Error", {{"message", Str("m")}, {"kind", Int(3)}}, {}), "c",
       "c: m", "wrap", Value(), Value()},
      {"message not a str", Struct("Error", {{"message", Int(5)}}, {}), "c", "c: 5", "wrap",
       Value(), Value()},
      {"no message field", no_message, "ctx", "ctx", "db", Value(), Value()},
      {"no message field, no context", no_message, "", "error", "db", Value(), Value()},
      {"set at is copied", located, "up", "up: boom", "io", Value(), Str("main.vn:3")},
      {"secret message", Struct("Error", {{"message", Struct("Secret", {}, {})}}, {}), "c",
       "c: ***", "wrap", Value(), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value w = WrapError(c.cause, c.context);
    ASSERT_TRUE(IsError(w));
    EXPECT_EQ(Field(w, "message").S(), c.message);
    EXPECT_EQ(Field(w, "kind").S(), c.kind);
    EXPECT_TRUE(Equal(Field(w, "code"), c.code)) << Field(w, "code").String();
    EXPECT_TRUE(Equal(Field(w, "at"), c.at)) << Field(w, "at").String();
    Value cause = Field(w, "cause");
    EXPECT_EQ(cause.kind(), c.cause.kind());
    // A value backed by an object must be the very same object in the wrapper; one without an
    // object can only be compared by content.
    if (cause.Obj() != nullptr) {
      EXPECT_EQ(cause.Obj(), c.cause.Obj()) << "the cause is linked, not copied";
    } else {
      EXPECT_TRUE(Equal(cause, c.cause));
    }
  }
}

TEST(ErrorWrap, LeavesTheCauseUnchanged) {
  Value cause = NewErrorCode("boom", "io", Str("E1"));
  std::string before = cause.String();
  Value w = WrapError(cause, "ctx");
  EXPECT_EQ(cause.String(), before);
  // The cause's old text appears whole inside the new one, while its kind and code are also lifted
  // to the outer record.
  EXPECT_EQ(w.String(),
            "Error{message: ctx: boom, kind: io, code: E1, cause: " + before + ", at: null}");
}

TEST(ErrorLocation, FirstLocationWins) {
  Value e = NewError("boom", "");
  // Recording a place makes a new record, as the original may be held elsewhere and must keep its
  // null "at".
  Value first = ErrorWithLocation(e, "a.vn:1 in main");
  EXPECT_NE(first.Obj(), e.Obj());
  EXPECT_TRUE(Field(e, "at").IsNull()) << "the original is not changed";
  EXPECT_EQ(Field(first, "at").S(), "a.vn:1 in main");
  Value second = ErrorWithLocation(first, "b.vn:9");
  // With a place already set there is nothing to add, so the same object comes back instead of a
  // copy.
  EXPECT_EQ(second.Obj(), first.Obj());
  EXPECT_EQ(Field(second, "at").S(), "a.vn:1 in main");
}

TEST(ErrorLocation, ReturnsTheValueItselfWhenNothingToRecord) {
  Value e = NewError("boom", "");
  Value err_result = Err(e);
  // This struct has an empty "at" field as well, but its name is not "Error", so it must be left
  // alone.
  Value plain = Struct("Oops", {{"at", Value()}}, {"at"});
  EXPECT_EQ(ErrorWithLocation(e, "").Obj(), e.Obj());
  EXPECT_EQ(ErrorWithLocation(err_result, "a.vn:1").Obj(), err_result.Obj());
  EXPECT_EQ(ErrorWithLocation(plain, "a.vn:1").Obj(), plain.Obj());
  Value s = ErrorWithLocation(Str("x"), "a.vn:1");
  EXPECT_EQ(s.S(), "x");
}

TEST(ErrorLocation, EmptyLocationIsReplacedAndOrderGainsAt) {
  Value cause = List({Int(1)});
  // The "at" field holds an empty str, which counts as no place, and it is absent from the order,
  // so the record prints without it. Recording a place fills that field, which keeps the count at
  // three, and adds it to the order.
  Value e = Struct("Error", {{"message", Str("m")}, {"cause", cause}, {"at", Str("")}},
                   {"message", "cause"});
  Value located = ErrorWithLocation(e, "x.vn:2");
  EXPECT_EQ(located.String(), "Error{message: m, cause: [1], at: x.vn:2}");
  EXPECT_EQ(Field(located, "cause").Obj(), cause.Obj()) << "fields are shared, not copied";
  EXPECT_EQ(located.AsStruct()->FieldCount(), 3u);
  EXPECT_EQ(e.String(), "Error{message: m, cause: [1]}");

  Value without_at = Struct("Error", {{"message", Str("m")}}, {"message"});
  EXPECT_EQ(ErrorWithLocation(without_at, "y.vn:1").String(), "Error{message: m, at: y.vn:1}");
}

TEST(ErrorMessageOf, Cases) {
  Value deep = NewError("deep", "");
  // With 100000 nested Err layers, unwrapping by recursion could exhaust the stack.
  for (int i = 0; i < 100000; ++i) deep = Err(deep);
  // Err layers are peeled off until something else appears: Err(Ok(2)) stops at the Ok and gives
  // "Ok(2)". A record then yields its message, or its full printed form if it has none, and other
  // values print as themselves.
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {NewError("boom", "io"), "boom"},
      {Err(Str("disk full")), "disk full"},
      {Err(NewError("bad", "")), "bad"},
      {Err(Err(NewError("inner", ""))), "inner"},
      {deep, "deep"},
      {Ok(Int(1)), "Ok(1)"},
      {Err(Ok(Int(2))), "Ok(2)"},
      {Struct("Error", {{"kind", Str("x")}}, {"kind"}), "Error{kind: x}"},
      {Struct("Error", {{"message", Int(7)}}, {}), "7"},
      {Int(5), "5"},
      {Value(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(c.v), c.text);
}

TEST(HostErrors, ExitSignal) {
  EXPECT_EQ(ExitSignal(3, "").Message(), "exit 3");
  EXPECT_EQ(ExitSignal(-1, "").Message(), "exit -1");
  EXPECT_EQ(ExitSignal(3, "bye").Message(), "bye");

  // Starting from -7 shows that IsExit writes the code both ways: 4 for the signal, then 0 when
  // the error is not an exit.
  int64_t code = -7;
  HostErr sig = std::make_shared<ExitSignal>(4, "");
  EXPECT_TRUE(IsExit(sig, &code));
  EXPECT_EQ(code, 4);

  // The text matches what an exit signal with code 4 would say, so this checks that the type
  // decides and not the message.
  HostErr plain = MakeError("exit 4");
  EXPECT_EQ(plain->Message(), "exit 4");
  EXPECT_FALSE(IsExit(plain, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(IsExit(nullptr, &code));

  Outcome ok(Int(1));
  EXPECT_TRUE(ok.ok());
  Outcome failed(sig);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(IsExit(failed.err, &code));
}

}  // namespace
}  // namespace vorn::runtime
