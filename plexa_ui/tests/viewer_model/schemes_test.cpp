// Trace colour schemes: the HSV tables against colorsys in 32-bit floats with truncation, the
// documented colours of every scheme, overrides, widths and opacity.
#include "python_ref.hpp"
#include "viewer/trace_style/schemes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace plexa::viewer;
using namespace plexa::viewer::trace_style;

namespace {
std::vector<ChannelTrace> traces_of(std::vector<std::string> labels) {
  std::vector<ChannelTrace> t;
  for (auto& l : labels) t.push_back(ChannelTrace{std::move(l), "uV", {}, {}, {}});
  return t;
}
// The labels X0, X1 and so on belong to no scalp region, which the region test below shows as grey
// shades.
std::vector<ChannelTrace> n_traces(std::size_t n) {
  std::vector<std::string> l;
  for (std::size_t i = 0; i < n; ++i) l.push_back(fmt::format("X{}", i));
  return traces_of(l);
}
std::string hex(Rgba c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }
// Resolves against a fixed base colour, which Monochrome hands back as "#010203". hex drops the
// alpha, so opacity is checked separately.
std::vector<std::string> colours(const TraceStyle& s, const std::vector<ChannelTrace>& t) {
  std::vector<std::string> out;
  for (const auto& r : resolve_trace_styles(s, Rgba{1, 2, 3, 255}, t)) out.push_back(hex(r.colour));
  return out;
}
TraceStyle scheme(ColorScheme c) {
  TraceStyle s;
  s.scheme = c;
  return s;
}
}  // namespace

// The reference repeats colorsys's steps in 32 bits, because 64-bit results could truncate to a
// neighbouring byte. The script first asserts that its steps stay within 1e-6 of colorsys.
TEST(Schemes, HsvTablesMatchColorsysInFloat32) {
  // Distinct colours for 1..40 traces and the regional shades of groups up to 12.
  std::vector<std::tuple<float, float, float>> inputs;
  for (std::uint64_t m = 1; m <= 40; ++m) {
    SchemeColors c(TraceStyle{}, {}, n_traces(m));
    for (std::uint64_t k = 0; k < m; ++k) {
      // Recomputes the order of the hues: about four are taken per turn of the colour wheel, and
      // later turns fill the gaps. Five traces need two turns, visiting 0, 2, 4 and then 1, 3.
      // Trace 3 skips the first turn's three, so j is 0 and i is 1, which gives hue 1/5.
      std::uint64_t circles = (m + 3) / 4, j = k, i = 0;
      for (;; ++i) {
        std::uint64_t len = (m - i + circles - 1) / circles;
        if (j < len) break;
        j -= len;
      }
      inputs.emplace_back(static_cast<float>(j * circles + i) / static_cast<float>(m), 0.6f, 0.6f);
    }
  }
  const float hues[6] = {0.0f, 0.08f, 0.15f, 0.36f, 0.6f, 0.78f};
  // Shades run evenly from 0.85 down to 0.55; a group of three has 0.85, 0.70 and 0.55. Groups
  // start at two because h - 1 is the divisor.
  for (std::uint64_t h = 2; h <= 12; ++h)
    for (std::uint64_t g = 0; g < h; ++g)
      for (float hue : hues)
        inputs.emplace_back(hue, 0.65f, static_cast<float>(g) / static_cast<float>(h - 1) * -0.3f + 0.85f);
  std::string lines;
  // Nine significant digits are enough to restore any 32-bit float exactly, so both sides start
  // from the same bits.
  for (auto [h, s, v] : inputs) lines += fmt::format("{:.9g} {:.9g} {:.9g}\n", h, s, v);
  auto file = plexa::test::temp_home() / "hsv.txt";
  plexa::test::write_file(file, lines);
  std::string script = R"PY(
import colorsys, sys
import numpy as np
f32 = np.float32
for line in open(sys.argv[1]):
    h, s, v = (f32(x) for x in line.split())
    # colorsys's steps, each rounded to 32 bits
    i = int(f32(h * f32(6.0)))
    f = f32(f32(h * f32(6.0)) - f32(i))
    p = f32(v * f32(f32(1.0) - s))
    q = f32(v * f32(f32(1.0) - f32(s * f)))
    t = f32(v * f32(f32(1.0) - f32(s * f32(f32(1.0) - f))))
    ref = colorsys.hsv_to_rgb(float(h), float(s), float(v))
    i %= 6
    rgb = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]
    assert all(abs(float(a) - b) < 1e-6 for a, b in zip(rgb, ref)), (line, rgb, ref)
    print(" ".join(str(min(int(f32(c * f32(255.0))), 255)) for c in rgb))
)PY";
  std::istringstream out(plexa::test::run_python(script, {file.string()}));
  for (auto [h, s, v] : inputs) {
    int r, g, b;
    out >> r >> g >> b;
    Rgba c = hsv_to_rgb(h, s, v);
    EXPECT_EQ((std::tuple<int, int, int>{c.r, c.g, c.b}), (std::tuple<int, int, int>{r, g, b}))
        << h << " " << s << " " << v;
  }
}

TEST(Schemes, DistinctColours) {
  TraceStyle s;
  // Value 0.6 gives 153, or 99 in hex. The low channel is 0.6 * 0.4 = 0.24, times 255 is 61.2, cut
  // to 61, or 3D.
  EXPECT_EQ(colours(s, n_traces(1)), (std::vector<std::string>{"#993D3D"}));
  EXPECT_EQ(colours(s, n_traces(2)), (std::vector<std::string>{"#993D3D", "#3D9999"}));
  EXPECT_EQ(colours(s, n_traces(4)), (std::vector<std::string>{"#993D3D", "#6B993D", "#3D9999", "#6B3D99"}));
  EXPECT_EQ(colours(s, n_traces(5)), (std::vector<std::string>{"#993D3D", "#3D9961", "#863D99", "#86993D", "#3D6199"}));
  EXPECT_EQ(colours(s, n_traces(8)), (std::vector<std::string>{"#993D3D", "#6B993D", "#3D9999", "#6B3D99", "#99823D",
                                                               "#3D9954", "#3D5499", "#993D82"}));
  SchemeColors c(s, {}, n_traces(3));
  std::vector<std::string> seq;
  // With three traces the colours repeat from the fourth call on, while next_index goes on
  // counting to 6 and is not wrapped.
  for (int i = 0; i < 6; ++i) seq.push_back(hex(c.next("x")));
  EXPECT_EQ(seq[0], seq[3]);
  EXPECT_EQ(seq[2], seq[5]);
  EXPECT_EQ(c.next_index, 6u);
  EXPECT_TRUE(resolve_trace_styles(s, {}, {}).empty());
}

TEST(Schemes, ByRegionPaletteAndFixed) {
  auto r = scheme(ColorScheme::ByRegion);
  EXPECT_EQ(colours(r, traces_of({"Fp1", "F3", "Fz"})), colours(TraceStyle{}, n_traces(3)));  // one region only
  // The three frontal traces share a hue in falling brightness: 0.85 * 255 = 216.75 is cut to 216,
  // or D8, then B2 and 8C. O1 is alone in its group and gets the middle value of 0.70.
  EXPECT_EQ(colours(r, traces_of({"Fp1", "F3", "Fz", "O1"})),
            (std::vector<std::string>{"#D84B4B", "#B23E3E", "#8C3131", hex(hsv_to_rgb(0.78f, 0.65f, 0.70000005f))}));
  EXPECT_EQ(colours(r, traces_of({"Fz", "O1"}))[0], "#B23E3E");
  EXPECT_EQ(colours(r, traces_of({"X1", "Y2", "Z3", "Fz"})),
            (std::vector<std::string>{"#D8D8D8", "#B2B2B2", "#8C8C8C", "#B23E3E"}));
  EXPECT_EQ(colours(r, traces_of({"X1", "Fz"}))[0], "#B2B2B2");

  auto cb = colours(scheme(ColorScheme::ColorblindSafe), n_traces(9));
  EXPECT_EQ(cb[0], "#0072B2");
  EXPECT_EQ(cb[6], "#F0E442");
  // The palette has seven colours, so the eighth trace starts it again.
  EXPECT_EQ(cb[7], "#0072B2");
  EXPECT_EQ(cb[8], "#E69F00");

  for (const auto& c : colours(scheme(ColorScheme::SingleColor), n_traces(3))) EXPECT_EQ(c, "#2A8274");
  for (const auto& c : colours(scheme(ColorScheme::Monochrome), n_traces(2))) EXPECT_EQ(c, "#010203");
}

TEST(Schemes, OverridesWidthsAndOpacity) {
  TraceStyle s;
  s.channels["X1"] = ChannelStyle{Rgb{1, 1, 1}, 10.0f, LineDash::Dashed};
  s.channels["X2"] = ChannelStyle{std::nullopt, std::nullopt, LineDash::Dotted};
  auto plain = colours(TraceStyle{}, n_traces(4));
  auto r = resolve_trace_styles(s, {}, n_traces(4));
  EXPECT_EQ(hex(r[1].colour), "#010101");
  EXPECT_EQ(hex(r[2].colour), plain[2]);  // an own colour does not shift the others
  EXPECT_EQ(hex(r[3].colour), plain[3]);
  // The requested width of 10 is cut to the upper limit of 3.
  EXPECT_EQ(r[1].width, 3.0f);
  EXPECT_EQ(r[1].dash, LineDash::Dashed);
  EXPECT_EQ(r[2].dash, LineDash::Dotted);
  EXPECT_EQ(r[2].width, 1.0f);
  EXPECT_EQ(r[0].dash, LineDash::Solid);
  struct Case {
    float opacity;
    int alpha;
  };
  // Opacity is held between 0.2 and 1: zero still gives 0.2 * 255 = 51, so a trace cannot vanish.
  // Alpha is rounded, not cut, as 127.5 becomes 128. NaN counts as fully opaque.
  for (auto c : {Case{0.0f, 51}, Case{0.5f, 128}, Case{1.0f, 255}, Case{std::numeric_limits<float>::quiet_NaN(), 255},
                 Case{7.0f, 255}}) {
    TraceStyle o;
    o.opacity = c.opacity;
    EXPECT_EQ(resolve_trace_styles(o, {}, n_traces(1))[0].colour.a, c.alpha) << c.opacity;
  }
  struct W {
    float w;
    float want;
  };
  // Widths are held between 0.5 and 3. NaN needs its own handling, since it compares false with
  // both limits, and gives the default of 1.
  for (auto c : {W{10.0f, 3.0f}, W{0.0f, 0.5f}, W{std::numeric_limits<float>::quiet_NaN(), 1.0f}, W{2.0f, 2.0f}}) {
    TraceStyle o;
    o.width = c.w;
    EXPECT_EQ(resolve_trace_styles(o, {}, n_traces(1))[0].width, c.want);
  }
}
