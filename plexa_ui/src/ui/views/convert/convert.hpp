#pragma once
#include "backend/backend.hpp"
#include "theme/theme.hpp"

namespace plexa::ui::views::convert {

void show(const Theme& theme, const backend::Backend& backend);

}  // namespace plexa::ui::views::convert
