#pragma once
#include "theme/theme.hpp"

#include <string_view>

namespace plexa::ui::components::inline_loading {

// A spinner and a muted text in one row.
void show(const theme::Theme& theme, std::string_view text);

}  // namespace plexa::ui::components::inline_loading
