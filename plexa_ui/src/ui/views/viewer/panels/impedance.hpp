#pragma once
// The impedance scope: all-shorted banner, head map with one dot per electrode, value list and legend.
#include "viewer/impedance/positions.hpp"
#include "ui/views/viewer/colors.hpp"
#include "viewer/window_types.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::panels {

// 0 Shorted, 1 Good, 2 Check, 3 Poor, 4 No contact.
int impedance_class(double kohm);
const char* impedance_status(int cls);
theme::Color32 impedance_color(int cls);
// "0 Shorted", "<200 Good", "<400 Check", "≤600 Poor", ">600 No contact".
std::array<std::string, 5> impedance_legend_texts();

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrast_ratio(theme::Color32 a, theme::Color32 b);
// The fixed class colours keep their hue on every theme; where one would not read against the
// background (contrast below 3:1) it gets a backing, light or dark, against which it does.
std::optional<theme::Color32> legible_backing(theme::Color32 fg, theme::Color32 bg);

// At least one measured channel and every measured one exactly 0 kΩ.
bool all_shorted(const std::vector<plexa::viewer::ImpedanceChannel>& channels);

// Width of the head map and of the list for an available width a.
struct ImpedanceSplit {
  float map = 0, list = 0;
};
ImpedanceSplit impedance_split(float available);

// The head drawing fitted into a w × h area centred at (cx, cy).
struct HeadFit {
  float scale = 1, ox = 0, oy = 0;
  ImVec2 to_screen(plexa::viewer::impedance::Point p) const { return ImVec2(ox + scale * p[0], oy - scale * p[1]); }
};
HeadFit fit_head(const plexa::viewer::impedance::HeadTemplate& t, float w, float h, float cx, float cy);

// Head position of channel i of n: its table position (placed) or a place on the 0.82 circle.
struct ElectrodePlace {
  plexa::viewer::impedance::Point point{0, 0};
  bool placed = false;
};
ElectrodePlace electrode_place(const plexa::viewer::impedance::PositionMap& positions, std::string_view label,
                               std::size_t i, std::size_t n);

void render_impedance_scope(const std::vector<plexa::viewer::ImpedanceChannel>& channels, const ViewerColors& colors,
                            float height);

}  // namespace plexa::ui::views::viewer::panels
