#pragma once
// Small drawing pieces of the Convert page.
#include "theme/theme.hpp"

#include <string>

namespace plexa::ui::views::convert::helpers {

// The title in capitals at 12 points (the heading colour).
void section_title(theme::Color32 colour, const std::string& text);
// 12 points, wrapped to the card.
void error_text(theme::Color32 colour, const std::string& text);
// A 13-point label.
void label(theme::Color32 colour, const char* text);
// Label, a 28-point field and the three 104 x 28 buttons "Select directory", "Open", "Default";
// where the field would be narrower than 120 points the buttons go to a row of their own.
void path_input_row(const char* id, theme::Color32 colour, const char* label, std::string& text);

}  // namespace plexa::ui::views::convert::helpers
