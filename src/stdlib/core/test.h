// The skip signal of the `test` package, shared with the host's test runner: the
// error `test.skip` raises and the check that recognises it again, also once the
// machine has carried it on as the text of a runtime error.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace vorn::stdlib {

// The marker every skip's text begins with.
inline constexpr std::string_view kTestSkipMarker = "vorn:test:skip:";

// The error a skipped test ends with; `Msg` is the reason.
class TestSkip : public runtime::HostError {
 public:
  explicit TestSkip(std::string msg) : Msg(std::move(msg)) {}
  // The marker, then `Msg`, or "skipped" when `Msg` is empty.
  std::string Message() const override;
  std::string Msg;
};

// Whether `err` is a skip, and its message: a TestSkip's own `Msg`, or the text after
// the first marker in the error's text. False (and "") for no error or any other.
bool IsTestSkip(const runtime::HostErr& err, std::string* msg);

}  // namespace vorn::stdlib
