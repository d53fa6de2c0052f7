// The `lint` command: a line-based style report over script files with ten fixed
// rules and three severities; only errors fail the command.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace vorn {

struct LintIssue {
  std::string File;
  int Line = 0;
  int Col = 0;           // 0 when the rule has no column
  std::string Severity;  // "error", "warning" or "info"
  std::string Rule;
  std::string Message;
};

struct LintReport {
  std::vector<LintIssue> Issues;  // by file, then line
  int Files = 0;
  int Errors = 0;
  int Warns = 0;
  int Infos = 0;
};

// Lints the files named in `paths` (whatever their names) and the ".vorn" files
// under the directories among them (skipping "vendor", ".git" and "node_modules").
// The error is set only when a path cannot be examined.
runtime::HostErr Lint(std::vector<std::string> paths, LintReport* report);

// The issues of one file; a file that cannot be read or parsed gives only its
// "read" or "parse" errors.
std::vector<LintIssue> lintFile(const std::string& path);

// Prints the report and gives 1 when it holds an error, else 0.
int PrintLintReport(const LintReport& report, std::ostream& out);

// The command: every word is a path.
int cmdLint(const std::vector<std::string>& args);

}  // namespace vorn
