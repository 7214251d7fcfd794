/*
 * Turns measured widths into positions without drawing: lay_out picks the fold and the readout's
 * room, and readout_centre then places the lines in it.
 */
#include "ui/views/viewer/sections/footer_layout.hpp"

#include <utility>

namespace plexa::ui::views::viewer::sections::footer_layout {

Layout lay_out(const Measures& m, const std::function<std::size_t(float)>& idle_lines) {
  Layout l;
  l.middle = m.left + m.col_w * 1.5f;
  l.lo = m.transport_right + m.gap;
  auto room_hi = [&](Hints h) { return m.right - m.hints[static_cast<int>(h)] - m.gap; };
  l.columns = l.middle - m.idle_w * 0.5f >= l.lo && l.middle + m.idle_w * 0.5f <= room_hi(Hints::All);
  if (!l.columns) {
    const std::pair<Hints, float> tries[] = {
        {Hints::All, 1}, {Hints::Marker, 1}, {Hints::Marker, 2}, {Hints::Dot, m.rows}};
    // Stops at the first fold whose room holds the idle text in the allowed lines; if none does,
    // Dot stays chosen. Marker is tried twice, allowing two lines before the caption is given up.
    for (const auto& [h, most] : tries) {
      l.hints = h;
      if (static_cast<float>(idle_lines(room_hi(h) - l.lo)) <= most) break;
    }
  }
  l.hi = room_hi(l.hints);
  return l;
}

float readout_centre(const Layout& l, std::size_t lines, float one_line) {
  const bool fits = l.middle - one_line * 0.5f >= l.lo && l.middle + one_line * 0.5f <= l.hi;
  return l.columns && lines == 1 && fits ? l.middle : (l.lo + l.hi) * 0.5f;
}

}  // namespace plexa::ui::views::viewer::sections::footer_layout
