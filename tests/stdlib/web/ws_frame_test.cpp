// The WebSocket pieces no script reaches: where a URL is dialled (the default ports,
// whose servers the tests cannot run), the UTF-8 test that picks text or binary frames,
// and the frame layout.
#include "stdlib/web/ws_frame.h"

#include <gtest/gtest.h>

#include "stdlib/web/ws_client.h"

namespace vorn::websocket {
namespace {

// Without a port in the URL, 80 is dialled for ws and http, 443 for wss and https. The address
// always carries the port; the host header shows it only when the URL does. An IPv6 literal loses
// its brackets in host alone.
TEST(ParseWsURL, SchemesPortsAndTargets) {
  struct Case {
    const char* url;
    bool secure;
    const char* address;
    const char* host;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"ws://example.test/", false, "example.test:80", "example.test", "example.test", "/"},
      {"ws://example.test", false, "example.test:80", "example.test", "example.test", "/"},
      {"http://example.test/a", false, "example.test:80", "example.test", "example.test", "/a"},
      {"wss://example.test/x", true, "example.test:443", "example.test", "example.test", "/x"},
      {"https://example.test/x?q=1", true, "example.test:443", "example.test", "example.test",
       "/x?q=1"},
      {"HTTPS://example.test:8443/a%20b", true, "example.test:8443", "example.test",
       "example.test:8443", "/a%20b"},
      {"ws://host:9000/x?a=1&b=2", false, "host:9000", "host", "host:9000", "/x?a=1&b=2"},
      {"ws://[::1]/", false, "[::1]:80", "::1", "[::1]", "/"},
      {"wss://[::1]/", true, "[::1]:443", "::1", "[::1]", "/"},
  };
  for (const Case& c : cases) {
    httpc::WsTarget t;
    std::string err;
    // Stops at the first URL that fails to parse, because the fields of t would then say nothing.
    ASSERT_TRUE(httpc::ParseWsURL(c.url, &t, &err)) << c.url << ": " << err;
    EXPECT_EQ(t.secure, c.secure) << c.url;
    EXPECT_EQ(t.address, c.address) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.host_header, c.host_header) << c.url;
    EXPECT_EQ(t.target, c.target) << c.url;
  }
}

TEST(ParseWsURL, OtherSchemesAndNoHostAreRefused) {
  // The second URL has a host but no scheme, and the third a good scheme but no host, so each
  // reaches a different check.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://example.test/", "unsupported URL scheme \"ftp\" (want ws, wss, http or https)"},
      {"//example.test/", "unsupported URL scheme \"\" (want ws, wss, http or https)"},
      {"ws:///x", "URL missing host"},
  };
  for (const auto& [url, want] : cases) {
    httpc::WsTarget t;
    std::string err;
    EXPECT_FALSE(httpc::ParseWsURL(url, &t, &err)) << url;
    EXPECT_EQ(err, want) << url;
  }
}

TEST(ValidUTF8, SequencesAtTheirLimits) {
  // The last string is built with an explicit length of 6, since a plain literal would end at its
  // nul byte. In "ok\xe2(" the lead byte announces two more bytes, but "(" is 0x28 and lacks the
  // leading bits 10 of a continuation byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},       // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\x80", false},              // a lone continuation byte
      {"\xc0\xaf", false},          // an overlong "/"
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x9c", false},  // cut short
      {"ok\xe2(", false},   // a continuation byte missing
      {std::string("nul\0ok", 6), true},
  };
  // PrintToString escapes the raw bytes, so a failure stays readable for invalid text.
  for (const auto& [s, valid] : cases) EXPECT_EQ(ValidUTF8(s), valid) << testing::PrintToString(s);
}

TEST(EncodeFrame, HeaderSizesAndMasking) {
  // Pairs of payload size and unmasked header size, on both sides of each step. Up to 125 the
  // length fits in the second byte; from 126 a 16-bit length follows (2 + 2 = 4); from 65536 a
  // 64-bit one (2 + 8 = 10).
  const std::pair<size_t, size_t> sizes[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  const unsigned char key[4] = {1, 2, 3, 4};
  for (const auto& [n, header] : sizes) {
    std::string payload(n, 'a');
    EXPECT_EQ(EncodeFrame(kText, payload).size(), header + n) << n;
    // The mask key adds four bytes to the header and leaves the payload length alone.
    EXPECT_EQ(EncodeFrame(kBinary, payload, key).size(), header + 4 + n) << n;
  }
  EXPECT_EQ(EncodeFrame(kText, "hi"), std::string("\x81\x02hi"));
  // 0x8a is the final-frame bit plus opcode 10, and 0x82 the mask bit plus length 2. The key
  // follows, then the masked text: 'a' 0x61 ^ 1 and 'b' 0x62 ^ 2 both give 0x60.
  EXPECT_EQ(EncodeFrame(kPong, "ab", key), std::string("\x8a\x82\x01\x02\x03\x04\x60\x60"));
  // 0x7e in the second byte marks a 16-bit length, here 126 as 00 7e, high byte first. The
  // expected string needs its explicit length because of the zero byte.
  EXPECT_EQ(EncodeFrame(kBinary, std::string(126, 'x')).substr(0, 4),
            std::string("\x82\x7e\x00\x7e", 4));
}

TEST(AcceptKey, TheExampleOfTheProtocol) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(CheckClosePayload, CodesAndReasons) {
  // A payload is empty, or a two-byte code, high byte first, and then a UTF-8 reason: 03 e8 is
  // 1000. One byte cannot hold a code. 0xff is never valid UTF-8, so a good code with a bad reason
  // gives kInvalidData instead. "bye" is joined separately because its b would be read as part of
  // the hex escape.
  const std::pair<std::string, uint16_t> cases[] = {
      {"", 0},
      {std::string("\x03\xe8", 2), 0},
      {std::string("\x03\xe8") + "bye", 0},
      {std::string("\x0f\xa1", 2), 0},  // 4001
      {std::string("\x03", 1), kProtocolError},
      {std::string("\x03\xed", 2), kProtocolError},  // 1005 is never sent
      {std::string("\x03\xee", 2), kProtocolError},  // nor 1006
      {std::string("\x03\xe7", 2), kProtocolError},  // 999
      {std::string("\x13\x88", 2), kProtocolError},  // 5000
      {std::string("\x03\xe8\xff", 3), kInvalidData},
  };
  for (const auto& [payload, want] : cases) {
    std::string err;
    EXPECT_EQ(CheckClosePayload(payload, &err), want) << testing::PrintToString(payload);
    // The error text is set exactly when the returned code is not 0.
    EXPECT_EQ(err.empty(), want == 0) << err;
  }
}

}  // namespace
}  // namespace vorn::websocket
