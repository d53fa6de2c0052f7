// Positions on the wire: UTF-16 code units by default, bytes once a client offers
// UTF-8. Every method that reads or answers a position, over lines that hold 2-, 3-
// and 4-byte characters before the names it works on.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "lsp/positions.h"
#include "lsp/text.h"

namespace vorn::lsp {
namespace {

// The URI is only a key for the text sent with didOpen. These tests write no file at that path.
const char* kURI = "file:///tmp/enc.vorn";

// The client's side, written independently of the server's: the units of a UTF-8
// string in the given encoding.
int Units(std::string_view s, bool utf8) {
  // A UTF-8 unit is one byte, so the size is already the count.
  if (utf8) return static_cast<int>(s.size());
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The lead byte alone gives the width, so the text must be well formed. "é☕😀 x" is 11 bytes
    // (2+3+4+1+1) but 6 UTF-16 units (1+1+2+1+1), since a 4-byte character takes a surrogate pair.
    const size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += w == 4 ? 2 : 1;
    i += w;
  }
  return n;
}

// The client position of the first occurrence of `needle` (plus `extra` bytes) on a line.
json PosOf(const std::string& text, int line, const std::string& needle, bool utf8, size_t extra = 0) {
  // The line must exist, as the index isn't checked. The view points into `text`.
  const std::string_view l = SplitLines(text)[static_cast<size_t>(line)];
  const size_t at = l.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  return {{"line", line}, {"character", Units(l.substr(0, at + extra), utf8)}};
}

// Applies text edits whose ranges count client units, as an editor does.
std::string Apply(std::string text, json edits, bool utf8) {
  // Turns a client position into a byte offset in `text`. It reads `text` by reference and splits
  // it anew on each call, so its answers hold only until the text is edited.
  auto offset = [&](const json& p) {
    std::vector<std::string_view> lines = SplitLines(text);
    const std::string_view l = lines[p["line"].get<size_t>()];
    const int want = p["character"].get<int>();
    // Units counts a character as soon as its lead byte is in the prefix, so the first loop may
    // stop inside one and the second moves past its continuation bytes. For "é)" and one UTF-16
    // unit the loops stop at bytes 1 and 2. A position past the end stays at the line's length.
    size_t b = 0;
    while (b < l.size() && Units(l.substr(0, b), utf8) < want) ++b;
    while (b < l.size() && (static_cast<unsigned char>(l[b]) & 0xC0) == 0x80) ++b;
    // The pointer difference is the byte where the line starts. It is valid because the views from
    // SplitLines point into `text` itself.
    return static_cast<size_t>(l.data() - text.data()) + b;
  };
  // Resolve all the ranges before the first replacement, since they refer to the unedited
  // document.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const json& e : edits) spans.push_back({offset(e["range"]["start"]), offset(e["range"]["end"])});
  std::vector<size_t> order(edits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Edits run from the last start to the first, so a replacement of another length doesn't shift
  // the offsets still to be used. Indices are sorted instead of the spans, which keeps spans[i]
  // and edits[i] paired. Edits with equal starts would have no fixed order.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return spans[x].first > spans[y].first; });
  for (size_t i : order) {
    text.replace(spans[i].first, spans[i].second - spans[i].first, edits[i]["newText"].get<std::string>());
  }
  return text;
}

// Replaces each occurrence, going on behind the inserted text so that a `to` which contains `from`
// isn't replaced again. `from` must not be empty: an empty string is found at any index and the
// loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs eight rounds, two encodings times four fillers, each with its own client. The order inside
// a round matters: initialize settles the encoding, didOpen supplies the text for the queries, and
// the two didChange messages then swap in the texts for diagnostics, symbols and formatting.
// Expected positions come from PosOf and Units, so a server that counted in the wrong unit would
// disagree with them.
TEST(Positions, EveryMethodInBothEncodings) {
  // é (2 bytes, 1 unit), ☕ (3 bytes, 1 unit), 😀 (4 bytes, 2 units) and all three.
  const std::vector<std::string> fillers = {"café", "☕ tea", "😀😀", "é☕😀 x"};
  for (const bool utf8 : {false, true}) {
    for (const std::string& p : fillers) {
      SCOPED_TRACE((utf8 ? "utf-8 " : "utf-16 ") + p);
      Client c;
      json init = json::object();
      // UTF-8 is listed second, so the server has to pick it by name and not by taking the first
      // offer.
      if (utf8) init["capabilities"] = {{"general", {{"positionEncodings", {"utf-16", "utf-8"}}}}};
      json caps = c.Request("initialize", init)["capabilities"];
      if (utf8) {
        EXPECT_EQ(caps["positionEncoding"], "utf-8");
      } else {
        // With no offer the member is left out, and the client goes by the protocol's default,
        // UTF-16.
        EXPECT_FALSE(caps.contains("positionEncoding"));
      }
      const std::string text = Replace(
          "use str\n"
          "\n"
          "fn helper(n) {\n"
          "    return n\n"
          "}\n"
          "\n"
          "fn main() {\n"
          "    /* P */ name := \"P\"\n"
          "    s := \"P\" + name + str.upper(\"P\")\n"
          "    say(helper(s), \"P\", name)\n"
          "}\n",
          "P", p);
      std::vector<json> published = c.Open(kURI, text);
      ASSERT_EQ(published.size(), 1u);
      // The document has to check without diagnostics, because the hovers below expect inferred
      // types.
      EXPECT_EQ(published[0]["params"]["diagnostics"], json::array());
      auto at = [&](const json& pos, json extra = json::object()) {
        extra["textDocument"] = {{"uri", kURI}};
        extra["position"] = pos;
        return extra;
      };

      // Two bytes into `name`, so the lookup must find the name around the cursor and not just at
      // its start.
      EXPECT_EQ(c.Request("textDocument/hover", at(PosOf(text, 9, "name", utf8, 2)))["contents"]["value"],
                "**name**: `str`\n\n_binding_");
      EXPECT_EQ(c.Request("textDocument/hover", at(PosOf(text, 8, "upper", utf8, 1)))["contents"]["value"],
                "**str.upper(s) -> str**\n\nupper case");
      // The cursor is right behind the dot, where no member name has been typed yet.
      json items = c.Request("textDocument/completion", at(PosOf(text, 8, "str.", utf8, 4)));
      ASSERT_FALSE(items.empty());
      // Kind 2 is Method in the protocol's completion item kinds.
      EXPECT_EQ(items[0]["kind"], 2);
      EXPECT_EQ(c.Request("textDocument/signatureHelp", at(PosOf(text, 8, "upper(", utf8, 6)))["signatures"][0]["label"],
                "str.upper(s) -> str");

      const json nameDef = PosOf(text, 7, "name", utf8);
      json def = c.Request("textDocument/definition", at(PosOf(text, 9, "name", utf8, 1)));
      // The definition is an empty range at the first letter of the name, unlike the references
      // below, which span all of it.
      EXPECT_EQ(def["range"]["start"], nameDef);
      EXPECT_EQ(def["range"]["end"], nameDef);

      const json refs = c.Request("textDocument/references", at(PosOf(text, 8, "name", utf8)));
      ASSERT_EQ(refs.size(), 3u);
      json highlights = c.Request("textDocument/documentHighlight", at(PosOf(text, 8, "name", utf8)));
      ASSERT_EQ(highlights.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        const int line = static_cast<int>(i) + 7;
        json start = PosOf(text, line, i == 1 ? "+ name" : "name", utf8, i == 1 ? 2 : 0);
        json end = start;
        // `name` is ASCII, so it is four units long in both encodings. Only its start depends on
        // the filler.
        end["character"] = start["character"].get<int>() + 4;
        EXPECT_EQ(refs[i]["range"], json({{"start", start}, {"end", end}}));
        EXPECT_EQ(highlights[i]["range"], refs[i]["range"]);
        // The binding is highlighted as a write (3), the uses as plain text (1).
        EXPECT_EQ(highlights[i]["kind"], i == 0 ? 3 : 1);
      }
      json prepared = c.Request("textDocument/prepareRename", at(PosOf(text, 8, "+ name", utf8, 4)));
      EXPECT_EQ(prepared["range"], refs[1]["range"]);

      json renamed = c.Request("textDocument/rename", at(PosOf(text, 8, "+ name", utf8, 4), {{"newName", "who"}}));
      // A plain text replacement is a fair expectation here because "name" occurs in the document
      // only as this variable.
      EXPECT_EQ(Apply(text, renamed["changes"][kURI], utf8), Replace(text, "name", "who"));

      // Extract the expression "P" + name (the left operand of the second +).
      json start = PosOf(text, 8, "\"", utf8);
      // The selection ends right behind `name`, leaving the call to str.upper outside it.
      json end = PosOf(text, 8, "name", utf8, 4);
      json actions = c.Request("textDocument/codeAction", {{"textDocument", {{"uri", kURI}}},
                                                           {"range", {{"start", start}, {"end", end}}},
                                                           {"context", {{"diagnostics", json::array()}}}});
      ASSERT_FALSE(actions.empty());
      ASSERT_EQ(actions[0]["title"], "Extract function");
      const std::string extracted = Apply(text, actions[0]["edit"]["changes"][kURI], utf8);
      // `name` is bound outside the selection, so it becomes the argument here and the parameter
      // of the new function. The rest of the line, with its own filler, must come through
      // unchanged.
      EXPECT_NE(extracted.find("    s := extracted_1(name) + str.upper(\"" + p + "\")\n"), std::string::npos)
          << extracted;
      EXPECT_NE(extracted.find("fn extracted_1(name) {\n    \"" + p + "\" + name\n}\n"), std::string::npos);

      // Diagnostics: the stray ")" after the filler.
      const std::string broken = Replace("fn main() {\n    x := \"P\" )\n}\n", "P", p);
      published = c.Send({{"jsonrpc", "2.0"},
                          {"method", "textDocument/didChange"},
                          {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", broken}}}}}}});
      ASSERT_EQ(published.size(), 1u);
      json d = published[0]["params"]["diagnostics"];
      ASSERT_FALSE(d.empty());
      // With "café" the parenthesis is at byte 17 but UTF-16 unit 16. The first diagnostic must
      // cover it alone, one unit wide.
      json paren = PosOf(broken, 1, ")", utf8);
      json parenEnd = paren;
      parenEnd["character"] = paren["character"].get<int>() + 1;
      EXPECT_EQ(d[0]["range"], json({{"start", paren}, {"end", parenEnd}}));

      // Symbols of names with 2- and 4-byte letters, and the whole-document formatting
      // edit whose end lies after the filler.
      const std::string decls = Replace("fn café() {\n}\n\nfn 𝑥𝑦() {\n}\n// P", "P", p);
      c.Send({{"jsonrpc", "2.0"},
              {"method", "textDocument/didChange"},
              {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", decls}}}}}}});
      json symbols = c.Request("textDocument/documentSymbol", {{"textDocument", {{"uri", kURI}}}});
      ASSERT_EQ(symbols.size(), 2u);
      // The range ends behind the name, not behind the body, and 3 is the length of "fn ". "café"
      // ends at 7 in UTF-16 and 8 in UTF-8, "𝑥𝑦" at 7 and 11.
      EXPECT_EQ(symbols[0]["range"]["end"]["character"], Units("café", utf8) + 3);
      EXPECT_EQ(symbols[1]["range"]["end"]["character"], Units("𝑥𝑦", utf8) + 3);
      EXPECT_EQ(symbols[1]["selectionRange"], symbols[1]["range"]);
      json edits = c.Request("textDocument/formatting", {{"textDocument", {{"uri", kURI}}}});
      ASSERT_EQ(edits.size(), 1u);
      EXPECT_EQ(edits[0]["range"]["end"], json({{"line", 5}, {"character", Units("// " + p, utf8)}}));
    }
  }
}

// An array is always answered, with UTF-8 if it is in the list and UTF-16 otherwise, even when it
// is empty. A value that isn't an array counts as no offer.
TEST(Positions, OfferedEncodings) {
  struct Case {
    json offered;
    json answer;  // null: no positionEncoding member
  };
  const std::vector<Case> cases = {
      {json::array({"utf-8"}), "utf-8"},
      {json::array({"utf-32", "utf-16"}), "utf-16"},
      {json::array(), "utf-16"},
      {"utf-8", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& k : cases) {
    Client c;
    json init = {{"capabilities", {{"general", {{"positionEncodings", k.offered}}}}}};
    json caps = c.Request("initialize", init)["capabilities"];
    // A missing member is compared as null, which keeps "not answered" apart from an explicit
    // "utf-16".
    EXPECT_EQ(caps.contains("positionEncoding") ? caps["positionEncoding"] : json(), k.answer) << k.offered;
    EXPECT_EQ(c.server().encoding(), k.answer == "utf-8" ? PositionEncoding::kUTF8 : PositionEncoding::kUTF16);
  }
  // A later initialize without the offer falls back to UTF-16.
  Client c;
  c.Request("initialize", {{"capabilities", {{"general", {{"positionEncodings", {"utf-8"}}}}}}});
  c.Request("initialize", json::object());
  EXPECT_EQ(c.server().encoding(), PositionEncoding::kUTF16);
}

TEST(Positions, Conversions) {
  struct Case {
    std::string line;
    int units;     // UTF-16 units in
    size_t byte;   // byte offset out
    int back;      // units for that byte offset
  };
  // `byte` is also the input of the way back, so `back` differs from `units` where the column was
  // clamped: 9 units in "😀x" give byte 5, which is 3 units. The invalid byte is in a literal of
  // its own because "\xffb" would read as one longer escape.
  const std::vector<Case> cases = {
      {"aé b", 2, 3, 2},
      {"☕x", 1, 3, 1},
      {"😀x", 2, 4, 2},
      {"😀x", 1, 0, 0},      // inside a surrogate pair: the character's start
      {"😀x", 9, 5, 3},      // past the end: the line's length
      {"a\xff" "b", 2, 2, 2},  // an invalid byte counts one unit
      {"é\r", 2, 3, 2},      // a carriage return stays on its line
      {"x", -4, 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ByteColumn(k.line, k.units, PositionEncoding::kUTF16), k.byte) << k.line << " " << k.units;
    EXPECT_EQ(UnitColumn(k.line, k.byte, PositionEncoding::kUTF16), k.back) << k.line;
  }
  // A byte offset inside a character counts that character; past the end, one each.
  EXPECT_EQ(UnitColumn("😀x", 2, PositionEncoding::kUTF16), 2);
  // "é" is one unit for its two bytes, and the two offsets beyond the end add one each.
  EXPECT_EQ(UnitColumn("é", 4, PositionEncoding::kUTF16), 3);
  // In UTF-8 a column is a byte offset already and passes through both ways, even inside a
  // character.
  EXPECT_EQ(ByteColumn("é", 1, PositionEncoding::kUTF8), 1u);
  EXPECT_EQ(UnitColumn("é", 1, PositionEncoding::kUTF8), 1);
  // Code point columns count from one: column 4 is the "x", which starts after 2+3+4 bytes. Past
  // the end each column adds one byte, so column 5 of "ab" is offset 4.
  EXPECT_EQ(ByteOfCodePointColumn("é☕😀x", 4), 9u);
  EXPECT_EQ(ByteOfCodePointColumn("ab", 5), 4u);
}

}  // namespace
}  // namespace vorn::lsp
