#pragma once
// Contents of the toolbar's one-number menus (window length, sensitivity, scale): a slider for quick
// changes and an entry row for exact values. Drawn inside the open drop-down every frame.
#include "platform/temp_storage.hpp"

#include <cstdint>

namespace plexa::ui::views::viewer::toolbar::menus {

// A window length as stored: cut to whole seconds towards zero and clamped into 1–30.
double whole_window(double v);

void window_menu(platform::TempStorage& temp, double& window_sec, std::uint64_t& plot_epoch, bool dark);
void sensitivity_menu(platform::TempStorage& temp, double& sensitivity, bool dark);
void scale_menu(platform::TempStorage& temp, double& scale, bool dark);

}  // namespace plexa::ui::views::viewer::toolbar::menus
