// PNG images of charts: the SVG document rasterised with librsvg onto a cairo image
// surface at the document's own size, fonts found through fontconfig. librsvg and cairo
// (with GLib beneath them) are loaded on the first PNG rather than linked: mapping them
// costs every run of vorn several milliseconds of start-up.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <mutex>
#include <string>

#include "runtime/dynlib.h"
#include "stdlib/data/viz/chart.h"

namespace vorn::stdlib::viz {

namespace {

// The largest picture rasterised, in pixels (a 16384 × 16384 image and no more).
constexpr double kMaxPixels = 16384.0 * 16384.0;

cairo_status_t appendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

constexpr const char* kRsvgSoname = "librsvg-2.so.2";

// The functions used, looked up once in librsvg; cairo, GObject and GLib are its own
// dependencies, so the same handle resolves their symbols.
#define RSVG_FUNCTIONS(X)                     \
  X(rsvg_handle_new_from_data)                \
  X(rsvg_handle_get_intrinsic_size_in_pixels) \
  X(rsvg_handle_render_document)              \
  X(g_error_free)                             \
  X(g_object_unref)                           \
  X(cairo_image_surface_create)               \
  X(cairo_create)                             \
  X(cairo_destroy)                            \
  X(cairo_surface_write_to_png_stream)        \
  X(cairo_status_to_string)                   \
  X(cairo_surface_destroy)
struct RsvgApi {
  VORN_DYNLIB_FUNCTIONS(RSVG_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

const RsvgApi& rsvgApi() {
  // Never destroyed: objects released during exit still call through it.
  static RsvgApi& api = *new RsvgApi;
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::DynLib lib(kRsvgSoname);
    VORN_DYNLIB_BIND(lib, api, RSVG_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

}  // namespace

bool svgToPNG(std::string_view svg, std::string* png, std::string* err) {
  const RsvgApi& rs = rsvgApi();
  if (!rs.error.empty()) {
    *err = rs.error;
    return false;
  }
  GError* gerr = nullptr;
  RsvgHandle* handle =
      rs.rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &gerr);
  if (handle == nullptr) {
    *err =
        std::string("cannot read the SVG: ") + (gerr != nullptr ? gerr->message : "unknown error");
    if (gerr != nullptr) rs.g_error_free(gerr);
    return false;
  }
  double w = 0, h = 0;
  if (!rs.rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) || !(w >= 1) || !(h >= 1)) {
    rs.g_object_unref(handle);
    *err = "the SVG has no size in pixels";
    return false;
  }
  w = std::ceil(w);
  h = std::ceil(h);
  if (w * h > kMaxPixels) {
    rs.g_object_unref(handle);
    *err = "the picture is too large to rasterise";
    return false;
  }
  cairo_surface_t* surface =
      rs.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  cairo_t* cr = rs.cairo_create(surface);
  RsvgRectangle viewport{0, 0, w, h};
  bool ok = rs.rsvg_handle_render_document(handle, cr, &viewport, &gerr) != FALSE;
  if (!ok) {
    *err =
        std::string("cannot draw the SVG: ") + (gerr != nullptr ? gerr->message : "unknown error");
    if (gerr != nullptr) rs.g_error_free(gerr);
  }
  rs.cairo_destroy(cr);
  if (ok) {
    png->clear();
    cairo_status_t st = rs.cairo_surface_write_to_png_stream(surface, appendPNG, png);
    if (st != CAIRO_STATUS_SUCCESS) {
      ok = false;
      *err = std::string("cannot encode the PNG: ") + rs.cairo_status_to_string(st);
    }
  }
  rs.cairo_surface_destroy(surface);
  rs.g_object_unref(handle);
  return ok;
}

}  // namespace vorn::stdlib::viz
