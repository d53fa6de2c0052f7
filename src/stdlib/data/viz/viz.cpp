// The `viz` package members: the chart builders, SVG and sparkline access, tables,
// dashboard pages, single-chart pages and saving to files (PNG rasterised).
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "stdlib/common/format_util.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"
#include "stdlib/data/viz/chart.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

using viz::ChartOpts;
using viz::ChartSeries;

// Turns script values into charts, tables and HTML pages, returned as runtime values or written to
// disk. The chart builders parse their arguments into a ChartSeries and ChartOpts, settle a title,
// render, and wrap the result with chartValue. The svg, page, html and save members take such a
// value apart again through chartSVGOf. Bad input comes back as an error result of kind "viz", and
// packageViz binds the functions to their script names.
constexpr const char* kKind = "viz";

Value vizErr(std::string_view msg) { return errRes(msg, kKind); }

using Renderer = std::string (*)(const ChartSeries&, const ChartOpts&);

// Fallback title when the options give none: "scatter" becomes "Scatter". Only an ASCII lower-case
// first letter changes.
std::string kindTitle(std::string_view kind) {
  if (kind.empty()) return "Chart";
  std::string t(kind);
  if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

Outcome makeChart(std::string_view kind, Args args, Renderer render) {
  if (args.empty()) return vizErr("viz." + std::string(kind) + "(data, opts?)");
  ChartOpts o = args.size() > 1 ? viz::parseOpts(args[1]) : viz::defaultOpts();
  ChartSeries s;
  std::string err;
  if (!viz::parseSeries(args[0], &s, &err)) return vizErr(err);
  // Settled before rendering, because the renderer and chartValue both receive these options.
  if (o.Title.empty()) o.Title = kindTitle(kind);
  return viz::chartValue(kind, o.Title, render(s, o), o);
}

// Renderer has no room for renderLine's third argument, so this wrapper fixes it at false and
// areaChart at true.
std::string lineChart(const ChartSeries& s, const ChartOpts& o) {
  return viz::renderLine(s, o, false);
}
std::string areaChart(const ChartSeries& s, const ChartOpts& o) {
  return viz::renderLine(s, o, true);
}

Outcome vizHist(Args args) {
  if (args.empty()) return vizErr("viz.hist(values, opts?)");
  ChartOpts o = args.size() > 1 ? viz::parseOpts(args[1]) : viz::defaultOpts();
  // Tested before histogram runs with this count. The number in the message is a literal and must
  // change together with kMaxBins.
  if (o.Bins > viz::kMaxBins) return vizErr("bins must be at most 10000");
  ChartSeries s;
  std::string err;
  if (!viz::parseSeries(args[0], &s, &err)) return vizErr(err);
  ChartSeries bars;
  viz::histogram(s.Y, o.Bins, &bars.Labels, &bars.Y);
  // A bar's X is its index: three bins get 0, 1 and 2.
  for (size_t i = 0; i < bars.Y.size(); ++i) bars.X.push_back(static_cast<double>(i));
  if (o.Title.empty()) o.Title = "Histogram";
  return viz::chartValue("hist", o.Title, viz::renderBar(bars, o), o);
}

Outcome vizSVG(Args args) {
  if (args.empty()) return vizErr("viz.svg(chart)");
  std::string svg, err;
  if (!viz::chartSVGOf(args[0], &svg, &err)) return vizErr(err);
  return runtime::Str(svg);
}

Outcome vizSpark(Args args) {
  // No argument gives an empty string here, not the usage error of the other members.
  if (args.empty()) return runtime::Str("");
  ChartSeries s;
  std::string err;
  if (!viz::parseSeries(args[0], &s, &err)) return vizErr(err);
  return runtime::Str(viz::sparkline(s.Y));
}

Outcome vizTable(Args args) {
  if (args.empty()) return vizErr("viz.table(rows)");
  viz::TableRows rows;
  std::string err;
  if (!viz::parseTable(args[0], &rows, &err)) return vizErr(err);
  Value m = runtime::NewMap();
  m.AsMap()->Set("text", runtime::Str(viz::renderTableText(rows)));
  // vizPage and vizHTML look for this "html" key, which is how a table gets onto a page.
  m.AsMap()->Set("html", runtime::Str(viz::renderTableHTML(rows)));
  m.AsMap()->Set("kind", runtime::Str("table"));
  return m;
}

// Accepts (charts), (title, charts) or (charts, title). A third argument that is a map may carry a
// "title", which wins over the others when not empty.
Outcome vizPage(Args args) {
  std::string title = "Dashboard";
  Value charts;
  if (!args.empty()) {
    if (args[0].IsList()) {
      charts = args[0];
    } else {
      title = args[0].String();
    }
  }
  if (args.size() > 1) {
    if (args[1].IsList()) {
      charts = args[1];
    } else if (args[0].IsList()) {
      title = args[1].String();
    }
  }
  if (args.size() > 2 && args[2].IsMap()) {
    std::string t = mapGetStr(args[2], "title", "");
    if (!t.empty()) title = t;
  }
  std::string body = "<div class=\"grid\">";
  // With no list among the arguments charts is still null, and the page gets an empty grid.
  std::vector<Value> items = charts.IsList() ? charts.AsList()->Snapshot() : std::vector<Value>{};
  for (const Value& item : items) {
    std::string svg, err;
    Value html;
    // A chart is tried first, then a map with an "html" entry; an item that is neither is skipped
    // without an error.
    if (viz::chartSVGOf(item, &svg, &err)) {
      body += "<div class=\"card\">";
      std::string t = item.IsMap() ? mapGetStr(item, "title", "") : "";
      if (!t.empty()) {
        body += "<div style=\"font-weight:600;margin-bottom:.5rem;font-size:14px\">";
        body += viz::esc(t);
        body += "</div>";
      }
      body += svg;
      body += "</div>";
    } else if (item.IsMap() && mapGet(item, "html", &html)) {
      body += "<div class=\"card\">" + html.String() + "</div>";
    }
  }
  body += "</div>";
  return runtime::Str(viz::fullHTMLPage(title, body));
}

// Creates the directory and its missing parents (mode 0755).
bool makeDirs(const std::string& dir, std::string* err) {
  // Stops at each slash and at the end, so "a/b/c" makes "a", "a/b", then "a/b/c". Starting at 1
  // keeps the leading slash of an absolute path from giving an empty part.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    *err = osErrorText("mkdir", part, errno);
    return false;
  }
  // EEXIST is also reported for a plain file, so the result is checked here. stat follows links,
  // so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = osErrorText("mkdir", dir, ENOTDIR);
    return false;
  }
  return true;
}

Outcome vizSave(Args args) {
  if (args.size() < 2) return vizErr("viz.save(path, chart|html)");
  std::string path = args[0].String();
  std::string text, err;
  // The content is produced in full before any directory or file is touched, so a failed render
  // leaves the disk as it was.
  if (viz::saveExtension(path) == ".png") {
    std::string svg;
    if (!viz::chartSVGOf(args[1], &svg, &err) || !viz::svgToPNG(svg, &text, &err)) {
      return vizErr(err);
    }
  } else if (!viz::materializeSave(args[1], path, &text, &err)) {
    return vizErr(err);
  }
  size_t slash = path.rfind('/');
  // "out/a.svg" gives "out"; "a.svg" and "/a.svg" give an empty string and need no directory.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (!dir.empty() && dir != "." && !makeDirs(dir, &err)) return vizErr(err);
  if (!writeWholeFile(path, text, &err)) return vizErr(err);
  return runtime::Ok(runtime::Str(path));
}

Outcome vizHTML(Args args) {
  if (args.empty()) return vizErr("viz.html(chart)");
  std::string title = mapGetStr(args[0], "title", "Chart");
  std::string svg, err;
  if (viz::chartSVGOf(args[0], &svg, &err)) {
    return runtime::Str(viz::fullHTMLPage(title, "<div class=\"card\">" + svg + "</div>"));
  }
  Value html;
  if (args[0].IsMap() && mapGet(args[0], "html", &html)) {
    return runtime::Str(
        viz::fullHTMLPage(title, "<div class=\"card\">" + html.String() + "</div>"));
  }
  // err still holds the message from chartSVGOf, as the "html" lookup does not write to it.
  return vizErr(err);
}

}  // namespace

Value packageViz(runtime::Env* /*env*/) {
  Value p = pkg();
  set(p, "bar", [](Args a) { return makeChart("bar", a, viz::renderBar); }, 2);
  set(p, "line", [](Args a) { return makeChart("line", a, lineChart); }, 2);
  set(p, "area", [](Args a) { return makeChart("area", a, areaChart); }, 2);
  set(p, "scatter", [](Args a) { return makeChart("scatter", a, viz::renderScatter); }, 2);
  set(p, "pie", [](Args a) { return makeChart("pie", a, viz::renderPie); }, 2);
  set(p, "hist", vizHist, 2);
  set(p, "svg", vizSVG, 1);
  set(p, "spark", vizSpark, 1);
  set(p, "table", vizTable, 2);
  set(p, "page", vizPage, 3);
  set(p, "save", vizSave, 2);
  set(p, "html", vizHTML, 1);
  return p;
}

}  // namespace vorn::stdlib
