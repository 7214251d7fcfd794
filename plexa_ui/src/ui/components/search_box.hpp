#pragma once
#include "theme/theme.hpp"

#include <string>

namespace plexa::ui::components::search_box {

struct Response {
  bool changed = false;
  bool has_focus = false;
};

// The hint's colour: a text colour that reads on the field's fill (the toolkit's disabled-text
// colour, the faint text, does not in the light themes).
theme::Color32 hint_colour(const theme::Theme& theme);

// A single-line field with a hint; a width that is not finite fills the row.
Response show(const theme::Theme& theme, std::string& text, const char* hint, float width);

}  // namespace plexa::ui::components::search_box
