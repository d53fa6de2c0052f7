// The interactive REPL of the `vorn` command: a banner, prompts, entries gathered
// over several lines until brackets, strings and trailing operators close, colon
// commands, and a history kept in "~/.vorn/history". Every entry is evaluated in one
// context, so definitions persist from entry to entry.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"
#include "vorn/vorn.h"

namespace vorn {

// Runs the REPL on the process's standard input and output in a fresh context.
// Null when the user quits or input ends; else the error that ended reading.
runtime::HostErr StartREPL();

// Runs the REPL on `ctx`, reading `in` (through the line editor when it is the
// process's terminal) and writing everything it prints to `out`.
runtime::HostErr RunREPL(Context& ctx, std::istream& in, std::ostream& out);

// The bracket depth of an entry: ( [ { minus ) ] } outside double-quoted strings,
// never below 0.
int braceDepth(std::string_view text);

// Whether an entry visibly goes on: it ends in an operator or in a keyword that
// expects more, a single trailing "//" comment line aside.
bool incompleteLine(std::string_view text);

// The run of letters and underscores at the end of the text.
std::string lastWord(std::string_view text);

// The text's first line, shortened to 80 bytes with "...".
std::string firstLine(std::string_view text);

// "~/.vorn/history", or empty when the home directory is unknown. Entries are kept
// as typed, secrets included, so the file is created readable by its owner only.
std::string historyPath();

// The last 500 non-empty lines of the history file at `path`.
std::vector<std::string> loadHistory(const std::string& path);

// Adds an entry (trimmed) to the history and appends it, flattened to one line, to
// the file at `path` (none when empty).
void appendHistoryLine(std::vector<std::string>& history, const std::string& path,
                       std::string_view entry);

// Lists the last 40 history entries, only those containing `filter` when it is not
// empty (case-insensitive).
void showHistoryFiltered(std::ostream& out, const std::vector<std::string>& history,
                         std::string_view filter);

// Lists the packages, or the members of package `name`.
void showStdlibHelp(std::ostream& out, std::string_view name);

}  // namespace vorn
