// Tables as text and HTML, the stand-alone page around charts and tables, and the
// choice of what a saved file holds.
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/data/viz/chart.h"

namespace vorn::stdlib::viz {

using runtime::Value;

namespace {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é", two bytes long,
// counts as 1.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The member of a map entry or struct field; the empty text otherwise.
std::string memberText(const Value& row, const std::string& key) {
  Value v;
  if (row.IsMap()) {
    if (!row.AsMap()->Get(key, &v)) return "";
    return v.String();
  }
  if (row.IsStruct()) {
    if (!row.AsStruct()->Get(key, &v)) return "";
    return v.String();
  }
  return "";
}

// The content is already markup and goes in as it is; escaping it here would show the tags as
// text.
std::string card(std::string_view content) {
  std::string out = "<div class=\"card\">";
  out += content;
  out += "</div>";
  return out;
}

// "out/a.html" gives "a.html", a path without a slash comes back whole, and one ending in a slash
// gives the empty text.
std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Text that already holds a whole page is kept, so the output of fullHTMLPage, which starts with a
// lower-case doctype, is not wrapped twice. Bare SVG is set in a card and other text becomes the
// page body, both under the file name as title.
bool saveHTML(const Value& v, std::string_view path, std::string* out, std::string* err) {
  if (v.IsStr()) {
    std::string_view s = v.S();
    if (s.find("<html") != std::string_view::npos || s.find("<!doctype") != std::string_view::npos) {
      *out = std::string(s);
    } else if (s.find("<svg") != std::string_view::npos) {
      *out = fullHTMLPage(lastElement(path), card(s));
    } else {
      *out = fullHTMLPage(lastElement(path), s);
    }
    return true;
  }
  Value member;
  // Tested before "html" because a map from chartValue has both members; this way the chart gets
  // its card and its own title.
  if (v.IsMap() && mapGet(v, "svg", &member)) {
    *out = fullHTMLPage(mapGetStr(v, "title", "Chart"), card(member.String()));
    return true;
  }
  if (v.IsMap() && mapGet(v, "html", &member) && mapGetStr(v, "kind", "") == "table") {
    *out = fullHTMLPage("Table", card(member.String()));
    return true;
  }
  *err = "cannot save as html";
  return false;
}

}  // namespace

// Turns a list into rows of text whose first row is the header. [{a: 1, b: 2}, {b: 3}] becomes a,b
// then 1,2 then an empty cell and 3. An empty list succeeds with no rows, and both renderers
// accept that.
bool parseTable(const Value& v, TableRows* rows, std::string* err) {
  rows->clear();
  if (!v.IsList()) {
    *err = "table needs list of rows";
    return false;
  }
  std::vector<Value> items = v.AsList()->Snapshot();
  if (items.empty()) return true;
  const Value& first = items[0];
  // The first item alone decides the columns: keys that appear only in later items are dropped,
  // and keys a later item lacks become empty cells.
  if (first.IsMap() || first.IsStruct()) {
    std::vector<std::string> header;
    if (first.IsMap()) {
      for (const Value& k : first.AsMap()->Keys()) header.emplace_back(k.S());
    } else {
      header = first.AsStruct()->OrderSnapshot();
      // With no field order to go by, the names are taken from the fields themselves.
      if (header.empty()) {
        for (auto& [name, val] : first.AsStruct()->FieldsSnapshot()) header.push_back(name);
      }
    }
    rows->push_back(header);
    // Starts again at the first item, since only its names have been used so far.
    for (const Value& item : items) {
      std::vector<std::string> row;
      for (const std::string& key : header) row.push_back(memberText(item, key));
      rows->push_back(std::move(row));
    }
    return true;
  }
  // Rows given as lists are taken as they are: the first serves as the header, and lengths may
  // differ.
  for (const Value& item : items) {
    if (!item.IsList()) {
      // Rows read before the bad one are dropped, so a failed call leaves the table empty.
      rows->clear();
      *err = "row must be list";
      return false;
    }
    std::vector<std::string> row;
    for (const Value& cell : item.AsList()->Snapshot()) row.push_back(cell.String());
    rows->push_back(std::move(row));
  }
  return true;
}

// Pads each column to its widest cell plus two spaces. Rows {"a","bb"} and {"ccc","d"} have widths
// 3 and 2, so the fields are 5 and 4 wide and the rule under the header is 9 dashes.
std::string renderTableText(const TableRows& rows) {
  if (rows.empty()) return "";
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    // Runs over the columns of the whole table, so a short row is filled up with blank fields.
    for (size_t i = 0; i < widths.size(); ++i) {
      std::string_view cell = i < rows[r].size() ? std::string_view(rows[r][i]) : "";
      out += cell;
      // Widths are measured in bytes but the padding in characters. A cell has no more characters
      // than bytes, so at least two spaces follow it, and each field in a column spans the same
      // number of characters.
      size_t field = widths[i] + 2;
      size_t chars = charCount(cell);
      if (chars < field) out.append(field - chars, ' ');
    }
    out += '\n';
    if (r == 0) {
      for (size_t w : widths) out.append(w + 2, '-');
      out += '\n';
    }
  }
  return out;
}

// Unlike the text form, short rows are not filled up and simply have fewer cells. Cell text passes
// through esc, so a "<" in the data shows as a character instead of opening a tag.
std::string renderTableHTML(const TableRows& rows) {
  if (rows.empty()) return "<table></table>";
  std::string out =
      "<table class=\"vorn-table\" style=\"border-collapse:collapse;font-family:system-ui,"
      "sans-serif;font-size:14px\">";
  for (size_t r = 0; r < rows.size(); ++r) {
    const char* tag = r == 0 ? "th" : "td";
    out += "<tr>";
    for (const std::string& cell : rows[r]) {
      out += "<";
      out += tag;
      out += " style=\"border:1px solid #e2e8f0;padding:6px 10px;text-align:left\">";
      out += esc(cell);
      out += "</";
      out += tag;
      out += ">";
    }
    out += "</tr>";
  }
  out += "</table>";
  return out;
}

// The title is plain text and is escaped once for both the title element and the heading. The body
// must already be HTML, as it is inserted unchanged.
std::string fullHTMLPage(std::string_view title, std::string_view body) {
  std::string t = esc(title.empty() ? "Vorn chart" : title);
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + t + "</title>\n<style>\n";
  out +=
      "  body{font-family:system-ui,sans-serif;margin:0;padding:1.5rem;background:#f1f5f9;"
      "color:#0f172a}\n"
      "  h1{font-size:1.25rem;margin:0 0 1rem}\n"
      "  .grid{display:grid;gap:1rem;grid-template-columns:repeat(auto-fit,minmax(280px,1fr))}\n"
      "  .card{background:#fff;border-radius:12px;padding:1rem;box-shadow:0 1px 3px "
      "rgb(0 0 0/0.08)}\n"
      "  .card svg{max-width:100%;height:auto;display:block}\n"
      "  footer{margin-top:1.5rem;font-size:12px;color:#94a3b8}\n";
  out += "</style>\n</head>\n<body>\n<h1>" + t + "</h1>\n";
  out += body;
  out += "\n<footer>made with Vorn viz</footer>\n</body>\n</html>\n";
  return out;
}

// Cutting the directories off first keeps a dot in a folder name out of it: "v1.2/chart" gives the
// empty text and "a.tar.SVG" gives ".svg". Only ASCII letters are lowered.
std::string saveExtension(std::string_view path) {
  std::string base = lastElement(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The HTML and SVG extensions have their own rules and fail when the value does not fit. For other
// extensions text is written unchanged, and a map gives the first member found.
bool materializeSave(const Value& v, std::string_view path, std::string* out, std::string* err) {
  std::string ext = saveExtension(path);
  if (ext == ".htm" || ext == ".html") return saveHTML(v, path, out, err);
  if (ext == ".svg") return chartSVGOf(v, out, err);
  if (v.IsStr()) {
    *out = std::string(v.S());
    return true;
  }
  // The order matters: a chart map has both "svg" and "html", and the bare SVG is the one written.
  for (const char* key : {"svg", "html", "text"}) {
    Value member;
    if (v.IsMap() && mapGet(v, key, &member)) {
      *out = member.String();
      return true;
    }
  }
  *err = "unsupported save target";
  return false;
}

}  // namespace vorn::stdlib::viz
