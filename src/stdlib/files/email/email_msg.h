// Messages of the `email` package: reading (email.cpp), building (email.cpp) and the
// SMTP send of email_smtp.cpp, which shares the header filter and the date form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib::email {

struct Message {
  std::vector<std::pair<std::string, std::string>> headers;  // canonical name, first value
  std::string body;
};

// Reads the header block and the body; the body may be at most 8 MiB.
bool readMessage(std::string_view raw, Message* out, std::string* err);
std::string headerValue(const Message& m, std::string_view key);
// "content-type" as "Content-Type"; a name with characters outside a token unchanged.
std::string canonicalKey(std::string_view k);

struct Fields {
  std::string from;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
};

// The message text; false when a header would hold a line break.
bool buildMessage(const Fields& f, std::string* out, std::string* err);

// Without NUL, CR and LF; invalid UTF-8 bytes as U+FFFD.
std::string headerSafe(std::string_view s);
bool lineBreakIn(std::string_view s);
// Now, local time, in the RFC 5322 date form.
std::string dateNow();

// The `send` member.
runtime::Outcome sendMember(runtime::Env* env, runtime::Args a);

}  // namespace vorn::stdlib::email
