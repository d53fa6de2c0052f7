/*
 * Runs LLMClient.Chat against small local HTTP servers and compares both sides of the exchange:
 * the recorded request, often byte for byte, and the reply or error text handed back. clientFor
 * builds a client for a server's address, chatText turns the result into two strings, and
 * checkReplies drives tables of canned answers through them. The OpenAI-style and Anthropic
 * protocols are covered apart, then redirects and reuse of the HTTP client. The last tests call
 * the text functions directly, with no server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/llmpack.h"

namespace vorn::llmpack {
namespace {

using llmtest::FakeServer;
using llmtest::Reply;
using llmtest::Request;

const std::string kOKReply = R"({"choices":[{"message":{"content":"hi there"}}]})";

// The last field stays false for a normal answer; true makes the server drop the connection, as
// the transport failure test needs.
Reply json(std::string body, int status = 200) { return Reply{status, std::move(body), {}, false}; }

LLMClient clientFor(const std::string& base, const std::string& provider = "openai",
                    const std::string& key = "k-123") {
  LLMClient c;
  c.BaseURL = base;
  c.APIKey = key;
  c.Model = "m1";
  c.Provider = provider;
  return c;
}

// Takes the client by reference because Chat stores its HTTP client there. No error becomes an
// empty string, so only err tells an empty reply from a failed call.
std::string chatText(LLMClient& c, const std::vector<ChatMessage>& msgs, std::string* err) {
  HostErr e;
  std::string reply = c.Chat(msgs, &e);
  *err = e ? e->Message() : "";
  return reply;
}

// The body is compared as text, so the key order, the unescaped <&> and the temperature are all
// fixed; a change in how the JSON is written would show up here.
TEST(ChatOpenAI, RequestShape) {
  FakeServer s([](const Request&) { return json(kOKReply); });
  LLMClient c = clientFor(s.url() + "/v1");
  std::string err;
  EXPECT_EQ(chatText(c, {{"system", "a"}, {"system", "b"}, {"Tool", "t <&>"}}, &err), "hi there");
  EXPECT_EQ(err, "");
  ASSERT_EQ(s.requests().size(), 1u);
  Request r = s.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.Header("authorization"), "Bearer k-123");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_FALSE(r.Has("x-api-key"));
  // Both system turns and the unknown role go as they are.
  EXPECT_EQ(r.body,
            R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},)"
            R"({"role":"Tool","content":"t <&>"}],"model":"m1","temperature":0.2})");
}

TEST(ChatOpenAI, EmptyKeyStillSendsBearer) {
  FakeServer s([](const Request&) { return json(kOKReply); });
  LLMClient c = clientFor(s.url(), "openai", "");
  std::string err;
  chatText(c, {{"user", "x"}}, &err);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_TRUE(s.requests()[0].Has("authorization"));
  // Only the scheme is compared, so the check holds whether or not the space after it survives
  // header parsing.
  EXPECT_EQ(s.requests()[0].Header("authorization").substr(0, 6), "Bearer");
}

// One reply of a fake server and what Chat makes of it.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  std::string reply;
  std::string err;
};

// Each case gets its own server and client, so nothing carries over from the one before. The
// handler refers to tc, which outlives the server made inside the loop body.
void checkReplies(const std::string& provider, const std::vector<ReplyCase>& cases) {
  for (const ReplyCase& tc : cases) {
    FakeServer s([&](const Request&) { return json(tc.body, tc.status); });
    LLMClient c = clientFor(s.url(), provider);
    std::string err;
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), tc.reply) << tc.name;
    EXPECT_EQ(err, tc.err) << tc.name;
  }
}

TEST(ChatOpenAI, Replies) {
  std::string big(1000, 'x');
  // A 1000-byte error body comes back as its first 400 bytes plus an ellipsis. An error object
  // beats choices, while a null one counts as absent. Empty content is a valid reply, unlike an
  // empty choices list, and content is not trimmed.
  const std::vector<ReplyCase> cases = {
      {"error status cut to 400 bytes", 500, big, "", "chat HTTP 500: " + big.substr(0, 400) + "…"},
      {"short error body kept", 404, "nope", "", "chat HTTP 404: nope"},
      {"error object", 200, R"({"error":{"message":"quota exceeded","type":"x"}})", "",
       "quota exceeded"},
      {"error object beside choices", 200,
       R"({"choices":[{"message":{"content":"a"}}],"error":{"message":"bad"}})", "", "bad"},
      {"null error ignored", 200, R"({"choices":[{"message":{"content":"a"}}],"error":null})", "a",
       ""},
      {"empty choices", 200, R"({"choices":[]})", "", "empty chat response"},
      {"no choices", 200, R"({})", "", "empty chat response"},
      {"empty content is a reply", 200, R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {"first choice wins, unchanged", 200,
       R"({"choices":[{"message":{"content":"  one "}},{"message":{"content":"two"}}]})", "  one ",
       ""},
  };
  checkReplies("openai", cases);
}

// Covers text that is not JSON and JSON of the wrong shape at several depths. Only the presence of
// an error is checked, not its wording.
TEST(ChatOpenAI, UndecodableReplyIsAnError) {
  for (std::string body :
       {"not json", R"({"choices":"x"})", R"([1])", R"({"choices":[{"message":{"content":5}}]})"}) {
    FakeServer s([&](const Request&) { return json(body); });
    LLMClient c = clientFor(s.url());
    std::string err;
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), "");
    EXPECT_NE(err, "") << body;
  }
}

TEST(ChatOpenAI, ReplySizeCap) {
  const size_t kCap = size_t{32} << 20;
  const std::string head = R"({"choices":[{"message":{"content":")";
  const std::string tail = R"("}}]})";
  // The wrapper takes 35 + 5 bytes, so 33554432 - 40 = 33554392 letters fill the reply to exactly
  // the cap, which must still pass.
  std::string exact = head + std::string(kCap - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kCap);
  {
    FakeServer s([&](const Request&) { return json(exact); });
    LLMClient c = clientFor(s.url());
    std::string err;
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err).size(), kCap - head.size() - tail.size());
    EXPECT_EQ(err, "");
  }
  {
    std::string over = exact;
    // The extra byte goes inside the content string, so the JSON stays valid and only the size can
    // cause the error.
    over.insert(head.size(), "a");
    FakeServer s([&](const Request&) { return json(over); });
    LLMClient c = clientFor(s.url());
    std::string err;
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), "");
    EXPECT_EQ(err, "LLM response too large (max 33554432 bytes)");
  }
}

TEST(ChatOpenAI, TransportFailureComesBackUnchanged) {
  FakeServer s([](const Request&) { return Reply{200, "", {}, true}; });
  LLMClient c = clientFor(s.url());
  std::string err;
  chatText(c, {{"user", "x"}}, &err);
  // rfind from position 0 tests for a prefix; the cause after the colon is left open.
  EXPECT_EQ(err.rfind("Post \"" + s.url() + "/chat/completions\": ", 0), 0u) << err;
}

// Unlike in the OpenAI body, system turns are taken out and joined with a newline, roles are put
// in lower case, and the role tool becomes user. The remaining turns keep their order.
TEST(ChatAnthropic, RequestShapeAndSplitSystem) {
  FakeServer s([](const Request&) { return json(R"({"content":[{"type":"text","text":"ok"}]})"); });
  LLMClient c = clientFor(s.url(), "Anthropic");
  std::string err;
  EXPECT_EQ(
      chatText(
          c,
          {{"system", "one"}, {"USER", "q"}, {"system", "two"}, {"Assistant", "a"}, {"tool", "t"}},
          &err),
      "ok");
  EXPECT_EQ(err, "");
  ASSERT_EQ(s.requests().size(), 1u);
  Request r = s.requests()[0];
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("x-api-key"), "k-123");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_FALSE(r.Has("authorization"));
  EXPECT_EQ(r.body, R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"},)"
                    R"({"content":"a","role":"assistant"},{"content":"t","role":"user"}],)"
                    R"("model":"m1","system":"one\ntwo"})");
}

TEST(ChatAnthropic, HelloTurnWhenNoTurnRemains) {
  struct Case {
    std::vector<ChatMessage> msgs;
    std::string body;
  };
  // A system turn alone leaves the message list empty, just as no turns do; both then get a user
  // turn saying hello. The system key is left out when there is no system text.
  const std::vector<Case> cases = {
      {{}, R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"m1"})"},
      {{{"system", "s"}},
       R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"m1","system":"s"})"},
  };
  for (const Case& tc : cases) {
    FakeServer s([](const Request&) { return json(R"({"content":[{"text":"ok"}]})"); });
    LLMClient c = clientFor(s.url(), "anthropic");
    std::string err;
    chatText(c, tc.msgs, &err);
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].body, tc.body);
  }
}

TEST(ChatAnthropic, URLRulesAndProtocolChoice) {
  // A base ending in /v1, once its slash is trimmed, gets /messages; one that already holds
  // /messages is used as it is; the others get /v1/messages.
  struct Case {
    std::string suffix;
    std::string provider;
    std::string path;
  };
  // The host part of the fake server's URL cannot name the vendor, so the base path
  // does: the protocol test looks at the whole URL in lower case.
  const std::vector<Case> cases = {
      {"/v1/", "anthropic", "/v1/messages"},
      {"/proxy/messages/x", "anthropic", "/proxy/messages/x"},
      {"/api", "anthropic", "/api/v1/messages"},
      {"", "anthropic", "/v1/messages"},
      {"/ANTHROPIC", "openai", "/ANTHROPIC/v1/messages"},
  };
  for (const Case& tc : cases) {
    FakeServer s([](const Request&) { return json(R"({"content":[{"text":"ok"}]})"); });
    LLMClient c = clientFor(s.url() + tc.suffix, tc.provider);
    std::string err;
    // The server's body has no choices, so getting ok back means the reply was read by the
    // Anthropic rules, even where the provider is openai.
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), "ok") << tc.suffix;
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].path, tc.path);
    EXPECT_TRUE(s.requests()[0].Has("x-api-key"));
  }
}

TEST(ChatAnthropic, Replies) {
  std::string big(1000, 'y');
  // The tool_use block is skipped although it has text, and a block without a type counts as text.
  // The pieces are joined first and trimmed as a whole, so a reply of white space alone ends up
  // empty and is an error here.
  const std::vector<ReplyCase> cases = {
      {"blocks joined and trimmed", 200,
       R"({"content":[{"type":"text","text":" first"},{"type":"tool_use","text":"no"},)"
       R"({"text":"second "}]})",
       "firstsecond", ""},
      {"error status", 529, big, "", "anthropic HTTP 529: " + big.substr(0, 400) + "…"},
      {"error object", 200, R"({"type":"error","error":{"type":"x","message":"overloaded"}})", "",
       "overloaded"},
      {"only white space", 200, R"({"content":[{"type":"text","text":" \n "}]})", "",
       "empty anthropic response"},
      {"no content", 200, R"({})", "", "empty anthropic response"},
  };
  checkReplies("anthropic", cases);
}

// A server that redirects every request to `target` with the given status.
Reply redirectTo(const std::string& target, int status = 307) {
  // Both 307 and 308 ask the client to repeat the POST with its body. The target may be a full URL
  // or a path.
  return Reply{status, "", {{"Location", target}}, false};
}

TEST(ChatRedirect, CredentialsStayWithTheirHost) {
  for (const std::string provider : {"openai", "anthropic"}) {
    // Declared before first so that it is destroyed after it, since first's handler uses its
    // address. The second loopback address counts as another host. The body holds both protocols'
    // fields, so one server can answer either provider.
    FakeServer other(
        [](const Request&) {
          return json(
              R"({"choices":[{"message":{"content":"moved"}}],"content":[{"text":"moved"}]})");
        },
        "127.0.0.2");
    FakeServer first([&](const Request& r) { return redirectTo(other.url() + r.path); });
    LLMClient c = clientFor(first.url() + "/v1", provider);
    std::string err;
    EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), "moved") << provider;
    EXPECT_EQ(err, "");
    ASSERT_EQ(first.requests().size(), 1u);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_TRUE(first.requests()[0].Has(provider == "openai" ? "authorization" : "x-api-key"));
    EXPECT_FALSE(other.requests()[0].Has("authorization")) << provider;
    EXPECT_FALSE(other.requests()[0].Has("x-api-key")) << provider;
    EXPECT_EQ(other.requests()[0].Header("content-type"), "application/json");
  }
}

TEST(ChatRedirect, SameHostKeepsCredentials) {
  FakeServer s([](const Request& r) {
    // The relative Location keeps the host and port, so the key must go along to the second
    // request.
    if (r.path == "/old/chat/completions") return redirectTo("/new/chat/completions", 308);
    return json(kOKReply);
  });
  LLMClient c = clientFor(s.url() + "/old");
  std::string err;
  EXPECT_EQ(chatText(c, {{"user", "x"}}, &err), "hi there");
  ASSERT_EQ(s.requests().size(), 2u);
  EXPECT_EQ(s.requests()[1].path, "/new/chat/completions");
  EXPECT_EQ(s.requests()[1].Header("authorization"), "Bearer k-123");
}

TEST(ChatClient, MadeOnFirstUseAndKept) {
  FakeServer s([](const Request&) { return json(kOKReply); });
  LLMClient c = clientFor(s.url());
  ASSERT_EQ(c.HTTP, nullptr);
  std::string err;
  chatText(c, {{"user", "x"}}, &err);
  ASSERT_NE(c.HTTP, nullptr);
  auto made = c.HTTP;
  chatText(c, {{"user", "x"}}, &err);
  EXPECT_EQ(c.HTTP, made);
}

TEST(ExtractVornCode, Cases) {
  struct Case {
    const char* name;
    std::string reply;
    std::string code;
  };
  // A closed vorn or kelt block is preferred, even after a block with another tag. Failing that,
  // the text between bare fences is taken with its tag line, so go stays in the result. Without a
  // closed fence the whole reply is the code. The result is trimmed, Unicode spaces included.
  const std::vector<Case> cases = {
      {"tagged block between prose", "Here:\n```vorn\n  fn main {}\n```\nEnjoy.", "fn main {}"},
      {"later vorn block wins over an earlier other tag",
       "```python\nprint(1)\n```\nthen\n```vorn\nfn main { say(1) }\n```", "fn main { say(1) }"},
      {"kelt tag", "```kelt\nfn main {}\n```", "fn main {}"},
      {"other tag only: bare fence keeps the tag line", "```go\nfunc main() {}\n```",
       "go\nfunc main() {}"},
      {"unclosed vorn fence: whole reply", "  ```vorn\nfn main {}\n", "```vorn\nfn main {}"},
      {"no fences: trimmed reply", "\u00a0 fn main {}\n\u2003", "fn main {}"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ExtractVornCode(tc.reply), tc.code) << tc.name;
}

TEST(TextHelpers, TruncateAndTrim) {
  // The limit counts the text alone: three letters fit, and with a fourth the ellipsis comes on
  // top of the three kept.
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc…");
  EXPECT_EQ(TrimSpace("\u2028\t x y \u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u00e9"), "\u00e9");
  EXPECT_EQ(TrimSpace(" \n"), "");
}

}  // namespace
}  // namespace vorn::llmpack
