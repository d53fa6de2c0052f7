// viz.save to ".png": the file decodes back as an image of the chart's size that is
// not blank, and headless Chromium renders it; checks a script cannot make on pixels.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "stdlib/data/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

// Saves charts as PNG through the viz package and checks the pixels that come out. The call helper
// runs a package member by name, and decode reads an image back with cairo and counts its distinct
// colours. The first test saves a chart, decodes it, has Chromium take a screenshot of that same
// file and decodes the screenshot too, so each step needs the one before it. The second test
// covers input that must give an Err.
Value call(const Value& pkg, const char* member, std::vector<Value> args) {
  Value fn;
  EXPECT_TRUE(pkg.AsMap()->Get(member, &fn));
  runtime::Outcome o = fn.AsBuiltin()->fn(std::span<const Value>(args.data(), args.size()));
  EXPECT_TRUE(o.ok());
  return o.value;
}

struct Decoded {
  int width = 0;
  int height = 0;
  size_t colors = 0;  // distinct pixel values
};

Decoded decode(const std::string& path) {
  Decoded d;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo returns a surface object even when reading fails, so it is destroyed on this path too.
  // The caller then gets zero sizes, which fail its comparisons.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return d;
  }
  d.width = cairo_image_surface_get_width(s);
  d.height = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::set<uint32_t> seen;
  for (int y = 0; y < d.height; ++y) {
    // The stride is in bytes and may exceed four times the width, so rows are located by it and
    // not by the pixel count.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < d.width; ++x) seen.insert(row[x]);
  }
  d.colors = seen.size();
  cairo_surface_destroy(s);
  return d;
}

TEST(VizPNG, SavedChartDecodesAtItsSize) {
  Value viz = packageViz(nullptr);
  Value opts = runtime::NewMap();
  opts.AsMap()->Set("width", runtime::Int(300));
  opts.AsMap()->Set("height", runtime::Int(180));
  Value chart = call(viz, "bar", {runtime::List({runtime::Int(3), runtime::Int(1)}), opts});
  std::string path = ::testing::TempDir() + "viz_png_test/chart.png";
  Value saved = call(viz, "save", {runtime::Str(path), chart});
  ASSERT_TRUE(saved.AsResult()->ok);
  Decoded d = decode(path);
  EXPECT_EQ(d.width, 300);
  EXPECT_EQ(d.height, 180);
  // Background, bars in two palette colours, axes, grid and anti-aliased text.
  EXPECT_GT(d.colors, 20u);

  std::string shot = path + ".shot.png";
  std::string cmd = "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
                    "--window-size=400,300 --screenshot=" + shot + " file://" + path +
                    " >/dev/null 2>&1";
  // An assertion that stops the test, since without a screenshot there is nothing to decode.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Decoded s = decode(shot);
  // The screenshot has the size of the window, not that of the 300 by 180 chart inside it.
  EXPECT_EQ(s.width, 400);
  EXPECT_EQ(s.height, 300);
  EXPECT_GT(s.colors, 20u);
}

TEST(VizPNG, NoSVGNoImage) {
  Value viz = packageViz(nullptr);
  std::string path = ::testing::TempDir() + "viz_png_test/none.png";
  Value saved = call(viz, "save", {runtime::Str(path), runtime::Int(5)});
  EXPECT_FALSE(saved.AsResult()->ok);
  // This SVG is well formed but asks for 10,000,000,000 pixels, about 40 GB at four bytes each, so
  // save must refuse it by size.
  Value huge = call(viz, "save", {runtime::Str(path), runtime::Str(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"100000\"/>")});
  EXPECT_FALSE(huge.AsResult()->ok);
  Value bad = call(viz, "save", {runtime::Str(path), runtime::Str("not svg")});
  EXPECT_FALSE(bad.AsResult()->ok);
}

}  // namespace
}  // namespace vorn::stdlib
