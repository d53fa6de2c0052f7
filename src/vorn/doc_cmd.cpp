/*
 * Lists the exported functions of scripts from their source text. Doc first turns its paths into
 * one flat file list and only then has docFile print each file, so a path that fails stat returns
 * before output starts. docFile uses the parser purely as a gate; signatures, names and comments
 * come from scanning trimmed lines, which are views into the text it holds.
 */
#include "vorn/doc_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "parse/parser.h"
#include "vorn/check.h"
#include "vorn/script_runner.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using runtime::HostErr;

struct funcDoc {
  std::string name;
  std::string sig;
  std::string comment;
};

// The comment block directly above line `at`, markers removed, in file order.
std::string CommentAbove(const std::vector<std::string_view>& lines, size_t at) {
  // Filled bottom up, since the walk goes upwards from the function, and joined in reverse below.
  // A blank line ends the block as code does.
  std::vector<std::string_view> block;
  for (size_t i = at; i > 0; i--) {
    std::string_view line = TrimSpace(lines[i - 1]);
    if (!line.starts_with("//")) break;
    line.remove_prefix(2);
    // One space goes at most, so deeper indentation inside a comment survives.
    if (line.starts_with(" ")) line.remove_prefix(1);
    block.push_back(line);
  }
  std::string comment;
  for (auto it = block.rbegin(); it != block.rend(); ++it) {
    if (it != block.rbegin()) comment += "\n";
    comment += *it;
  }
  return comment;
}

}  // namespace

void docFile(const std::string& path, std::ostream& out) {
  std::string text;
  if (ReadFileText(path, &text) != nullptr) return;
  if (parse::ParseFile(path, text).errs.HasErrors()) return;
  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<funcDoc> funcs;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = TrimSpace(lines[i]);
    if (!line.starts_with("pub fn ")) continue;
    std::string_view sig = line;
    // "pub fn add(a, b) {" gives the signature "pub fn add(a, b)" and, cut at the parenthesis, the
    // name "add".
    if (size_t brace = sig.find('{'); brace != std::string_view::npos && brace > 0) {
      sig = TrimSpace(sig.substr(0, brace));
    }
    std::string_view name = sig.substr(std::string_view("pub fn ").size());
    if (size_t paren = name.find('('); paren != std::string_view::npos && paren > 0) {
      name = name.substr(0, paren);
    }
    funcs.push_back(funcDoc{std::string(name), std::string(sig), CommentAbove(lines, i)});
  }
  if (funcs.empty()) return;
  // Stable, so functions of equal name keep their order in the file.
  std::stable_sort(funcs.begin(), funcs.end(),
                   [](const funcDoc& a, const funcDoc& b) { return a.name < b.name; });
  std::string shown = fs::path(path).is_absolute() ? RelativeToCwd(path) : path;
  out << "── " << shown << " (" << funcs.size() << " exports) ──\n\n";
  for (const funcDoc& f : funcs) {
    out << "  " << f.sig << "\n";
    if (!f.comment.empty()) {
      for (std::string_view line : SplitLines(f.comment)) out << "    " << line << "\n";
    }
    out << "\n";
  }
}

HostErr Doc(const std::vector<std::string>& paths, std::ostream& out) {
  std::vector<std::string> roots = paths.empty() ? std::vector<std::string>{"."} : paths;
  std::vector<std::string> files;
  for (const std::string& p : roots) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      return runtime::MakeError("stat " + p + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(p);
      continue;
    }
    // A failure inside the walk only cuts it short: what it found stays listed.
    WalkTree(p, {"vendor", ".git"}, [&files](const std::string& path) {
      std::error_code ec;
      // symlink_status does not follow links, so a linked script met in the walk is left out,
      // while a link named directly passes the stat above. When the status cannot be read, the
      // type is not regular and the entry is skipped.
      if (fs::symlink_status(path, ec).type() == fs::file_type::regular &&
          path.ends_with(".vorn") && !path.ends_with("_test.vorn")) {
        files.push_back(fs::path(path).lexically_normal().string());
      }
      return HostErr();
    });
  }
  for (const std::string& f : files) docFile(f, out);
  return nullptr;
}

}  // namespace vorn
