#pragma once
// Text that stays inside its own cell: what does not fit ends in "…" and shows whole on hover.
#include <imgui.h>

#include <string>
#include <string_view>

namespace plexa::ui::components {

// `text` when it fits `max_width` in the current font, else its longest head of whole characters
// (trailing white space dropped) followed by "…". Nothing fits a width below the ellipsis itself.
std::string ellipsize(std::string_view text, float max_width);

// Draws `text` at `pos` cut to `max_width`; while the mouse is over the drawn line of a cut text a
// tooltip shows it whole. Returns whether it was cut.
bool draw_fit_text(ImDrawList* dl, ImVec2 pos, ImU32 colour, std::string_view text, float max_width);

// A text item at the cursor, cut to `max_width` (the rest of the line when negative or zero); the
// full text shows on hover when cut. Returns whether it was cut.
bool fit_text(std::string_view text, float max_width = 0.f);

}  // namespace plexa::ui::components
