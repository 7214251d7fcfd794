/*
 * Edits one number per menu through a slider and an entry row that share the same limits, writing
 * accepted values directly to the caller's variable.
 */
#include "ui/views/viewer/toolbar/menus.hpp"

#include "ui/views/viewer/toolbar/controls.hpp"
#include "ui/views/viewer/widgets/numeric_entry.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::viewer::toolbar::menus {

// NaN is caught first because std::clamp would pass it through. 7.9 becomes 7, 0.4 is cut to 0 and
// raised to 1, and infinity ends at 30.
double whole_window(double v) {
  double t = std::trunc(v);
  if (std::isnan(t)) return 1.0;
  return std::clamp(t, 1.0, 30.0);
}

void window_menu(platform::TempStorage& temp, double& window_sec, std::uint64_t& plot_epoch, bool dark) {
  double copy = window_sec;
  if (step_slider("seconds##window_slider", copy, 1.0, 30.0, 1.0, "%.0f")) {
    window_sec = whole_window(copy);
    ++plot_epoch;
  }
  // Gets copy rather than window_sec, so it already sees a slider move made in this frame.
  if (auto v = widgets::numeric_entry_row(temp, "window_sec", "Seconds:", 1.0, 30.0, 0, copy, dark)) {
    window_sec = whole_window(*v);
    ++plot_epoch;
  }
}

namespace {
void one_number(platform::TempStorage& temp, double& value, double min, double max, const char* slider, const char* key,
                const char* label, bool dark) {
  // The result can be ignored: step_slider writes the snapped, clamped value itself.
  step_slider(slider, value, min, max, 0.05, "%.2f");
  if (auto v = widgets::numeric_entry_row(temp, key, label, min, max, 2, value, dark)) {
    value = std::clamp(*v, min, max);
  }
}
}  // namespace

void sensitivity_menu(platform::TempStorage& temp, double& sensitivity, bool dark) {
  one_number(temp, sensitivity, 0.0, 2.0, "sensitivity##sens_slider", "sensitivity", "Sensitivity:", dark);
}

void scale_menu(platform::TempStorage& temp, double& scale, bool dark) {
  one_number(temp, scale, 0.1, 3.0, "scale##scale_slider", "scale", "Scale:", dark);
}

}  // namespace plexa::ui::views::viewer::toolbar::menus
