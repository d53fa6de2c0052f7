// An in-process client of the language server: sends one message at a time and
// collects the frames the server writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lsp/server.h"

namespace vorn::lsp {

class Client {
 public:
  Client()
      : writer_([this](std::string_view d, std::string*) {
          out_.append(d);
          return true;
        }),
        server_(writer_) {}

  // Sends a message and returns every frame written while it was handled.
  std::vector<json> Send(const json& msg) { return SendRaw(msg.dump()); }
  std::vector<json> SendRaw(const std::string& body) {
    out_.clear();
    EXPECT_FALSE(server_.handle(body));
    std::vector<json> frames;
    std::string_view rest = out_;
    while (!rest.empty()) {
      size_t sep = rest.find("\r\n\r\n");
      size_t n = std::stoul(std::string(rest.substr(16, sep - 16)));
      frames.push_back(json::parse(rest.substr(sep + 4, n)));
      rest.remove_prefix(sep + 4 + n);
    }
    return frames;
  }
  // The result of a request with id 1.
  json Request(const std::string& method, const json& params) {
    std::vector<json> frames = Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    EXPECT_FALSE(frames.empty()) << method;
    return frames.empty() ? json() : frames.back()["result"];
  }
  std::vector<json> Open(const std::string& uri, const std::string& text) {
    return Send({{"jsonrpc", "2.0"},
                 {"method", "textDocument/didOpen"},
                 {"params", {{"textDocument", {{"uri", uri}, {"text", text}}}}}});
  }
  json At(const std::string& method, const std::string& uri, int line, int character, json extra = json::object()) {
    extra["textDocument"] = {{"uri", uri}};
    extra["position"] = {{"line", line}, {"character", character}};
    return Request(method, extra);
  }
  Server& server() { return server_; }

 private:
  std::string out_;
  jsonrpc::Writer writer_;
  Server server_;
};

}  // namespace vorn::lsp
