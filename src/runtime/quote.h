// The one quoting of text in messages and displays, used by every layer: the text in
// double quotes with Go's %q escapes, so a name holding control characters, invalid
// UTF-8 or invisible code points shows what it holds.
#pragma once

#include <string>
#include <string_view>

namespace vorn::runtime {

// `s` double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for a byte
// that is not valid UTF-8 or a non-printable ASCII character, \uNNNN / \UNNNNNNNN for
// other non-printable code points; printable characters, ASCII space included, stay.
std::string QuoteString(std::string_view s);
// Appends QuoteString(s) to *out.
void AppendQuoted(std::string_view s, std::string* out);

}  // namespace vorn::runtime
