// The parts of the viz package: options and series read from script values, the SVG
// renderers, tables and pages, and the PNG rasteriser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn::stdlib::viz {

struct ChartOpts {
  std::string Title;
  double Width = 640;
  double Height = 400;
  std::string Color = "#4f46e5";
  std::vector<std::string> Colors;
  std::string XLabel;
  std::string YLabel;
  int64_t Bins = 10;
};

struct ChartSeries {
  std::vector<std::string> Labels;
  std::vector<double> X;
  std::vector<double> Y;
};

// The most bins a histogram takes; more is refused rather than allocated.
inline constexpr int64_t kMaxBins = 10000;

ChartOpts defaultOpts();
ChartOpts parseOpts(const runtime::Value& v);
// False with the message in *err.
bool parseSeries(const runtime::Value& v, ChartSeries* out, std::string* err);
void histogram(const std::vector<double>& ys, int64_t bins, std::vector<std::string>* labels,
               std::vector<double>* counts);
runtime::Value chartValue(std::string_view kind, std::string_view title, std::string svg,
                          const ChartOpts& o);
bool chartSVGOf(const runtime::Value& v, std::string* svg, std::string* err);

// Smallest and largest value with the flat-series rule; 0 and 1 for no values.
void minMax(const std::vector<double>& v, double* lo, double* hi);

std::string esc(std::string_view s);
// Two significant digits, trailing zeros dropped, exponent form below 1e-4 or from
// 1e2 on ("1.5e+03"); "+Inf", "-Inf" and "NaN" for the non-finite.
std::string formatG2(double v);
// The shortest digits that read back as v, exponent form below 1e-4 or from 1e6 on.
std::string formatShortest(double v);
std::string formatNum(double v);
std::string renderBar(const ChartSeries& s, const ChartOpts& o);
std::string renderLine(const ChartSeries& s, const ChartOpts& o, bool fill);
std::string renderScatter(const ChartSeries& s, const ChartOpts& o);
std::string renderPie(const ChartSeries& s, const ChartOpts& o);
std::string sparkline(const std::vector<double>& ys);

using TableRows = std::vector<std::vector<std::string>>;
bool parseTable(const runtime::Value& v, TableRows* rows, std::string* err);
std::string renderTableText(const TableRows& rows);
std::string renderTableHTML(const TableRows& rows);
std::string fullHTMLPage(std::string_view title, std::string_view body);
// The text `viz.save` writes for the value under the path's extension.
bool materializeSave(const runtime::Value& v, std::string_view path, std::string* out,
                     std::string* err);
// The extension of the path's last element from its last "." on, lower-cased.
std::string saveExtension(std::string_view path);

// PNG bytes of the SVG document rasterised at its own size; false with *err.
bool svgToPNG(std::string_view svg, std::string* png, std::string* err);

}  // namespace vorn::stdlib::viz
