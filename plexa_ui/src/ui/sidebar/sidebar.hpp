#pragma once
#include "platform/window_shell.hpp"
#include "theme/theme.hpp"
#include "ui/sidebar/routes.hpp"

#include <optional>
#include <string_view>

namespace plexa::ui::sidebar {

// Draws the side bar into the current (left) panel; clicks change the four references.
void show(platform::Shell& shell, const theme::Theme& theme, Route& route, bool& sidebar_expanded, bool& is_dark_mode,
          bool& chat_open, bool recording, bool sources_present);

bool sidebar_button(const theme::Theme& theme, bool expanded, std::string_view icon, std::string_view label,
                    bool selected, std::optional<theme::Color32> icon_color);

void render_footer(platform::Shell& shell, const theme::Theme& theme, bool expanded, bool& is_dark_mode,
                   bool& chat_open);

// The contact page opened by "Contact Us".
inline constexpr const char* kContactUrl = "https://www.corvana.example/contact";

}  // namespace plexa::ui::sidebar
