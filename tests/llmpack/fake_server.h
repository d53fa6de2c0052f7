// A small HTTP/1.1 server on a loopback address for the kit's tests: each connection
// carries one request, which is recorded and answered by the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::llmtest {

// Answers HTTP requests from a background thread, one connection at a time, so a test can run a
// client against it and then inspect what was sent. FakeServer listens in its constructor, and its
// thread parses each connection into a Request, stores a copy, passes it to the handler and writes
// the returned Reply. The stored requests are shared between the threads under a mutex, and
// destruction stops and joins the thread before the socket is closed.
struct Request {
  std::string method;
  std::string path;
  // Names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool Has(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == name; });
  }
  // The name must be given in lower case, as stored. A repeated header yields its first value, and
  // an absent one yields "", so use Has to tell absent from empty.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection without answering.
  bool drop = false;
};

// An OpenAI-compatible chat reply whose one choice holds `content`.
inline Reply ChatReply(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}}}}};
  return Reply{200, body.dump(), {}, false};
}

class FakeServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
    // url_. Since listen comes first, a client can connect as soon as the constructor returns.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    url_ = "http://" + std::string(address) + ":" + std::to_string(ntohs(sa.sin_port));
    // Started last, because Serve uses fd_ and the other members, which must all be ready by then.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    // Serve sees the flag after the request in hand or within one 50 ms poll. The join must
    // precede the close, as the thread still polls fd_.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://ADDRESS:PORT", without a trailing slash.
  const std::string& url() const { return url_; }
  std::vector<Request> requests() const {
    // Returns a copy, so the caller can read it while the thread adds more.
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Request req;
      if (ReadRequest(c, &req)) {
        {
          // Recorded before the handler runs, so a client that has its answer will find its
          // request in requests(). The lock is released first, so a handler may call requests()
          // itself.
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(req);
        }
        Reply r = handler_(req);
        if (!r.drop) Send(c, r);
      }
      ::close(c);
    }
  }

  static bool ReadRequest(int c, Request* req) {
    std::string data;
    char buf[65536];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    // The last read may already hold part of the body, so what follows the blank line is kept and
    // the loop below reads only the rest.
    std::string body = data.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req->method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is the 2 characters from index 4.
    req->path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        req->headers.emplace_back(name, value);
      }
      pos = next + 2;
    }
    while (body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    req->body = body;
    return true;
  }

  static void Send(int c, const Reply& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    bool typed = false;
    for (const auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      // The match is on this exact spelling; with any other, the JSON default is added as well.
      typed = typed || k == "Content-Type";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body;
    size_t done = 0;
    while (done < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into an error return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace vorn::llmtest
