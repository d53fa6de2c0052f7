// email.send against an SMTP test double on the loopback interface: the dialogue with and
// without STARTTLS, PLAIN authentication and its refusal over plain connections to other
// hosts, the HELO fallback, extension parameters, dot-stuffing and the address guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdlib/common/secrets.h"
#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// A self-signed certificate for "localhost" and 127.0.0.1, written once per process and
// trusted through SSL_CERT_FILE.
struct TestCert {
  std::string certFile;
  std::string keyFile;
};

// The static is initialised once, even if the test thread and a server thread get here together.
// The object is not freed, so the returned reference stays valid until the process ends.
const TestCert& testCert() {
  static TestCert* c = [] {
    auto* out = new TestCert;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the first version that allows the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The alternative names let the client match either "localhost" or the loopback address.
    // CA:TRUE lets the certificate act as its own trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // before it.
    X509_sign(x, key, EVP_sha256());
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vorn-smtp-XXXXXX";
    std::string d = ::mkdtemp(dir);
    out->certFile = d + "/cert.pem";
    out->keyFile = d + "/key.pem";
    FILE* f = std::fopen(out->certFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(out->keyFile.c_str(), "w");
    // No cipher is given, so the key is stored unencrypted and the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }();
  return *c;
}

// The defaults describe a server that answers EHLO with no extension but SIZE. Tests set fields
// with designated initializers, which must follow the order of declaration here.
struct DoubleOptions {
  bool starttls = false;
  bool auth = false;
  bool heloOnly = false;
  bool eightBit = false;
  bool smtputf8 = false;
  std::string bind = "127.0.0.1";
};

// One SMTP session at a time, scripted by its options; records what the client sent.
class SmtpDouble {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect even if the thread has
  // not reached accept yet.
  explicit SmtpDouble(DoubleOptions o) : o_(std::move(o)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, o_.bind.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, when the port is known and the members declared after thread_ are constructed
    // too; Serve uses them at once.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept, as happens when a
  // test expects no connection at all. Without that the join would hang.
  ~SmtpDouble() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  std::string Data() {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }
  bool UsedTLS() {
    std::lock_guard<std::mutex> g(mu_);
    return tls_;
  }

  int port = 0;

 private:
  // Accepts a single connection and then ends, so each test needs its own double for each delivery
  // that connects.
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that goes silent makes a read fail after ten seconds, so the session ends and the
    // destructor's join can finish.
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Session(c);
    ::close(c);
  }

  // Replies go through TLS as soon as ssl_ is set, so the moment of that assignment decides which
  // replies are still plain text.
  void Send(const std::string& s) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    } else {
      ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL);
    }
  }

  // Takes one CRLF-terminated line from buf_ and reads more while none is complete. What follows
  // the line stays for the next call: "DATA\r\nQUIT\r\n" yields "DATA" and leaves "QUIT\r\n".
  // Returns false on close, error or timeout, and an unfinished line is then not reported.
  bool Line(std::string* line) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char chunk[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                              : static_cast<int>(::recv(conn_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Session(int c) {
    conn_ = c;
    Send("220 double ESMTP\r\n");
    std::string line;
    while (Line(&line)) {
      {
        // The inner block releases the lock before the command is handled; the STARTTLS and DATA
        // branches lock the same non-recursive mutex again. Recording before replying means a
        // client that has seen the reply finds its command in the list.
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back(line);
      }
      // A command without a space, such as "DATA", gives npos, and substr then takes the whole
      // line.
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "EHLO") {
        if (o_.heloOnly) {
          // Refusing EHLO pushes the client back to HELO, which carries no extension list.
          Send("502 command not implemented\r\n");
          continue;
        }
        // A hyphen after the code announces another line, and the SIZE line with a space ends the
        // reply, so it must stay last.
        std::string r = "250-double greets you\r\n";
        // Not offered again once TLS is up, so the second EHLO shows a different list from the
        // first.
        if (o_.starttls && ssl_ == nullptr) r += "250-STARTTLS\r\n";
        if (o_.auth) r += "250-AUTH PLAIN LOGIN\r\n";
        if (o_.eightBit) r += "250-8BITMIME\r\n";
        if (o_.smtputf8) r += "250-SMTPUTF8\r\n";
        Send(r + "250 SIZE 1000000\r\n");
      } else if (verb == "HELO") {
        Send("250 hello\r\n");
      } else if (verb == "STARTTLS") {
        // Must go out before ssl_ is set, since the client waits for this plain-text reply before
        // it begins the handshake.
        Send("220 ready\r\n");
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, testCert().certFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, testCert().keyFile.c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, c);
        // A client that rejects the certificate ends up here, and the break leads to the cleanup
        // below the loop.
        if (SSL_accept(ssl_) != 1) break;
        // Plain-text bytes that arrived before the handshake are dropped, so they cannot be read
        // as commands sent under TLS.
        buf_.clear();
        std::lock_guard<std::mutex> g(mu_);
        tls_ = true;
      } else if (verb == "AUTH") {
        // Accepts whatever credentials arrive; tests check them through the recorded command line.
        Send("235 accepted\r\n");
      } else if (verb == "MAIL" || verb == "RCPT") {
        Send("250 ok\r\n");
      } else if (verb == "DATA") {
        Send("354 go ahead\r\n");
        // Body lines are read here and not by the outer loop, so they do not appear among the
        // commands. The closing "." is left out and doubled dots are kept as sent, which lets a
        // test see the dot-stuffing.
        std::string body;
        while (Line(&line) && line != ".") body += line + "\r\n";
        std::lock_guard<std::mutex> g(mu_);
        // Stored before the final reply, so a client that has been told of success finds Data()
        // complete.
        data_ = body;
        Send("250 queued\r\n");
      } else if (verb == "QUIT") {
        Send("221 bye\r\n");
        break;
      } else {
        Send("500 what\r\n");
      }
    }
    if (ssl_ != nullptr) {
      // SSL_free leaves the socket open because SSL_set_fd does not hand over ownership; Serve
      // closes it.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
  }

  DoubleOptions o_;
  int fd_ = -1;
  int conn_ = -1;
  std::thread thread_;
  std::string buf_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_;
  bool tls_ = false;
};

class EmailSend : public ::testing::Test {
 protected:
  // Runs before the first test, so the certificate exists and is trusted before a client opens a
  // TLS connection.
  static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", testCert().certFile.c_str(), 1); }

  void SetUp() override {
    env = runtime::NewEnv();
    // An empty map keeps SMTP settings of the machine out of the tests. A test that wants such
    // settings adds them itself.
    env->Environ = std::make_shared<std::map<std::string, std::string>>();
    pkgValue = packageEmail(env.get());
  }

  // Calls email.send with the options given as (key, value) pairs.
  Value Send(std::vector<std::pair<std::string, Value>> opts) {
    Value m = runtime::NewMap();
    for (auto& [k, v] : opts) m.AsMap()->Set(k, v);
    Value fn;
    EXPECT_TRUE(pkgValue.AsMap()->Get("send", &fn));
    std::vector<Value> args{m};
    runtime::Outcome o = fn.AsBuiltin()->fn(args);
    EXPECT_TRUE(o.ok());
    return o.value;
  }

  // Gives a marker with the value's text when there is no Err, so it can serve both in comparisons
  // and as the message of an assertion that expected success.
  static std::string ErrText(const Value& r) {
    if (!r.IsResult() || r.AsResult()->ok) return "(not an Err: " + r.String() + ")";
    Value msg;
    r.AsResult()->err.AsStruct()->Get("message", &msg);
    return msg.String();
  }

  std::shared_ptr<runtime::Env> env;
  Value pkgValue;
};

Value S(const char* s) { return runtime::Str(s); }

TEST_F(EmailSend, PlainDialogueWithExtensionsAndDotStuffing) {
  SmtpDouble srv({.eightBit = true, .smtputf8 = true});
  // The recipient string is split at commas, trimmed, and its empty pieces dropped, leaving two
  // addresses. The body mixes LF and CRLF and has lines that start with dots.
  Value r = Send({{"host", S("127.0.0.1")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")},
                  {"to", S(" b@y , c@z,, ")}, {"subject", S("Hi")}, {"body", S("one\n.two\r\n..three")}});
  ASSERT_TRUE(r.IsResult() && r.AsResult()->ok) << ErrText(r);
  std::vector<std::string> cmds = srv.Commands();
  ASSERT_GE(cmds.size(), 6u);
  EXPECT_EQ(cmds[0], "EHLO localhost");
  // Both parameters appear because this double advertised both extensions; the HELO test below
  // expects the bare form.
  EXPECT_EQ(cmds[1], "MAIL FROM:<a@x> BODY=8BITMIME SMTPUTF8");
  EXPECT_EQ(cmds[2], "RCPT TO:<b@y>");
  EXPECT_EQ(cmds[3], "RCPT TO:<c@z>");
  EXPECT_EQ(cmds[4], "DATA");
  EXPECT_EQ(cmds.back(), "QUIT");
  std::string data = srv.Data();
  // The first 30 characters are the From line (11), the To line (14) with the recipients joined by
  // a comma and a space, and the start of "Subject".
  EXPECT_EQ(data.substr(0, 30), "From: a@x\r\nTo: b@y, c@z\r\nSubje");
  // The bare LF has become CRLF, and each line that starts with a dot has gained one: ".two" is
  // sent as "..two" and "..three" as "...three".
  EXPECT_NE(data.find("\r\n\r\none\r\n..two\r\n...three\r\n"), std::string::npos) << data;
  EXPECT_FALSE(srv.UsedTLS());
}

TEST_F(EmailSend, StartTLSThenAuthentication) {
  SmtpDouble srv({.starttls = true, .auth = true});
  Value pw = runtime::Str("s3cret");
  Value r = Send({{"host", S("localhost")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")},
                  {"to", runtime::List({S("b@y"), S("  "), S("c@z")})}, {"user", S("me")}, {"password", pw}});
  ASSERT_TRUE(r.IsResult() && r.AsResult()->ok) << ErrText(r);
  EXPECT_TRUE(srv.UsedTLS());
  std::vector<std::string> cmds = srv.Commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "EHLO localhost");
  EXPECT_EQ(cmds[1], "STARTTLS");
  // The client must greet again after the handshake, because what the server offered in plain text
  // no longer counts.
  EXPECT_EQ(cmds[2], "EHLO localhost");
  // "\0me\0s3cret" in base64.
  EXPECT_EQ(cmds[3], "AUTH PLAIN AG1lAHMzY3JldA==");
  // Index 4 is the MAIL command. The blank list entry between the two addresses produces no RCPT.
  EXPECT_EQ(cmds[5], "RCPT TO:<b@y>");
  EXPECT_EQ(cmds[6], "RCPT TO:<c@z>");
}

TEST_F(EmailSend, StartTLSVerifiesTheServerCertificate) {
  SmtpDouble srv({.starttls = true});
  std::string untrusted = testCert().certFile + ".none";
  // Creates an empty file, so the trust store exists but holds no certificate that could vouch for
  // the server.
  std::fclose(std::fopen(untrusted.c_str(), "w"));
  ::setenv("SSL_CERT_FILE", untrusted.c_str(), 1);
  Value r = Send({{"host", S("localhost")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")}, {"to", S("b@y")}});
  ::setenv("SSL_CERT_FILE", testCert().certFile.c_str(), 1);
  std::string err = ErrText(r);
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  // The failed handshake has to end the delivery; falling back to plain text would show up as a
  // MAIL command.
  for (const std::string& c : srv.Commands()) EXPECT_EQ(c.find("MAIL"), std::string::npos) << c;
}

TEST_F(EmailSend, PasswordNeverCrossesAPlainConnectionToAnotherHost) {
  // AUTH is offered without STARTTLS, on a loopback address other than the usual one. The client
  // has to treat it as another host even though it is on the same machine.
  SmtpDouble srv({.auth = true, .bind = "127.0.0.2"});
  Value r = Send({{"host", S("127.0.0.2")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")},
                  {"to", S("b@y")}, {"user", S("me")}, {"password", S("pw")}});
  EXPECT_EQ(ErrText(r), "unencrypted connection");
  for (const std::string& c : srv.Commands()) EXPECT_EQ(c.find("AUTH"), std::string::npos) << c;
}

TEST_F(EmailSend, AuthWantedButNotOffered) {
  SmtpDouble srv({});
  Value r = Send({{"host", S("127.0.0.1")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")},
                  {"to", S("b@y")}, {"user", S("me")}});
  // Once EHLO has succeeded, a user without an offered AUTH is an error and the mail is not sent
  // unauthenticated.
  EXPECT_EQ(ErrText(r), "smtp: server doesn't support AUTH");
}

TEST_F(EmailSend, HeloFallbackSkipsAuthentication) {
  SmtpDouble srv({.heloOnly = true});
  Value r = Send({{"host", S("127.0.0.1")}, {"port", runtime::Int(srv.port)}, {"from", S("a@x")},
                  {"to", S("b@y")}, {"user", S("me")}});
  // Unlike a successful EHLO without AUTH, the fallback to HELO drops the login silently: a user
  // is given, yet MAIL follows HELO directly.
  ASSERT_TRUE(r.IsResult() && r.AsResult()->ok) << ErrText(r);
  std::vector<std::string> cmds = srv.Commands();
  EXPECT_EQ(cmds[0], "EHLO localhost");
  EXPECT_EQ(cmds[1], "HELO localhost");
  EXPECT_EQ(cmds[2], "MAIL FROM:<a@x>");
}

TEST_F(EmailSend, SettingsFromTheEnvironment) {
  SmtpDouble srv({});
  (*env->Environ)["SMTP_HOST"] = "127.0.0.1";
  (*env->Environ)["SMTP_PORT"] = std::to_string(srv.port);
  (*env->Environ)["SMTP_FROM"] = "env@x";
  // An empty host counts as absent, so SMTP_HOST applies. The "smtp" option has to be ignored:
  // names under .invalid do not resolve, so using it would fail the delivery.
  Value r = Send({{"host", S("")}, {"smtp", S("ignored.invalid")}, {"to", S("b@y")}});
  ASSERT_TRUE(r.IsResult() && r.AsResult()->ok) << ErrText(r);
  EXPECT_EQ(srv.Commands()[1], "MAIL FROM:<env@x>");
}

TEST_F(EmailSend, SecretsDeliverTheLoginAndAreRefusedInTheMessage) {
  SmtpDouble srv({.starttls = true, .auth = true});
  // Host, user and password may be secrets, and the server receives their real values: the AUTH
  // line below equals the one from plain strings.
  Value r = Send({{"host", makeSecret("localhost")},
                  {"port", runtime::Int(srv.port)},
                  {"from", S("a@x")},
                  {"to", S("b@y")},
                  {"user", makeSecret("me")},
                  {"password", makeSecret("s3cret")}});
  ASSERT_TRUE(r.IsResult() && r.AsResult()->ok) << ErrText(r);
  std::vector<std::string> cmds = srv.Commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[3], "AUTH PLAIN AG1lAHMzY3JldA==");

  SmtpDouble quiet({});
  Value secret = makeSecret("pw");
  for (const auto& [key, v] :
       std::vector<std::pair<std::string, Value>>{{"from", secret},
                                                  {"to", runtime::List({S("b@y"), secret})},
                                                  {"subject", secret},
                                                  {"body", secret}}) {
    std::vector<std::pair<std::string, Value>> opts = {{"host", S("127.0.0.1")},
                                                       {"port", runtime::Int(quiet.port)},
                                                       {"from", S("a@x")},
                                                       {"to", S("b@y")}};
    // The pair added last replaces the plain value under the same key, so each round has exactly
    // one secret field in an otherwise valid message.
    opts.emplace_back(key, v);
    EXPECT_EQ(ErrText(Send(opts)), "a Secret cannot be sent as data; unwrap it first") << key;
  }
  // The refusals come before the dialogue starts, so this server has not seen even an EHLO.
  EXPECT_TRUE(quiet.Commands().empty());
  std::string blocked =
      ErrText(Send({{"host", makeSecret("10.0.0.1")}, {"from", S("a@x")}, {"to", S("b@y")}}));
  // rfind with position 0 tests for a prefix. The address came from a secret, so the error shows
  // asterisks in its place.
  EXPECT_EQ(blocked.rfind("email.send blocked: blocked address ***", 0), 0u) << blocked;
  EXPECT_EQ(blocked.find("10.0.0.1"), std::string::npos) << blocked;
}

TEST_F(EmailSend, RefusalsBeforeAnyConnection) {
  EXPECT_EQ(ErrText(Send({{"from", S("a@x")}, {"to", S("b@y")}})), "email.send: host required (or SMTP_HOST)");
  (*env->Environ)["SMTP_FROM"] = "env@x";
  // SMTP_FROM is set by now, yet an explicit empty "from" does not fall back to it, unlike an
  // empty host.
  EXPECT_EQ(ErrText(Send({{"host", S("127.0.0.1")}, {"from", S("")}, {"to", S("b@y")}})),
            "email.send: from and to required");
  EXPECT_EQ(ErrText(Send({{"host", S("127.0.0.1")}, {"to", runtime::List({S(" ")})}})),
            "email.send: from and to required");
  // A sender made up of just a line break is reported as a line break and not trimmed to an empty
  // value first.
  EXPECT_EQ(ErrText(Send({{"host", S("127.0.0.1")}, {"from", S("\r\n")}, {"to", S("b@y")}})),
            "email: header From holds a line break");
  // The explicit length keeps the NUL; built from a C string the value would be empty and stop at
  // the earlier check. Here the sender is present at first and becomes empty once control
  // characters are removed.
  EXPECT_EQ(ErrText(Send({{"host", S("127.0.0.1")}, {"from", runtime::Str(std::string("\0", 1))}, {"to", S("b@y")}})),
            "email.send: from and to required (after header sanitize)");
  // Sent unchanged, this subject would end its header line and add a Bcc recipient.
  EXPECT_EQ(ErrText(Send({{"host", S("127.0.0.1")}, {"to", S("b@y")}, {"subject", S("x\r\nBcc: v@x")}})),
            "email: header Subject holds a line break");
  std::string blocked = ErrText(Send({{"host", S("10.0.0.1")}, {"from", S("a@x")}, {"to", S("b@y")}}));
  EXPECT_EQ(blocked.rfind("email.send blocked: blocked address 10.0.0.1", 0), 0u) << blocked;
  // The builtin is called directly because Send passes a map every time, and this case needs an
  // empty argument list.
  Value fn;
  pkgValue.AsMap()->Get("send", &fn);
  std::vector<Value> none;
  EXPECT_EQ(ErrText(fn.AsBuiltin()->fn(none).value), "email.send({host,from,to,subject,body,...})");
}

}  // namespace
}  // namespace vorn::stdlib
