#pragma once
// Small drawing pieces of the Convert page.
#include "theme/theme.hpp"

#include <string>

namespace plexa::ui::views::convert::helpers {

void section_title(Color32 colour, const std::string& text);
void error_text(Color32 colour, const std::string& text);
// Label, field and the three buttons "Select directory", "Open", "Default".
void path_input_row(const char* id, Color32 colour, const char* label, std::string& text);

}  // namespace plexa::ui::views::convert::helpers
