// The `test` package: the assertions of test functions and the skip. A failed
// assertion is a host error whose text is the failure message, so it ends the test
// function at once, like a runtime error; an assertion that holds gives unit.
#include "stdlib/core/test.h"

#include <cmath>
#include <memory>
#include <string>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// An absolute tolerance that is not scaled to the operands: 1e12 and 1e12 + 1 differ by 1 and fail
// under it.
constexpr double kDefaultEps = 1e-9;

// The failing assertions leave through here with a plain host error; testSkip builds a TestSkip
// instead.
Outcome failWith(std::string message) { return Outcome(runtime::MakeError(std::move(message))); }

Outcome holds() { return Outcome(runtime::Unit()); }

// The display text of an optional argument; "" when it is missing.
std::string displayArg(Args args, size_t i) { return i < args.size() ? args[i].String() : ""; }

Outcome testEq(Args args) {
  // Too few arguments fail with the call's signature as the message, so a malformed call never
  // counts as an assertion that holds.
  if (args.size() < 2) return failWith("test.eq(got, want)");
  if (runtime::Equal(args[0], args[1])) return holds();
  return failWith("test.eq: got " + args[0].String() + ", want " + args[1].String());
}

Outcome testNe(Args args) {
  if (args.size() < 2) return failWith("test.ne(a, b)");
  if (!runtime::Equal(args[0], args[1])) return holds();
  return failWith("test.ne: both equal " + args[0].String());
}

Outcome testIsTrue(Args args) {
  if (args.empty()) return failWith("test.is_true: value is falsey");
  if (args[0].IsTruthy()) return holds();
  return failWith("test.is_true: got " + args[0].String());
}

Outcome testIsFalse(Args args) {
  if (args.empty()) return failWith("test.is_false(v)");
  if (!args[0].IsTruthy()) return holds();
  return failWith("test.is_false: got " + args[0].String());
}

Outcome testOk(Args args) {
  if (args.empty()) return failWith("test.ok(result)");
  // The kind is checked before AsResult because the pointer it gives is dereferenced right after.
  if (!args[0].IsResult()) {
    return failWith(std::string("test.ok: not a Result (got ") + args[0].KindName() + ")");
  }
  const runtime::ResultObj* r = args[0].AsResult();
  if (r->ok) return holds();
  return failWith("test.ok: Err(" + r->err.String() + ")");
}

Outcome testErr(Args args) {
  if (args.empty()) return failWith("test.err(result)");
  if (!args[0].IsResult()) return failWith("test.err: not a Result");
  const runtime::ResultObj* r = args[0].AsResult();
  if (!r->ok) return holds();
  return failWith("test.err: got Ok(" + r->val.String() + ")");
}

// A list is searched item by item with runtime::Equal; any other haystack is compared as display
// text, so there the needle matches as a substring.
Outcome testContains(Args args) {
  if (args.size() < 2) return failWith("test.contains(haystack, needle)");
  const Value& hay = args[0];
  const Value& needle = args[1];
  if (hay.IsList()) {
    for (const Value& item : hay.AsList()->Snapshot()) {
      if (runtime::Equal(item, needle)) return holds();
    }
    return failWith("test.contains: " + needle.String() + " not in list");
  }
  std::string text = hay.String();
  std::string part = needle.String();
  // An empty needle text is found at position 0, so it holds for every haystack that is not a
  // list.
  if (text.find(part) != std::string::npos) return holds();
  return failWith("test.contains: " + runtime::QuoteString(part) + " not in " +
                  runtime::QuoteString(text));
}

Outcome testApprox(Args args) {
  if (args.size() < 2) return failWith("test.approx(a, b, eps?)");
  double a = 0;
  double b = 0;
  if (!asFloat64(args[0], &a) || !asFloat64(args[1], &b)) {
    return failWith("test.approx: need numbers");
  }
  double eps = kDefaultEps;
  double given = 0;
  // A third argument that is no number, NaN, zero or negative is passed over and the default
  // stays, so an eps of 0 means 1e-9 and not an exact comparison.
  if (args.size() > 2 && asFloat64(args[2], &given) && given > 0) eps = given;
  // Two infinities of the same sign give a NaN difference. The test below is written as !(diff >
  // eps), not diff <= eps, so that this pair still holds.
  double diff = std::fabs(a - b);
  // A NaN on either side is never close to anything; without this check the
  // comparison below would let it pass.
  if (!std::isnan(a) && !std::isnan(b) && !(diff > eps)) return holds();
  return failWith("test.approx: |" + runtime::FormatFloat(a) + " - " + runtime::FormatFloat(b) +
                  "| = " + runtime::FormatFloat(diff) + " > " + runtime::FormatFloat(eps));
}

Outcome testFail(Args args) {
  std::string msg = displayArg(args, 0);
  return failWith(msg.empty() ? "test.fail" : "test.fail: " + msg);
}

Outcome testAssert(Args args) {
  // A missing condition counts as falsey and fails; the message is the second argument.
  if (!args.empty() && args[0].IsTruthy()) return holds();
  std::string msg = displayArg(args, 1);
  return failWith(msg.empty() ? "test.assert failed" : "test.assert: " + msg);
}

// The skip travels as an error, so it ends the test function as a failure would; IsTestSkip is
// what tells the two apart.
Outcome testSkip(Args args) {
  std::string msg = displayArg(args, 0);
  return Outcome(std::make_shared<TestSkip>(msg.empty() ? "skipped" : msg));
}

Outcome testIsNull(Args args) {
  if (args.empty()) return failWith("test.is_null: got missing");
  if (args[0].IsNull()) return holds();
  return failWith("test.is_null: got " + args[0].String());
}

}  // namespace

// IsTestSkip cuts the reason out of this text by the marker's length, so nothing may stand between
// the marker and the reason.
std::string TestSkip::Message() const {
  return std::string(kTestSkipMarker) + (Msg.empty() ? "skipped" : Msg);
}

// Clearing `msg` first means that each path returning false leaves it empty.
bool IsTestSkip(const runtime::HostErr& err, std::string* msg) {
  msg->clear();
  if (err == nullptr) return false;
  // The type is tried first because it gives the reason exactly. Once the error has been turned
  // into another type, only its text is left to search.
  if (const auto* skip = dynamic_cast<const TestSkip*>(err.get())) {
    *msg = skip->Msg;
    return true;
  }
  std::string text = err->Message();
  size_t at = text.find(kTestSkipMarker);
  if (at == std::string::npos) return false;
  *msg = text.substr(at + kTestSkipMarker.size());
  return true;
}

Value packageTest() {
  Value m = pkg();
  set(m, "eq", testEq, 2);
  // An alias is made by reading the stored function back and storing it under the second name, so
  // this has to follow the set of "eq".
  Value eq;
  m.AsMap()->Get("eq", &eq);
  m.AsMap()->Set("equal", eq);
  set(m, "ne", testNe, 2);
  set(m, "is_true", testIsTrue, 1);
  // "ok_bool" is is_true under another name: it tests truthiness, whereas "ok" accepts nothing but
  // a Result.
  Value isTrue;
  m.AsMap()->Get("is_true", &isTrue);
  m.AsMap()->Set("ok_bool", isTrue);
  set(m, "is_false", testIsFalse, 1);
  set(m, "ok", testOk, 1);
  set(m, "err", testErr, 1);
  set(m, "contains", testContains, 2);
  set(m, "approx", testApprox, 3);
  set(m, "fail", testFail, 1);
  set(m, "assert", testAssert, 2);
  set(m, "skip", testSkip, 1);
  set(m, "is_null", testIsNull, 1);
  return m;
}

}  // namespace vorn::stdlib
