/*
 * Lints script files with the parser and a set of plain text rules, then prints the findings with
 * a summary. Lint expands the paths to a file list, runs lintFile on each, counts the issues by
 * severity and sorts them; PrintLintReport turns the result into text and an exit code. A file
 * that cannot be read or parsed yields only those errors, and the text rules are skipped for it.
 * The text rules search for substrings, not tokens, so they also match inside string literals.
 */
#include "vorn/lint_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "parse/parser.h"
#include "vorn/check.h"
#include "vorn/script_runner.h"
#include "vorn/std_streams.h"
#include "vorn/vorn.h"

namespace vorn {

using runtime::HostErr;
using runtime::MakeError;

namespace {

// Compared with the line's length in bytes. The message in lintLine spells the number out, so both
// must change together.
constexpr size_t kMaxLineBytes = 120;
constexpr std::string_view kTodoTags[] = {"TODO", "FIXME", "HACK", "XXX"};

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The rules that look at one line at a time.
void lintLine(const std::string& path, int n, std::string_view line,
              std::vector<LintIssue>* issues) {
  // Line rules know no column and store 0, which PrintLintReport leaves out.
  auto add = [&](const char* severity, const char* rule, std::string message) {
    issues->push_back(LintIssue{path, n, 0, severity, rule, std::move(message)});
  };
  if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    add("warning", "trailing-whitespace", "trailing whitespace");
  }
  if (line.size() > kMaxLineBytes) {
    add("info", "line-length", "line is " + std::to_string(line.size()) + " characters (max 120)");
  }
  // Finds the first character that is not a space, so a tab after leading spaces is reported,
  // while a tab behind other text, as in "a\tb", is not.
  size_t indent = line.find_first_not_of(' ');
  if (indent != std::string_view::npos && line[indent] == '\t') {
    add("warning", "no-tabs", "use spaces for indentation, not tabs");
  }
  // A "//" anywhere on the line, even behind code, turns off the next two rules.
  bool comment = has(line, "//");
  if (has(line, "return null") && !comment) {
    add("warning", "null-return",
        "returning null — consider Ok(unit) or Err(...) for Result functions");
  }
  if (TrimSpace(line).starts_with("println(") && !comment) {
    add("info", "prefer-say", "prefer say() over println()");
  }
  std::string up = upper(line);
  for (std::string_view tag : kTodoTags) {
    if (has(up, "// " + std::string(tag)) || has(up, "//" + std::string(tag))) {
      add("info", "todo", "found " + std::string(tag) + " comment");
    }
  }
}

// "use NAME" lines whose NAME followed by "." appears on no other line.
void lintImports(const std::string& path, const std::vector<std::string_view>& lines,
                 std::vector<LintIssue>* issues) {
  for (size_t j = 0; j < lines.size(); j++) {
    std::string_view t = TrimSpace(lines[j]);
    // Imports of relative files and, below, other quoted names are skipped, since they do not give
    // a plain name to search for.
    if (!t.starts_with("use ") || t.starts_with("use \"./")) continue;
    std::string_view name = TrimSpace(t.substr(4));
    if (name.empty() || has(name, "\"")) continue;
    // For "use math" any other line containing "math." counts as a use, even a comment or a longer
    // name such as "mymath.", hence the careful wording of the message.
    std::string use = std::string(name) + ".";
    bool used = false;
    for (size_t k = 0; k < lines.size() && !used; k++) {
      used = k != j && has(lines[k], use);
    }
    if (!used) {
      issues->push_back(LintIssue{path, static_cast<int>(j + 1), 0, "warning", "unused-import",
                                  "import " + runtime::QuoteString(name) + " may be unused"});
    }
  }
}

}  // namespace

std::vector<LintIssue> lintFile(const std::string& path) {
  std::vector<LintIssue> issues;
  std::string text;
  if (HostErr err = ReadFileText(path, &text)) {
    // A read failure becomes an issue instead of ending the run, so the remaining files are still
    // linted.
    issues.push_back(LintIssue{path, 1, 0, "error", "read", err->Message()});
    return issues;
  }
  parse::FileResult parsed = parse::ParseFile(path, text);
  if (parsed.errs.HasErrors()) {
    for (const diag::Diagnostic& d : parsed.errs) {
      // Milder diagnostics of a failed parse are dropped. Those of a successful parse are not
      // reported either.
      if (d.Severity != diag::Severity::kError) continue;
      issues.push_back(LintIssue{path, static_cast<int>(d.Pos.Line), static_cast<int>(d.Pos.Column),
                                 "error", "parse", d.Message});
    }
    return issues;
  }
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    lintLine(path, static_cast<int>(i + 1), lines[i], &issues);
  }
  // Searches the whole text at once. One match anywhere is enough, and test files are exempt by
  // their name.
  if (!has(text, "fn main") && !has(text, "fn test_") && !has(text, "pub fn") &&
      !path.ends_with("_test.vorn")) {
    issues.push_back(LintIssue{path, 1, 0, "warning", "no-entry",
                               "file has no fn main, pub fn, or test functions"});
  }
  lintImports(path, lines, &issues);
  return issues;
}

HostErr Lint(std::vector<std::string> paths, LintReport* report) {
  *report = LintReport();
  // Without paths the current directory is linted.
  if (paths.empty()) paths = {"."};
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    struct stat st;
    // One path that cannot be examined ends the command before any file is linted, leaving the
    // report empty.
    if (::stat(p.c_str(), &st) != 0) return MakeError("stat " + p + ": " + std::strerror(errno));
    // A file named directly is taken whatever its extension; the walk below picks up only ".vorn"
    // files.
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(p);
      continue;
    }
    // A directory that cannot be read ends its own walk only; what was found stays.
    WalkTree(p, {"vendor", ".git", "node_modules"}, [&files](const std::string& path) {
      // Normalizing drops parts such as a leading "./", so found files are reported under their
      // short form.
      if (path.ends_with(".vorn")) files.push_back(std::filesystem::path(path).lexically_normal());
      return HostErr();
    });
  }
  // A file reached through two of the paths is listed, linted and counted twice.
  report->Files = static_cast<int>(files.size());
  for (const std::string& f : files) {
    for (LintIssue& issue : lintFile(f)) {
      if (issue.Severity == "error") {
        report->Errors++;
      } else if (issue.Severity == "warning") {
        report->Warns++;
      } else {
        report->Infos++;
      }
      report->Issues.push_back(std::move(issue));
    }
  }
  // Stability matters because columns are not compared: issues on the same line keep the order in
  // which lintFile added them.
  std::stable_sort(report->Issues.begin(), report->Issues.end(),
                   [](const LintIssue& a, const LintIssue& b) {
                     if (a.File != b.File) return a.File < b.File;
                     return a.Line < b.Line;
                   });
  // Success means that the run finished, not that no issues were found.
  return nullptr;
}

int PrintLintReport(const LintReport& report, std::ostream& out) {
  std::string text;
  for (const LintIssue& i : report.Issues) {
    const char* label = i.Severity == "error" ? "ERROR" : i.Severity == "warning" ? "WARN" : "info";
    // The column is added only when known, so parse errors read "file:line:column" and text rules
    // "file:line".
    std::string where = RelativeToCwd(i.File) + ":" + std::to_string(i.Line);
    if (i.Col > 0) where += ":" + std::to_string(i.Col);
    text += Pad(label, 5, true) + "  " + Pad(where, 30, true) + "  [" + i.Rule + "] " + i.Message +
            "\n";
  }
  if (!report.Issues.empty()) text += "\n";
  text += "vorn lint  " + std::to_string(report.Files) + " files, " +
          std::to_string(report.Errors) + " errors, " + std::to_string(report.Warns) +
          " warnings, " + std::to_string(report.Infos) + " info\n";
  out << text << std::flush;
  // Warnings and infos alone leave the exit code at 0.
  return report.Errors > 0 ? 1 : 0;
}

// Each argument is taken as a path; there are no options. A failed run gives 1, the same code as
// lint errors, but prints no report.
int cmdLint(const std::vector<std::string>& args) {
  LintReport report;
  if (HostErr err = Lint(args, &report)) {
    vorn::StdErr() << err->Message() << "\n";
    return 1;
  }
  return PrintLintReport(report, vorn::StdOut());
}

}  // namespace vorn
