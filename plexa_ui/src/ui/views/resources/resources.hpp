#pragma once
#include "backend/backend.hpp"
#include "theme/theme.hpp"

namespace plexa::ui::views::resources {

void show(const Theme& theme, const backend::Backend& backend);

}  // namespace plexa::ui::views::resources
