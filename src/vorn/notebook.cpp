/*
 * Turns a script into an HTML page in stages: a line scanner cuts the source into cells by
 * counting braces, every cell is compiled and run in its own Context, the results are laid out as
 * HTML, and the page replaces its target through a rename. Cells share declarations as text, not
 * variables: nothing one cell computes is handed to the next. An error inside a cell becomes part
 * of its result and later cells still run, while a failure to read the source or write the page is
 * what makes the command fail.
 */
#include "vorn/notebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "compile/compiler.h"
#include "parse/parser.h"
#include "vm/vm.h"
#include "vorn/large_stack.h"
#include "vorn/script_runner.h"
#include "vorn/std_streams.h"
#include "vorn/usage.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using runtime::HostErr;
using runtime::MakeError;


// The pre-wrap settings keep the line breaks and indentation of cell text, which NotebookHTML
// writes into plain div elements.
constexpr std::string_view kStyle =
    "body { font-family: 'SF Mono', 'Fira Code', monospace; max-width: 800px; margin: 2em auto;"
    " background: #1e1e1e; color: #d4d4d4; }\n"
    "h1 { color: #569cd6; }\n"
    ".cell { border: 1px solid #333; border-radius: 6px; margin: 1em 0; }\n"
    ".cell-num { color: #666; font-size: 12px; background: #2d2d2d; padding: 4px 12px; }\n"
    ".source { background: #252526; padding: 12px; font-size: 14px; white-space: pre-wrap; }\n"
    ".output { background: #1e1e1e; color: #6a9955; border-top: 1px solid #333; padding: 12px;"
    " white-space: pre-wrap; }\n"
    ".error { background: #3e1e1e; color: #f44747; border-top: 1px solid #533; padding: 12px;"
    " white-space: pre-wrap; }\n";

// One cell: its text and its first line (the "fn main" or "fn cell..." line).
struct CellText {
  std::string text;
  // Trimmed. Empty for a source without cells, which sends RunNotebookSource down its RunSource
  // branch.
  std::string head;
};

// Works line by line with a running brace depth. For "fn cell_a() {", "if x {", "}", "}" the depth
// goes 1, 2, 1, 0, and the cell ends at 0.
std::vector<CellText> SplitCellTexts(std::string_view source) {
  std::vector<CellText> cells;
  std::string shared;
  std::string current;
  std::string head;
  bool inCell = false;
  int64_t depth = 0;
  auto finish = [&] {
    // Copies `shared` as it stands now, so a declaration placed below a cell reaches later cells
    // but not this one.
    cells.push_back(CellText{shared + current, head});
    inCell = false;
    depth = 0;
  };
  std::string_view rest = source;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    std::string_view trimmed = TrimSpace(line);
    if (!inCell && (trimmed.starts_with("fn main") || trimmed.starts_with("fn cell"))) {
      current = std::string(line) + "\n";
      head = std::string(trimmed);
      // A cell whose braces close on its first line, such as "fn main() { say(1) }", has depth 0
      // here and is complete at once.
      if (depth >= 1) {
        inCell = true;
      } else {
        finish();
      }
    } else if (inCell) {
      current += std::string(line) + "\n";
      if (depth <= 0) finish();
    } else if (!trimmed.empty() && !trimmed.starts_with("//")) {
      // Blank lines and comment lines between cells are dropped, so they neither appear in the
      // page nor count as content in the check after the loop.
      shared += std::string(line) + "\n";
    }
    // Tested after the line is handled, so a last line without a newline is still processed.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Declarations or loose statements without any cell become one cell holding the source
  // unchanged, comments included. A source of blanks and comments alone gives no cells.
  if (cells.empty() && !shared.empty()) {
    cells.push_back(CellText{std::string(source), ""});
  }
  return cells;
}

// The function a "fn cell..." line declares.
std::string CellFuncName(std::string_view head) {
  // Skips "fn ", which the caller has checked: "fn cell_one() {" gives "cell_one".
  std::string_view rest = head.substr(3);
  size_t end = 0;
  while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '_')) {
    end++;
  }
  return std::string(rest.substr(0, end));
}

// Runs a cell written as a function: the text is compiled without requiring `main`
// and the cell's own function is called, its outcome read as a run of `main` would be.
HostErr RunCellFunc(Context& ctx, const std::string& name, const std::string& text,
                    const std::string& func) {
  parse::FileResult parsed = parse::ParseFile(name, text);
  if (parsed.errs.HasErrors()) return std::make_shared<DiagnosticsError>(std::move(parsed.errs));
  runtime::Env* env = ctx.Env();
  env->SetContext(runtime::Context::Background());
  compile::CompileResult compiled = compile::CompileFileLib(parsed.file, env);
  if (compiled.errs.HasErrors()) {
    return std::make_shared<DiagnosticsError>(std::move(compiled.errs));
  }
  auto it = compiled.program.Funcs.find(func);
  if (it == compiled.program.Funcs.end()) return MakeError("no function " + func);
  // A borrowed pointer into `compiled.program`, which must stay alive until the call below has
  // returned.
  runtime::FuncObj* fn = it->second.get();
  runtime::Outcome out = RunOnLargeStack([env, fn] {
    runtime::ThreadContext scope(runtime::Context::Background());
    vm::VM machine(env);
    return machine.RunFunc(fn, {});
  });
  if (out.err != nullptr) {
    if (const auto* sig = dynamic_cast<const runtime::ExitSignal*>(out.err.get())) {
      // The message is kept only with a nonzero code: code 3 with "bad" carries both, code 0 with
      // "bye" carries the code alone.
      if (sig->Msg.empty() || sig->Code == 0) {
        return std::make_shared<ExitError>(sig->Code, nullptr);
      }
      return std::make_shared<ExitError>(sig->Code, MakeError(sig->Msg));
    }
    return out.err;
  }
  // A returned error result counts as a failure with code 1; any other returned value is dropped.
  if (out.value.IsResult() && !out.value.AsResult()->ok) {
    return std::make_shared<ExitError>(1, MakeError(out.value.AsResult()->err.String()));
  }
  return nullptr;
}

// Maps one input byte at a time, so the ampersands it emits are not escaped again: "a<b" becomes
// "a&lt;b". Bytes of multi-byte characters pass through unchanged.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes `data` to `path` through a temporary file beside it and a rename, so that a
// failed write leaves any earlier file as it was.
HostErr WriteFileAtomic(const std::string& path, std::string_view data) {
  fs::path target(path);
  // The temporary file must share the target's directory, since a rename cannot cross file
  // systems. For "out/a.html" the template is "out/.a.html.tmp-XXXXXX", and mkstemp writes the
  // real name into it.
  std::string tmpl = (target.parent_path().empty() ? fs::path(".") : target.parent_path()) /
                     ("." + target.filename().string() + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return MakeError("write " + path + ": " + std::strerror(errno));
  // Takes the error number by value because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return MakeError("write " + path + ": " + std::strerror(err));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as an I/O error; retrying it could loop forever.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  // mkstemp creates the file readable by its owner alone, hence the mode change. The fsync must
  // precede the rename, so that the target name does not point at data still unwritten.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return MakeError("write " + path + ": " + std::strerror(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return MakeError("write " + path + ": " + std::strerror(err));
  }
  return nullptr;
}

// The extension of the path's last element, from its last "."; empty without one.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/book" has no extension, while
  // "a/book.vorn" gives ".vorn".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

}  // namespace

std::vector<std::string> splitCells(std::string_view source) {
  std::vector<std::string> texts;
  for (CellText& c : SplitCellTexts(source)) texts.push_back(std::move(c.text));
  return texts;
}

std::vector<NotebookCell> RunNotebookSource(const std::string& name, std::string_view source) {
  std::vector<NotebookCell> results;
  for (const CellText& cell : SplitCellTexts(source)) {
    auto buf = std::make_shared<runtime::StringStream>();
    Options opts;
    // Both streams share one buffer, which keeps ordinary and error output in the order written.
    opts.Stdout = buf;
    opts.Stderr = buf;
    Context ctx = New(std::move(opts));
    HostErr err = cell.head.starts_with("fn cell")
                      ? RunCellFunc(ctx, name, cell.text, CellFuncName(cell.head))
                      : ctx.RunSource(nullptr, name, cell.text);
    results.push_back(NotebookCell{cell.text, buf->Contents(), err ? err->Message() : ""});
  }
  return results;
}

HostErr RunNotebook(const std::string& path, std::vector<NotebookCell>* cells) {
  std::string source;
  // On a read failure `cells` is left untouched.
  if (HostErr err = ReadFileText(path, &source)) return err;
  *cells = RunNotebookSource(path, source);
  return nullptr;
}

std::string NotebookHTML(std::string_view title, const std::vector<NotebookCell>& cells) {
  const std::string t = Escape(title);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + t +
                     "</title>\n<style>\n" + std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>" +
                     t + "</h1>\n";
  for (size_t i = 0; i < cells.size(); i++) {
    const NotebookCell& c = cells[i];
    page += "<div class=\"cell\">\n<div class=\"cell-num\">Cell " + std::to_string(i + 1) +
            "</div>\n<div class=\"source\">" + Escape(TrimSpace(c.Source)) + "</div>\n";
    // Empty output and error blocks are left out, so a silent, successful cell shows just its
    // number and source.
    if (!c.Output.empty()) page += "<div class=\"output\">" + Escape(c.Output) + "</div>\n";
    if (!c.Error.empty()) page += "<div class=\"error\">" + Escape(c.Error) + "</div>\n";
    page += "</div>\n";
  }
  return page + "</body>\n</html>\n";
}

std::string NotebookOutputPath(const std::string& path, const std::string& output) {
  if (!output.empty()) return output;
  // "a/book.vorn" becomes "a/book.html"; a path without an extension simply gains ".html".
  return path.substr(0, path.size() - Extension(path).size()) + ".html";
}

HostErr RunNotebookToHTML(const std::string& path, const std::string& output) {
  std::vector<NotebookCell> cells;
  if (HostErr err = RunNotebook(path, &cells)) return err;
  std::string base = fs::path(path).filename().string();
  std::string title = base.substr(0, base.size() - Extension(base).size());
  return WriteFileAtomic(NotebookOutputPath(path, output), NotebookHTML(title, cells));
}

// The last plain word wins as the path, and unknown words starting with "-" are skipped. Exit
// codes are 2 without a path, 1 when reading or writing fails, and 0 otherwise, even if cells
// ended in errors.
int cmdNotebook(const std::vector<std::string>& args) {
  std::string path;
  std::string output;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    if (w == "-o" || w == "--output") {
      // The increment consumes the file name, so the loop does not take it for the notebook path.
      if (i + 1 < args.size()) output = args[++i];
    } else if (!w.starts_with("-")) {
      path = w;
    }
  }
  if (path.empty()) {
    vorn::StdErr() << CommandUsage("notebook") << "\n";
    return 2;
  }
  if (HostErr err = RunNotebookToHTML(path, output)) {
    vorn::StdErr() << err->Message() << "\n";
    return 1;
  }
  vorn::StdOut() << "wrote " << NotebookOutputPath(path, output) << "\n";
  return 0;
}

}  // namespace vorn
