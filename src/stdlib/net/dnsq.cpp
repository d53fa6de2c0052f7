#include "stdlib/net/dnsq.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "runtime/dynlib.h"

namespace vorn::stdlib::net {

namespace {

constexpr const char* kCaresSoname = "libcares.so.2";

// c-ares is loaded on the first question rather than linked, so scripts that never ask
// one do not pay for mapping it at start-up.
#define CARES_FUNCTIONS(X)    \
  X(ares_destroy)             \
  X(ares_free_data)           \
  X(ares_free_hostent)        \
  X(ares_gethostbyaddr)       \
  X(ares_gethostbyname_file)  \
  X(ares_getsock)             \
  X(ares_init)                \
  X(ares_library_init)        \
  X(ares_parse_a_reply)       \
  X(ares_parse_aaaa_reply)    \
  X(ares_parse_mx_reply)      \
  X(ares_parse_ns_reply)      \
  X(ares_parse_srv_reply)     \
  X(ares_parse_txt_reply_ext) \
  X(ares_process_fd)          \
  X(ares_query)               \
  X(ares_strerror)            \
  X(ares_timeout)
struct CaresApi {
  VORN_DYNLIB_FUNCTIONS(CARES_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

const CaresApi& cares() {
  // Never destroyed: channels released during exit still call through it.
  static CaresApi& api = *new CaresApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kCaresSoname);
    VORN_DYNLIB_BIND(lib, api, CARES_FUNCTIONS);
    api.error = lib.error();
    if (api.error.empty()) api.ares_library_init(ARES_LIB_INIT_ALL);
  });
  return api;
}

// One channel for one question, driven to completion on the calling thread.
class Channel {
 public:
  Channel() {
    if (cares().error.empty()) status_ = cares().ares_init(&ch_);
  }
  ~Channel() {
    if (status_ == ARES_SUCCESS) cares().ares_destroy(ch_);
  }
  bool ok(std::string* err) const {
    if (!cares().error.empty()) return *err = cares().error, false;
    if (status_ == ARES_SUCCESS) return true;
    *err = std::string("resolver setup: ") + cares().ares_strerror(status_);
    return false;
  }
  ares_channel get() { return ch_; }

  // Runs the channel until no query is pending.
  void Run() {
    for (;;) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = cares().ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      int n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev == 0) continue;
        fds[n++] = pollfd{socks[i], ev, 0};
      }
      if (n == 0) return;
      timeval tv{};
      timeval* tvp = cares().ares_timeout(ch_, nullptr, &tv);
      int ms = tvp == nullptr ? 1000 : static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000);
      int r = ::poll(fds, static_cast<nfds_t>(n), ms);
      if (r <= 0) {
        cares().ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) cares().ares_process_fd(ch_, rd, wr);
      }
    }
  }

 private:
  ares_channel ch_ = nullptr;
  int status_ = ARES_ENOTINITIALIZED;
};

struct Answer {
  int status = ARES_ENOTFOUND;
  std::vector<unsigned char> buf;
};

void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr) a->buf.assign(abuf, abuf + alen);
}

std::string failText(std::string_view name, int status) {
  return "lookup " + std::string(name) + ": " + cares().ares_strerror(status);
}

// Asks one question of class IN; false with the resolver's text.
bool ask(std::string_view name, int type, Answer* ans, std::string* err) {
  Channel ch;
  if (!ch.ok(err)) return false;
  std::string n(name);
  cares().ares_query(ch.get(), n.c_str(), 1 /* IN */, type, onAnswer, ans);
  ch.Run();
  if (ans->status != ARES_SUCCESS) {
    *err = failText(name, ans->status);
    return false;
  }
  return true;
}

constexpr int kTypeA = 1;
constexpr int kTypeNS = 2;
constexpr int kTypeMX = 15;
constexpr int kTypeTXT = 16;
constexpr int kTypeAAAA = 28;
constexpr int kTypeSRV = 33;

}  // namespace

std::string trimDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool queryMX(std::string_view name, std::vector<MX>* out, std::string* err) {
  Answer a;
  if (!ask(name, kTypeMX, &a, err)) return false;
  ares_mx_reply* r = nullptr;
  int st = cares().ares_parse_mx_reply(a.buf.data(), static_cast<int>(a.buf.size()), &r);
  if (st != ARES_SUCCESS) {
    *err = failText(name, st);
    return false;
  }
  for (ares_mx_reply* p = r; p != nullptr; p = p->next) out->push_back({p->host, p->priority});
  cares().ares_free_data(r);
  return true;
}

bool querySRV(std::string_view name, std::vector<SRV>* out, std::string* err) {
  Answer a;
  if (!ask(name, kTypeSRV, &a, err)) return false;
  ares_srv_reply* r = nullptr;
  int st = cares().ares_parse_srv_reply(a.buf.data(), static_cast<int>(a.buf.size()), &r);
  if (st != ARES_SUCCESS) {
    *err = failText(name, st);
    return false;
  }
  for (ares_srv_reply* p = r; p != nullptr; p = p->next) {
    out->push_back({p->host, p->port, p->priority, p->weight});
  }
  cares().ares_free_data(r);
  return true;
}

bool queryTXT(std::string_view name, std::vector<std::string>* out, std::string* err) {
  Answer a;
  if (!ask(name, kTypeTXT, &a, err)) return false;
  ares_txt_ext* r = nullptr;
  int st = cares().ares_parse_txt_reply_ext(a.buf.data(), static_cast<int>(a.buf.size()), &r);
  if (st != ARES_SUCCESS) {
    *err = failText(name, st);
    return false;
  }
  // The strings of one record are joined into one text.
  for (ares_txt_ext* p = r; p != nullptr; p = p->next) {
    std::string chunk(reinterpret_cast<const char*>(p->txt), p->length);
    if (p->record_start || out->empty()) {
      out->push_back(std::move(chunk));
    } else {
      out->back() += chunk;
    }
  }
  cares().ares_free_data(r);
  return true;
}

bool queryNS(std::string_view name, std::vector<std::string>* out, std::string* err) {
  Answer a;
  if (!ask(name, kTypeNS, &a, err)) return false;
  hostent* h = nullptr;
  int st = cares().ares_parse_ns_reply(a.buf.data(), static_cast<int>(a.buf.size()), &h);
  if (st != ARES_SUCCESS) {
    *err = failText(name, st);
    return false;
  }
  for (char** p = h->h_aliases; p != nullptr && *p != nullptr; ++p) out->push_back(*p);
  cares().ares_free_hostent(h);
  return true;
}

bool queryCNAME(std::string_view name, std::string* out, std::string* err) {
  // A name of the hosts file is its own canonical name there (the entry's first name),
  // as the system's resolver answers it before asking DNS.
  {
    Channel ch;
    if (!ch.ok(err)) return false;
    std::string n(name);
    for (int family : {AF_INET, AF_INET6}) {
      hostent* h = nullptr;
      if (cares().ares_gethostbyname_file(ch.get(), n.c_str(), family, &h) == ARES_SUCCESS) {
        *out = h->h_name != nullptr ? h->h_name : n;
        cares().ares_free_hostent(h);
        return true;
      }
    }
  }
  // The canonical name is the owner of the address records the aliases lead to.
  for (int type : {kTypeA, kTypeAAAA}) {
    Answer a;
    if (!ask(name, type, &a, err)) {
      if (a.status == ARES_ENODATA && type == kTypeA) continue;
      return false;
    }
    hostent* h = nullptr;
    int st = type == kTypeA
                 ? cares().ares_parse_a_reply(a.buf.data(), static_cast<int>(a.buf.size()), &h, nullptr, nullptr)
                 : cares().ares_parse_aaaa_reply(a.buf.data(), static_cast<int>(a.buf.size()), &h, nullptr,
                                         nullptr);
    if (st != ARES_SUCCESS) {
      if (st == ARES_ENODATA && type == kTypeA) continue;
      *err = failText(name, st);
      return false;
    }
    *out = h->h_name != nullptr ? h->h_name : std::string(name);
    cares().ares_free_hostent(h);
    return true;
  }
  return false;
}

namespace {

struct HostAnswer {
  int status = ARES_ENOTFOUND;
  std::vector<std::string> names;
};

void onHost(void* arg, int status, int, hostent* h) {
  auto* a = static_cast<HostAnswer*>(arg);
  a->status = status;
  if (status != ARES_SUCCESS || h == nullptr) return;
  auto add = [a](const char* name) {
    if (std::find(a->names.begin(), a->names.end(), name) == a->names.end()) {
      a->names.push_back(name);
    }
  };
  if (h->h_name != nullptr) add(h->h_name);
  for (char** p = h->h_aliases; p != nullptr && *p != nullptr; ++p) add(*p);
}

}  // namespace

bool queryPTR(std::string_view addr, std::vector<std::string>* out, std::string* err) {
  std::string text(addr);
  unsigned char buf[16];
  int family = AF_INET;
  int len = 4;
  if (inet_pton(AF_INET, text.c_str(), buf) != 1) {
    family = AF_INET6;
    len = 16;
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) {
      *err = "unrecognized address: " + text;
      return false;
    }
  }
  Channel ch;
  if (!ch.ok(err)) return false;
  HostAnswer a;
  cares().ares_gethostbyaddr(ch.get(), buf, len, family, onHost, &a);
  ch.Run();
  if (a.status != ARES_SUCCESS) {
    *err = failText(addr, a.status);
    return false;
  }
  *out = std::move(a.names);
  return true;
}

}  // namespace vorn::stdlib::net
