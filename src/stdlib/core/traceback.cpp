// The `traceback` package: one-line texts of error values. Despite the name no call
// stack is shown: the line holds an error's kind and message only.
#include <utf8proc.h>

#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// The character starting at byte i and its width; an invalid byte is one wide and no
// space.
utf8proc_int32_t charAt(std::string_view s, size_t i, size_t* width) {
  utf8proc_int32_t c = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  *width = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? c : -1;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  size_t width = 0;
  while (begin < s.size() && isWhiteSpace(charAt(s, begin, &width))) begin += width;
  size_t end = begin;
  for (size_t i = begin; i < s.size(); i += width) {
    if (!isWhiteSpace(charAt(s, i, &width))) end = i + width;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string fieldText(const runtime::StructObj* s, std::string_view name) {
  Value v;
  return s->Get(name, &v) ? v.String() : std::string();
}

std::string formatTrace(const Value& v) {
  if (v.IsResult()) {
    const runtime::ResultObj* r = v.AsResult();
    return r->ok ? std::string() : formatTrace(r->err);
  }
  if (v.IsStruct() && !v.AsStruct()->IsSecret()) {
    const runtime::StructObj* s = v.AsStruct();
    std::string msg = s->Has("msg") ? fieldText(s, "msg") : fieldText(s, "message");
    std::string kind = fieldText(s, "kind");
    if (!msg.empty()) return kind.empty() ? "Error: " + msg : "Error(" + kind + "): " + msg;
  }
  std::string text = trimSpace(v.String());
  return text.empty() ? "Error" : text;
}

bool isErr(Args a) { return !a.empty() && a[0].IsResult() && !a[0].AsResult()->ok; }

}  // namespace

Value packageTraceback() {
  Value m = pkg();
  set(
      m, "format",
      [](Args a) { return Outcome(runtime::Str(a.empty() ? std::string() : formatTrace(a[0]))); },
      1);
  set(
      m, "is_err", [](Args a) { return Outcome(runtime::Bool(isErr(a))); }, 1);
  set(
      m, "err_msg",
      [](Args a) { return isErr(a) ? Outcome(runtime::Str(formatTrace(a[0]))) : Outcome(Value()); },
      1);
  return m;
}

}  // namespace vorn::stdlib
