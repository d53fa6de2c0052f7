// Extract function, judged by the toolchain itself: every offered extraction gives a
// program that `vorn check` accepts with no new diagnostics and that `vorn run` runs
// with the same output; selections that could not keep that are not offered.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lsp/server.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kURI = "file:///extract.vorn";

// The extraction the server offers for a selection, or null.
json Extract(const std::string& text, int sl, int sc, int el, int ec) {
  std::string out;
  jsonrpc::Writer w([&out](std::string_view d, std::string*) {
    out.append(d);
    return true;
  });
  lsp::Server server(w);
  server.handle(json{{"jsonrpc", "2.0"},
                     {"method", "textDocument/didOpen"},
                     {"params", {{"textDocument", {{"uri", kURI}, {"text", text}}}}}}
                    .dump());
  out.clear();
  const json range = {{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}};
  server.handle(json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "textDocument/codeAction"},
                     {"params", {{"textDocument", {{"uri", kURI}}}, {"range", range}}}}
                    .dump());
  const json reply = json::parse(out.substr(out.find("\r\n\r\n") + 4));
  for (const json& a : reply["result"]) {
    if (a["title"] == "Extract function") return a["edit"]["changes"][kURI][0]["newText"];
  }
  return nullptr;
}

RunResult Vorn(std::vector<std::string> args) {
  RunSpec spec;
  spec.args = std::move(args);
  return RunVorn(spec);
}

// The warnings `vorn check` reports for a file, without their positions.
std::multiset<std::string> Warnings(const RunResult& r) {
  std::multiset<std::string> out;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(": warning: ");
    out.insert(at == std::string::npos ? line : line.substr(at + 2));
  }
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-extract-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

struct Case {
  std::string name;
  std::string text;
  int sl, sc, el, ec;
  std::string signature;  // "" when nothing may be offered
  std::string call;       // the line that takes the selection's place
};

TEST_F(ExtractTest, OfferedExtractionsRunAsBefore) {
  const std::string prices =
      "use str\n"
      "\n"
      "type Point {\n"
      "    x: int\n"
      "    y: int\n"
      "}\n"
      "\n"
      "fn main() {\n"
      "    price := 2\n"
      "    qty := 3\n"
      "    name := \"box\"\n"
      "    p := {\"count\": 5, \"label\": name}\n"
      "    total := price * qty\n"
      "    say(total)\n"
      "    say(p.count + price * 2)\n"
      "    say(str.upper(name), Point { x: price, y: qty })\n"
      "}\n";
  const std::string loops =
      "fn main() {\n"
      "    xs := [1, 2, 3]\n"
      "    k := 10\n"
      "    for x in xs {\n"
      "        if x > 1 {\n"
      "            y := x * 2\n"
      "            say(y)\n"
      "        }\n"
      "    }\n"
      "    say(map(xs, fn(v) { v + k }))\n"
      "    m := {\n"
      "        \"a\": xs[0],\n"
      "        \"b\": k,\n"
      "    }\n"
      "    say(m)\n"
      "}\n";
  const std::string tail =
      "fn twice(a) {\n"
      "    b := a + 1\n"
      "    // the result\n"
      "    b * 2\n"
      "}\n"
      "\n"
      "fn main() {\n"
      "    say(twice(4))\n"
      "}\n";
  const std::string wide =
      "fn main() {\n"
      "    größe := 2\n"
      "    faktor := 3\n"
      "    say(\"☕\", größe * faktor)\n"
      "}\n";
  const std::vector<Case> cases = {
      {"both ends inside words of letters beyond ASCII", wide, 3, 17, 3, 26, "fn extracted_1(größe, faktor) {",
       "    say(\"☕\", extracted_1(größe, faktor))"},
      {"two statements", prices, 12, 4, 13, 14, "fn extracted_1(price, qty) {", "    extracted_1(price, qty)"},
      {"whole lines with their indentation", prices, 12, 0, 14, 0, "fn extracted_1(price, qty) {",
       "    extracted_1(price, qty)"},
      {"a binding read later comes back", prices, 12, 4, 12, 24, "fn extracted_1(price, qty) {",
       "    total := extracted_1(price, qty)"},
      {"field names are no parameters", prices, 14, 8, 14, 27, "fn extracted_1(p, price) {",
       "    say(extracted_1(p, price))"},
      {"the end inside a word widens to it", prices, 12, 13, 12, 23, "fn extracted_1(price, qty) {",
       "    total := extracted_1(price, qty)"},
      {"the start inside a word widens to it", prices, 14, 20, 14, 27, "fn extracted_1(price) {",
       "    say(p.count + extracted_1(price))"},
      {"a package member", prices, 15, 8, 15, 23, "fn extracted_1(name) {",
       "    say(extracted_1(name), Point { x: price, y: qty })"},
      {"struct field names", prices, 15, 25, 15, 51, "fn extracted_1(price, qty) {",
       "    say(str.upper(name), extracted_1(price, qty))"},
      {"a map literal", prices, 11, 9, 11, 36, "fn extracted_1(name) {",
       "    p := extracted_1(name)"},
      {"names the selection binds", loops, 3, 4, 8, 5, "fn extracted_1(xs) {", "    extracted_1(xs)"},
      {"a nested block keeps its indentation", loops, 5, 12, 6, 18, "fn extracted_1(x) {",
       "            extracted_1(x)"},
      {"closure parameters", loops, 9, 8, 9, 32, "fn extracted_1(xs, k) {", "    say(extracted_1(xs, k))"},
      {"a literal over several lines", loops, 10, 9, 13, 5, "fn extracted_1(xs, k) {",
       "    m := extracted_1(xs, k)"},
      {"the function's value", tail, 3, 4, 3, 9, "fn extracted_1(b) {", "    extracted_1(b)"},
      {"a comment between statements moves along", tail, 1, 0, 4, 0, "fn extracted_1(a) {", "    extracted_1(a)"},
  };
  const std::string original = Write("original.vorn", "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const json updated = Extract(k.text, k.sl, k.sc, k.el, k.ec);
    ASSERT_TRUE(updated.is_string());
    const std::string out = updated.get<std::string>();
    EXPECT_NE(("\n" + out).find("\n" + k.signature + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + k.call + "\n"), std::string::npos) << out;
    Write("original.vorn", k.text);
    const std::string result = Write("result.vorn", out);
    const RunResult before = Vorn({"run", original});
    const RunResult after = Vorn({"run", result});
    ASSERT_EQ(before.code, 0) << before.err;
    EXPECT_EQ(after.code, 0) << after.err << out;
    EXPECT_EQ(after.out, before.out) << out;
    const RunResult checkBefore = Vorn({"check", original});
    const RunResult checkAfter = Vorn({"check", result});
    EXPECT_EQ(checkAfter.code, 0) << checkAfter.err;
    EXPECT_EQ(Warnings(checkAfter), Warnings(checkBefore)) << checkAfter.err;
  }
}

TEST_F(ExtractTest, SelectionsThatCannotKeepTheirMeaningAreRefused) {
  const std::string text =
      "fn find(xs) {\n"
      "    mut n := 0\n"
      "    for x in xs {\n"
      "        if x > 2 {\n"
      "            break\n"
      "        }\n"
      "        n = n + x\n"
      "    }\n"
      "    a := n + 1\n"
      "    b := n * 2\n"
      "    say(a, b)\n"
      "    v := int(\"4\")?\n"
      "    return n\n"
      "}\n"
      "\n"
      "const LIMIT = 3 + 4\n"
      "\n"
      "fn main() {\n"
      "    say(find([1, 2, 3]) + LIMIT * 2)\n"
      "}\n";
  const std::vector<Case> cases = {
      {"a break of a loop outside", text, 3, 8, 5, 9, "", ""},
      {"an assignment to a variable outside", text, 6, 8, 6, 17, "", ""},
      {"two bindings read later", text, 8, 4, 9, 14, "", ""},
      {"a question mark", text, 11, 9, 11, 18, "", ""},
      {"a return", text, 12, 4, 12, 12, "", ""},
      {"half of a block", text, 5, 8, 6, 17, "", ""},
      {"operands that are no expression of their own", text, 18, 8, 18, 31, "", ""},
      {"outside any function", text, 15, 14, 15, 19, "", ""},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(Extract(k.text, k.sl, k.sc, k.el, k.ec).is_null()) << k.name;
  }
  // A document that does not parse offers nothing.
  EXPECT_TRUE(Extract("fn main() {\n    a := 1 + 2\n    b := (\n}\n", 1, 9, 1, 14).is_null());
}

}  // namespace
}  // namespace vorn::clitest
