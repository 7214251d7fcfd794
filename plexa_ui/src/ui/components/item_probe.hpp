#pragma once
// Test seam: when a hook is set, it is told the screen rectangle of each named control after the
// control is drawn, so headless frames and window tests can find their click targets.
#include <string>
#include <string_view>

namespace plexa::ui::components::item_probe {

using ItemProbe = void (*)(const std::string& name, float x0, float y0, float x1, float y1);
ItemProbe& hook();
// Reports the last drawn item under `name`; does nothing without a hook.
void probe_last_item(std::string_view name);
// Reports a drawn rectangle that is no item (a text put on a draw list) under `name`.
void probe_rect(std::string_view name, float x0, float y0, float x1, float y1);

// Writes "name x0 y0 x1 y1" lines to the file at `path` whenever a control's rectangle changes
// (for window tests that start the program with PLEXA_UI_PROBE_LOG set). False when it cannot open.
bool log_to_file(const std::string& path);

}  // namespace plexa::ui::components::item_probe
