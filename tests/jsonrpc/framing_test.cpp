/*
 * Checks the message layer in both directions over in-memory data: framed input goes through a
 * Reader into ReadMessage, JSON values go through WriteMessage into a Writer with a lambda as its
 * sink, and DecodeRequest and ErrorReply are tried without framing. Errors are values that convert
 * to true on failure, so success is written as a false result. The limits are tested on both
 * sides, with the largest input that passes and the next one that does not.
 */
#include "jsonrpc/framing.h"
#include "jsonrpc/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::jsonrpc {
namespace {

struct ReadCase {
  std::string name;
  std::string input;
  std::string body;   // expected body when error is empty
  std::string error;  // expected error text
};

std::string Header(const std::string& line) { return line + "\r\n"; }

TEST(ReadMessage, Table) {
  // 8186 bytes of padding, 4 of X-A: and 2 of CRLF make 8192, so the limit counts the line ending;
  // one more y gives 8193.
  const std::string pad8190(8190 - 4, 'x');  // "X-A:" + pad + CRLF = 8192
  // With the length header these give 65 and 64 header lines. The blank line is not counted, or
  // the case with 64 would fail.
  std::string big64;
  for (int i = 0; i < 64; ++i) big64 += "X-Other: y\r\n";
  std::string big63;
  for (int i = 0; i < 63; ++i) big63 += "X-Other: y\r\n";
  // Header lines of 1000 bytes each; the total with the length header and the blank
  // line is tuned to 32768 exactly.
  const std::string lenLine = "Content-Length: 2\r\n";  // 19 bytes
  std::string fill;
  // 32768 - 19 - 2 leaves 32747 bytes: 32 lines of 1000 and one of 747. With the length header
  // that is 34 lines, under the limit of 64, so the size limit is what gets tested. n - 4 makes
  // room for X: and CRLF and would wrap around if the last line came out below 4 bytes.
  size_t left = 32768 - lenLine.size() - 2;
  while (left > 0) {
    size_t n = std::min<size_t>(left, 1000);
    fill += std::string("X:") + std::string(n - 4, 'a') + "\r\n";
    left -= n;
  }
  // A body cut short reads as unexpected EOF, one with no byte at all as plain EOF. A length above
  // the limit is refused before the body is read: that case has no body and still reports the
  // limit.
  const std::vector<ReadCase> cases = {
      {"crlf", "Content-Length: 2\r\n\r\n{}", "{}", ""},
      {"bare lf", "Content-Length: 2\n\n{}", "{}", ""},
      {"capitals no space", "CONTENT-LENGTH:2\r\n\r\n{}", "{}", ""},
      {"plus sign and spaces", "Content-Length:   +2  \r\n\r\n{}", "{}", ""},
      {"zero", "Content-Length: 0\r\n\r\n", "", "Content-Length must be positive, got 0"},
      {"negative", "Content-Length: -5\r\n\r\n", "", "Content-Length must be positive, got -5"},
      {"not a number", "Content-Length: abc\r\n\r\n", "",
       "invalid Content-Length \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"space before colon", "Content-Length : 2\r\n\r\n{}", "", "missing Content-Length"},
      {"content type around", "Content-Type: a\r\nContent-Length: 2\r\nContent-Type: b\r\n\r\n{}", "{}",
       ""},
      {"line of 8192", Header("X-A:" + pad8190) + "Content-Length: 2\r\n\r\n{}", "{}", ""},
      {"line of 8193", Header("X-A:" + pad8190 + "y") + "Content-Length: 2\r\n\r\n{}", "",
       "header read: header line exceeds 8192 bytes"},
      {"65 lines", big64 + "Content-Length: 2\r\n\r\n{}", "", "too many headers (65 > 64)"},
      {"64 lines", big63 + "Content-Length: 2\r\n\r\n{}", "{}", ""},
      {"header block of 32768", fill + lenLine + "\r\n{}", "{}", ""},
      {"header block of 32769", "Y" + fill + lenLine + "\r\n{}", "", "headers exceed 32768 byte limit"},
      {"length limit + 1", "Content-Length: 10485761\r\n\r\n", "",
       "Content-Length 10485761 exceeds 10485760 limit"},
      {"duplicate", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "",
       "duplicate Content-Length header"},
      {"empty input", "", "", "header read: EOF"},
      {"short body", "Content-Length: 5\r\n\r\n{}", "", "body read: unexpected EOF"},
      {"no body", "Content-Length: 5\r\n\r\n", "", "body read: EOF"},
      {"huge value", "Content-Length: 99999999999999999999\r\n\r\n", "",
       "invalid Content-Length \"99999999999999999999\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const ReadCase& c : cases) {
    Reader r = Reader::FromString(c.input);
    std::string body;
    Error err = ReadMessage(r, &body);
    EXPECT_EQ(err.text, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
}

// The limit is inclusive: 10485760 bytes pass, while the table above refuses 10485761.
TEST(ReadMessage, MaximumBodyIsRead) {
  std::string body(10485760, 'a');
  Reader r = Reader::FromString("Content-Length: 10485760\r\n\r\n" + body);
  std::string got;
  EXPECT_FALSE(ReadMessage(r, &got));
  EXPECT_EQ(got.size(), body.size());
}

TEST(ReadMessage, EndOfInputCauses) {
  struct Case {
    std::string input;
    Cause cause;
  };
  // Input that ends in the headers, or right after them, gives kEOF; kUnexpectedEOF needs at least
  // one body byte. A malformed header is not an end of input and gives kNone.
  const std::vector<Case> cases = {
      {"", Cause::kEOF},
      {"Content-Len", Cause::kEOF},
      {"Content-Length: 3\r\n", Cause::kEOF},
      {"Content-Length: 3\r\n\r\n", Cause::kEOF},
      {"Content-Length: 3\r\n\r\n{", Cause::kUnexpectedEOF},
      {"Content-Length: x\r\n\r\n", Cause::kNone},
  };
  for (const Case& c : cases) {
    Reader r = Reader::FromString(c.input);
    std::string body;
    Error err = ReadMessage(r, &body);
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err.cause, c.cause) << c.input;
  }
}

TEST(ReadMessage, BackToBackFrames) {
  // No separator stands between frames, so reading one byte too many or too few would break the
  // second. The third call finds nothing left.
  Reader r = Reader::FromString("Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]");
  std::string body;
  ASSERT_FALSE(ReadMessage(r, &body));
  EXPECT_EQ(body, "{}");
  ASSERT_FALSE(ReadMessage(r, &body));
  EXPECT_EQ(body, "[1]");
  Error err = ReadMessage(r, &body);
  EXPECT_EQ(err.cause, Cause::kEOF);
}

TEST(ReadBoundedLine, CollectsAcrossBufferFills) {
  const std::string line = std::string(5000, 'z') + "\n";
  Reader r = Reader::FromString(line + "rest");
  std::string got;
  ASSERT_FALSE(readBoundedLine(r, 8192, &got));
  EXPECT_EQ(got, line);
  // The remaining text has no newline before the input ends, so the call fails, and got, which
  // still held the first line, must come back empty.
  Error err = readBoundedLine(r, 8192, &got);
  EXPECT_EQ(err.cause, Cause::kEOF);
  EXPECT_TRUE(got.empty());
}

TEST(WriteMessage, SortedCompactEscaped) {
  std::string out;
  Writer w([&out](std::string_view d, std::string*) {
    out.append(d);
    return true;
  });
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = "<x>";
  ASSERT_FALSE(WriteMessage(w, v));
  // 27 counts the body bytes after escaping, where < and > take six each. The keys were set as b,
  // a and come out sorted.
  EXPECT_EQ(out, "Content-Length: 27\r\n\r\n{\"a\":\"\\u003cx\\u003e\",\"b\":1}");
}

TEST(WriteMessage, ReportsSinkFailure) {
  Writer w([](std::string_view, std::string* err) {
    *err = "write: broken pipe";
    return false;
  });
  EXPECT_EQ(WriteMessage(w, nlohmann::json(1)).text, "write: broken pipe");
}

TEST(Encode, AmpersandAndInvalidUtf8) {
  EXPECT_EQ(Encode(nlohmann::json("a&b")), "\"a\\u0026b\"");
  // An invalid byte becomes U+FFFD; the default dump of nlohmann::json would throw on it.
  EXPECT_EQ(Encode(nlohmann::json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(DecodeRequest, DepthIsLimited) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string error;
    bool hasID;
    nlohmann::json id;  // the id kept
  };
  // The envelope is one level; kMaxDepth levels in all pass.
  const std::string deep = Nested(60000);
  // A request that is too deep keeps its id if the id itself is shallow, so an error reply can
  // name it; a deep id becomes null but still counts as present. The last case cuts 120000
  // brackets to 70000, leaving arrays open: broken JSON fails with no error text, even past the
  // depth limit.
  const std::vector<Case> cases = {
      {"params at the limit", R"({"id":1,"method":"m","params":)" + Nested(kMaxDepth - 1) + "}", true, "", true, 1},
      {"params one past", R"({"id":1,"method":"m","params":)" + Nested(kMaxDepth) + "}", false,
       "exceeded max depth", true, 1},
      {"deep params", R"({"id":"a","method":"m","params":)" + deep + "}", false, "exceeded max depth", true, "a"},
      {"deep id", R"({"id":)" + deep + R"(,"method":"m"})", false, "exceeded max depth", true, nullptr},
      {"a deep notification", R"({"method":"m","params":)" + deep + "}", false, "exceeded max depth", false,
       nullptr},
      {"deep objects", R"({"id":2,"params":)" + [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += R"({"a":)";
         s += "1";
         for (int i = 0; i < 20000; ++i) s += "}";
         return s;
       }() + "}",
       false, "exceeded max depth", true, 2},
      {"deep and not JSON", R"({"id":3,"params":)" + Nested(60000).substr(0, 70000), false, "", false, nullptr},
  };
  for (const Case& k : cases) {
    Request req;
    EXPECT_EQ(DecodeRequest(k.body, &req), k.ok) << k.name;
    EXPECT_EQ(req.error, k.error) << k.name;
    EXPECT_EQ(req.hasID, k.hasID) << k.name;
    EXPECT_EQ(req.id, k.id) << k.name;
  }
  Request req;
  ASSERT_TRUE(DecodeRequest(R"({"id":1,"method":"m","params":)" + Nested(kMaxDepth - 1) + "}", &req));
  EXPECT_EQ(req.method, "m");
  EXPECT_TRUE(req.params.is_array());
}

TEST(ErrorReply, Shape) {
  EXPECT_EQ(Encode(ErrorReply(7, kInvalidRequest, "exceeded max depth")),
            R"({"error":{"code":-32600,"message":"exceeded max depth"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(ErrorReply(nullptr, kInvalidRequest, "x")["id"], nullptr);
}

}  // namespace
}  // namespace vorn::jsonrpc
