#pragma once
#include "theme/theme.hpp"

#include <optional>
#include <string_view>

namespace plexa::ui::components::update_banner {

enum class UpdateBannerAction { OpenDownloads, RemindLater, SkipVersion };

Color32 amber(const Theme& theme);
std::optional<UpdateBannerAction> show(const Theme& theme, std::string_view installed, std::string_view latest);

}  // namespace plexa::ui::components::update_banner
