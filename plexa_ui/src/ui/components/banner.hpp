#pragma once
#include "banners/banners.hpp"
#include "theme/theme.hpp"

namespace plexa::ui::components::banner {

// Fill and text colour of a banner kind in this scheme.
std::pair<theme::Color32, theme::Color32> colours(const theme::Theme& theme, banners::BannerKind kind);
// Draws the strip's content in the current panel; true when its button was clicked.
bool show(const theme::Theme& theme, const banners::render::Spec& spec);
// The height of the strip `width` wide (margins included) that shows `spec`'s text whole, wrapped
// beside its button: one line's height at least.
float height(const banners::render::Spec& spec, float width);

}  // namespace plexa::ui::components::banner
