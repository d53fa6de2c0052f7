// The `csv` package: RFC 4180 text to rows or header-keyed records and back, with a
// one-byte separator, leading white space dropped and strict quoting.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/iter.h"
#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Error kind that csvErr puts on this package's failures and that `write` gives secretAsData.
constexpr const char* kKind = "csv";
// Shared by csvParse and writeRecord, so a bad separator reads the same whether parsing or
// writing.
constexpr const char* kInvalidDelim = "csv: invalid field or comment delimiter";

Value csvErr(std::string_view msg) { return errRes(msg, kKind); }

// The separator as a character code (0..255) and its UTF-8 bytes.
struct Separator {
  // `code` and `bytes` describe the same character and must change together: Valid tests the code,
  // while the scanning and writing code uses the bytes.
  unsigned code = ',';
  std::string bytes = ",";
  // A quote, carriage return or line feed already has a meaning in the format, so as a separator
  // it would make the text ambiguous.
  bool Valid() const { return code != 0 && code != '"' && code != '\r' && code != '\n'; }
};

// An absent, null or empty `comma` option leaves the default; otherwise the first byte of its text
// counts, so ";;" gives ';'. The result is not checked here: csvParse and writeRecord call Valid
// before using it.
Separator separatorOf(const Value& opts) {
  Separator sep;
  Value comma;
  if (!mapGet(opts, "comma", &comma) || comma.IsNull()) return sep;
  std::string text = displayText(comma);
  if (text.empty()) return sep;
  sep.code = static_cast<unsigned char>(text[0]);
  sep.bytes.clear();
  if (sep.code < 0x80) {
    sep.bytes.push_back(static_cast<char>(sep.code));
  } else {
    // Codes from 0x80 up take two bytes in UTF-8, the upper two bits in the first and the lower
    // six in the second: 0xE9 becomes 0xC3 0xA9.
    sep.bytes.push_back(static_cast<char>(0xC0 | (sep.code >> 6)));
    sep.bytes.push_back(static_cast<char>(0x80 | (sep.code & 0x3F)));
  }
  return sep;
}

// ---- Reading ------------------------------------------------------------------------

class CsvReader {
 public:
  // Neither argument is copied: the text behind the view and the Separator must both outlive the
  // reader. csvParse holds them until ReadAll has returned.
  CsvReader(std::string_view text, const Separator& sep) : rest_(text), sep_(sep) {}

  // Every record; false with *err on a quoting error.
  bool ReadAll(std::vector<std::vector<std::string>>* records, std::string* err) {
    for (;;) {
      std::vector<std::string> rec;
      bool more = true;
      // After an error the records read so far remain in *records; csvParse returns the error and
      // drops them.
      if (!ReadRecord(&rec, &more, err)) return false;
      // No record was started here, so the empty `rec` must not be added as a row.
      if (!more) return true;
      records->push_back(std::move(rec));
    }
  }

 private:
  // The next line with its line feed (a carriage return line feed pair becomes a line
  // feed; a carriage return ending the text is dropped); false at the end of the text.
  bool ReadLine(std::string* line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    size_t n = nl == std::string_view::npos ? rest_.size() : nl + 1;
    line->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    // Only a last line without a line feed gets here with its carriage return; the pair is handled
    // below.
    if (nl == std::string_view::npos && !line->empty() && line->back() == '\r') line->pop_back();
    // Counts physical lines, blank ones and those inside quoted fields included, so error
    // positions match the text as an editor shows it.
    ++lineNo_;
    size_t len = line->size();
    if (len >= 2 && (*line)[len - 2] == '\r' && (*line)[len - 1] == '\n') {
      // For "a,b\r\n" the length is 5, so index 3, the carriage return, goes and "a,b\n" remains.
      line->erase(len - 2, 1);
    }
    return true;
  }

  // ReadLine leaves the line feed on, so field ends and column counts subtract this length.
  static size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

  std::string ParseError(int64_t startLine, int64_t line, int64_t col, const char* reason) {
    std::string pos = "parse error on line " + std::to_string(line) + ", column " +
                      std::to_string(col) + ": " + reason;
    if (startLine != line) return "record on line " + std::to_string(startLine) + "; " + pos;
    return pos;
  }

  // Appends one record's fields to *rec. The end of the text is no error: it returns true with
  // *more false. The outer loop takes one field per turn, and the inner one follows a quoted field
  // across lines.
  bool ReadRecord(std::vector<std::string>* rec, bool* more, std::string* err) {
    static const char* kBare = "bare \" in non-quoted-field";
    static const char* kQuote = "extraneous or missing \" in quoted-field";
    std::string buf;
    for (;;) {
      if (!ReadLine(&buf)) {
        *more = false;
        return true;
      }
      // Blank lines are skipped and give no record. A line of spaces is not blank by this test and
      // gives a record with one empty field.
      if (buf.size() != lengthNL(buf)) break;
    }
    // A view into `buf`, so each later ReadLine into `buf` makes it stale and it has to be
    // assigned again.
    std::string_view line = buf;
    const int64_t recLine = lineNo_;
    int64_t posLine = lineNo_;
    int64_t col = 1;
    std::string field;
    for (;;) {
      std::string_view trimmed = trimLeftUnicodeSpace(line);
      size_t skipped = line.size() - trimmed.size();
      // Trimming an all-white rest takes the line feed too, which is no column, so it is not
      // counted: "  \n" moves the column by 2, not 3.
      if (trimmed.empty()) skipped -= lengthNL(line);
      line = trimmed;
      col += static_cast<int64_t>(skipped);
      if (line.empty() || line[0] != '"') {
        size_t i = line.find(sep_.bytes);
        std::string_view f = i == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line))
                                                         : line.substr(0, i);
        // A quote is allowed only as a field's first character or inside a quoted field; a"b fails
        // at column 2.
        size_t q = f.find('"');
        if (q != std::string_view::npos) {
          *err = ParseError(recLine, lineNo_, col + static_cast<int64_t>(q), kBare);
          return false;
        }
        rec->emplace_back(f);
        // No separator means this was the record's last field. After a trailing separator the loop
        // runs once more, so "a," gives "a" and an empty field.
        if (i == std::string_view::npos) return true;
        line.remove_prefix(i + sep_.bytes.size());
        col += static_cast<int64_t>(i + sep_.bytes.size());
        continue;
      }
      // A quoted field, possibly over several lines.
      line.remove_prefix(1);
      col += 1;
      field.clear();
      for (;;) {
        // What follows the next quote decides: another quote stands for one quote character, a
        // separator ends the field, the line's end closes the record, and anything else is an
        // error. For "a""b",c the field collects a, then a quote, then b, and the separator hands
        // c to the outer loop.
        size_t i = line.find('"');
        if (i != std::string_view::npos) {
          field.append(line.substr(0, i));
          line.remove_prefix(i + 1);
          col += static_cast<int64_t>(i + 1);
          if (!line.empty() && line[0] == '"') {
            field.push_back('"');
            line.remove_prefix(1);
            col += 1;
            continue;
          }
          // White space is not skipped after a closing quote, so a space between it and the
          // separator is an error.
          if (line.substr(0, sep_.bytes.size()) == sep_.bytes) {
            line.remove_prefix(sep_.bytes.size());
            col += static_cast<int64_t>(sep_.bytes.size());
            rec->push_back(field);
            break;
          }
          // True both when just the line feed is left (1 == 1) and at the end of a text without
          // one (0 == 0).
          if (lengthNL(line) == line.size()) {
            rec->push_back(field);
            return true;
          }
          *err = ParseError(recLine, lineNo_, col - 1, kQuote);
          return false;
        }
        if (!line.empty()) {
          // No closing quote on this line: the rest, line feed included, belongs to the field,
          // which goes on with the next line.
          field.append(line);
          col += static_cast<int64_t>(line.size());
          if (!ReadLine(&buf)) {
            *err = ParseError(recLine, posLine, col, kQuote);
            return false;
          }
          // ReadLine has refilled `buf`, so the view and the position start afresh.
          line = buf;
          posLine = lineNo_;
          col = 1;
          continue;
        }
        *err = ParseError(recLine, posLine, col, kQuote);
        return false;
      }
    }
  }

  std::string_view rest_;
  const Separator& sep_;
  // Zero until the first ReadLine, so the first line is number 1.
  int64_t lineNo_ = 0;
};

Value strList(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(runtime::Str(s));
  return runtime::List(std::move(out));
}

// Without `header` the result is a list of row lists. With it, the first record names the columns
// and the result is a map of `header` and `rows`, each row a map from name to text.
Outcome csvParse(std::string_view text, const Value& opts) {
  Separator sep = separatorOf(opts);
  if (!sep.Valid()) return csvErr(kInvalidDelim);
  Value header;
  // Only a boolean true counts here; recordColumns reads the same option as a list of column
  // names.
  bool records = mapGet(opts, "header", &header) && header.IsBool() && header.B();
  std::vector<std::vector<std::string>> recs;
  std::string err;
  CsvReader reader(text, sep);
  if (!reader.ReadAll(&recs, &err)) return csvErr(err);
  // With no records there is no recs[0] to take names from, and recs.size() - 1 below would wrap,
  // so an empty text gives an empty list even with `header` set.
  if (!records || recs.empty()) {
    std::vector<Value> rows;
    rows.reserve(recs.size());
    for (const auto& r : recs) rows.push_back(strList(r));
    return runtime::Ok(runtime::List(std::move(rows)));
  }
  const std::vector<std::string>& names = recs[0];
  std::vector<Value> rows;
  rows.reserve(recs.size() - 1);
  for (size_t i = 1; i < recs.size(); ++i) {
    Value row = runtime::NewMap();
    for (size_t c = 0; c < names.size(); ++c) {
      // The header sets the width: a short row is filled with empty texts and cells past the last
      // name are dropped. "a,b\n1" gives a as "1" and b as "".
      row.AsMap()->Set(names[c], runtime::Str(c < recs[i].size() ? recs[i][c] : std::string()));
    }
    rows.push_back(std::move(row));
  }
  Value out = runtime::NewMap();
  out.AsMap()->Set("header", strList(names));
  out.AsMap()->Set("rows", runtime::List(std::move(rows)));
  return runtime::Ok(std::move(out));
}

// ---- Writing ------------------------------------------------------------------------

bool fieldNeedsQuotes(std::string_view f, const Separator& sep) {
  if (f.empty()) return false;
  // Some bulk loaders take a line holding just these two characters for the end of the data.
  if (f == "\\.") return true;
  if (f.find_first_of("\"\r\n") != std::string_view::npos) return true;
  if (f.find(sep.bytes) != std::string_view::npos) return true;
  char32_t cp = 0;
  // Only the first character is tested: CsvReader drops white space before an unquoted field but
  // keeps it at the end, so " x" needs quotes and "x " does not.
  runtime::DecodeUtf8(f, 0, &cp);
  return isWhiteSpace(cp);
}

bool writeRecord(const std::vector<std::string>& fields, const Separator& sep, std::string* out,
                 std::string* err) {
  // Checked before anything is appended, so a bad separator leaves *out as it was.
  if (!sep.Valid()) {
    *err = kInvalidDelim;
    return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->append(sep.bytes);
    const std::string& f = fields[i];
    if (!fieldNeedsQuotes(f, sep)) {
      out->append(f);
      continue;
    }
    out->push_back('"');
    for (char c : f) {
      // Quotes inside are doubled, which the reader turns back into one: a"b is written as "a""b".
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
  }
  out->push_back('\n');
  return true;
}

// The display text of a record's entry under `column`; empty when absent.
std::string recordField(const Value& row, const std::string& column) {
  Value v;
  if (row.IsMap()) {
    if (!row.AsMap()->Get(column, &v)) return "";
    return displayText(v);
  }
  if (row.IsStruct()) {
    // A secret struct shows the mask under whichever column is asked for, and its fields are not
    // looked up.
    if (row.AsStruct()->IsSecret()) return "***";
    if (!row.AsStruct()->Get(column, &v)) return "";
    return displayText(v);
  }
  return "";
}

// Columns come from a non-empty `header` list, else from the first row alone; a key found only in
// later rows gets no column. `first` must be a map or a struct, as the last steps call AsStruct
// without a test.
std::vector<std::string> recordColumns(const Value& first, const Value& opts) {
  std::vector<std::string> cols;
  Value header;
  if (mapGet(opts, "header", &header) && header.IsList() && header.AsList()->Len() > 0) {
    for (const Value& h : header.AsList()->Snapshot()) cols.push_back(displayText(h));
    return cols;
  }
  if (first.IsMap()) {
    for (const Value& k : first.AsMap()->Keys()) cols.emplace_back(k.S());
    return cols;
  }
  std::vector<std::string> order = first.AsStruct()->OrderSnapshot();
  if (!order.empty()) {
    for (const std::string& name : order) {
      // A name listed twice in the order gives one column, at its first place.
      if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
    }
    return cols;
  }
  for (const auto& f : first.AsStruct()->FieldsSnapshot()) cols.push_back(f.first);
  return cols;
}

// Success is a plain empty Value with the records in *text; a failure is a result value, which the
// callers detect with IsResult. An empty list leaves *text empty.
Outcome csvStringify(const Value& rowsArg, const Value& opts, std::string* text) {
  if (!rowsArg.IsList()) return csvErr("csv.stringify needs list of rows");
  std::vector<Value> rows = rowsArg.AsList()->Snapshot();
  if (rows.empty()) return Value();
  Separator sep = separatorOf(opts);
  std::string err;
  const Value& first = rows[0];
  // The first row fixes the form for all: maps and structs get a header line and named columns,
  // lists are written as they stand without one.
  if (first.IsMap() || first.IsStruct()) {
    std::vector<std::string> cols = recordColumns(first, opts);
    if (!writeRecord(cols, sep, text, &err)) return csvErr(err);
    for (const Value& row : rows) {
      std::vector<std::string> fields;
      fields.reserve(cols.size());
      for (const std::string& c : cols) fields.push_back(recordField(row, c));
      if (!writeRecord(fields, sep, text, &err)) return csvErr(err);
    }
    return Value();
  }
  for (const Value& row : rows) {
    // Rows before this one are already in *text; the callers return the error and discard that
    // text.
    if (!row.IsList()) return csvErr("csv row must be list");
    std::vector<std::string> fields;
    for (const Value& item : row.AsList()->Snapshot()) fields.push_back(displayText(item));
    if (!writeRecord(fields, sep, text, &err)) return csvErr(err);
  }
  return Value();
}

}  // namespace

Value packageCSV() {
  Value m = pkg();
  set(
      m, "parse",
      [](Args args) -> Outcome {
        if (args.empty()) return csvErr("csv.parse(text)");
        return csvParse(displayText(args[0]), optArg(args, 1));
      },
      2);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("");
        std::string text;
        Outcome o = csvStringify(args[0], optArg(args, 1), &text);
        // csvStringify returns a result value for errors alone, so it can be passed on unchanged.
        if (o.value.IsResult()) return o;
        return runtime::Str(text);
      },
      2);
  set(
      m, "read",
      [](Args args) -> Outcome {
        if (args.empty()) return csvErr("csv.read(path)");
        std::string text;
        std::string err;
        if (!readWholeFile(displayText(args[0]), &text, &err)) return csvErr(err);
        return csvParse(text, optArg(args, 1));
      },
      2);
  set(
      m, "write",
      [](Args args) -> Outcome {
        if (args.size() < 2) return csvErr("csv.write(path, rows)");
        // The check covers the path and the rows and comes before any text is built or any file is
        // written.
        if (holdsSecret(args.first(2))) return secretAsData(kKind);
        std::string text;
        Outcome o = csvStringify(args[1], optArg(args, 2), &text);
        // The whole text is built in memory first, so an unusable row ends the call before the
        // file is touched.
        if (o.value.IsResult()) return o;
        std::string err;
        if (!writeWholeFile(displayText(args[0]), text, &err)) return csvErr(err);
        return runtime::Ok(runtime::Unit());
      },
      3);
  return m;
}

}  // namespace vorn::stdlib
