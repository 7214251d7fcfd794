#pragma once
// The toolbar's filter group: the band-pass switch with its two cutoff menus, and the mains notch
// with its 50 / 60 Hz choice.
#include "viewer/types.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace plexa::ui::views::viewer::toolbar {
struct ToolbarArgs;
}  // namespace plexa::ui::views::viewer::toolbar

namespace plexa::ui::components {
class FlowRow;
}

namespace plexa::ui::views::viewer::toolbar::filter {

struct BandpassLimits {
  double min_low = 0.3;
  double min_gap = 0.1;
  double max_high = 200.0;
  double high_step = 1.0;
  unsigned decimals = 1;
  bool operator==(const BandpassLimits&) const = default;
};
// The limits of a tab index (EEG 0, EOG 1, EMG 2, ECG 3, fNIRS 4; others as EEG).
BandpassLimits bandpass_limits(std::size_t tab_index);
// Step of the low-cutoff slider: 0.01 on fNIRS, 0.1 elsewhere.
double low_step(std::size_t tab_index);

struct Preset {
  double value;
  const char* label;
};
extern const std::array<Preset, 7> kLowPresets;
extern const std::array<Preset, 10> kHighPresets;

// [min_low, max(high - min_gap, min_low)].
std::pair<double, double> low_range(const BandpassLimits& l, double filter_high);
// [min(low + min_gap, max_high), max_high].
std::pair<double, double> high_range(const BandpassLimits& l, double filter_low);
// Labels of the presets inside [lo, hi], in table order.
template <std::size_t N>
std::vector<const Preset*> offered(const std::array<Preset, N>& table, std::pair<double, double> range) {
  std::vector<const Preset*> out;
  for (const auto& p : table) {
    if (p.value >= range.first && p.value <= range.second) out.push_back(&p);
  }
  return out;
}
// A slider value snapped to its step (none when step is 0) and clamped into the range.
double snap(double v, double step, std::pair<double, double> range);

// The group's chips and menus, placed in the toolbar's row.
void render(components::FlowRow& row, const ToolbarArgs& a);

}  // namespace plexa::ui::views::viewer::toolbar::filter
