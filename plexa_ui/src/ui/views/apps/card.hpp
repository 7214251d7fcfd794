#pragma once
#include "ui/views/apps/apps.hpp"

namespace plexa::ui::views::apps::card {

// One card in the current grid cell, with its click, hover and context menu.
void render_app_card(const FrameContext& ctx, const data::AppModel& model, state::AppsViewState& view);
// The About window's contents.
void render_about_window(const data::AppModel& model, const theme::Theme& theme);
// The card's height for this model (at least 100), whether or not it shows "LAUNCHING…".
float card_height(const data::AppModel& model);
// The letter of the tile drawn where no picture is: the title's first character, whole.
std::string first_character(std::string_view title);
// Sends the launch and marks the title as launching.
void launch(const backend::Backend& backend, const data::AppModel& model, state::AppsViewState& view);

}  // namespace plexa::ui::views::apps::card
