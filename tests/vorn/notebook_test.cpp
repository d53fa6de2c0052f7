// Notebook cells: how a source splits into cells, how each runs on its own, and the
// page written for them.
#include "vorn/notebook.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// Braces are counted in the raw text. In the third case the quoted "{" raises the depth to 2, so
// the real closing brace only brings it back to 1 and the "}" in the comment ends the cell; the
// stray "}" at the end belongs to no cell. Functions named cell_... start cells as main does, and
// a source with code but no cell comes back whole.
TEST(Notebook, SplitCells) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> want;
  };
  // Comments and blank lines between declarations are dropped, which is why "// notes" is absent
  // here.
  const std::string shared = "import str\nfn f() {\n  return 1\n}\n";
  const Case cases[] = {
      {"two mains share the declarations above them",
       "// notes\nimport str\n\nfn f() {\n  return 1\n}\nfn main() {\n  say(f())\n}\n"
       "fn main() {\n  say(2)\n}\n",
       {shared + "fn main() {\n  say(f())\n}\n", shared + "fn main() {\n  say(2)\n}\n"}},
      {"a main on one line is a whole cell", "fn main() { say(1) }\nfn main() {\n}\n",
       {"fn main() { say(1) }\n", "fn main() {\n}\n"}},
      {"braces in strings and comments count",
       "fn main() {\n  s := \"{\"\n}\n// }\nfn main() { say(3) }\n}\n",
       {"fn main() {\n  s := \"{\"\n}\n// }\n", "fn main() { say(3) }\n"}},
      {"declarations after a cell belong only to later cells",
       "fn main() { say(1) }\nx := 1\nfn cell_b() {\n  say(x)\n}\nfn g() {\n}\n",
       {"fn main() { say(1) }\n", "x := 1\nfn cell_b() {\n  say(x)\n}\n"}},
      {"a pub main starts no cell: the whole file is one",
       "pub fn main() {\n  say(1)\n}", {"pub fn main() {\n  say(1)\n}"}},
      {"a cell still open at the end is not run", "fn main() { say(1) }\nfn main() {\n  say(2)\n",
       {"fn main() { say(1) }\n"}},
      {"nothing but comments and blank lines", "// only\n\n  // comments\n", {}},
      {"an empty source", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCells(c.source), c.want) << c.name;
}

// Each cell runs as a program of its own, so the x of the first is undefined in the second. A cell
// that fails or exits does not stop the ones after it.
TEST(Notebook, CellsRunAloneAndCellFunctionsRun) {
  std::vector<NotebookCell> cells = RunNotebookSource(
      "nb.vorn",
      "fn main() {\n  x := 41\n  say(x + 1)\n}\nfn main() { say(x) }\n"
      "fn cell_two() {\n  say(\"from a cell function\")\n}\n"
      "fn main() {\n  cli.exit(3)\n}\nfn cell_err() {\n  return Err(\"bad\")\n}\n");
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].Output, "42\n");
  EXPECT_EQ(cells[0].Error, "");
  EXPECT_EQ(cells[1].Output, "");
  EXPECT_EQ(cells[1].Error, "nb.vorn:1: undefined name \"x\"");
  // The stored source is the cell's own text, with no sign of the call that runs it.
  EXPECT_EQ(cells[2].Source, "fn cell_two() {\n  say(\"from a cell function\")\n}\n");
  EXPECT_EQ(cells[2].Output, "from a cell function\n");
  EXPECT_EQ(cells[2].Error, "");
  // cli.exit ends only its cell and is recorded as that cell's error.
  EXPECT_EQ(cells[3].Error, "exit 3");
  EXPECT_THAT(cells[4].Error, HasSubstr("bad"));
}

// Title, source, output and error are all escaped, with quotes written as numeric entities. The
// source is trimmed at both ends, while the output keeps its final newline. An empty output or
// error gets no div at all.
TEST(Notebook, PageEscapesEveryText) {
  std::vector<NotebookCell> cells = {
      {"  fn main() { say(\"<i>\") }\n", "<i> & 'x' \"y\"\n", ""},
      {"fn main() {}", "", "boom <here>"},
  };
  std::string page = NotebookHTML("a<b>", cells);
  EXPECT_THAT(page, ::testing::StartsWith(
                        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                        "<title>a&lt;b&gt;</title>\n<style>\n"));
  EXPECT_THAT(page,
              ::testing::EndsWith(
                  "</style>\n</head>\n<body>\n<h1>a&lt;b&gt;</h1>\n"
                  "<div class=\"cell\">\n<div class=\"cell-num\">Cell 1</div>\n"
                  "<div class=\"source\">fn main() { say(&#34;&lt;i&gt;&#34;) }</div>\n"
                  "<div class=\"output\">&lt;i&gt; &amp; &#39;x&#39; &#34;y&#34;\n</div>\n"
                  "</div>\n"
                  "<div class=\"cell\">\n<div class=\"cell-num\">Cell 2</div>\n"
                  "<div class=\"source\">fn main() {}</div>\n"
                  "<div class=\"error\">boom &lt;here&gt;</div>\n"
                  "</div>\n</body>\n</html>\n"));
  EXPECT_THAT(page, HasSubstr("background: #1e1e1e; color: #d4d4d4;"));
  // Without cells the page is still complete.
  EXPECT_THAT(NotebookHTML("empty", {}), ::testing::EndsWith("<h1>empty</h1>\n</body>\n</html>\n"));
}

// Only an extension in the last path component is replaced, so the dot in "dir.v" stays. A
// non-empty second argument is used as given.
TEST(Notebook, OutputPath) {
  EXPECT_EQ(NotebookOutputPath("dir/nb.vorn", ""), "dir/nb.html");
  EXPECT_EQ(NotebookOutputPath("dir.v/nb", ""), "dir.v/nb.html");
  EXPECT_EQ(NotebookOutputPath("nb.vorn", "out.html"), "out.html");
}

}  // namespace
}  // namespace vorn
