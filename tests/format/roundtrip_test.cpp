// Round trips: every script in the repository and a generated set of programs
// format without refusal, read back as the same tree with the same comments,
// and format again to the same text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ast/dump.h"
#include "format/format.h"
#include "format/normalize.h"
#include "format/source_index.h"
#include "parse/parser.h"

namespace vorn::format {
namespace {

namespace fs = std::filesystem;

// Checks that formatting loses nothing, using three sources of input: scripts found on disk,
// random programs, and a template filled with each keyword in turn. All of them go through
// checkRoundTrip, which parses the source, formats it, parses the result, compares comments and
// then trees, and formats once more. ProgramGen builds its text by recursive calls that pass a
// shrinking depth, and all of them draw from one random engine. Generated text need not parse; the
// test drops what the parser refuses and requires that enough is left.
std::vector<std::string> commentTexts(const ast::File& f) {
  std::vector<std::string> out;
  // The flag is true for line comments. Texts are collected in file order, so a comment that
  // changes places with another fails the comparison just as a lost one does.
  for (const lex::Comment& c : f.Comments) out.push_back(NormalizeComment(c.Text, !c.Block));
  return out;
}

// Checks the round trip of one source that parses without errors.
void checkRoundTrip(const std::string& name, const std::string& src) {
  // Adds the whole source to every failure reported until this function returns, which for a
  // generated program is the only place its text is shown.
  SCOPED_TRACE(name + ":\n" + src);
  parse::FileResult in = parse::ParseFile(name, src);
  // A fatal check leaves only this function and not the test that called it, so a caller that
  // wants to stop has to look at HasFailure itself.
  ASSERT_FALSE(in.errs.HasErrors()) << in.errs.Error();

  SourceResult once = Source(name, src);
  ASSERT_TRUE(once.ok()) << once.errs.Error();
  parse::FileResult out = parse::ParseFile(name, once.text);
  ASSERT_FALSE(out.errs.HasErrors()) << once.text << "\n" << out.errs.Error();

  EXPECT_EQ(commentTexts(out.file), commentTexts(in.file)) << once.text;
  // The formatter respells strings, for instance f"x={x}" as "x=$x", so both trees are changed in
  // place to one normal form before they are dumped.
  NormalizeStrings(in.file);
  NormalizeStrings(out.file);
  // Formatting moves tokens to other lines and columns, so the dumps can agree only because they
  // compare structure and not positions.
  EXPECT_EQ(ast::Dump(out.file), ast::Dump(in.file)) << once.text;

  SourceResult twice = Source(name, once.text);
  ASSERT_TRUE(twice.ok()) << twice.errs.Error();
  EXPECT_EQ(twice.text, once.text);
}

TEST(RoundTripTest, RepositoryScripts) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  // Without the variable the search starts at the working directory, so the result then depends on
  // where the test is run from.
  fs::path base = root != nullptr ? fs::path(root) : fs::current_path();
  int checked = 0;
  for (const char* dir : {"tests", "examples", "bench"}) {
    // Iterating over a directory that does not exist would throw, so absent ones are passed over.
    if (!fs::is_directory(base / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(base / dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".vorn") continue;
      // Binary mode keeps carriage returns as they are in the file, so the parser sees the real
      // line ends on every platform.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string src = ss.str();
      // Scripts kept to exercise parse errors are the parser's business.
      if (parse::ParseFile(entry.path().string(), src).errs.HasErrors()) continue;
      checkRoundTrip(entry.path().string(), src);
      ++checked;
    }
  }
  // With a wrong base directory the loops would find nothing and the test would pass without
  // checking a single script.
  EXPECT_GT(checked, 0) << "no scripts found under " << base;
}

// Writes random programs as text: every construct of the language, redundant
// and missing parentheses, interpolated strings, and comments and line breaks
// between any two tokens.
class ProgramGen {
 public:
  // The seed fixes the program only for one compiler and standard library: the distribution's
  // algorithm and the order in which operands of + are evaluated are both left open by C++.
  explicit ProgramGen(unsigned seed) : rng_(seed) {}

  std::string program() {
    std::string out;
    int n = pick(1, 4);
    for (int i = 0; i < n; ++i) out += decl() + gap();
    return out;
  }

 private:
  // Both ends are included, so an upper bound must be the last case label or array index in use: a
  // table of 8 entries takes pick(0, 7).
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // What stands between two tokens.
  std::string gap() {
    // Set while text for an interpolation is being built, where a comment or a line break must not
    // appear.
    if (plain_ > 0) return " ";
    // Six of the twelve values fall to the default, so half of the gaps are a plain space.
    // Numbering the comments makes each one distinct, and a line comment brings its own newline,
    // or it would swallow the next token.
    switch (pick(0, 11)) {
      case 0:
        return "\n";
      case 1:
        return "\n\n";
      case 2:
        return " /* c" + std::to_string(++comments_) + " */ ";
      case 3:
        return " // l" + std::to_string(++comments_) + "\n";
      case 4:
        return "\n// own" + std::to_string(++comments_) + "\n";
      case 5:
        return "\n\n/* block\n   " + std::to_string(++comments_) + " */\n\n";
      default:
        return " ";
    }
  }

  std::string name() {
    static const char* const kNames[] = {"a", "b", "xs", "count", "item", "p", "ok", "unit"};
    // The last name is also the formatter's spelling of (), so both ways of writing it occur in
    // the generated text.
    return kNames[pick(0, 7)];
  }

  // Takes no depth, yet ends: only two of eight cases recurse, and each makes a single further
  // call.
  std::string typeName() {
    switch (pick(0, 7)) {
      case 0:
        return "[" + typeName() + "]";
      case 1:
        return "Map[str, " + typeName() + "]";
      case 2:
        return "Result[int]";
      case 3:
        return "str?";
      case 4:
        return "fn(int) -> bool";
      case 5:
        return "struct { x: int y: str = \"d\" }";
      default:
        return chance(50) ? "int" : "Point";
    }
  }

  std::string stringLit() {
    static const char* const kTexts[] = {
        "\"plain\"",        "\"tab\\there\"", "\"q\\\"uote\\\\\"", "\"nul\\0x\"",
        "\"cost $5\"",      "\"brace {x}\"",  "`raw \\n`",         "\"größe\"",
        "\"line\\nbreak\"", "\"\\r\"",        "`two\nlines`",      "`ends in a break\n`",
    };
    return kTexts[pick(0, 11)];
  }

  // An expression's text as it stands inside an interpolation: no comments,
  // no line breaks, quotes and backslashes escaped for the enclosing string.
  std::string embedded(int d) {
    // A counter and not a flag, because an embedded expression can hold another interpolated
    // string; leaving the inner one must not switch gaps back on for the outer one.
    ++plain_;
    std::string e = expr(d);
    --plain_;
    std::string out;
    for (char c : e) {
      // Escapes pile up with nesting: g("a") becomes g(\"a\") one level in, and g(\\\"a\\\") after
      // two.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  std::string interpolated(int d) {
    std::string s = "\"";
    int parts = pick(1, 3);
    for (int i = 0; i < parts; ++i) {
      if (chance(50)) s += "text ";
      if (chance(50)) {
        // When the next part begins with text, the name runs into it, so $a and "text " give
        // $atext. That still parses, and the round trip compares whatever the parser read.
        s += "$" + name();
      } else {
        s += "${" + embedded(d - 1) + "}";
      }
      if (chance(30)) s += " and $$ sign";
    }
    return s + "\"";
  }

  std::string fstring(int d) {
    std::string s = "f\"";
    if (chance(50)) s += "{{lit}} ";
    s += "v={" + embedded(d - 1) + "}";
    if (chance(50)) s += " tail";
    return s + "\"";
  }

  std::string atom() {
    switch (pick(0, 9)) {
      case 0:
        return std::to_string(pick(0, 999));
      case 1:
        return chance(50) ? "1.5" : "0x_ff";
      case 2:
        return stringLit();
      case 3:
        return chance(50) ? "true" : "null";
      case 4:
        return "()";
      default:
        return name();
    }
  }

  std::string args(int d) {
    std::string s;
    int n = pick(0, 3);
    // The separator goes before each argument but the first, and the optional trailing comma below
    // needs at least one argument to follow.
    for (int i = 0; i < n; ++i) s += (i > 0 ? "," + gap() : "") + expr(d - 1);
    if (n > 0 && chance(20)) s += ",";
    return s;
  }

  std::string expr(int d) {
    std::string e = exprInner(d);
    return chance(15) ? "(" + gap() + e + gap() + ")" : e;
  }

  std::string exprInner(int d) {
    // Tests for zero or less, since callers do go below zero: block(0) calls stmt(-1), whose
    // args(-1) asks for expr(-2).
    if (d <= 0) return atom();
    static const char* const kOps[] = {
        "+", "-", "*", "/", "%", "==", "!=", "<", "<=", ">", ">=", "&&", "||", "??"};
    switch (pick(0, 19)) {
      case 0:
        return (chance(50) ? "-" : "!") + expr(d - 1);
      case 1:
      case 2:
      case 3:
        // Operands are joined without parentheses, so a + b and c under * read as a + b * c. The
        // tree is whatever the parser makes of the text, which exercises precedence without the
        // generator knowing it.
        return expr(d - 1) + gap() + kOps[pick(0, 13)] + gap() + expr(d - 1);
      case 4:
        return name() + "(" + args(d) + ")";
      case 5:
        return expr(d - 1) + "." + name() + "(" + args(d) + ")";
      case 6:
        return expr(d - 1) + "[" + gap() + expr(d - 1) + "]";
      case 7:
        return expr(d - 1) + "?";
      case 8:
        return expr(d - 1) + gap() + "|>" + gap() + pipeTarget(d);
      case 9: {
        std::string s = "[" + gap();
        int n = pick(0, 7);
        // Up to seven elements, which lands on both sides of the formatter's limit of five for a
        // one-line list.
        for (int i = 0; i < n; ++i) s += expr(d - 1) + "," + gap();
        return s + "]";
      }
      case 10: {
        std::string s = "{" + gap();
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) {
          std::string key = chance(50) ? name() : (chance(50) ? "\"k\"" : std::to_string(i));
          s += key + ":" + gap() + expr(d - 1) + "," + gap();
        }
        return s + "}";
      }
      case 11: {
        std::string s = "Point" + gap() + "{" + gap();
        int n = pick(0, 3);
        for (int i = 0; i < n; ++i) s += name() + ":" + gap() + expr(d - 1) + "," + gap();
        return s + "}";
      }
      case 12:
        return "fn(x)" + gap() + block(d - 1);
      case 13:
        return "if (" + expr(d - 1) + ")" + gap() + "{ " + expr(d - 1) + " } else" + gap() + "{" +
               gap() + expr(d - 1) + " }";
      case 14:
        return match(d);
      case 15:
        return interpolated(d);
      case 16:
        return fstring(d);
      default:
        return atom();
    }
  }

  // What stands right of `|>`: the parser hands the left side to it as the
  // first argument.
  std::string pipeTarget(int d) {
    // Several targets start with (, [, { or -, the openings that can run on from a preceding
    // expression if the pipe is rewritten as a call.
    switch (pick(0, 7)) {
      case 7:
        return "[" + name() + "][0](1)()";
      case 0:
        return "(" + expr(d - 1) + ")." + name();
      case 1:
        return "[" + name() + "][0](" + args(d) + ")";
      case 2:
        return "{\"k\": " + name() + "}[\"k\"]";
      case 3:
        return "-" + name();
      case 4:
        return name() + "." + name() + "(" + args(d) + ")";
      case 5:
        return name();
      default:
        return name() + "(" + args(d) + ")";
    }
  }

  std::string match(int d) {
    std::string s = "match " + name() + gap() + "{" + gap();
    int n = pick(0, 3);
    for (int i = 0; i < n; ++i) {
      switch (pick(0, 3)) {
        case 0:
          s += "_";
          break;
        case 1:
          s += "Shape.Circle(r, q)";
          break;
        case 2:
          s += "\"lit\"";
          break;
        default:
          s += "Dot";
      }
      s += gap() + block(d - 1) + gap();
    }
    return s + "}";
  }

  std::string cond(int d) {
    std::string c = expr(d);
    // The bare half can put a name right before a brace, which may read as a struct literal; such
    // programs either test that reading or fail to parse and are skipped.
    return chance(50) ? "(" + c + ")" : c;
  }

  std::string stmt(int d) {
    switch (pick(0, 16)) {
      case 0:
        return name() + " :=" + gap() + expr(d);
      case 1:
        return "let " + name() + " = " + expr(d);
      case 2:
        return "mut " + name() + ": " + typeName() + " = " + expr(d);
      case 3:
        return name() + ": int :=" + gap() + expr(d);
      case 4:
        return name() + "." + name() + gap() + "=" + gap() + expr(d);
      case 5:
        return name() + "[" + expr(d) + "] = " + expr(d);
      case 6:
        return chance(50) ? "say " + expr(d) : "say(" + args(d) + ")";
      case 7:
        return "if " + cond(d) + gap() + block(d) +
               (chance(50) ? gap() + "else if " + cond(d) + " " + block(d) : "") +
               (chance(50) ? gap() + "else " + block(d) : "");
      case 8:
        return "while " + cond(d) + " " + block(d);
      case 9:
        return "for " + name() + " in " + (chance(50) ? name() : cond(d)) + " " + block(d);
      case 10:
        return "defer " + name() + "(" + args(d) + ")";
      case 11:
        return chance(50) ? "break" : "continue";
      case 12:
        return "const K = " + expr(d);
      case 13:
        return block(d);
      case 14:
        return match(d);
      default:
        return expr(d);
    }
  }

  std::string block(int d) {
    std::string s = "{" + gap();
    // Below depth one expressions are atoms, but statements can still open blocks. With at most
    // one statement in each block, the nesting soon dies out.
    int n = d <= 0 ? pick(0, 1) : pick(0, 4);
    for (int i = 0; i < n; ++i) s += stmt(d - 1) + gap();
    if (chance(20)) s += "return " + (chance(50) ? expr(d - 1) : std::string()) + gap();
    return s + "}";
  }

  std::string decl() {
    switch (pick(0, 7)) {
      case 0:
        return chance(50) ? "use json" : "import { " + name() + " \"lib/x\" as lx }";
      case 1:
        return "const " + name() + " =" + gap() + expr(2);
      case 2:
        // The explicit std::string is needed because the conditional yields a character pointer,
        // and two pointers cannot be added.
        return (chance(50) ? "pub " : "") + std::string("type T") + gap() + "{" + gap() + "x: int" +
               gap() + "y: " + typeName() + " = " + expr(1) + gap() + "}";
      case 3:
        return "type A = " + typeName();
      case 4:
        return "enum E {" + gap() + "Circle(" + gap() + "r)," + gap() + "Dot" + gap() +
               (chance(50) ? "Rect(w h)" : "") + "}";
      default:
        return (chance(30) ? "pub" + gap() : "") + std::string("fn f") +
               (chance(50) ? "(a, b: int)" : "") + (chance(30) ? " -> int" : "") + gap() + block(3);
    }
  }

  std::mt19937 rng_;
  int plain_ = 0;
  // Counts within one program, since the test makes a new generator for each seed.
  int comments_ = 0;
};

TEST(RoundTripTest, GeneratedPrograms) {
  int checked = 0;
  for (unsigned seed = 1; seed <= 10000; ++seed) {
    std::string src = ProgramGen(seed).program();
    if (seed % 5 == 0) {
      // The same program with Windows line ends and tabs.
      std::string crlf;
      // Applies to every character, so spaces and line breaks inside strings and comments change
      // too. The comparison is made against this changed source.
      for (char c : src) crlf += c == '\n' ? "\r\n" : c == ' ' ? "\t" : std::string(1, c);
      src = std::move(crlf);
    }
    if (parse::ParseFile("gen.vorn", src).errs.HasErrors()) continue;
    checkRoundTrip("seed " + std::to_string(seed), src);
    // Stops at the first bad seed, so the report shows one program and not thousands.
    if (HasFailure()) return;
    ++checked;
  }
  // Most programs parse; the rest fell into a struct-literal reading.
  EXPECT_GT(checked, 8000) << "only " << checked << " generated programs parse";
}

// Every keyword after a dot: a member read, called, assigned and matched, and the
// formatted text keeps each as written.
TEST(RoundTripTest, KeywordMemberNames) {
  // Relies on the enumerators from kFn to kInterface being a contiguous run of keywords; one
  // placed outside that range is not covered.
  for (int k = static_cast<int>(token::Kind::kFn); k <= static_cast<int>(token::Kind::kInterface); ++k) {
    const std::string w(token::String(static_cast<token::Kind>(k)));
    const std::string src = "use re\n\nfn main() {\n    m := {}\n    m." + w + " = re." + w + "(\"a\", \"b\")\n" +
                            "    say(m." + w + ".x, f(m)." + w + ")\n    match v {\n        E." + w +
                            " {\n        }\n    }\n}\n";
    checkRoundTrip(w, src);
    SourceResult once = Source(w, src);
    // Checks the literal text as well: for the keyword use it must contain m.use = re.use("a",
    // "b"), with no quoting or renaming of the member.
    EXPECT_NE(once.text.find("m." + w + " = re." + w + "(\"a\", \"b\")"), std::string::npos) << once.text;
  }
}

}  // namespace
}  // namespace vorn::format
