#pragma once
#include "ui/views/apps/apps.hpp"

namespace plexa::ui::views::apps::card {

// A card's width where the page leaves room for it; narrower when the page is.
inline constexpr float kCardWidth = 320.f;
// The width of a card in a column `available` wide.
float card_width_for(float available);
// One card in the current grid cell, with its click, hover and context menu.
void render_app_card(const FrameContext& ctx, const data::AppModel& model, state::AppsViewState& view,
                     float card_w = kCardWidth);
// The About window's contents.
void render_about_window(const data::AppModel& model, const theme::Theme& theme);
// The card's height for this model (at least 100), whether or not it shows "LAUNCHING…".
float card_height(const data::AppModel& model, float card_w = kCardWidth);
// The letter of the tile drawn where no picture is: the title's first character, whole.
std::string first_character(std::string_view title);
// Sends the launch and marks the title as launching.
void launch(const backend::Backend& backend, const data::AppModel& model, state::AppsViewState& view);

}  // namespace plexa::ui::views::apps::card
