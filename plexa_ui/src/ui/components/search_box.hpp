#pragma once
#include "theme/theme.hpp"

#include <string>

namespace plexa::ui::components::search_box {

struct Response {
  bool changed = false;
  bool has_focus = false;
};

// A single-line field with a hint; a width that is not finite fills the row.
Response show(const theme::Theme& theme, std::string& text, const char* hint, float width);

}  // namespace plexa::ui::components::search_box
