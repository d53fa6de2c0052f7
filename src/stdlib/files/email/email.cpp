// The `email` package: reading an RFC 5322 message into a map, writing a plain-text
// message with MIME-encoded headers and body, and sending one over SMTP (email_smtp.cpp).
// A header text holding a line break is refused rather than written, so no value can
// add headers of its own.
#include <ctime>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/codec.h"
#include "stdlib/files/email/email_msg.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace email {

namespace {

// Measured by readMessage on the bytes after the blank line; the header block does not count.
constexpr size_t kMaxBody = 8388608;

// The characters allowed in a header name token; a colon, a space and non-ASCII bytes are not
// among them, which makes canonicalKey leave such a name alone.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool nonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// RFC 2047 "B" encoded words of at most 75 characters, cut only between characters.
std::string encodedWords(std::string_view s) {
  // 45 is a multiple of 3, so a full piece encodes without padding: 60 characters plus 12 of
  // framing make 72, under the limit of 75.
  constexpr size_t kMaxRaw = 45;  // 60 base64 characters + "=?utf-8?b?" + "?="
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // If the cut falls on a UTF-8 continuation byte, the next line moves it back: after 44 letters
    // and a two-byte character, 45 becomes 44. At least one byte is always taken, so the loop
    // advances even on malformed input.
    size_t end = std::min(s.size(), i + kMaxRaw);
    while (end < s.size() && end > i + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // A line break and a space fold the header; readers drop the white space between neighbouring
    // encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + codec::base64Encode(s.substr(i, end - i), codec::B64Alphabet::kStd) + "?=";
    i = end;
  }
  return out;
}

// An address list with each non-ASCII display name encoded; the addresses stay as given.
std::string encodeAddresses(std::string_view list) {
  // A pure ASCII list is returned untouched, spacing included; the splitting below trims each
  // entry.
  if (!nonAscii(list)) return std::string(list);
  std::string out;
  size_t i = 0;
  // `<=` lets the piece after the last comma be handled; `i` then becomes size + 1 and the loop
  // ends.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string item = trimSpace(list.substr(i, comma - i));
    size_t lt = item.rfind('<');
    // Finding '<' comes first because it proves the item is not empty, which back() needs.
    if (lt != std::string::npos && item.back() == '>' && nonAscii(item.substr(0, lt))) {
      std::string name = trimSpace(item.substr(0, lt));
      // The quotes go because an encoded word is not recognised inside a quoted string.
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      item = encodedWords(name) + " " + item.substr(lt);
    }
    if (!out.empty()) out += ", ";
    out += item;
    i = comma + 1;
  }
  return out;
}

// Quoted-printable (RFC 2045) with CRLF line ends, for bodies that are not plain 7-bit.
std::string quotedPrintable(std::string_view body) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t col = 0;
  auto put = [&](std::string_view piece) {
    // 75 characters plus the soft break's '=' make the 76 a line may hold. Pieces go in whole, so
    // an escape such as =C3 is never split across lines.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    // The carriage return of a pair is skipped and the line feed writes both, so "\n" and "\r\n"
    // come out alike. A lone carriage return becomes =0D.
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    // A space or tab that ends a line or the body must be escaped, as =20 or =09, because mail
    // systems may strip trailing white space.
    bool lineEnd = i + 1 == body.size() || body[i + 1] == '\n' || (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
    bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    if (plain) {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      // The high and low four bits give the two digits: '=' itself, 0x3D, becomes =3D.
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// True for 8-bit bytes, NUL, or a line over 998 characters, the most a mail line may hold before
// its line end. A carriage return counts towards the length.
bool needsEncoding(std::string_view body) {
  size_t line = 0;
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return true;
    line = c == '\n' ? 0 : line + 1;
    if (line > 998) return true;
  }
  return false;
}

}  // namespace

// Upper-cases the first letter and those after a hyphen and lower-cases the others: "x-mailer-ID"
// becomes "X-Mailer-Id". readMessage stores names in this form, which lets it find repeats by
// plain comparison.
std::string canonicalKey(std::string_view k) {
  for (char c : k) {
    if (!tokenChar(c)) return std::string(k);
  }
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Collects a header with its folded lines in `pending` and stores it through `flush` once the next
// header, the blank line or the end of the text shows it is complete. On failure *out may already
// hold earlier headers.
bool readMessage(std::string_view raw, Message* out, std::string* err) {
  size_t pos = 0;
  auto nextLine = [&](std::string* line) {
    if (pos >= raw.size()) return false;
    size_t nl = raw.find('\n', pos);
    size_t end = nl == std::string_view::npos ? raw.size() : nl;
    *line = std::string(raw.substr(pos, end - pos));
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // Steps past the line feed, so after the blank line `pos` is the start of the body.
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    return true;
  };
  std::string line;
  bool any = false;
  bool ended = false;
  std::string pending;
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    size_t colon = pending.find(':');
    if (colon == std::string::npos) return *err = "malformed header line: " + pending, false;
    std::string key = canonicalKey(pending.substr(0, colon));
    std::string value = trimSpace(pending.substr(colon + 1));
    pending.clear();
    // A line such as ": x" has no name and is ignored rather than refused.
    if (key.empty()) return true;
    for (auto& h : out->headers) {
      // The first value wins; a later header of the same name is dropped.
      if (h.first == key) return true;
    }
    out->headers.emplace_back(key, value);
    return true;
  };
  while (nextLine(&line)) {
    any = true;
    if (line.empty()) {
      ended = true;
      break;
    }
    // A line that starts with white space continues the header above, joined by one space:
    // "Subject: a" and "  b" give "a b". With nothing pending it is treated as a header of its
    // own.
    if ((line[0] == ' ' || line[0] == '\t') && !pending.empty()) {
      pending += " " + trimSpace(line);
      continue;
    }
    // The finished header must be stored before `pending` is overwritten.
    if (!flush()) return false;
    pending = line;
  }
  if (!any) return *err = "EOF", false;
  // The last header has no following one to trigger its flush.
  if (!flush()) return false;
  // Without a blank line there is no body, and a message of headers alone is still accepted.
  if (ended) {
    std::string_view body = raw.substr(pos);
    if (body.size() > kMaxBody) {
      *err = "email.parse: body exceeds " + std::to_string(kMaxBody) + " bytes";
      return false;
    }
    // The bytes are kept as they stand, with their own line ends and any transfer encoding.
    out->body = std::string(body);
  }
  return true;
}

// The comparison is exact, so `key` must be in canonicalKey's form. An absent header and an empty
// one both give "".
std::string headerValue(const Message& m, std::string_view key) {
  for (const auto& [k, v] : m.headers) {
    if (k == key) return v;
  }
  return "";
}

std::string headerSafe(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // These are removed without a trace, so "a\r\nb" becomes "ab"; callers that want a refusal
    // test lineBreakIn first.
    if (c == 0 || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four;
    // a stray continuation byte gives 0 and is invalid.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
      char32_t cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is the smallest code point that needs each length: 0xC0 0x80 decodes to 0, below
      // 0x80, and is rejected.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only the one bad byte is replaced and reading resumes right after it, so a valid character
      // that follows is kept.
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
  return out;
}

bool lineBreakIn(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string dateNow() {
  // Fixed English names, as the mail date form requires whatever the locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Seconds to minutes. The sign is printed apart from the digits, so -210 minutes gives "-0330".
  long off = tm.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return buf;
}

// All checks come before any writing and *out is set at the very end, so a failure leaves it
// unchanged.
bool buildMessage(const Fields& f, std::string* out, std::string* err) {
  auto check = [&](std::string_view name, std::string_view value) {
    if (lineBreakIn(name) || lineBreakIn(value)) {
      *err = "email: header " + std::string(name.empty() ? "name" : name) + " holds a line break";
      return false;
    }
    return true;
  };
  // These must test the raw values, since headerSafe would silently drop the line breaks that are
  // to be refused.
  if (!check("From", f.from) || !check("To", f.to) || !check("Cc", f.cc) || !check("Subject", f.subject)) return false;
  for (const auto& [k, v] : f.extra) {
    if (!check(k, v)) return false;
    // A colon would end the name early and push the rest into the value.
    if (k.empty() || k.find(':') != std::string::npos) return *err = "email: header name " + runtime::QuoteString(k) + " is invalid", false;
  }
  std::string m;
  // headerSafe has to run before the encoding: encodedWords folds with line breaks of its own,
  // which the filter would remove.
  m += "From: " + encodeAddresses(headerSafe(f.from)) + "\r\n";
  m += "To: " + encodeAddresses(headerSafe(f.to)) + "\r\n";
  if (!f.cc.empty()) m += "Cc: " + encodeAddresses(headerSafe(f.cc)) + "\r\n";
  std::string subject = headerSafe(f.subject);
  m += "Subject: " + (nonAscii(subject) ? encodedWords(subject) : subject) + "\r\n";
  m += "Date: " + dateNow() + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  // Decided before the headers are finished, because the encoding must be declared there.
  bool qp = needsEncoding(f.body);
  if (qp) m += "Content-Transfer-Encoding: quoted-printable\r\n";
  for (const auto& [k, v] : f.extra) {
    std::string value = headerSafe(v);
    m += headerSafe(k) + ": " + (nonAscii(value) ? encodedWords(value) : value) + "\r\n";
  }
  m += "\r\n";
  // An unencoded body keeps its own line ends; on sending, dotStuffed turns them into CR LF.
  m += qp ? quotedPrintable(f.body) : f.body;
  *out = std::move(m);
  return true;
}

}  // namespace email

namespace {

constexpr char kKind[] = "email";

std::string fieldText(const Value& m, std::string_view key) { return mapGetStr(m, key, ""); }

Outcome parseMember(Args a) {
  if (a.empty()) return errRes("email.parse(raw)", kKind);
  email::Message msg;
  std::string err;
  if (!email::readMessage(a[0].String(), &msg, &err)) return errRes(err, kKind);
  Value out = runtime::NewMap();
  auto* m = out.AsMap();
  // Names are looked up in canonical form but stored in lower case, so "Subject" fills `subject`;
  // a missing header gives an empty text.
  for (const char* k : {"From", "To", "Cc", "Subject", "Date"}) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m->Set(key, runtime::Str(email::headerValue(msg, k)));
  }
  m->Set("body", runtime::Str(msg.body));
  Value headers = runtime::NewMap();
  for (const auto& [k, v] : msg.headers) headers.AsMap()->Set(k, runtime::Str(v));
  m->Set("headers", headers);
  return runtime::Ok(out);
}

// Success returns the message as a bare text, failure an error result. A `headers` entry that is
// not a map is ignored.
Outcome buildMember(Args a) {
  if (a.empty() || !a[0].IsMap()) return errRes("email.build({from,to,subject,body})", kKind);
  const Value& in = a[0];
  email::Fields f;
  f.from = fieldText(in, "from");
  f.to = fieldText(in, "to");
  f.cc = fieldText(in, "cc");
  f.subject = fieldText(in, "subject");
  f.body = fieldText(in, "body");
  Value headers;
  if (mapGet(in, "headers", &headers) && headers.IsMap()) {
    for (const auto& [k, v] : headers.AsMap()->Entries()) f.extra.emplace_back(std::string(k.S()), v.String());
  }
  std::string out;
  std::string err;
  if (!email::buildMessage(f, &out, &err)) return errRes(err, kKind);
  return runtime::Str(out);
}

}  // namespace

Value packageEmail(Env* env) {
  Value p = pkg();
  set(p, "parse", parseMember, 1);
  set(p, "build", buildMember, 1);
  set(p, "send", [env](Args a) { return email::sendMember(env, a); }, 1);
  return p;
}

}  // namespace vorn::stdlib
