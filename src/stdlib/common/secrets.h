// Secret records as host code makes and opens them, and the one set of rules every
// package keeps for credentials:
// - where a member exists to deliver a credential (a connection string, a URL, a
//   credential header, a key or password option) a Secret is unwrapped at the last
//   moment and never shown;
// - where a value would be sent or stored as data (a body, a message, a key, a
//   parameter, a file's content) a Secret is refused with kSecretAsData, never sent as
//   its display form;
// - a URL or connection string is shown only with its password written as "***".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn::stdlib {

// A new Secret record holding `text`.
runtime::Value makeSecret(std::string_view text);

// The text of a Secret record, or the display form of any other value ("***" for a
// Secret that has no value field). Never fails.
std::string SecretString(const runtime::Value& v);

bool isSecret(const runtime::Value& v);

// ---- Secrets given as data ------------------------------------------------------------

inline constexpr std::string_view kSecretAsData =
    "a Secret cannot be sent as data; unwrap it first";

// Whether v is a Secret or holds one anywhere inside: list items, map values, struct
// fields, Result payloads. Containers met again inside themselves are looked at once.
bool holdsSecret(const runtime::Value& v);
// Whether any of the values holds a Secret.
bool holdsSecret(runtime::Args values);

// The Err result of a Secret given as data, of kind `kind`.
runtime::Value secretAsData(std::string_view kind);

// The message with every appearance of a credential (a password or token given as an
// option) of four bytes or more written as "***".
std::string hideCredential(std::string_view message, std::string_view credential);

// ---- Connection strings ---------------------------------------------------------------

enum class UserInfo { kKeepUser, kDrop };

// A URL or connection string as it may be shown: the password of its user information
// (RFC 3986; in a text without "://", the part before the last "@") and the value of
// every "password=" setting written as "***". kDrop leaves the whole user information
// out. A text with neither is returned unchanged.
std::string redactURL(std::string_view url, UserInfo mode = UserInfo::kKeepUser);

// A URL or connection string a package connects with: the text it dials and the only
// form in which it is ever shown.
class ConnTarget {
 public:
  ConnTarget() = default;
  // A Secret gives its text and is shown as "***"; any other value gives its display
  // form, shown through redactURL.
  explicit ConnTarget(const runtime::Value& v);
  // A text the host chose (a default, an environment setting); `secret` when it came
  // out of a Secret. `mode` says how a text that is not secret is shown.
  explicit ConnTarget(std::string text, bool secret = false, UserInfo mode = UserInfo::kKeepUser);

  const std::string& text() const { return text_; }
  const std::string& shown() const { return shown_; }
  bool secret() const { return secret_; }

  // The message with every appearance of the text (or of its redactURL form, as other
  // clients show it) written in its shown form and every password in it as "***": for
  // the errors of clients that quote what they were given.
  std::string Scrub(std::string_view message) const;
  // An Err result whose Error record's message is scrubbed, in place; any other value
  // unchanged. For records the package has just made and no script has seen.
  runtime::Value ScrubErr(runtime::Value result) const;

 private:
  std::string text_;
  std::string redacted_;  // redactURL(text_)
  std::string shown_;
  std::vector<std::string> passwords_;
  bool secret_ = false;
};

}  // namespace vorn::stdlib
