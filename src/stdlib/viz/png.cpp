// PNG images of charts: the SVG document rasterised with librsvg onto a cairo image
// surface at the document's own size, fonts found through fontconfig.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <string>

#include "stdlib/viz/chart.h"

namespace vorn::stdlib::viz {

namespace {

// The largest picture rasterised, in pixels (a 16384 × 16384 image and no more).
constexpr double kMaxPixels = 16384.0 * 16384.0;

// Cairo hands over the encoded image in pieces, and `closure` is the string svgToPNG passed beside
// this callback. Appending by length keeps the zero bytes a PNG contains.
cairo_status_t appendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Returns false with `*err` set on failure. `*png` is left alone until drawing has succeeded;
// after an encoding failure it can hold part of an image.
bool svgToPNG(std::string_view svg, std::string* png, std::string* err) {
  GError* gerr = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()),
                                                 svg.size(), &gerr);
  if (handle == nullptr) {
    *err = std::string("cannot read the SVG: ") + (gerr != nullptr ? gerr->message : "unknown error");
    if (gerr != nullptr) g_error_free(gerr);
    return false;
  }
  double w = 0, h = 0;
  // Written as negated comparisons so that a NaN size is refused too.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) || !(w >= 1) || !(h >= 1)) {
    g_object_unref(handle);
    *err = "the SVG has no size in pixels";
    return false;
  }
  w = std::ceil(w);
  h = std::ceil(h);
  // Tested on doubles, before the casts to int: both sides are at least 1 here, so neither can
  // exceed 268435456, which an int holds.
  if (w * h > kMaxPixels) {
    g_object_unref(handle);
    *err = "the picture is too large to rasterise";
    return false;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, w, h};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &gerr) != FALSE;
  // No return here, so that a failed drawing still reaches the releases at the end.
  if (!ok) {
    *err = std::string("cannot draw the SVG: ") + (gerr != nullptr ? gerr->message : "unknown error");
    if (gerr != nullptr) g_error_free(gerr);
  }
  cairo_destroy(cr);
  if (ok) {
    png->clear();
    cairo_status_t st = cairo_surface_write_to_png_stream(surface, appendPNG, png);
    if (st != CAIRO_STATUS_SUCCESS) {
      ok = false;
      *err = std::string("cannot encode the PNG: ") + cairo_status_to_string(st);
    }
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return ok;
}

}  // namespace vorn::stdlib::viz
