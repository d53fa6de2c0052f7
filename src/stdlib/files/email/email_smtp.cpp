// `email.send`: a plain-text message over SMTP (RFC 5321) with STARTTLS and PLAIN
// authentication, to a server the outbound address guard vetted. The connection is
// made to an address the guard approved (never by a second lookup of the name), and
// every step has a time limit.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netsafe/netsafe.h"
#include "netsafe/stream.h"
#include "stdlib/files/codec.h"
#include "stdlib/files/email/email_msg.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/secrets.h"

namespace vorn::stdlib::email {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "email";
// Limits the connection and, separately, the TLS handshake.
constexpr std::chrono::milliseconds kDialTimeout{30000};
// Applies to each read, not to a whole reply.
constexpr std::chrono::milliseconds kReplyTimeout{60000};
// A reply longer than this is no SMTP reply.
constexpr size_t kMaxReply = 64 * 1024;

// A value from `env` comes first, then the process environment, then `def`. An empty variable
// counts as unset in both places.
std::string envOr(const Env* env, std::string_view name, std::string_view def) {
  std::string v;
  if (getenv(env, name, &v) && !v.empty()) return v;
  const char* p = std::getenv(std::string(name).c_str());
  if (p != nullptr && *p != '\0') return p;
  return std::string(def);
}

// The option's display text when present and not null; otherwise the fallback. A
// Secret gives its text: only the options that deliver credentials read it so.
std::string option(const Value& opts, std::string_view key, const std::string& fallback) {
  Value v;
  // An option given as an empty text still wins over the fallback, so an empty `from` is not
  // replaced by SMTP_FROM.
  if (mapGet(opts, key, &v) && !v.IsNull()) return SecretString(v);
  return fallback;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Takes a list, or one text split at commas, and drops blank entries: "a, ,b" gives a and b. The
// result may be empty, which sendMember refuses.
std::vector<std::string> recipients(const Value& opts) {
  std::vector<std::string> out;
  Value to;
  if (!mapGet(opts, "to", &to)) return out;
  if (to.IsList()) {
    for (const Value& v : to.AsList()->Snapshot()) {
      std::string r = trim(v.String());
      if (!r.empty()) out.push_back(r);
    }
    return out;
  }
  std::string all = to.String();
  size_t i = 0;
  while (i <= all.size()) {
    size_t comma = all.find(',', i);
    if (comma == std::string::npos) comma = all.size();
    std::string r = trim(std::string_view(all).substr(i, comma - i));
    if (!r.empty()) out.push_back(r);
    i = comma + 1;
  }
  return out;
}

// One server reply: the code and the text of each line with the code and its separator cut off.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  std::string Text() const {
    std::string t;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) t += "\n";
      t += lines[i];
    }
    return std::to_string(code) + " " + t;
  }
};

// Owns the stream and closes it when destroyed, which covers every early return in dialogue. The
// context is borrowed and must outlive the client.
class Client {
 public:
  Client(std::unique_ptr<netsafe::Stream> s, const runtime::Context* ctx) : s_(std::move(s)), ctx_(ctx) {}
  ~Client() { s_->Close(); }

  // A hyphen after the code announces more lines, a space or nothing marks the last: "250-SIZE" is
  // followed by another line, "250 OK" ends the reply.
  bool ReadReply(Reply* r, std::string* err) {
    r->lines.clear();
    for (;;) {
      std::string line;
      if (!ReadLine(&line, err)) return false;
      // Three digits are checked here so that stoi below cannot fail.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return *err = "smtp: short response: " + line, false;
      }
      r->code = std::stoi(line.substr(0, 3));
      r->lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return true;
    }
  }

  // Sends a command and reads its reply; a code other than `want` (or `alt`) fails
  // with the server's code and text.
  bool Cmd(const std::string& line, int want, Reply* r, std::string* err, int alt = -1) {
    // The line end is added here, so `line` must hold none; otherwise the server would read a
    // second command.
    if (!s_->Write(line + "\r\n", err)) return false;
    return Expect(want, r, err, alt);
  }

  // Used alone where no command line goes first: for the greeting and after the message data. The
  // default `alt` of -1 matches no reply, since codes are never negative.
  bool Expect(int want, Reply* r, std::string* err, int alt = -1) {
    if (!ReadReply(r, err)) return false;
    if (r->code != want && r->code != alt) return *err = r->Text(), false;
    return true;
  }

  // Sends the bytes as given, with no line end added and no reply read.
  bool Write(std::string_view data, std::string* err) { return s_->Write(data, err); }
  netsafe::Stream* stream() { return s_.get(); }
  void Reset() {
    // Drops bytes that arrived before TLS began, so plain-text data cannot pass for a reply inside
    // the encrypted session.
    buf_.clear();
  }

 private:
  // One read may bring part of a line or several lines; what follows the first line feed stays in
  // buf_ for the next call.
  bool ReadLine(std::string* line, std::string* err) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      // Tested only while no line feed has arrived, so it bounds what an endless line can make the
      // buffer hold.
      if (buf_.size() > kMaxReply) return *err = "smtp: reply line too long", false;
      char chunk[4096];
      long n = s_->Read(chunk, sizeof chunk, ctx_, kReplyTimeout, err);
      if (n < 0) return false;
      if (n == 0) return *err = "EOF", false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<netsafe::Stream> s_;
  const runtime::Context* ctx_;
  std::string buf_;
};

// The extensions an EHLO reply names, upper-cased keyword to parameters.
std::map<std::string, std::string> extensions(const Reply& r) {
  std::map<std::string, std::string> ext;
  // Starts at 1 because the first line is the server's greeting. "AUTH PLAIN LOGIN" is stored as
  // AUTH with "PLAIN LOGIN".
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string line = r.lines[i];
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return ext;
}

// Line ends as CR LF and a leading dot doubled, then the end-of-data line.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 50 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    // A line holding a single dot ends the message in SMTP, so a dot that starts a line is doubled
    // and the server removes the extra one.
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n') {
      // A line feed alone gets a carriage return; one already copied from a pair is not repeated.
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      lineStart = true;
      continue;
    }
    if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') {
      out.push_back('\r');
      continue;
    }
    out.push_back(c);
    lineStart = false;
  }
  // The closing dot must stand on its own line, so a message without a final line end gets one:
  // "a" becomes "a\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool isLocalhost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// `address` is what gets dialled, host and port together; `host` is kept apart for the TLS
// handshake and the localhost test.
struct Send {
  std::string host;
  std::string address;
  std::string from;
  std::vector<std::string> to;
  std::string message;
  std::string user;
  std::string password;
};

// Runs the whole session in the order SMTP demands: greeting, EHLO, optional STARTTLS and login,
// sender, recipients, data, QUIT. The first unexpected reply ends it with the server's text in
// *err.
bool dialogue(const Send& m, const runtime::Context* ctx, std::string* err) {
  auto stream = netsafe::Stream::Dial(m.address, kDialTimeout, ctx, err);
  if (!stream) return false;
  Client c(std::move(stream), ctx);
  Reply r;
  // The server speaks first; a command sent before its 220 would be out of turn.
  if (!c.Expect(220, &r, err)) return false;
  bool ehlo = true;
  if (!c.Cmd("EHLO localhost", 250, &r, err)) {
    ehlo = false;
    // Older servers know just HELO. The failed EHLO has left its text in *err, which sendMember
    // ignores if the dialogue succeeds.
    if (!c.Cmd("HELO localhost", 250, &r, err)) return false;
  }
  std::map<std::string, std::string> ext = ehlo ? extensions(r) : std::map<std::string, std::string>{};
  bool tls = false;
  if (ext.count("STARTTLS") > 0) {
    if (!c.Cmd("STARTTLS", 220, &r, err)) return false;
    // Must come after the 220 reply and before the handshake.
    c.Reset();
    if (!c.stream()->StartTLS(m.host, false, kDialTimeout, err)) return false;
    tls = true;
    // The session starts over under TLS, and the server may now offer other extensions, often AUTH
    // among them, so the earlier list is replaced.
    if (!c.Cmd("EHLO localhost", 250, &r, err)) return false;
    ext = extensions(r);
  }
  if (!m.user.empty() && ehlo) {
    if (ext.count("AUTH") == 0) return *err = "smtp: server doesn't support AUTH", false;
    // The password leaves the process only inside TLS or to this machine.
    if (!tls && !isLocalhost(m.host)) return *err = "unencrypted connection", false;
    // PLAIN wants an empty identity, NUL, user, NUL, password. The explicit length 1 is needed
    // because a string made from "\0" alone would be empty.
    std::string token = codec::base64Encode(std::string("\0", 1) + m.user + std::string("\0", 1) + m.password,
                                            codec::B64Alphabet::kStd);
    if (!c.Cmd("AUTH PLAIN " + token, 235, &r, err)) return false;
  }
  std::string mail = "MAIL FROM:<" + m.from + ">";
  // These parameters are added only when offered, since a server may reject a command with
  // parameters it does not know.
  if (ext.count("8BITMIME") > 0) mail += " BODY=8BITMIME";
  if (ext.count("SMTPUTF8") > 0) mail += " SMTPUTF8";
  if (!c.Cmd(mail, 250, &r, err)) return false;
  for (const std::string& rcpt : m.to) {
    // 251 also counts: the server accepts the recipient and will forward. Any refusal returns
    // before DATA, so no recipient gets the message.
    if (!c.Cmd("RCPT TO:<" + rcpt + ">", 250, &r, err, 251)) return false;
  }
  if (!c.Cmd("DATA", 354, &r, err)) return false;
  if (!c.Write(dotStuffed(m.message), err)) return false;
  if (!c.Expect(250, &r, err)) return false;
  return c.Cmd("QUIT", 221, &r, err);
}

}  // namespace

// Checks the input, settles the server and login, has the host vetted, builds the message, and
// only then opens a connection.
Outcome sendMember(Env* env, Args a) {
  if (a.empty() || !a[0].IsMap()) return errRes("email.send({host,from,to,subject,body,...})", kKind);
  const Value& o = a[0];
  Value v;
  // The message's parts are sent as data; the server and the login deliver credentials.
  for (std::string_view part : {"from", "to", "subject", "body"}) {
    // Has to come before the options are read, because option() would turn a Secret into its plain
    // text.
    if (mapGet(o, part, &v) && holdsSecret(v)) return secretAsData(kKind);
  }
  // `host` wins over `smtp`; SMTP_HOST is consulted further down only when both leave the text
  // empty.
  ConnTarget server = mapGet(o, "host", &v) && !v.IsNull()   ? ConnTarget(v)
                      : mapGet(o, "smtp", &v) && !v.IsNull() ? ConnTarget(v)
                                                             : ConnTarget();
  std::string host = server.text();
  if (host.empty()) host = envOr(env, "SMTP_HOST", "");
  if (host.empty()) return errRes("email.send: host required (or SMTP_HOST)", kKind);
  Send m;
  m.host = host;
  std::string port = option(o, "port", envOr(env, "SMTP_PORT", "587"));
  std::string from = option(o, "from", envOr(env, "SMTP_FROM", ""));
  std::string subject = option(o, "subject", "");
  std::string body = option(o, "body", "");
  m.user = option(o, "user", envOr(env, "SMTP_USER", ""));
  m.password = option(o, "password", envOr(env, "SMTP_PASSWORD", ""));
  std::vector<std::string> to = recipients(o);
  if (from.empty() || to.empty()) return errRes("email.send: from and to required", kKind);
  for (const std::string* h : {&from, &subject}) {
    // Tested on the raw text, before headerSafe removes the breaks; buildMessage's own check sees
    // values already filtered.
    if (lineBreakIn(*h)) return errRes("email: header " + std::string(h == &from ? "From" : "Subject") + " holds a line break", kKind);
  }
  for (const std::string& r : to) {
    if (lineBreakIn(r)) return errRes("email: header To holds a line break", kKind);
    // The filtered form serves both the To header and the RCPT command, where a line break would
    // start a new command.
    m.to.push_back(headerSafe(r));
  }
  m.from = headerSafe(from);
  // A sender made up of NUL characters passes the first test and is empty after filtering.
  if (m.from.empty()) return errRes("email.send: from and to required (after header sanitize)", kKind);
  // An empty text means the host is allowed; the check precedes any connection.
  std::string refusal = netsafe::CheckHost(host);
  if (!refusal.empty()) return errRes("email.send blocked: " + server.Scrub(refusal), kKind);
  // An IPv6 address holds colons itself, so it is bracketed: "::1" with port 587 gives
  // "[::1]:587".
  m.address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  Fields f;
  f.from = m.from;
  for (size_t i = 0; i < m.to.size(); ++i) f.to += (i > 0 ? ", " : "") + m.to[i];
  f.subject = headerSafe(subject);
  f.body = body;
  std::string err;
  if (!buildMessage(f, &m.message, &err)) return errRes(err, kKind);
  // Held in a local so that the raw pointer given to dialogue stays valid for the whole session.
  std::shared_ptr<runtime::Context> ctx = env->GetContext();
  if (!dialogue(m, ctx.get(), &err))
    return errRes(hideCredential(server.Scrub(err), m.password), kKind);
  return runtime::Ok(runtime::Unit());
}

}  // namespace vorn::stdlib::email
