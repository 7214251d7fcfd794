#pragma once
// Space toggles following, the arrows page a paused view, letter and digit keys send presets.
#include "ui/views/viewer/state.hpp"

#include <functional>
#include <optional>
#include <string>

namespace plexa::ui::views::viewer::keys {

struct Presses {
  bool space = false, left = false, right = false;
};
// The navigation of one frame's presses.
void navigate(ScreenRuntime& rt, const Presses& p, double window_sec, double timeline_start, double timeline_end);

struct Modifiers {
  bool ctrl = false, shift = false, alt = false;
};
// The key with these modifiers held is one of the shell's shortcuts (Ctrl+B, Ctrl+digit of a page,
// Ctrl+Shift+D/T, Ctrl+Alt+D), so no marker preset may take it.
bool shell_owns(int key, const Modifiers& m);

// Reads this frame's presses; the marker text to send after the sections, if a preset key fired.
// Nothing happens while a text field has the keyboard.
std::optional<std::string> handle(ScreenRuntime& rt, const plexa::viewer::ViewerPrefs& prefs, double timeline_start,
                                  double timeline_end);

}  // namespace plexa::ui::views::viewer::keys
