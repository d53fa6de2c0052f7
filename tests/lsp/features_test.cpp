/*
 * Tests the language server's editor features at two levels: scanners, renames and edits are
 * called directly on strings, while completion, hover, definition and the like go through a Client
 * that opens a document and sends requests. Positions are zero-based lines and columns, so the
 * numbers in the case tables depend on the exact layout of the sample text next to them. Many
 * tests come in pairs, one text that parses and one that does not, since the features fall back
 * from the parsed document to line scans or to earlier text. Expected wording and list order are
 * compared exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lsp/text.h"
#include "stdlib/common/catalog.h"
#include "stdlib/pkg.h"

namespace vorn::lsp {
namespace {

// The path is only a key for the document: its text is handed to Open or to a direct call, and no
// test here writes this file.
const char* kURI = "file:///tmp/f.vorn";

// Keeps the server's order and any duplicates, so comparing the result with a vector checks the
// order as well as the names.
std::vector<std::string> Labels(const json& items) {
  std::vector<std::string> out;
  for (const json& i : items) out.push_back(i["label"]);
  return out;
}

// ---- Scanners ----

TEST(Scanners, CursorNames) {
  // In each case the cursor sits at line and ch, and the same position is put to four scanners.
  // The dotted pair splits at the first dot: in "a.b.c" the left part is a and the right part is
  // b.c.
  struct Case {
    std::string text;
    int line, ch;
    std::string word, before_dot, left, right, call;
  };
  const std::vector<Case> cases = {
      {"x := str.upp", 0, 12, "upp", "str", "str", "upp", ""},
      {"x := str.", 0, 9, "", "str", "str", "", ""},
      {"f(a, g(b, c", 0, 11, "c", "", "", "", "g"},
      {"f(g(x), ", 0, 8, "", "", "", "", "g"},
      {"a.b.c", 0, 1, "a", "", "a", "b.c", ""},
      {"aé", 0, 0, "a\xC3", "", "", "", ""},  // bytes read as Latin-1
      {"x", 3, 0, "", "", "", "", ""},
      {"abc", 0, 99, "abc", "", "", "", ""},
      {"str.upper(", 0, 10, "", "", "", "", "str.upper"},
      {"x = (1", 0, 6, "1", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wordAt(c.text, c.line, c.ch), c.word) << c.text;
    EXPECT_EQ(nameBeforeDot(c.text, c.line, c.ch), c.before_dot) << c.text;
    auto [l, r] = dottedAt(c.text, c.line, c.ch);
    EXPECT_EQ(l, c.left) << c.text;
    EXPECT_EQ(r, c.right) << c.text;
    EXPECT_EQ(callNameAt(c.text, c.line, c.ch), c.call) << c.text;
  }
}

// A colon opens a type position only with a name before it and no = after it: "x: " and "{a: "
// qualify, ": " and "x := " do not. The cursor is at the end of the text in each case, so a
// half-typed type such as "x : in" also counts.
TEST(Scanners, TypeAnnotationContext) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {{"x: ", true},   {"x : in", true}, {"x := ", false}, {"fn f() -> ", false},
                                   {"{a: ", true},  {": ", false},    {"x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(inTypeAnnotationContext(c.text, 0, static_cast<int>(c.text.size())), c.want) << c.text;
  }
}

TEST(Scanners, DeclarationLines) {
  const std::string text = "fn main() {}\npub fn run() {}\n  fn foobar() {}\nfn foo() {}\ntype Pt {}\npub type Ünï {}\n"
                           "enum Color { Red }\npub enum Mode\n";
  // main is left out, as nothing would usefully call it by completion; pub and indentation do not
  // hide a function.
  EXPECT_EQ(localFnNames(text), (std::vector<std::string>{"run", "foobar", "foo"}));
  EXPECT_EQ(scanFnLine(text, "foo"), 2);  // a prefix test: foobar comes first
  EXPECT_EQ(scanFnLine(text, "nope"), -1);
  EXPECT_EQ(localTypeNames(text), (std::vector<std::string>{"Pt", "Ünï"}));
  EXPECT_EQ(scanEnumNames(text), (std::vector<std::string>{"Color", "Mode"}));
  EXPECT_EQ(scanEnumLine(text, "Mode"), 7);
  EXPECT_EQ(scanEnumLine(text, "Col"), -1);
}

// The first text opens with a broken "fn (", so the variants come from scanning. Shape puts its
// brace on the line after the name, gives Circle a payload that must be dropped, and closes on the
// same line as Tri; Other fits on one line.
TEST(Scanners, EnumVariantsWithoutAParse) {
  const std::string broken =
      "fn (\npub enum Shape\n{\n  Circle(r),\n  Square,\n  Tri }\nenum Other { A, B }\n";
  EXPECT_EQ(enumVariantsIn(broken, "Shape"), (std::vector<std::string>{"Circle", "Square", "Tri"}));
  EXPECT_EQ(enumVariantsIn(broken, "Other"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(localEnumNames(broken), (std::vector<std::string>{"Shape", "Other"}));
  const std::string good = "enum Color { Red, Green, Blue }\nfn main() {}\n";
  EXPECT_EQ(enumVariantsIn(good, "Color"), (std::vector<std::string>{"Red", "Green", "Blue"}));
  // An empty enum name matches nothing, even in a text that parses.
  EXPECT_TRUE(enumVariantsIn(good, "").empty());
}

// ---- Catalog ----

TEST(Catalog, RowsAndKeys) {
  // An exact count, so adding or removing a catalog row means changing this number too.
  EXPECT_EQ(stdlib::MemberCatalogSize(), 427u);
  struct Case {
    std::string key;
    bool found;
    std::string sig, detail;
  };
  const std::vector<Case> cases = {
      {"base64.encode", true, "base64.encode(s) -> str", "base64 encode"},
      {"base64.decode", true, "base64.decode(s) -> Result[str]", "base64 decode"},
      {"map", true, "map(list, fn, workers?)", "concurrent map; order preserved"},
      {"gather", true, "gather([fn…]) -> Result", "concurrent fan-out"},
      {"range", true, "range(n | start, end)", "numeric sequence"},
      {"llm.chat", true, "llm.chat(prompt | messages | opts) -> Result[str]", "one-shot or multi-turn; opts: system, model, …"},
      {"http.get", true, "http.get(url, opts?) -> Result", "HTTP GET → {status, body, headers, ok}"},
      {"math.pi", true, "math.pi", "π constant"},
      {"os.remove_tree", true, "os.remove_tree(path) -> Result", "recursively remove directory tree (refuses / and .)"},
      {"conn.read_all", true, "conn.read_all() -> Result[str]", "read until EOF; may block indefinitely"},
      {"dataset.sample", true, "dataset.sample(path, n) -> Result[[any]]", "random sample of N rows"},
      {"say", true, "say(values…)", "print values separated by spaces, then a newline"},
      {"println", true, "println(values…)", "print line (fmt rewrites to say)"},
      {"llm", false, "", ""},
      {"", false, "", ""},
      {"LLM.chat", false, "", ""},
      {"sock.read_all", false, "", ""},
      {"str.title", false, "", ""},
  };
  for (const Case& c : cases) {
    // Filled with junk first, so that a failed lookup is seen to clear both fields and not just
    // return false.
    stdlib::MemberHelp h{"x", "y"};
    EXPECT_EQ(stdlib::LookupMemberHelp(c.key, &h), c.found) << c.key;
    EXPECT_EQ(h.Sig, c.sig) << c.key;
    EXPECT_EQ(h.Detail, c.detail) << c.key;
  }
}

// ---- Completion and signature help ----

TEST(Completion, Sources) {
  Client c;
  const std::string text =
      "type Point {\n    x: int\n    y: float\n}\n\nenum Color { Red, Green, Blue }\n\n"
      "pub fn api() {\n}\n\nfn build() -> int {\n    return 1\n}\n\nfn main() {\n    p := Point { x: 1, y: 2.0 }\n"
      "    total := 3\n    say(p, total)\n}\n";
  c.Open(kURI, text);
  // Package members, sorted, with catalog documentation where there is a row.
  c.Send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", text + "str.\np.\nColor.\nx: \ny := \n"}}}}}}});
  const int base = 19;
  json items = c.At("textDocument/completion", kURI, base, 4);
  std::vector<std::string> members = stdlib::PackageMembers("str");
  ASSERT_EQ(Labels(items), members);
  for (const json& i : items) {
    // Kinds are the protocol's completion item kinds: 2 is a method, 5 a field, 9 a module, 13 an
    // enum, 20 an enum member and 22 a struct.
    EXPECT_EQ(i["kind"], 2);
    if (i["label"] == "upper") {
      EXPECT_EQ(i["detail"], "str.upper(s) -> str");
      EXPECT_EQ(i["documentation"]["value"], "**str.upper(s) -> str**\n\nupper case");
    }
  }
  // The new lines do not parse; p's fields come from the text read without them.
  items = c.At("textDocument/completion", kURI, base + 1, 2);
  ASSERT_EQ(Labels(items), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(items[0], json({{"label", "x"}, {"kind", 5}, {"detail", "int"}}));
  items = c.At("textDocument/completion", kURI, base + 2, 6);
  ASSERT_EQ(Labels(items), (std::vector<std::string>{"Red", "Green", "Blue"}));
  EXPECT_EQ(items[0]["kind"], 20);
  EXPECT_EQ(items[0]["detail"], "Color.Red");
  items = c.At("textDocument/completion", kURI, base + 3, 3);
  // After "x: " only types are offered: indexes 0 to 7 come before the document's own types, with
  // channel the last of them, and Point follows at index 8.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[7]["label"], "channel");
  EXPECT_EQ(items[8], json({{"label", "Point"}, {"kind", 22}, {"detail", "type"}}));
  // "y := " is not a type position, so this cursor gets the general list, which starts with the
  // keywords.
  EXPECT_EQ(c.At("textDocument/completion", kURI, base + 4, 5)[0]["label"], "fn");

  // With the document parsing again, record fields come back.
  c.Send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", text + "// p.\n"}}}}}}});
  items = c.At("textDocument/completion", kURI, base, 5);
  ASSERT_EQ(items.size(), 2u);
  // A map makes this check independent of the order in which the fields arrive.
  std::map<std::string, std::string> fields;
  for (const json& i : items) {
    EXPECT_EQ(i["kind"], 5);
    fields[i["label"]] = i["detail"];
  }
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"x", "int"}, {"y", "float"}}));

  // The general list: keywords, prelude, functions (not main), bindings, enums, types,
  // packages.
  items = c.At("textDocument/completion", kURI, 16, 0);
  // The indexes follow from the sizes of the groups: 17 keywords fill 0 to 16, 28 prelude names
  // fill 17 to 44, then come two functions, two bindings, one enum and one type. That makes 51
  // entries before the packages, so a new keyword or prelude name shifts every later index here.
  std::vector<std::string> labels = Labels(items);
  EXPECT_EQ(labels[0], "fn");
  EXPECT_EQ(labels[16], "as");
  EXPECT_EQ(labels[17], "map");
  EXPECT_EQ(labels[44], "bail");
  EXPECT_EQ(labels[45], "api");
  EXPECT_EQ(labels[46], "build");
  EXPECT_EQ(items[46]["detail"], "fn() -> int");
  EXPECT_EQ(labels[47], "p");
  EXPECT_EQ(items[47]["detail"], "Point");
  EXPECT_EQ(labels[48], "total");
  EXPECT_EQ(items[49], json({{"label", "Color"}, {"kind", 13}, {"detail", "enum"}}));
  EXPECT_EQ(items[50]["label"], "Point");
  EXPECT_EQ(items.size(), 51 + stdlib::Names().size());
  EXPECT_EQ(items[51], json({{"label", stdlib::Names()[0]}, {"kind", 9}, {"detail", "stdlib package"}}));
}

// While a member is being typed the text does not parse; the fields still come, from
// the text read without the partial member, or else from the last text that parsed.
TEST(Completion, MembersWhileTyping) {
  // All cases share this client and none of their texts parses, so the text opened below stays the
  // last good one throughout.
  Client c;
  const std::string head = "type Point {\n    x: int\n    y: int\n}\n\nfn main() {\n    p := Point { x: 1, y: 2 }\n";
  c.Open(kURI, head + "    say(p)\n}\n");
  auto change = [&](const std::string& text) {
    c.Send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didChange"},
            {"params", {{"textDocument", {{"uri", kURI}}}, {"contentChanges", {{{"text", text}}}}}}});
    // Checks that the text really fails to parse; otherwise the case would pass through the
    // ordinary path and prove nothing about the fallback.
    EXPECT_EQ(c.server().info(kURI), nullptr) << text;
  };
  struct Case {
    std::string name;
    std::string lines;  // after head, whose last line is 6
    int line, character;
  };
  // The first case can only succeed by reading the new text without "r.", since r is absent from
  // the opened text. In the last case "z := (" is still broken after the partial member is
  // removed, so the fields of p must come from the opened text.
  const std::vector<Case> cases = {
      {"a binding the last good text lacks", "    r := p\n    r.\n}\n", 8, 6},
      {"a call left open", "    say(p.\n}\n", 7, 10},
      {"another broken line: the last good text", "    say(p.\n    z := (\n}\n", 7, 10},
  };
  for (const Case& k : cases) {
    change(head + k.lines);
    EXPECT_EQ(Labels(c.At("textDocument/completion", kURI, k.line, k.character)),
              (std::vector<std::string>{"x", "y"}))
        << k.name;
  }
}

TEST(Completion, EmptyDocumentGeneralList) {
  Client c;
  // This URI was never opened. The request still gets the general list, holding just the 17
  // keywords, 28 prelude names and the packages, because there is no text to take functions or
  // bindings from.
  json items = c.At("textDocument/completion", "file:///never", 0, 0);
  EXPECT_EQ(items.size(), 17 + 28 + stdlib::Names().size());
}

// The calls are left open, as they are while a user types. str.cut shows the generic label built
// for a package member without a catalog row, and mine shows that a function declared in the
// document gets no signature.
TEST(SignatureHelp, Labels) {
  Client c;
  c.Open(kURI, "fn mine(a) {}\nlen(\nstr.upper(\nstr.cut(x, \nmine(\nf(a, [1, 2], \nf(a, g(b, \nnothing\n");
  struct Case {
    int line;
    json label;
    int active;
  };
  const std::string cut = stdlib::IsPackage("str") ? "str.cut(…)" : "";
  const std::vector<Case> cases = {
      {1, "len(x) -> int", 0}, {2, "str.upper(s) -> str", 0}, {3, "str.cut(…)", 1},
      {4, nullptr, 0},        {7, nullptr, 0},
  };
  for (const Case& k : cases) {
    // Column 99 is past the end of these lines and acts as the line's end, so the table needs no
    // columns.
    json r = c.At("textDocument/signatureHelp", kURI, k.line, 99);
    if (k.label.is_null()) {
      EXPECT_TRUE(r.is_null()) << k.line;
      continue;
    }
    ASSERT_TRUE(r.is_object()) << k.line;
    EXPECT_EQ(r["signatures"][0]["label"], k.label);
    EXPECT_EQ(r["signatures"][0]["documentation"], json({{"kind", "markdown"}, {"value", k.label}}));
    EXPECT_EQ(r["activeSignature"], 0);
    EXPECT_EQ(r["activeParameter"], k.active);
  }
  // Commas inside brackets do not separate arguments: of the three in "f(a, [1, 2], " only two
  // count, giving index 2.
  EXPECT_EQ(activeParamIndex("f(a, [1, 2], ", 0, 13), 2);
  // Commas of nested calls are not added together; one for f and one for g would otherwise give 2.
  // Text without a call gives 0.
  EXPECT_EQ(activeParamIndex("f(a, g(b, ", 0, 10), 1);
  EXPECT_EQ(activeParamIndex("no call", 0, 7), 0);
}

// ---- Hover, definition, symbols, formatting ----

TEST(Hover, Chain) {
  Client c;
  const std::string text =
      "use str\n\nenum Color { Red, Green }\n\nfn main() {\n    n := 42\n    s := str.upper(\"a\")\n"
      "    c := Color.Red\n    say(n, s, c, zork)\n}\n";
  c.Open(kURI, text);
  struct Case {
    int line, ch;
    json value;
  };
  std::vector<std::string> members = stdlib::PackageMembers("str");
  std::string preview;
  // Rebuilds the member preview as the hover does: names joined by a comma and a space, and past
  // 120 bytes cut to 117 plus an ellipsis, which takes three bytes in UTF-8, so the result is 120
  // bytes again.
  for (size_t i = 0; i < members.size(); ++i) preview += (i ? ", " : "") + members[i];
  if (preview.size() > 120) preview = preview.substr(0, 117) + "…";
  const std::vector<Case> cases = {
      {0, 5, "**str** — Vorn stdlib package (`use str`)\n\nMembers: `" + preview + "`"},
      {6, 14, "**str.upper(s) -> str**\n\nupper case"},
      {5, 4, "**n**: `int`\n\n_binding_"},
      {7, 15, "**Color.Red** — enum variant (string tag `Red`)"},
      {2, 7, "**Color** — enum\n\nVariants: `Red`, `Green`"},
      {4, 1, "fn name(args) { … } or fn() { … } (closure, by-value capture)"},
      {8, 19, nullptr},
      {4, 5, "**main**: `fn() -> unit`\n\n_global_"},
  };
  for (const Case& k : cases) {
    json h = c.At("textDocument/hover", kURI, k.line, k.ch);
    if (k.value.is_null()) {
      EXPECT_TRUE(h.is_null()) << k.line;
    } else {
      EXPECT_EQ(h["contents"]["kind"], "markdown");
      EXPECT_EQ(h["contents"]["value"], k.value) << k.line;
    }
  }
  EXPECT_EQ(hoverFor("defer")["contents"]["value"], "defer expr — runs when the surrounding function returns");
  EXPECT_EQ(hoverFor("use")["contents"]["value"], "use pkg / use \"./file.vorn\" as Alias");
  // An empty word gives null, so a cursor on white space shows nothing.
  EXPECT_TRUE(hoverFor("").is_null());
}

TEST(Hover, MemberWithoutCatalogRow) {
  std::vector<std::string> members = stdlib::PackageMembers("str");
  // Looks for the first str member without a catalog row, checks its fallback text and stops
  // there. Choosing it at run time keeps the test valid as the catalog grows; once every member
  // has a row, the test is skipped.
  for (const std::string& m : members) {
    stdlib::MemberHelp h;
    if (stdlib::LookupMemberHelp("str." + m, &h)) continue;
    Client c;
    c.Open(kURI, "str." + m + "\n");
    EXPECT_EQ(c.At("textDocument/hover", kURI, 0, 5)["contents"]["value"],
              "**str." + m + "** — stdlib member (`vorn stdlib str`)");
    return;
  }
  GTEST_SKIP() << "every str member has a row";
}

// A member whose name is a keyword parses, keeps the document's types, and is
// completed, hovered and signed like any other member.
TEST(KeywordMembers, CompletionHoverAndSignature) {
  Client c;
  const std::string text =
      "use re\n\nfn main() {\n    m := {\"type\": 1}\n    t := m.match\n    ok := re.match(\"b\", \"abc\")\n"
      "    say(t, ok)\n}\n";
  std::vector<json> frames = c.Open(kURI, text);
  // Opening the document yields a single frame whose diagnostics are empty, which shows that
  // m.match and re.match did not trip the parser on the keyword match.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["params"]["diagnostics"], json::array());
  EXPECT_NE(c.server().info(kURI), nullptr);
  EXPECT_EQ(c.At("textDocument/hover", kURI, 4, 5)["contents"]["value"], "**t**: `any`\n\n_binding_");
  // The member m.match is no keyword: no keyword text, no references, no rename.
  EXPECT_TRUE(c.At("textDocument/hover", kURI, 4, 13).is_null());
  EXPECT_TRUE(c.At("textDocument/references", kURI, 4, 13).is_null());
  EXPECT_TRUE(c.At("textDocument/rename", kURI, 4, 13, {{"newName", "x"}}).is_null());

  stdlib::MemberHelp help;
  // The expected texts below depend on this lookup, so the test holds whether or not the catalog
  // has a row for re.match.
  const bool row = stdlib::LookupMemberHelp("re.match", &help);
  EXPECT_EQ(c.At("textDocument/hover", kURI, 5, 15)["contents"]["value"],
            row ? "**" + help.Sig + "**\n\n" + help.Detail : "**re.match** — stdlib member (`vorn stdlib re`)");
  EXPECT_EQ(c.At("textDocument/signatureHelp", kURI, 5, 20)["signatures"][0]["label"],
            row ? help.Sig : "re.match(…)");
  // Column 13 is right after the dot of "re.", before match, so the whole member list is offered
  // and the keyword-named member must be in it as a method.
  json items = c.At("textDocument/completion", kURI, 5, 13);
  bool offered = false;
  for (const json& i : items) offered = offered || (i["label"] == "match" && i["kind"] == 2);
  EXPECT_TRUE(offered) << items;
}

TEST(Definition, Lookups) {
  Client c;
  const std::string text =
      "fn foobar() {\n}\n\nfn foo(x) {\n    return x\n}\n\nfn main() {\n    for r in [1] {\n        say(r)\n    }\n"
      "    let e = 1\n    say(foo(2), e)\n}\n";
  c.Open(kURI, text);
  struct Case {
    int line, ch;
    json loc;
  };
  auto at = [](int l, int ch) { return location(kURI, l, ch); };
  const std::vector<Case> cases = {
      {12, 9, at(3, 3)},   // foo: its binding
      {4, 12, at(3, 7)},   // x: the parameter
      {9, 12, at(8, 8)},   // r: found after "for"
      {12, 17, at(11, 8)}, // e: found after "let"
      {12, 5, nullptr},    // say: nothing
      {6, 0, nullptr},     // blank line
  };
  for (const Case& k : cases) EXPECT_EQ(c.At("textDocument/definition", kURI, k.line, k.ch), k.loc) << k.line;
  // With a syntax error, functions come from the line scan (foo finds foobar first).
  Client broken;
  broken.Open(kURI, "fn foobar() {\n}\nfn foo() {\n}\nenum E { A }\nfoo\nE\nfn (\n");
  EXPECT_EQ(broken.At("textDocument/definition", kURI, 5, 1), at(0, 0));
  EXPECT_EQ(broken.At("textDocument/definition", kURI, 6, 0), at(4, 5));
}

TEST(Symbols, ParsedAndBroken) {
  Client c;
  c.Open(kURI, "pub fn run() {\n}\n\nenum Color { Red }\n\ntype Pt {\n    x: int\n}\n\nconst K = 1\n");
  json s = c.Request("textDocument/documentSymbol", {{"textDocument", {{"uri", kURI}}}});
  // The constant K is not listed, so four declarations give three symbols.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], json({{"name", "run"}, {"kind", 12}, {"detail", "fn"}, {"range", range(0, 0, 0, 6)},
                        {"selectionRange", range(0, 0, 0, 6)}}));
  // The range starts at column 0 and ends after the keyword and the name: "enum Color" is 10
  // characters long and "type Pt" is 7. Kinds are the protocol's symbol kinds: 12 is a function,
  // 10 an enum and 5 a class.
  EXPECT_EQ(s[1]["range"], range(3, 0, 3, 10));
  EXPECT_EQ(s[1]["kind"], 10);
  EXPECT_EQ(s[2]["range"], range(5, 0, 5, 7));
  EXPECT_EQ(s[2]["kind"], 5);
  Client b;
  b.Open(kURI, "fn a() {\n}\nfn b( {\n");
  s = b.Request("textDocument/documentSymbol", {{"textDocument", {{"uri", kURI}}}});
  ASSERT_EQ(s.size(), 2u);
  // When the text does not parse, a symbol carries only its name and kind: there is no detail, and
  // both ranges are zero.
  EXPECT_EQ(s[1], json({{"name", "b"}, {"kind", 12}, {"range", range(0, 0, 0, 0)}, {"selectionRange", range(0, 0, 0, 0)}}));
  // A document that was never opened gives null, while formatting answers the same situation with
  // an empty array.
  EXPECT_TRUE(b.Request("textDocument/documentSymbol", {{"textDocument", {{"uri", "file:///none"}}}}).is_null());
}

TEST(Formatting, Edits) {
  Client c;
  const std::string messy = "fn main() {\nsay(1)\n}";
  c.Open(kURI, messy);
  json e = c.Request("textDocument/formatting", {{"textDocument", {{"uri", kURI}}}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["range"], range(0, 0, 2, 1));
  const std::string formatted = e[0]["newText"];
  ASSERT_FALSE(formatted.empty());
  EXPECT_EQ(formatted.back(), '\n');
  c.Open(kURI, formatted);
  // Formatted text must be a fixed point: formatting it again yields no edits. A document that
  // does not parse also yields none, so broken text is left as it stands.
  EXPECT_EQ(c.Request("textDocument/formatting", {{"textDocument", {{"uri", kURI}}}}), json::array());
  c.Open(kURI, "fn (\n");
  EXPECT_EQ(c.Request("textDocument/formatting", {{"textDocument", {{"uri", kURI}}}}), json::array());
  EXPECT_EQ(c.Request("textDocument/formatting", {{"textDocument", {{"uri", "file:///none"}}}}), json::array());
}

// ---- References and highlights ----

TEST(References, TextualSearch) {
  const std::string text =
      "fn main() {\n    count := 1 // count it\n    recount := count_2\n    say(\"count\", count)\n"
      "    say(\"a\\\"count\")\n}\n";
  json refs = findReferences(text, kURI, 1, 6);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]["range"], range(1, 4, 1, 9));
  EXPECT_EQ(refs[1]["range"], range(1, 18, 1, 23));
  EXPECT_EQ(refs[2]["range"], range(3, 17, 3, 22));
  EXPECT_EQ(refs[0]["uri"], kURI);
  EXPECT_TRUE(findReferences(text, kURI, 0, 1).is_null());  // keyword fn
  EXPECT_TRUE(findReferences(text, kURI, 1, 0).is_null());  // white space
  EXPECT_TRUE(findReferences(text, kURI, 9, 0).is_null());  // no such line
}

TEST(Highlights, Kinds) {
  const std::string text = "fn main() {\n    x := 1\n    say(x)\n    x = 2\n    say(str)\n}\n";
  json h = documentHighlights(text, 2, 8);
  ASSERT_EQ(h.size(), 3u);
  // Kind 3 is a write and 1 is plain text in the protocol. Only the := declaration is marked as a
  // write here; the later x = 2 is reported as text.
  EXPECT_EQ(h[0], json({{"range", range(1, 4, 1, 5)}, {"kind", 3}}));
  EXPECT_EQ(h[1]["kind"], 1);
  EXPECT_EQ(h[2]["kind"], 1);
  // str is a package and not a binding of this document, yet its one occurrence is still
  // highlighted.
  h = documentHighlights(text, 4, 9);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["kind"], 1);
  EXPECT_TRUE(documentHighlights(text, 0, 0).is_null());
}

TEST(Bindings, Definitions) {
  bindingDef b;
  const std::string two = "fn a(x) {\n    return x\n}\n\nfn b(x) {\n    return x\n}\n";
  // Both functions have a parameter x and the first one wins. Pos.Line counts from 1, unlike the
  // protocol's lines, so the first line of the text is 1.
  ASSERT_TRUE(findBindingDefinition(two, "x", &b));
  EXPECT_EQ(b.Kind, "param");
  EXPECT_EQ(b.Pos.Line, 1);
  const std::string matchDoc =
      "enum Shape { Circle(r) }\n\nfn main() {\n    s := Shape.Circle\n    match s {\n        Shape.Circle(r) {\n"
      "            say(r)\n        }\n        _ {\n        }\n    }\n}\n";
  // A name bound by a match arm is not reported here; rename has to find it by another way.
  EXPECT_FALSE(findBindingDefinition(matchDoc, "r", &b));
  // The missing closing brace makes this text unparseable, and then neither the lookup nor the
  // list of names finds v.
  EXPECT_FALSE(findBindingDefinition("fn main() {\n  v := 1\n", "v", &b));
  EXPECT_TRUE(localBindingNames("fn main() {\n  v := 1\n").empty());
  // v is bound twice, by := and by for, but is listed once.
  EXPECT_EQ(localBindingNames("const K = 1\nfn main() {\n  v := 1\n  for v in [1] {\n  }\n}\n"),
            (std::vector<std::string>{"K", "v"}));
  // Only whole identifiers count: the e inside let at column 1 is skipped, and so is the r inside
  // for. A name found only within another, as b in abc, gives -1.
  EXPECT_EQ(findIdentCol("let e = 1", "e"), 4);
  EXPECT_EQ(findIdentCol("for r in rows", "r"), 4);
  EXPECT_EQ(findIdentCol("abc", "b"), -1);
  // The escaped quote at column 7 leaves the string open, so column 9 is inside it. In the next
  // text the quote at column 6 closes the string, so column 8 is outside.
  EXPECT_TRUE(inString("say(\"a\\\" x", 9));
  EXPECT_FALSE(inString("say(\"a\" x", 8));
}

// ---- Rename ----

TEST(Rename, Documents) {
  const std::string text =
      "const LIMIT = 3\n\ntype Pt {\n    x: int\n}\n\nenum Mode { A, B }\n\nfn f(p: Pt) -> int {\n    return LIMIT\n}\n\n"
      "fn main() {\n    e := f(Pt { x: 1 })\n    for r in [1] {\n        say(f\"{e} {r}\", Mode.A)\n    }\n"
      "    v := if true { e } else { e }\n    say(v, \"e\")\n}\n";
  struct Case {
    std::string old, repl;
    std::vector<std::pair<int, int>> at;
  };
  const std::vector<Case> cases = {
      {"f", "g", {{8, 3}, {13, 9}}},
      {"e", "k", {{13, 4}, {15, 15}, {17, 19}, {17, 30}}},
      {"r", "q", {{14, 8}, {15, 19}}},
      {"LIMIT", "MAX", {{0, 6}, {9, 11}}},
      {"Pt", "Point", {{2, 5}, {8, 8}, {13, 11}}},
      {"Mode", "Kind", {{6, 5}, {15, 24}}},
  };
  for (const Case& k : cases) {
    json edits = renameInText(text, k.old, k.repl);
    std::vector<std::pair<int, int>> got;
    for (const json& e : edits) {
      got.emplace_back(e["range"]["start"]["line"], e["range"]["start"]["character"]);
      EXPECT_EQ(e["newText"], k.repl);
      const int l = e["range"]["start"]["line"];
      const int ch = e["range"]["start"]["character"];
      // Ties each edit to the source: the text it replaces must be the old name, so a wrong column
      // is reported directly.
      EXPECT_EQ(SplitLines(text)[l].substr(ch, k.old.size()), k.old) << k.old;
    }
    // Edits may come in a different order from the table, so they are sorted by line and column
    // first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.at) << k.old;
  }
  // A name bound by a match arm is found after the arm's pattern.
  const std::string matchDoc =
      "enum Shape { Circle(r) }\n\nfn main() {\n    s := Shape.Circle\n    match s {\n        Shape.Circle(r) {\n"
      "            say(r)\n        }\n        _ {\n        }\n    }\n}\n";
  json arm = renameInText(matchDoc, "r", "radius");
  ASSERT_EQ(arm.size(), 2u);
  EXPECT_EQ(arm[0]["range"], range(5, 21, 5, 22));
  EXPECT_EQ(arm[1]["range"], range(6, 16, 6, 17));
  // A document that does not parse: the textual search, comments included, strings not.
  json edits = renameInText("fn (\nx // x\n\"x\"\n", "x", "y");
  EXPECT_EQ(edits.size(), 2u);
}

TEST(Rename, RequestsAndRefusals) {
  Client c;
  c.Open(kURI, "use llm\n\nfn helper() {\n}\n\nfn main() {\n    n := 1\n    helper()\n    say(n, llm)\n}\n");
  // The second document shares the names helper and n with the first, to tell a rename of a
  // top-level function from one of a local.
  c.Open("file:///tmp/other.vorn", "fn x() {\n    helper()\n    n := 2\n}\n");
  EXPECT_EQ(c.At("textDocument/prepareRename", kURI, 7, 7), json({{"range", range(7, 4, 7, 10)}}));
  // Preparing a rename on the package name llm succeeds and returns its range; the refusal comes
  // only with the rename request below.
  EXPECT_EQ(c.At("textDocument/prepareRename", kURI, 8, 12), json({{"range", range(8, 11, 8, 14)}}));
  EXPECT_TRUE(c.At("textDocument/prepareRename", kURI, 2, 1).is_null());
  EXPECT_TRUE(c.At("textDocument/prepareRename", kURI, 40, 1).is_null());
  EXPECT_TRUE(c.At("textDocument/rename", kURI, 8, 12, {{"newName", "x"}}).is_null());  // a package
  // Renaming to the same name or to an empty one is refused with null.
  EXPECT_TRUE(c.At("textDocument/rename", kURI, 6, 4, {{"newName", "n"}}).is_null());
  EXPECT_TRUE(c.At("textDocument/rename", kURI, 6, 4, {{"newName", ""}}).is_null());
  json local = c.At("textDocument/rename", kURI, 6, 4, {{"newName", "m"}});
  // n is local to main, so the n in the other document stays unchanged.
  EXPECT_EQ(local["changes"].size(), 1u);
  json top = c.At("textDocument/rename", kURI, 7, 5, {{"newName", "aid"}});
  // helper is top-level, so its call in the other open document is renamed too.
  EXPECT_EQ(top["changes"].size(), 2u);
  EXPECT_EQ(top["changes"]["file:///tmp/other.vorn"].size(), 1u);
}

TEST(Rename, EscapedUrisMeetTheirFiles) {
  namespace fs = std::filesystem;
  // The space in the directory name is the point of the test: it appears as %20 in URIs and as a
  // space on disk. The process id keeps concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("lsp ren " + std::to_string(::getpid()));
  fs::create_directories(dir / "vendor");
  fs::create_directories(dir / "sub");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the rename reads them.
  std::ofstream(dir / "a.vorn") << "fn helper() {\n}\n";
  std::ofstream(dir / "sub" / "b.kelt") << "fn b() {\n    helper()\n}\n";
  std::ofstream(dir / "sub" / "c.vorn.bak") << "helper()\n";
  std::ofstream(dir / "vendor" / "v.vorn") << "helper()\n";
  std::ofstream(dir / "none.vorn") << "fn z() {\n}\n";
  std::string escaped = "file://";
  for (char ch : dir.string()) escaped += ch == ' ' ? std::string("%20") : std::string(1, ch);
  // The open copy of a.vorn has a call to helper that the file on disk lacks, which lets the test
  // tell which text was used.
  std::map<std::string, std::string> docs = {{escaped + "/a.vorn", "fn helper() {\n}\n\nfn main() {\n    helper()\n}\n"}};
  json r = renameInDocs(docs, escaped, escaped + "/a.vorn", 0, 4, "aid");
  ASSERT_TRUE(r.is_object());
  // Two entries remain: a.vorn and sub/b.kelt. The .bak file and the vendor directory are passed
  // over, and none.vorn has no match. If the escaped URI were not matched to its path, a.vorn
  // would show up a second time under another key.
  EXPECT_EQ(r["changes"].size(), 2u) << r.dump();
  // Two edits mean the open text was used, as the copy on disk has only one helper.
  EXPECT_EQ(r["changes"][escaped + "/a.vorn"].size(), 2u);
  EXPECT_EQ(r["changes"][escaped + "/sub/b.kelt"].size(), 1u);
  fs::remove_all(dir);
}

// ---- Code actions ----

TEST(CodeActions, ExtractFunction) {
  Client c;
  const std::string text = "fn main() {\n    price := 2\n    qty := 3\n    total := price * qty\n    say(total)\n}\n";
  c.Open(kURI, text);
  auto actions = [&](int sl, int sc, int el, int ec) {
    return c.Request("textDocument/codeAction",
                     {{"textDocument", {{"uri", kURI}}},
                      {"range", {{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}}},
                      {"context", {{"only", {"refactor"}}}}});
  };
  EXPECT_EQ(actions(1, 4, 1, 9), json::array());  // a bare word
  EXPECT_EQ(actions(1, 9, 1, 4), json::array());  // end before start
  // The selection covers two whole statements. price and qty are bound before it and become
  // parameters in that order, while total is bound inside it and stays local to the new function.
  json a = actions(3, 4, 4, 14);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["title"], "Extract function");
  EXPECT_EQ(a[0]["kind"], "refactor.extract.function");
  EXPECT_EQ(a[0]["isPreferred"], true);
  json e = a[0]["edit"]["changes"][kURI][0];
  EXPECT_EQ(e["range"], range(0, 0, 6, 0));
  EXPECT_EQ(e["newText"],
            "fn extracted_1(price, qty) {\n    total := price * qty\n    say(total)\n}\n\nfn main() {\n    price := 2\n"
            "    qty := 3\n    extracted_1(price, qty)\n}\n");
  // The expression price * qty, selected with its end inside the word qty.
  a = actions(3, 13, 3, 23);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["edit"]["changes"][kURI][0]["newText"],
            "fn extracted_1(price, qty) {\n    price * qty\n}\n\nfn main() {\n    price := 2\n    qty := 3\n"
            "    total := extracted_1(price, qty)\n    say(total)\n}\n");
  EXPECT_EQ(nextExtractName("fn extracted_1() {}\nextracted_2()\nextracted_3("), "extracted_4");
  // A number counts as taken when its name occurs anywhere in the text, even inside a longer one:
  // extracted_12 contains extracted_1, so the next free name is extracted_2.
  EXPECT_EQ(nextExtractName("fn extracted_12() {}"), "extracted_2");
  EXPECT_EQ(selectionText("ab\ncd\nef", 0, 1, 2, 1), "b\ncd\ne");
  // A start column past the end of the line selects nothing.
  EXPECT_EQ(selectionText("ab", 0, 5, 0, 9), "");
}

TEST(CodeActions, ExtractAbovePubFn) {
  Client c;
  c.Open(kURI, "use x\n\n// Runs.\npub fn run() {\n    a := 1 + 2\n}\n");
  const json r = {{"start", {{"line", 4}, {"character", 9}}}, {"end", {{"line", 4}, {"character", 14}}}};
  json a = c.Request("textDocument/codeAction", {{"textDocument", {{"uri", kURI}}}, {"range", r}});
  ASSERT_EQ(a.size(), 1u);
  // The new function goes above the comment "// Runs.", so the comment stays attached to run. The
  // selected 1 + 2 uses no outer names, hence the empty parameter list.
  EXPECT_EQ(a[0]["edit"]["changes"][kURI][0]["newText"],
            "use x\n\nfn extracted_1() {\n    1 + 2\n}\n\n// Runs.\npub fn run() {\n    a := extracted_1()\n}\n");
}

TEST(CodeActions, AutoImport) {
  struct Case {
    std::string text;
    int line;
    std::vector<std::string> titles;
    int insert;
  };
  // Only packages used on the given line and not yet imported are offered, once each and in order
  // of appearance. The import goes below the existing use lines, so insert is 1 after "use str",
  // or 0 when there are none. A name inside a string counts, as with re.x; a name preceded by a
  // dot does not, and a line past the end gives no actions.
  const std::vector<Case> cases = {
      {"fn main() {\n    json.parse(s)\n}\n", 1, {"Add `use json`"}, 0},
      {"use json\nfn main() {\n    json.parse(s)\n}\n", 2, {}, 0},
      {"use str\n// note\n\nfn main() {\n    x := fs.read(json.stringify(a.b.c))\n}\n", 4, {"Add `use fs`", "Add `use json`"}, 1},
      {"fn main() {\n    fs.read(fs.exists)\n}\n", 1, {"Add `use fs`"}, 0},
      {"fn main() {\n    say(\"re.x\", dotenv.load())\n}\n", 1, {"Add `use re`", "Add `use dotenv`"}, 0},
      {".fs.\n", 0, {}, 0},
      {"x\n", 5, {}, 0},
  };
  for (const Case& k : cases) {
    json a = autoImportActions(kURI, k.text, k.line);
    ASSERT_EQ(a.size(), k.titles.size()) << k.text;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]["title"], k.titles[i]);
      EXPECT_EQ(a[i]["kind"], "quickfix");
      json e = a[i]["edit"]["changes"][kURI][0];
      EXPECT_EQ(e["range"], range(k.insert, 0, k.insert, 0));
      // Takes the package name out of the title: "Add `use " is 9 characters and the closing
      // backquote is one more, so "Add `use json`" with its 14 leaves the 4 of json.
      EXPECT_EQ(e["newText"], "use " + k.titles[i].substr(9, k.titles[i].size() - 10) + "\n");
    }
  }
}

}  // namespace
}  // namespace vorn::lsp
