#pragma once
#include "banners/banners.hpp"
#include "theme/theme.hpp"

namespace plexa::ui::components::banner {

// Fill and text colour of a banner kind in this scheme.
std::pair<Color32, Color32> colours(const Theme& theme, banners::BannerKind kind);
// Draws the strip's content in the current panel; true when its button was clicked.
bool show(const Theme& theme, const banners::render::Spec& spec);
// The strip's height (content plus margins).
float height();

}  // namespace plexa::ui::components::banner
