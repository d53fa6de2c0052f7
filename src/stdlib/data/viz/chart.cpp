// Chart options and data series read from script values, histogram bins and the
// chart map.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/data/viz/chart.h"

namespace vorn::stdlib::viz {

using runtime::Value;

namespace {

// Built on the first call and kept until exit, so the returned reference stays valid. defaultOpts
// copies the list, which leaves the shared palette untouched.
const std::vector<std::string>& defaultPalette() {
  static const std::vector<std::string> kPalette = {
      "#4f46e5", "#06b6d4", "#10b981", "#f59e0b", "#ef4444",
      "#8b5cf6", "#ec4899", "#14b8a6", "#f97316", "#6366f1"};
  return kPalette;
}

// Accepts the text only when strtod consumes all of it, so "12px" fails, and so does text with a
// NUL byte inside, where strtod stops early. *out is written on success only.
bool parseNumberText(std::string_view s, double* out, std::string* err) {
  std::string text(s);
  // strtod skips leading blanks, and on empty text its end pointer would equal the expected end
  // and pass the check below, so both are refused first.
  bool ok = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so a leftover ERANGE would be taken
  // for this call's.
  errno = 0;
  double d = ok ? std::strtod(text.c_str(), &end) : 0;
  if (!ok || end != text.c_str() + text.size()) {
    *err = "cannot parse " + runtime::QuoteString(s) + " as a number";
    return false;
  }
  // ERANGE also reports underflow, and the test for infinity lets that through: "1e-400" is
  // accepted as zero or a tiny value, while "1e999" is refused. The text "inf" raises no ERANGE
  // and is accepted.
  if (errno == ERANGE && std::isinf(d)) {
    *err = "cannot parse " + runtime::QuoteString(s) + " as a number: value out of range";
    return false;
  }
  *out = d;
  return true;
}

bool asFloat(const Value& v, double* out, std::string* err) {
  if (v.IsInt()) {
    *out = static_cast<double>(v.I());
    return true;
  }
  if (v.IsFloat()) {
    *out = v.F();
    return true;
  }
  if (v.IsStr()) return parseNumberText(v.S(), out, err);
  *err = "not a number";
  return false;
}

// False covers a missing key and a value that is no number alike; the reason is dropped because
// readRecord writes its own message.
bool mapFloat(const Value& m, std::string_view key, double* out) {
  Value v;
  std::string err;
  return m.IsMap() && mapGet(m, key, &v) && asFloat(v, out, &err);
}

// The form must hold exactly one %zu, for i; a message longer than 95 bytes is cut.
std::string pointMsg(const char* form, size_t i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, form, i);
  return buf;
}

// Appends to the three vectors together, which keeps them the same length; the renderers index
// Labels and X with positions taken from Y.
void addPoint(ChartSeries* s, std::string label, double x, double y) {
  s->Labels.push_back(std::move(label));
  s->X.push_back(x);
  s->Y.push_back(y);
}

// Tries {x,y} first, then a labelled value whose x is its position: {label: "a", value: 3} at
// index 4 becomes x 4, y 3. "y" wins over "value", and "label" over "name". A y with neither x nor
// label is refused.
bool readRecord(const Value& e, size_t i, ChartSeries* out, std::string* err) {
  double x = 0, y = 0;
  bool hasX = mapFloat(e, "x", &x);
  bool hasY = mapFloat(e, "y", &y) || mapFloat(e, "value", &y);
  std::string label = mapGetStr(e, "label", "");
  if (label.empty()) label = mapGetStr(e, "name", "");
  if (hasX && hasY) {
    addPoint(out, label.empty() ? formatShortest(x) : label, x, y);
    return true;
  }
  if (!hasX && hasY && !label.empty()) {
    addPoint(out, label, static_cast<double>(i), y);
    return true;
  }
  *err = pointMsg("point %zu: need {x,y} or {label,value}", i);
  return false;
}

// The first element fixes the shape for the whole list, and a later element of another shape
// fails. The list must not be empty, which parseSeries checks. On failure out keeps the points
// read so far, so it is to be used only after true.
bool parseList(const std::vector<Value>& items, ChartSeries* out, std::string* err) {
  const Value& first = items[0];
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& e = items[i];
    if (first.IsList()) {
      std::vector<Value> pair = e.IsList() ? e.AsList()->Snapshot() : std::vector<Value>{};
      // Elements after the second are ignored.
      if (pair.size() < 2) {
        *err = pointMsg("point %zu: want [x,y]", i);
        return false;
      }
      double x = 0, y = 0;
      if (!asFloat(pair[0], &x, err) || !asFloat(pair[1], &y, err)) return false;
      addPoint(out, formatShortest(x), x, y);
    } else if (first.IsMap() || first.IsStruct()) {
      if (!readRecord(e, i, out, err)) return false;
    } else {
      double y = 0;
      std::string why;
      if (!asFloat(e, &y, &why)) {
        *err = "index " + std::to_string(i) + ": " + why;
        return false;
      }
      addPoint(out, std::to_string(i), static_cast<double>(i), y);
    }
  }
  return true;
}

}  // namespace

ChartOpts defaultOpts() {
  ChartOpts o;
  o.Colors = defaultPalette();
  return o;
}

// Starts from the defaults and overwrites only what the script value sets usefully, so a wrong or
// missing option never fails the call.
ChartOpts parseOpts(const Value& v) {
  ChartOpts o = defaultOpts();
  if (!v.IsMap() && !v.IsStruct()) return o;
  auto text = [&](std::string_view key, std::string* field) {
    std::string s = mapGetStr(v, key, "");
    if (!s.empty()) *field = s;
  };
  // Zero doubles as the "absent" answer, so zero and negative numbers leave the default. The cast
  // follows the field's own type: a width of 800 becomes the double 800.0, while bins stays an
  // int64_t.
  auto number = [&](std::string_view key, auto* field) {
    int64_t n = mapGetInt(v, key, 0);
    if (n > 0) *field = static_cast<std::remove_reference_t<decltype(*field)>>(n);
  };
  text("title", &o.Title);
  number("width", &o.Width);
  number("height", &o.Height);
  text("color", &o.Color);
  text("xlabel", &o.XLabel);
  // Read after "xlabel", so this spelling wins when both hold text; the y labels work the same
  // way.
  text("x_label", &o.XLabel);
  text("ylabel", &o.YLabel);
  text("y_label", &o.YLabel);
  number("bins", &o.Bins);
  Value colors;
  if (v.IsMap() && mapGet(v, "colors", &colors) && colors.IsList()) {
    std::vector<std::string> palette;
    for (const Value& c : colors.AsList()->Snapshot()) palette.push_back(c.String());
    // An empty list keeps the default palette, because colorAt takes an index modulo the palette's
    // size.
    if (!palette.empty()) o.Colors = std::move(palette);
  }
  return o;
}

bool parseSeries(const Value& v, ChartSeries* out, std::string* err) {
  *out = ChartSeries{};
  if (v.IsList()) {
    std::vector<Value> items = v.AsList()->Snapshot();
    if (items.empty()) {
      *err = "empty series";
      return false;
    }
    return parseList(items, out, err);
  }
  if (v.IsMap()) {
    auto entries = v.AsMap()->Entries();
    if (entries.empty()) {
      *err = "empty series";
      return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      double y = 0;
      std::string why;
      if (!asFloat(entries[i].second, &y, &why)) {
        *err = "map value for " + runtime::QuoteString(entries[i].first.S()) + ": " + why;
        return false;
      }
      // Keys become labels and x is the entry's position: entries "a": 5 and "b": 7 give the
      // points (0,5) and (1,7).
      addPoint(out, std::string(entries[i].first.S()), static_cast<double>(i), y);
    }
    return true;
  }
  *err = std::string("series must be list or map, got ") + v.KindName();
  return false;
}

void minMax(const std::vector<double>& v, double* lo, double* hi) {
  if (v.empty()) {
    *lo = 0;
    *hi = 1;
    return;
  }
  double mn = v[0], mx = v[0];
  for (double x : v) {
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  // A flat series gets zero as its other limit, so that callers can divide by the difference:
  // {5,5} gives 0 to 5, {-3} gives -3 to 0, and {0,0} gives 0 to 1.
  if (mn == mx) {
    if (mn == 0) {
      mx = 1;
    } else if (mn > 0) {
      mn = 0;
    } else {
      mx = 0;
    }
  }
  *lo = mn;
  *hi = mx;
}

// Splits the range from minMax into equal bins. For {1,2,3,4} and 3 bins the width is 1, the
// labels are "1", "2", "3" and the counts 1, 1, 2.
void histogram(const std::vector<double>& ys, int64_t bins, std::vector<std::string>* labels,
               std::vector<double>* counts) {
  labels->clear();
  counts->clear();
  if (bins <= 0) bins = 10;
  if (ys.empty()) return;
  double lo = 0, hi = 0;
  minMax(ys, &lo, &hi);
  double span = hi - lo;
  if (span == 0) span = 1;
  double width = span / static_cast<double>(bins);
  auto n = static_cast<size_t>(bins);
  counts->assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) labels->push_back(formatG2(lo + static_cast<double>(i) * width));
  for (double y : ys) {
    // The largest value lands exactly on the upper edge, one past the last bin, and is put into
    // the last one: above, 4 gives f = 3 and goes to index 2. A NaN fails both comparisons and
    // counts in bin 0.
    double f = std::floor((y - lo) / width);
    size_t idx = 0;
    if (f >= static_cast<double>(bins)) {
      idx = n - 1;
    } else if (f > 0) {
      idx = static_cast<size_t>(f);
    }
    (*counts)[idx] += 1;
  }
}

// Builds the map that chartSVGOf and materializeSave later read by key. The SVG is stored bare
// under "svg" and again inside a figure under "html"; width and height lose any fraction.
Value chartValue(std::string_view kind, std::string_view title, std::string svg,
                 const ChartOpts& o) {
  std::string html = "<figure class=\"vorn-chart\" data-kind=\"";
  html += kind;
  html += "\">";
  html += svg;
  html += "</figure>";
  Value m = runtime::NewMap();
  runtime::MapObj* map = m.AsMap();
  map->Set("kind", runtime::Str(kind));
  map->Set("title", runtime::Str(title));
  map->Set("svg", runtime::Str(svg));
  map->Set("width", runtime::Int(static_cast<int64_t>(o.Width)));
  map->Set("height", runtime::Int(static_cast<int64_t>(o.Height)));
  map->Set("html", runtime::Str(html));
  return m;
}

// Text is taken as the SVG itself and returned unchanged; a map gives its "svg" member.
bool chartSVGOf(const Value& v, std::string* svg, std::string* err) {
  if (v.IsStr()) {
    *svg = std::string(v.S());
    return true;
  }
  Value s;
  if (v.IsMap() && mapGet(v, "svg", &s)) {
    *svg = s.String();
    return true;
  }
  *err = "not a chart (need .svg)";
  return false;
}

}  // namespace vorn::stdlib::viz
