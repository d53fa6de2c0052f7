// The request routine behind the client members of the `http` package, and the text
// forms the HTTP-facing packages share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/env.h"
#include "runtime/value.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/secrets.h"

namespace vorn::httpc {

using HeaderTable = std::vector<std::pair<std::string, std::string>>;

// Sends one request with the script's options (deadlines, retries, circuit breaker,
// multipart form, insecure TLS) and gives Ok(Response) or Err of kind "http" or
// "cancel". `headers` null: the "headers" option is read.
runtime::Value DoRequest(runtime::Env* env, std::string_view method, const stdlib::ConnTarget& url,
                         std::string body, const HeaderTable* headers, const runtime::Value& opts);

struct Request;

// Sets the table's headers on the request under their canonical names; names that
// differ only in case collapse into one header, the later entry winning.
void SetHeaders(HeaderTable table, Request* req);

// The default text form of plain data: strings unchanged, "<nil>", [a b], map[k:v].
std::string FmtSprint(const stdlib::Plain& p);

// A "headers" value (a map or non-secret struct) as a header table; false when it is
// neither. A header given as a Secret delivers a credential: its text is sent and its
// canonical name joins *credentials. A Secret inside any other header value is refused:
// false with *err set.
bool HeadersOf(const runtime::Value& v, HeaderTable* out, std::vector<std::string>* credentials,
               std::string* err);

}  // namespace vorn::httpc
