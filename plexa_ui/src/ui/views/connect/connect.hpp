#pragma once
#include "app/ui_prefs.hpp"
#include "backend/backend.hpp"
#include "theme/theme.hpp"

namespace plexa::ui::views::connect {

// One frame of the Connect page (device discovery lands here later; the page is empty for now).
void show(const Theme& theme, const backend::Backend& backend, app::ConnectSubTab& subtab);

}  // namespace plexa::ui::views::connect
