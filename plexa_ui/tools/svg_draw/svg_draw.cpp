// The drawing process of the image loader (ui/image/svg_wire.hpp): one SVG document drawn under the
// processor time and address space the loader gives it, so that no document, however it is spelled,
// costs the program more than that. Past the time the system ends it.
#include "ui/image/image.hpp"
#include "ui/image/svg_wire.hpp"

#include <librsvg/rsvg.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define PLEXA_SVG_DRAW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLEXA_SVG_DRAW_SANITIZED 1
#endif
#endif

namespace plexa::ui::image {
namespace {

// The largest of the numbers that follow `attribute="` anywhere in the document (0 when none).
double largest_value(std::string_view b, std::string_view attribute) {
  double most = 0;
  const std::string key = std::string(attribute) + "=";
  for (std::size_t at = b.find(key); at != std::string_view::npos; at = b.find(key, at + key.size())) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(b[at - 1]))) continue;
    std::size_t i = at + key.size();
    if (i >= b.size() || (b[i] != '"' && b[i] != '\'')) continue;
    const char quote = b[i++];
    const std::size_t end = b.find(quote, i);
    std::string value(b.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    for (char& c : value)
      if (c == ',') c = ' ';
    const char* p = value.c_str();
    char* next = nullptr;
    for (double v = std::strtod(p, &next); next != p; p = next, v = std::strtod(p, &next))
      if (std::isfinite(v))
        most = std::max(most, std::fabs(v));
      else
        most = std::numeric_limits<double>::max();
  }
  return most;
}

// What the filters of a document cost per output pixel, from the parameters they name. Each
// primitive is one pass over its region (up to the canvas, and more again for the default 10 %
// margins); a morphology touches its whole kernel per pixel, a blur below two pixels its kernel on
// both axes, a convolution its matrix, turbulence each octave. The primitives are charged at the
// dearest of them, once per element that applies a filter and once more per <use> that may repeat it.
struct FilterCost {
  std::size_t primitives = 0;
  std::size_t applications = 1;
  double radius = 0, deviation = 0, order = 0, octaves = 0;
  // Parameters in the units of the element's box, or under a transform: a user unit may then be as
  // large as the whole drawing.
  bool unit_unknown = false;

  explicit FilterCost(std::string_view b) {
    primitives = wire::count_of(b, "<fe") + wire::count_of(b, ":fe") + wire::count_of(b, "<mask") +
                 wire::count_of(b, "<pattern");
    if (primitives == 0) return;
    applications = std::max<std::size_t>(1, wire::count_of(b, "filter=") + wire::count_of(b, "filter:") +
                                                wire::count_of(b, "mask=") + wire::count_of(b, "mask:")) *
                   (1 + wire::count_of(b, "<use"));
    radius = largest_value(b, "radius");
    deviation = largest_value(b, "stdDeviation");
    order = largest_value(b, "order");
    octaves = largest_value(b, "numOctaves");
    unit_unknown = b.find("objectBoundingBox") != std::string_view::npos ||
                   b.find("transform") != std::string_view::npos || wire::count_of(b, "<svg") > 1 ||
                   wire::count_of(b, ":svg") > 1;
  }

  // Pixel operations for a drawing `w` × `h` pixels drawn at `scale` pixels per user unit.
  double work(double w, double h, double scale) const {
    const double pixels = w * h;
    if (primitives == 0) return pixels;
    const double side = std::max(w, h);
    const double unit = unit_unknown ? std::max(scale, side) : scale;
    // A kernel wider than the canvas reaches no further pixels.
    const double r = std::min(radius * unit, side);
    const double sd = std::min(deviation * unit, side);
    double per = 4;
    per = std::max(per, (2 * r + 1) * (2 * r + 1));
    per = std::max(per, sd < 2 ? 2 * (6 * sd + 1) : 6.0);
    per = std::max(per, order * order);
    per = std::max(per, 8 * std::min(octaves, 64.0));
    return pixels + 1.44 * pixels * per * static_cast<double>(primitives) * static_cast<double>(applications);
  }
};

// Rendered from memory with no base file, and only once the text references nothing outside the
// document; drawn at the size it is shown (see PixelBudget), smaller when its filters would cost
// more than kMaxSvgFilterWork.
std::expected<Decoded, std::string> draw(std::string_view bytes, const PixelBudget& budget) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!h) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected("SVG could not be read: " + why);
  }
  gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
  RsvgLength lw, lh;
  RsvgRectangle box;
  rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_box, &box);
  const double box_w = has_box ? box.width : 0, box_h = has_box ? box.height : 0;
  double w = 0, h_px = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &h_px) || !(w > 0) || !(h_px > 0)) {
    // The view box's size, or one side given in pixels and the other in the view box's shape.
    w = box_w;
    h_px = box_h;
    if (box_w > 0 && box_h > 0) {
      if (has_w && lw.unit == RSVG_UNIT_PX && lw.length > 0) {
        w = lw.length;
        h_px = lw.length * box_h / box_w;
      } else if (has_h && lh.unit == RSVG_UNIT_PX && lh.length > 0) {
        h_px = lh.length;
        w = lh.length * box_w / box_h;
      }
    }
  }
  if (!(w > 0) || !(h_px > 0) || !std::isfinite(w) || !std::isfinite(h_px)) {
    g_object_unref(h);
    return std::unexpected(std::string("SVG has no size"));
  }
  // The shown size, else the declared one no longer than the widest place that shows it; within the
  // budget's pixels and kMaxSide.
  double scale = budget.svg_side > 0 ? budget.svg_side / std::max(w, h_px) : 1.0;
  if (budget.svg_most_side > 0) scale = std::min(scale, budget.svg_most_side / std::max(w, h_px));
  scale = std::min({scale, std::sqrt(static_cast<double>(std::max<std::size_t>(budget.max_pixels, 1)) / (w * h_px)),
                    kMaxSide / w, kMaxSide / h_px});
  // Pixels per user unit: the view box maps onto the drawing.
  const double units = box_w > 0 && box_h > 0 ? std::min(box_w / w, box_h / h_px) : 1.0;
  const FilterCost cost(bytes);
  auto pixel_size = [&](double s) {
    return std::pair{std::max(1, static_cast<int>(std::floor(w * s))),
                     std::max(1, static_cast<int>(std::floor(h_px * s)))};
  };
  for (;;) {
    auto [cw, ch] = pixel_size(scale);
    if (cost.work(cw, ch, scale / units) <= kMaxSvgFilterWork) break;
    if (cw == 1 && ch == 1) {
      g_object_unref(h);
      return std::unexpected(std::string("SVG not drawn: its filters would cost too much work at any size"));
    }
    scale *= 0.8;
  }
  auto [tw, th] = pixel_size(scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(tw), static_cast<double>(th)};
  bool ok = rsvg_handle_render_document(h, cr, &viewport, &err);
  cairo_destroy(cr);
  g_object_unref(h);
  if (!ok) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    cairo_surface_destroy(surface);
    return std::unexpected("SVG could not be drawn: " + why);
  }
  cairo_surface_flush(surface);
  Decoded out;
  out.width = tw;
  out.height = th;
  out.rgba.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < th; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* o = out.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tw) * 4;
    for (int x = 0; x < tw; ++x, o += 4) {
      // Cairo keeps native-endian ARGB with the colour premultiplied by alpha.
      std::uint32_t px = row[x];
      unsigned a = px >> 24;
      auto un = [a](unsigned c) { return static_cast<unsigned char>(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
      o[0] = un((px >> 16) & 0xFF);
      o[1] = un((px >> 8) & 0xFF);
      o[2] = un(px & 0xFF);
      o[3] = static_cast<unsigned char>(a);
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int reply(const std::expected<Decoded, std::string>& r) {
  wire::Reply head;
  if (r) {
    head.drawn = 1;
    head.width = static_cast<std::uint32_t>(r->width);
    head.height = static_cast<std::uint32_t>(r->height);
    return write_all(1, &head, sizeof head) && write_all(1, r->rgba.data(), r->rgba.size()) ? 0 : 2;
  }
  const std::string& why = r.error();
  head.text_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(why.size(), 4096));
  return write_all(1, &head, sizeof head) && write_all(1, why.data(), head.text_bytes) ? 0 : 2;
}

template <class T>
bool number(const char* text, T& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc{} && p == end;
}

void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit l{soft, hard};
  (void)setrlimit(resource, &l);
}

}  // namespace
}  // namespace plexa::ui::image

int main(int argc, char** argv) {
  using namespace plexa::ui::image;
  std::size_t max_pixels = 0, memory = 0;
  int side = 0, most_side = 0;
  unsigned cpu = 0;
  long parent = 0;
  if (argc != 7 || !number(argv[1], max_pixels) || !number(argv[2], side) || !number(argv[3], most_side) ||
      !number(argv[4], cpu) || !number(argv[5], memory) || !number(argv[6], parent) || cpu == 0 || side < 0 ||
      most_side < 0)
    return 64;
  // Ends with the program that asked, even while it is held stopped.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 65;
  // Limits first, before a byte of the document is read. Past the soft limit the system stops the
  // process (SIGXCPU), past the hard one a second later it kills it.
  limit(RLIMIT_CPU, cpu, cpu + 1);
  // Few threads and few heaps: the address space a drawing reserves stays the same on a machine of
  // any number of cores.
  setenv("RAYON_NUM_THREADS", "2", 1);
  mallopt(M_ARENA_MAX, 2);
  limit(RLIMIT_CORE, 0, 0);
#ifndef PLEXA_SVG_DRAW_SANITIZED
  // (The address sanitizer reserves more address space than any limit would allow.)
  if (memory > 0) limit(RLIMIT_AS, memory, memory);
#endif
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 66;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxSvgBytes)
      return reply(std::unexpected(std::string("SVG not drawn: the document is too large")));
  }
  PixelBudget budget{max_pixels, max_pixels, side, most_side};
  return reply(draw(bytes, budget));
}
