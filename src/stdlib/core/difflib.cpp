// The `difflib` package: line-by-line comparison of two texts through a table of
// longest-common-subsequence lengths, as a marked listing (`ndiff`) or one unified
// diff hunk spanning both inputs (`unified_diff`).
//
// The table has a cell for every pair of lines, so its size is bounded: inputs whose
// table would pass kMaxCells fail with an Err instead of exhausting memory.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr uint64_t kMaxCells = uint64_t{1} << 24;

using Lines = std::vector<std::string>;

Lines diffLines(const Value& v) {
  Lines out;
  if (v.IsList()) {
    for (const Value& item : v.AsList()->Snapshot()) {
      std::string line = item.String();
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  std::string text = v.String();
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm.push_back(text[i]);
  }
  if (norm.empty()) return out;
  if (norm.back() == '\n') norm.pop_back();
  size_t start = 0;
  for (;;) {
    size_t nl = norm.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(norm.substr(start));
      return out;
    }
    out.push_back(norm.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether the comparison of `n` and `m` lines fits the table limit; otherwise the
// Err result naming `member`.
bool fits(size_t n, size_t m, std::string_view member, Value* err) {
  if (static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(m + 1) <= kMaxCells) return true;
  *err = errRes("difflib." + std::string(member) + ": inputs too large to compare (" +
                    std::to_string(n) + " and " + std::to_string(m) +
                    " lines; the table is limited to " + std::to_string(kMaxCells) + " cells)",
                "difflib");
  return false;
}

// The marked lines of a[from..] against b[from..]; the caller has checked the size.
std::vector<std::string> ndiff(const Lines& a, const Lines& b, size_t from) {
  const size_t n = a.size() - from;
  const size_t m = b.size() - from;
  const size_t w = m + 1;
  std::vector<uint32_t> t((n + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return t[i * w + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) =
          a[from + i] == b[from + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::string> out;
  size_t i = 0;
  size_t j = 0;
  while (i < n && j < m) {
    if (a[from + i] == b[from + j]) {
      out.push_back("  " + a[from + i]);
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.push_back("+ " + b[from + j]);
      ++j;
    } else {
      out.push_back("- " + a[from + i]);
      ++i;
    }
  }
  for (; i < n; ++i) out.push_back("- " + a[from + i]);
  for (; j < m; ++j) out.push_back("+ " + b[from + j]);
  return out;
}

Outcome ndiffMember(Args a) {
  if (a.size() < 2) return errRes("difflib.ndiff(a, b)", "difflib");
  Lines x = diffLines(a[0]);
  Lines y = diffLines(a[1]);
  Value err;
  if (!fits(x.size(), y.size(), "ndiff", &err)) return err;
  std::vector<Value> out;
  for (std::string& line : ndiff(x, y, 0)) out.push_back(runtime::Str(line));
  return runtime::List(std::move(out));
}

std::string nameArg(Args a, size_t i, const char* def) {
  if (a.size() <= i) return def;
  std::string s = a[i].String();
  return s.empty() ? def : s;
}

Outcome unifiedDiff(Args a) {
  if (a.size() < 2) return errRes("difflib.unified_diff(a, b, fromfile?, tofile?)", "difflib");
  Lines x = diffLines(a[0]);
  Lines y = diffLines(a[1]);
  size_t common = 0;
  while (common < x.size() && common < y.size() && x[common] == y[common]) ++common;
  Value err;
  if (!fits(x.size() - common, y.size() - common, "unified_diff", &err)) return err;
  std::string out = "--- " + nameArg(a, 2, "a") + "\n+++ " + nameArg(a, 3, "b") + "\n";
  out += "@@ -1," + std::to_string(x.empty() ? 1 : x.size()) + " +1," +
         std::to_string(y.empty() ? 1 : y.size()) + " @@\n";
  for (size_t i = 0; i < common; ++i) out += " " + x[i] + "\n";
  for (const std::string& marked : ndiff(x, y, common)) {
    out.push_back(marked[0]);
    out.append(marked, 2);
    out.push_back('\n');
  }
  return runtime::Str(out);
}

}  // namespace

Value packageDifflib() {
  Value m = pkg();
  set(m, "unified_diff", unifiedDiff, 4);
  set(m, "ndiff", ndiffMember, 2);
  return m;
}

}  // namespace vorn::stdlib
