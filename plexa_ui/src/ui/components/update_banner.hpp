#pragma once
#include "theme/theme.hpp"

#include <optional>
#include <string_view>

namespace plexa::ui::components::update_banner {

enum class UpdateBannerAction { OpenDownloads, RemindLater, SkipVersion };

theme::Color32 amber(const theme::Theme& theme);
std::optional<UpdateBannerAction> show(const theme::Theme& theme, std::string_view installed, std::string_view latest);

}  // namespace plexa::ui::components::update_banner
