// The SVG renderers: bar, line, area, scatter and pie charts and sparklines, written
// element by element into one buffer. Coordinates and sizes that come out infinite or
// not a number (from such data values) are written as 0, so the document stays valid.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>
#include <string>

#include "stdlib/data/viz/chart.h"

namespace vorn::stdlib::viz {

namespace {

// Room for the grid numbers, which end at x = 42, 6 units left of the vertical axis.
constexpr double kPadL = 48;
constexpr double kPadR = 16;

// A whole attribute with its quotes, passed for a %s that stands between attributes.
const char* kFont = "font-family=\"system-ui,sans-serif\"";

// printf would write "inf" or "nan", which are not numbers in SVG.
double finite(double v) { return std::isfinite(v) ? v : 0; }

// printf into the buffer; every double passed must go through finite() first.
void put(std::string* b, const char* fmt, ...) {
  // Most elements fit here; long paths and point lists take the second pass below.
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so the second pass needs its own copy, which must be released
  // on each way out.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  // A negative result means the formatting failed, and nothing is appended.
  if (n < 0) {
    va_end(again);
    return;
  }
  // n is the full length without the terminator, even when the output was cut, so a text of 511
  // bytes still fits and one of 512 does not.
  if (static_cast<size_t>(n) < sizeof small) {
    b->append(small, static_cast<size_t>(n));
  } else {
    // The extra byte takes the terminator and is cut off again before appending.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    big.resize(static_cast<size_t>(n));
    b->append(big);
  }
  va_end(again);
}

// Colours repeat past the end of the palette: with ten colours, index 12 gets colour 2. The
// palette must not be empty; defaultOpts and parseOpts see to that, while a plain ChartOpts has
// none.
const std::string& colorAt(const ChartOpts& o, size_t i) { return o.Colors[i % o.Colors.size()]; }

// The plot area inside the margins. At 640 by 400 without a title and with padB 48, padT is 16,
// plotW 576, plotH 336 and base 352. A title takes 20 more units from the top, while base stays at
// Height - padB. SVG's y grows downwards, so larger values are drawn at a smaller y.
struct Layout {
  double padT, plotW, plotH, base;
  Layout(const ChartOpts& o, double padB) {
    padT = o.Title.empty() ? 16 : 36;
    plotW = o.Width - kPadL - kPadR;
    plotH = o.Height - padT - padB;
    base = padT + plotH;
  }
};

// Leaves the root element open: the caller adds its shapes and must finish with svgClose.
void svgOpen(std::string* b, double w, double h, const std::string& title) {
  put(b,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" role=\"img\">",
      finite(w), finite(h), finite(w), finite(h));
  // Appended directly, not through put, so the percent signs stand single here; in a format they
  // have to be doubled, as in emptySVG.
  b->append("<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\" rx=\"8\"/>");
  if (!title.empty()) {
    put(b,
        "<text x=\"%.1f\" y=\"22\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"600\" "
        "fill=\"#0f172a\" %s>",
        finite(w * 0.5), kFont);
    b->append(esc(title));
    b->append("</text>");
  }
}

void svgClose(std::string* b) { b->append("</svg>"); }

// A complete document with its own closing tag, returned in place of a chart when there is nothing
// to draw.
std::string emptySVG(double w, double h, const char* msg) {
  std::string b;
  put(&b,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\"><rect width=\"100%%\" height=\"100%%\" fill=\"#f8fafc\"/>"
      "<text x=\"50%%\" y=\"50%%\" text-anchor=\"middle\" fill=\"#94a3b8\" "
      "font-family=\"system-ui\">%s</text></svg>",
      finite(w), finite(h), finite(w), finite(h), esc(msg).c_str());
  return b;
}

// The x label sits 8 units above the bottom edge, centred on the plot and not on the whole
// picture.
void axisLabels(std::string* b, const ChartOpts& o, const Layout& l) {
  if (!o.XLabel.empty()) {
    put(b, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"11\" fill=\"#64748b\" %s>",
        finite(kPadL + l.plotW * 0.5), finite(o.Height - 8), kFont);
    b->append(esc(o.XLabel));
    b->append("</text>");
  }
  if (!o.YLabel.empty()) {
    // The same y places the text and is the centre of its rotation, so the label turns on the spot
    // and reads upwards.
    double y = finite(l.padT + l.plotH * 0.5);
    put(b,
        "<text x=\"14\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"11\" fill=\"#64748b\" %s "
        "transform=\"rotate(-90 14 %.1f)\">",
        y, kFont, y);
    b->append(esc(o.YLabel));
    b->append("</text>");
  }
}

// The flag only decides whether the attribute is written; SVG's default stroke width is 1 as well,
// so the line looks the same.
void line(std::string* b, double x1, double y1, double x2, double y2, const char* stroke,
          bool width) {
  put(b, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"%s/>", finite(x1),
      finite(y1), finite(x2), finite(y2), stroke, width ? " stroke-width=\"1\"" : "");
}

void axes(std::string* b, const Layout& l, bool width) {
  line(b, kPadL, l.padT, kPadL, l.base, "#94a3b8", width);
  line(b, kPadL, l.base, kPadL + l.plotW, l.base, "#94a3b8", width);
}

// Draws five lines at quarter steps from the base (i = 0) up to the top of the plot (i = 4). For
// low 0 and high 100 they are marked 0, 25, 50, 75 and 100. The low and high given must be the
// ones the data is scaled by, or the numbers will not match the shapes.
void grid(std::string* b, const Layout& l, double low, double high, bool width) {
  for (int i = 0; i <= 4; ++i) {
    double y = l.padT + l.plotH * (1 - 0.25 * i);
    line(b, kPadL, y, kPadL + l.plotW, y, "#e2e8f0", width);
    put(b, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"11\" fill=\"#64748b\" %s>",
        42.0, finite(y + 4), kFont);
    b->append(formatNum(low + (high - low) * 0.25 * i));
    b->append("</text>");
  }
}

// The label cut to 11 bytes and "…" when longer than 12 bytes; the cut backs off to
// the start of a UTF-8 sequence.
std::string barLabel(const std::string& s) {
  if (s.size() <= 12) return s;
  // s[cut] is the first byte dropped. If it is a continuation byte, the cut would split a
  // character: with "é" in bytes 10 and 11, the cut moves from 11 to 10 and the whole letter goes.
  size_t cut = 11;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "\u2026";
}

// Handles the non-finite values first, as printf spells them differently. fmt must take exactly
// one double.
std::string goFloat(double v, const char* fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// Covers both element text and quoted attribute values. Each input byte is looked at once, so the
// "&" of an entity just written is not escaped again; calling esc on its own output would do that.
// UTF-8 passes through, since the five characters are ASCII.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string formatG2(double v) { return goFloat(v, "%.2g"); }

std::string formatShortest(double v) {
  if (!std::isfinite(v)) return goFloat(v, "%g");
  // Zero is settled here, keeping the sign of a negative zero.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The scientific form is made first because its exponent, read back as a number, decides the
  // notation: 1234567 stays "1.234567e+06", while 250000 has exponent 5 and is written out as
  // "250000".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Whole numbers below 1000 keep all their digits, so 250 stays "250" where formatG2 would give
// "2.5e+02". The rest is rounded: 12.34 becomes "12" and 1500 becomes "1.5e+03".
std::string formatNum(double v) {
  if (std::fabs(v) < 1000 && v == std::trunc(v)) return goFloat(v, "%.0f");
  return formatG2(v);
}

// Draws one bar per value, from the bottom of the plot up. Labels must be at least as long as Y,
// which addPoint and histogram both ensure.
std::string renderBar(const ChartSeries& s, const ChartOpts& o) {
  size_t n = s.Y.size();
  if (n == 0) return emptySVG(o.Width, o.Height, "no data");
  double low = 0, high = 0;
  minMax(s.Y, &low, &high);
  // Bars of positive values start from zero so that their heights compare truly. For {3,5} the
  // scale runs from 0 to 5.25, the top 5% being headroom.
  if (low > 0) low = 0;
  double span = high - low;
  high += 0.05 * (span == 0 ? 1 : span);
  Layout l(o, 48);
  auto dn = static_cast<double>(n);
  // Each bar's share of the width gives 8% to a gap, with one more gap at the end. For 4 bars on
  // 576 units the gap is 11.52 and the bar 129.6, and 4 bars and 5 gaps fill 576 again. Bars are
  // never narrower than 2.
  double gap = 0.08 * l.plotW / dn;
  double bw = std::max((l.plotW - (dn + 1) * gap) / dn, 2.0);
  std::string b;
  svgOpen(&b, o.Width, o.Height, o.Title);
  axes(&b, l, true);
  grid(&b, l, low, high, true);
  for (size_t i = 0; i < n; ++i) {
    // The share of the plot height: 5 on a scale of 0 to 5.25, in a plot 336 high, gives a bar of
    // 320.
    double f = (s.Y[i] - low) / (high - low);
    double x = kPadL + gap + static_cast<double>(i) * (bw + gap);
    // A value at the low end would have no height; half a unit keeps a trace of it visible.
    double h = std::max(l.plotH * f, 0.5);
    put(&b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" rx=\"3\"/>",
        finite(x), finite(l.base - l.plotH * f), finite(bw), finite(h),
        esc(colorAt(o, i)).c_str());
    put(&b,
        "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"10\" fill=\"#475569\" %s>",
        finite(x + bw * 0.5), finite(l.base + 14), kFont);
    b += esc(barLabel(s.Labels[i]));
    b += "</text>";
  }
  axisLabels(&b, o, l);
  svgClose(&b);
  return b;
}

// Joins the points in series order, without sorting by x. With fill the area under the line is
// shaded as well.
std::string renderLine(const ChartSeries& s, const ChartOpts& o, bool fill) {
  size_t n = s.Y.size();
  if (n == 0) return emptySVG(o.Width, o.Height, "no data");
  double xmin = 0, xmax = 1;
  minMax(s.X, &xmin, &xmax);
  double xspan = xmax == xmin ? 1 : xmax - xmin;
  double ymin = 0, ymax = 0;
  minMax(s.Y, &ymin, &ymax);
  // Headroom is measured from zero for positive data: {10,12} has a yspan of 12 and a top of 12.6.
  // The axis itself still starts at 10 unless fill is set.
  double yspan = ymax - std::min(ymin, 0.0);
  double top = ymax + 0.05 * (yspan == 0 ? 1 : yspan);
  // A shaded area has to rest on zero, or its size would mislead.
  if (fill && ymin > 0) ymin = 0;
  // py divides by the difference of the two.
  if (top == ymin) top = ymin + 1;
  Layout l(o, 40);
  // Both lambdas read the limits by reference, so the limits must be final before the first call.
  auto px = [&](size_t i) { return kPadL + l.plotW * (s.X[i] - xmin) / xspan; };
  auto py = [&](size_t i) { return l.base - l.plotH * (s.Y[i] - ymin) / (top - ymin); };
  std::string b;
  svgOpen(&b, o.Width, o.Height, o.Title);
  axes(&b, l, true);
  grid(&b, l, ymin, top, false);
  std::string color = esc(o.Color);
  // The outline starts on the base under the first point, runs through the points and drops to the
  // base under the last. It is written before the line and the dots, so those are painted over it.
  if (fill) {
    std::string d;
    put(&d, "M %.1f %.1f", finite(px(0)), finite(l.base));
    for (size_t i = 0; i < n; ++i) put(&d, " L %.1f %.1f", finite(px(i)), finite(py(i)));
    put(&d, " L %.1f %.1f Z", finite(px(n - 1)), finite(l.base));
    put(&b, "<path d=\"%s\" fill=\"%s\" fill-opacity=\"0.25\" stroke=\"none\"/>", d.c_str(),
        color.c_str());
  }
  std::string pts;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) pts += ' ';
    put(&pts, "%.1f,%.1f", finite(px(i)), finite(py(i)));
  }
  put(&b,
      "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2.5\" stroke-linejoin=\"round\" "
      "stroke-linecap=\"round\" points=\"%s\"/>",
      color.c_str(), pts.c_str());
  for (size_t i = 0; i < n; ++i) {
    put(&b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\" stroke=\"#fff\" stroke-width=\"1\"/>",
        finite(px(i)), finite(py(i)), color.c_str());
  }
  axisLabels(&b, o, l);
  svgClose(&b);
  return b;
}

std::string renderScatter(const ChartSeries& s, const ChartOpts& o) {
  size_t n = s.Y.size();
  if (n == 0) return emptySVG(o.Width, o.Height, "no data");
  // Widens the range by 8% on both sides so that the outermost dots stay clear of the plot's
  // edges: 0 to 10 becomes -0.8 to 10.8. The span is taken before either limit moves.
  auto range = [](const std::vector<double>& v, double* lo, double* hi) {
    minMax(v, lo, hi);
    if (*lo == *hi) *hi += 1;
    double span = *hi - *lo;
    *lo -= 0.08 * span;
    *hi += 0.08 * span;
  };
  double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
  range(s.X, &xlo, &xhi);
  range(s.Y, &ylo, &yhi);
  Layout l(o, 40);
  std::string b;
  svgOpen(&b, o.Width, o.Height, o.Title);
  axes(&b, l, false);
  for (size_t i = 0; i < n; ++i) {
    // On that range and a plot 576 wide, x = 0 lands at 48 + 576 * 0.8 / 11.6, about 87.7.
    double cx = kPadL + l.plotW * (s.X[i] - xlo) / (xhi - xlo);
    double cy = l.base - l.plotH * (s.Y[i] - ylo) / (yhi - ylo);
    put(&b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\" fill-opacity=\"0.85\"/>",
        finite(cx), finite(cy), esc(colorAt(o, i)).c_str());
  }
  axisLabels(&b, o, l);
  svgClose(&b);
  return b;
}

std::string renderPie(const ChartSeries& s, const ChartOpts& o) {
  // The centre is left of the middle to make room for the legend: at 640 by 400 the pie reaches x
  // = 371.2 and the legend starts at 435.2.
  double cx = o.Width * 0.38, cy = o.Height * 0.52;
  double r = 0.32 * std::min(o.Width, o.Height);
  double sum = 0;
  size_t positive = 0;
  for (double y : s.Y) {
    // Zero, negative and NaN values get no slice and no legend entry, and do not count towards the
    // sum.
    if (y > 0) {
      sum += y;
      ++positive;
    }
  }
  if (!(sum > 0)) return emptySVG(o.Width, o.Height, "no positive values");
  std::string b;
  svgOpen(&b, o.Width, o.Height, o.Title);
  constexpr double kTau = 2 * std::numbers::pi;
  // Starts at twelve o'clock; with y growing downwards, a growing angle runs clockwise.
  double angle = -std::numbers::pi / 2;
  for (size_t i = 0; i < s.Y.size(); ++i) {
    double y = s.Y[i];
    if (!(y > 0)) continue;
    std::string fill = esc(colorAt(o, i));
    if (positive == 1) {
      // The whole pie: one arc cannot start and end at the same point, so two halves.
      put(&b,
          "<path d=\"M %.1f %.1f A %.1f %.1f 0 1 1 %.1f %.1f A %.1f %.1f 0 1 1 %.1f %.1f Z\" "
          "fill=\"%s\" stroke=\"#fff\" stroke-width=\"1.5\"/>",
          finite(cx), finite(cy - r), finite(r), finite(r), finite(cx), finite(cy + r), finite(r),
          finite(r), finite(cx), finite(cy - r), fill.c_str());
      continue;
    }
    // Values 3 and 1 sweep 270 and 90 degrees. Two arcs of the same radius join the end points, so
    // a sweep above half a turn must set the large-arc flag or the short way round is drawn.
    double sweep = (y / sum) * kTau;
    double a0 = angle, a1 = angle + sweep;
    put(&b,
        "<path d=\"M %.1f %.1f L %.1f %.1f A %.1f %.1f 0 %d 1 %.1f %.1f Z\" fill=\"%s\" "
        "stroke=\"#fff\" stroke-width=\"1.5\"/>",
        finite(cx), finite(cy), finite(cx + r * std::cos(a0)), finite(cy + r * std::sin(a0)),
        finite(r), finite(r), sweep > std::numbers::pi ? 1 : 0, finite(cx + r * std::cos(a1)),
        finite(cy + r * std::sin(a1)), fill.c_str());
    // The next slice begins where this one ends.
    angle = a1;
  }
  // Colour and row both follow the position in the series, so an entry matches its slice.
  // Percentages are rounded one by one and need not add up to 100.
  for (size_t j = 0; j < s.Y.size(); ++j) {
    double y = s.Y[j];
    if (!(y > 0)) continue;
    double lx = o.Width * 0.68, ly = o.Height * 0.28 + 22 * static_cast<double>(j);
    put(&b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" rx=\"2\" fill=\"%s\"/>",
        finite(lx), finite(ly), esc(colorAt(o, j)).c_str());
    put(&b, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" fill=\"#334155\" %s>", finite(lx + 18),
        finite(ly + 10), kFont);
    b += esc(s.Labels[j]);
    put(&b, " (%.0f%%)</text>", finite(y / sum * 100));
  }
  svgClose(&b);
  return b;
}

// Maps each value to one of eight block characters between the limits of minMax: {1,2,3,4} gives
// levels 0, 2, 5 and 7. By the flat-series rule {5,5} shows full blocks and {0,0} the lowest.
std::string sparkline(const std::vector<double>& ys) {
  static const char* const kLevels[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  if (ys.empty()) return "";
  double lo = 0, hi = 0;
  minMax(ys, &lo, &hi);
  double span = hi - lo;
  if (span == 0) span = 1;
  std::string out;
  for (double y : ys) {
    // The comparisons come before the cast because converting NaN or an out-of-range double to int
    // is undefined; NaN fails both and stays at level 0.
    double level = std::round((y - lo) / span * 7);
    int idx = 0;
    if (level > 7) {
      idx = 7;
    } else if (level > 0) {
      idx = static_cast<int>(level);
    }
    out += kLevels[idx];
  }
  return out;
}

}  // namespace vorn::stdlib::viz
