#pragma once
#include "theme/theme.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::components::update_banner {

enum class UpdateBannerAction { OpenDownloads, RemindLater, SkipVersion };

theme::Color32 amber(const theme::Theme& theme);
// "Corvana Plexa v<installed> → v<latest>", each version as parsed (a published "v3.2.0" reads 3.2.0);
// a text that is no version keeps its own leading "v".
std::string version_line(std::string_view installed, std::string_view latest);
std::optional<UpdateBannerAction> show(const theme::Theme& theme, std::string_view installed, std::string_view latest);

}  // namespace plexa::ui::components::update_banner
