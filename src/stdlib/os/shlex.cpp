// The `shlex` package: POSIX-shell style splitting of a line into words, and quoting
// that turns any text into one literal shell word.
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// False for an unclosed quote or a trailing backslash.
bool shlexSplit(std::string_view s, std::vector<std::string>* out) {
  bool inSingle = false;
  bool inDouble = false;
  bool escape = false;
  bool hadToken = false;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (escape) {
      cur.push_back(c);
      escape = false;
      hadToken = true;
    } else if (inSingle) {
      if (c == '\'') {
        inSingle = false;
      } else {
        cur.push_back(c);
      }
      hadToken = true;
    } else if (inDouble) {
      if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$')) {
        escape = true;
      } else if (c == '"') {
        inDouble = false;
      } else {
        cur.push_back(c);
      }
      hadToken = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (hadToken) {
        out->push_back(std::move(cur));
        cur.clear();
        hadToken = false;
      }
    } else if (c == '"') {
      inDouble = true;
      hadToken = true;
    } else if (c == '\'') {
      inSingle = true;
      hadToken = true;
    } else if (c == '\\') {
      escape = true;
      hadToken = true;
    } else {
      cur.push_back(c);
      hadToken = true;
    }
  }
  if (inSingle || inDouble || escape) return false;
  if (hadToken) out->push_back(std::move(cur));
  return true;
}

// Bytes that mean nothing to a POSIX shell in any position of a word. Everything else —
// glob characters, braces, tilde, history "!", comment "#", white space, quotes and
// every non-ASCII byte — makes the word quoted, so it always stays one literal word.
bool safeByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '_':
    case '-':
      return true;
    default:
      return false;
  }
}

std::string shlexQuote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) safe = safe && safeByte(static_cast<unsigned char>(c));
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

Value packageShlex() {
  Value m = pkg();
  set(
      m, "split",
      [](Args args) -> Outcome {
        if (args.empty()) return errRes("shlex.split(s)", "shlex");
        std::vector<std::string> words;
        if (!shlexSplit(args[0].String(), &words)) return errRes("invalid syntax", "shlex");
        std::vector<Value> out;
        for (std::string& w : words) out.push_back(runtime::Str(w));
        return runtime::Ok(runtime::List(std::move(out)));
      },
      1);
  set(
      m, "quote",
      [](Args args) -> Outcome {
        return runtime::Str(args.empty() ? "''" : shlexQuote(args[0].String()));
      },
      1);
  set(
      m, "join",
      [](Args args) -> Outcome {
        if (args.empty() || !args[0].IsList()) return runtime::Str("");
        std::string out;
        bool first = true;
        for (const Value& v : args[0].AsList()->Snapshot()) {
          if (!first) out.push_back(' ');
          first = false;
          out += shlexQuote(v.String());
        }
        return runtime::Str(out);
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
