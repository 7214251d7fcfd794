#pragma once
#include "backend/backend.hpp"
#include "theme/theme.hpp"
#include "ui/sidebar/routes.hpp"
#include "ui/views/record/prefs.hpp"

namespace plexa::ui::views::record::screen::view {

// One frame of the Record page; edits the form in place and may change the route.
void show(const Theme& theme, const backend::Backend& backend, prefs::RecordForm& form, sidebar::Route& route);

}  // namespace plexa::ui::views::record::screen::view
