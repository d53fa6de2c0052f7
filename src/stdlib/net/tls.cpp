// The `tls` package: inspection of a server's TLS side (leaf certificate facts,
// verification, the chain as sent, days to expiry) and two facts of the local setup.
// Trust is the one setting every TLS client of the system shares (SSL_CERT_FILE or the
// system store).
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "netsafe/netsafe.h"
#include "netsafe/stream.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/net/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Answers script questions about a server's TLS side by connecting to it and reading facts off the
// connection. The members complete the address with appendPort; dial then connects through
// connectTCP and runs the handshake on a non-blocking socket, with waitFd holding each wait to one
// shared deadline. peerChain lends out the certificates, which certFacts, isCA and daysRemaining
// turn into script values. Those pointers live inside the Conn, so it must stay in scope until the
// values are built. system_roots and supported_versions open no connection.
constexpr auto kDialLimit = std::chrono::seconds(10);

Value tlsErr(std::string_view msg) { return errRes(msg, "tls"); }

// Takes the earliest entry of OpenSSL's error queue before clearing the rest, so that leftovers
// are not reported for a later call. An empty queue gives the fixed text.
std::string sslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Text that does not split into host and port gets the HTTPS port, so example.com becomes
// example.com:443.
std::string appendPort(const std::string& addr) {
  std::string host;
  std::string port;
  if (netsafe::SplitHostPort(addr, &host, &port)) return addr;
  return addr + ":443";
}

// An open TLS connection; closes the socket with it.
struct Conn {
  // All three are released by the destructor, so a Conn is passed by pointer; a copy would release
  // them twice. The null and -1 defaults let dial give up halfway and still leave a Conn that can
  // be destroyed.
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

// False once the deadline has passed, on a timeout and on a poll error. The time left is cut to
// whole milliseconds, so 0.9 ms counts as none. True means only that poll reported something,
// which can be an error condition too.
bool waitFd(int fd, short ev, Clock::time_point dl) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, ev, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking as dial's handshake loop needs. The attempts share dl, so a slow first address
// leaves less time for the next. *err may hold an earlier attempt's failure even on success; it
// counts only with -1.
int connectTCP(const std::string& addr, const std::string& host, const std::string& port,
               Clock::time_point dl, std::string* err) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = "dial tcp " + addr + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = r == 0 ? 0 : errno;
    // EINPROGRESS is the normal answer of a non-blocking connect. The real outcome comes later
    // through SO_ERROR, which puts 0 into e when the connection stands.
    if (e == EINPROGRESS) {
      if (!waitFd(fd, POLLOUT, dl)) {
        e = ETIMEDOUT;
      } else {
        socklen_t sl = sizeof e;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &sl);
      }
    }
    if (e != 0) {
      *err = "dial tcp " + addr + ": " + std::strerror(e);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// TCP and the TLS handshake within 10 s together.
bool dial(const std::string& addr, bool verify, Conn* c, std::string* err) {
  // One deadline covers both stages: if connecting takes 7 s, the handshake has 3 s left.
  auto dl = Clock::now() + kDialLimit;
  std::string host;
  std::string port;
  if (!netsafe::SplitHostPort(addr, &host, &port)) {
    *err = "dial tcp " + addr + ": invalid address";
    return false;
  }
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) {
    *err = sslText();
    return false;
  }
  // Set on the context before SSL_new, because a connection takes its verify mode from the context
  // at creation.
  if (verify) {
    if (!netsafe::LoadTrust(c->ctx, err)) return false;
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  }
  c->fd = connectTCP(addr, host, port, dl, err);
  if (c->fd < 0) return false;
  c->ssl = SSL_new(c->ctx);
  SSL_set_fd(c->ssl, c->fd);
  // Server name indication carries host names only, so an IP address is not sent.
  bool literal = netsafe::ParseIP(host).has_value();
  if (!literal) SSL_set_tlsext_host_name(c->ssl, host.c_str());
  if (verify) {
    // Chain verification alone would accept a trusted certificate issued to another host; this
    // ties it to the name or address dialled.
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
    // want-read look like a failure.
    ERR_clear_error();
    int r = SSL_connect(c->ssl);
    if (r == 1) return true;
    int e = SSL_get_error(c->ssl, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      long v = SSL_get_verify_result(c->ssl);
      if (verify && v != X509_V_OK) {
        *err = std::string("tls: failed to verify certificate: ") +
               X509_verify_cert_error_string(v);
      } else {
        *err = "tls handshake with " + addr + ": " + sslText();
      }
      return false;
    }
    if (!waitFd(c->fd, ev, dl)) {
      *err = "tls handshake with " + addr + ": i/o timeout";
      return false;
    }
  }
}

// The first common name, converted to UTF-8 whatever string type the certificate uses. Empty when
// there is none or the conversion fails. OpenSSL allocates the converted buffer, hence the
// explicit free.
std::string commonName(const X509_NAME* name) {
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool timeOf(const ASN1_TIME* t, std::tm* tm) { return ASN1_TIME_to_tm(t, tm) == 1; }

std::string rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (!timeOf(t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Whole days until the end of validity, truncated toward zero.
int64_t daysRemaining(X509* cert) {
  std::tm tm{};
  if (!timeOf(X509_get0_notAfter(cert), &tm)) return 0;
  // The broken-down time is in UTC, so timegm is needed; mktime would read it as local time.
  double secs = std::difftime(timegm(&tm), std::time(nullptr));
  // 36 hours left give 1.5 and thus 1; 12 hours past the end give -0.5 and thus 0, so 0 does not
  // tell whether the certificate has expired.
  return static_cast<int64_t>(std::trunc(secs / 3600.0 / 24.0));
}

// The certificates as the server sent them, leaf first, not the chain built by verification. The
// pointers are borrowed from the connection: they must not be freed and end with it. Empty when
// the server sent none.
std::vector<X509*> peerChain(SSL* ssl) {
  std::vector<X509*> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(sk_X509_value(chain, i));
  return out;
}

Value certFacts(X509* cert) {
  Value m = runtime::NewMap();
  auto* o = m.AsMap();
  o->Set("subject", runtime::Str(commonName(X509_get_subject_name(cert))));
  o->Set("issuer", runtime::Str(commonName(X509_get_issuer_name(cert))));
  o->Set("not_before", runtime::Str(rfc3339(X509_get0_notBefore(cert))));
  o->Set("not_after", runtime::Str(rfc3339(X509_get0_notAfter(cert))));
  std::vector<Value> names;
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (gens != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      names.push_back(runtime::Str(std::string_view(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s)))));
    }
    GENERAL_NAMES_free(gens);
  }
  o->Set("dns_names", runtime::List(std::move(names)));
  std::string serial;
  // Serial numbers can be longer than 64 bits, so the decimal text is made through a big number.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn != nullptr) {
    char* dec = BN_bn2dec(bn);
    serial = dec;
    OPENSSL_free(dec);
    BN_free(bn);
  }
  o->Set("serial", runtime::Str(serial));
  // The encoded version counts from zero: a v3 certificate stores 2.
  o->Set("version", runtime::Int(X509_get_version(cert) + 1));
  o->Set("days_remaining", runtime::Int(daysRemaining(cert)));
  return m;
}

bool isCA(X509* cert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

std::string versionName(int v) {
  switch (v) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04x", v & 0xffff);
      return buf;
    }
  }
}

// The number of certificates in the trust bundle every TLS client uses.
bool countRoots(int64_t* n, std::string* err) {
  std::string path = netsafe::CAFile();
  if (path.empty()) path = X509_get_default_cert_file();
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (infos == nullptr) {
    *err = "read " + path + ": " + sslText();
    return false;
  }
  *n = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    // A PEM bundle can also hold keys or revocation lists, and those entries carry no certificate.
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++*n;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return true;
}

}  // namespace

Value packageTLS() {
  Value m = pkg();
  set(
      m, "cert_info",
      [](Args a) -> Outcome {
        if (a.empty()) return tlsErr("tls.cert_info(host_port)");
        Conn c;
        std::string err;
        if (!dial(appendPort(a[0].String()), true, &c, &err)) return tlsErr(err);
        auto chain = peerChain(c.ssl);
        if (chain.empty()) return tlsErr("no peer certificates");
        return runtime::Ok(certFacts(chain[0]));
      },
      1);
  set(
      m, "verify",
      [](Args a) -> Outcome {
        if (a.empty()) return tlsErr("tls.verify(host_port)");
        Conn c;
        std::string err;
        Value out = runtime::NewMap();
        // A failed dial is an answer here, not an Err: the script gets valid false with the
        // reason, for an unreachable host as well as for a rejected certificate.
        if (!dial(appendPort(a[0].String()), true, &c, &err)) {
          out.AsMap()->Set("valid", runtime::Bool(false));
          out.AsMap()->Set("error", runtime::Str(err));
          return runtime::Ok(out);
        }
        out.AsMap()->Set("valid", runtime::Bool(true));
        out.AsMap()->Set("version", runtime::Str(versionName(SSL_version(c.ssl))));
        const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl);
        const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
        out.AsMap()->Set("cipher", runtime::Str(name != nullptr ? name : SSL_CIPHER_get_name(cipher)));
        return runtime::Ok(out);
      },
      1);
  set(
      m, "chain",
      [](Args a) -> Outcome {
        if (a.empty()) return tlsErr("tls.chain(host_port)");
        Conn c;
        std::string err;
        if (!dial(appendPort(a[0].String()), false, &c, &err)) return tlsErr(err);
        std::vector<Value> out;
        for (X509* cert : peerChain(c.ssl)) {
          Value e = runtime::NewMap();
          e.AsMap()->Set("subject", runtime::Str(commonName(X509_get_subject_name(cert))));
          e.AsMap()->Set("issuer", runtime::Str(commonName(X509_get_issuer_name(cert))));
          e.AsMap()->Set("is_ca", runtime::Bool(isCA(cert)));
          out.push_back(e);
        }
        return runtime::Ok(runtime::List(std::move(out)));
      },
      1);
  set(
      m, "expiry_check",
      [](Args a) -> Outcome {
        if (a.empty()) return tlsErr("tls.expiry_check(host_port, warn_days?)");
        std::string addr = appendPort(a[0].String());
        int64_t warn = 30;
        int64_t w = 0;
        std::string e;
        if (a.size() >= 2 && runtime::AsInt(a[1], &w, &e)) warn = w;
        // Two separate connections, because a failed dial leaves its Conn partly filled and a
        // second dial into it would overwrite pointers still to be freed. The unverified retry
        // lets an expired or untrusted certificate be reported.
        Conn verified;
        Conn unverified;
        Conn* c = &verified;
        std::string err;
        if (!dial(addr, true, &verified, &err)) {
          c = &unverified;
          if (!dial(addr, false, &unverified, &err)) return tlsErr(err);
        }
        auto chain = peerChain(c->ssl);
        if (chain.empty()) return tlsErr("no peer certificates");
        int64_t days = daysRemaining(chain[0]);
        // Expired the moment the end of validity has passed, not a whole day later.
        bool expired = X509_cmp_current_time(X509_get0_notAfter(chain[0])) < 0;
        // With warn at 30, 29 days give warning and 30 give ok. Expiry is tested first, since a
        // certificate that ended 12 hours ago still shows 0 days and would pass as a mere warning.
        const char* status = expired ? "expired" : days < warn ? "warning" : "ok";
        Value out = runtime::NewMap();
        out.AsMap()->Set("status", runtime::Str(status));
        out.AsMap()->Set("days_remaining", runtime::Int(days));
        out.AsMap()->Set("expires", runtime::Str(rfc3339(X509_get0_notAfter(chain[0]))));
        out.AsMap()->Set("subject", runtime::Str(commonName(X509_get_subject_name(chain[0]))));
        return runtime::Ok(out);
      },
      1);
  set(
      m, "supported_versions",
      [](Args) -> Outcome {
        return runtime::List({runtime::Str("TLS 1.0"), runtime::Str("TLS 1.1"),
                              runtime::Str("TLS 1.2"), runtime::Str("TLS 1.3")});
      },
      0);
  set(
      m, "system_roots",
      [](Args) -> Outcome {
        int64_t n = 0;
        std::string err;
        if (!countRoots(&n, &err)) return tlsErr(err);
        return runtime::Ok(runtime::Int(n));
      },
      0);
  return m;
}

}  // namespace vorn::stdlib
