#pragma once
// Where the footer's parts go, from measured widths alone (no drawing): the cursor readout between the
// transport row and the key hints, and how far the hints fold in a narrow column.
#include <cstddef>
#include <functional>

namespace plexa::ui::views::viewer::sections::footer_layout {

// The hints at each fold: all of them, the marker group (key and caption), or the status dot only.
enum class Hints { All, Marker, Dot };

struct Measures {
  float left = 0, col_w = 0, right = 0;  // the band's left edge, a third of it, its right edge
  float transport_right = 0;             // where the transport row ends
  float gap = 12;                        // between the parts
  float idle_w = 0;                      // the idle readout on one line
  float hints[3] = {0, 0, 0};            // widths of the hints at Hints::All, Marker, Dot
  float rows = 1;                        // lines of text the band holds
};

struct Layout {
  bool columns = false;  // three equal columns: the readout centred in the middle one
  Hints hints = Hints::All;
  float lo = 0, hi = 0;  // the readout's room
  float middle = 0;      // the middle column's centre
};

// Three equal columns while the idle readout fits between the transport row and all the hints; else
// the readout takes the room between them, the hints folding until the idle text fits it (on one
// line, then two, then as many as the band holds). `idle_lines(w)` is its line count at width w.
Layout lay_out(const Measures& m, const std::function<std::size_t(float)>& idle_lines);

// The centre the readout's lines are drawn about: the middle column's while one line of `one_line`
// width fits there, else the middle of its room.
float readout_centre(const Layout& l, std::size_t lines, float one_line);

}  // namespace plexa::ui::views::viewer::sections::footer_layout
