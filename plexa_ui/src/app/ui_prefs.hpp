#pragma once
// The persisted GUI preferences, one compact JSON object under "plexa_ui.ui_prefs" in the window
// shell's storage.
#include "theme/theme.hpp"
#include "ui/views/chat/chat.hpp"
#include "ui/views/connect/connect.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace plexa::app {

class PlexaApp;

inline constexpr const char* kUiPrefsKey = "plexa_ui.ui_prefs";

// The enums belong to the theme and the pages that use them.
using ::plexa::theme::LightVariant;
using ::plexa::theme::to_string;
using ui::views::chat::ChatPlacement;
using ui::views::chat::to_string;
using ui::views::connect::ConnectSubTab;
using ui::views::connect::to_string;

// "Chatbot", "File Converter", "Viewer".
std::set<std::string> default_pinned_apps();

struct UiPrefs {
  bool is_dark_mode = true;
  bool sidebar_expanded = true;
  ConnectSubTab connect_subtab = ConnectSubTab::Corvana;
  bool show_diagnostics_footer = false;
  std::optional<std::string> skipped_plexa_version;
  bool chat_open = false;
  ChatPlacement chat_placement = ChatPlacement::DockedRight;
  theme::LightVariant light_variant = theme::LightVariant::Crisp4;
  std::set<std::string> pinned_apps = default_pinned_apps();
  std::map<std::string, std::string> selected_templates;

  bool operator==(const UiPrefs&) const = default;

  // The whole text must be one JSON object (or positional array); any error rejects all of it.
  static std::expected<UiPrefs, std::string> parse(std::string_view text);
  std::string to_json() const;
  // Copies the preferences into the application (selected_templates into its shared state); the
  // caller re-themes with PlexaApp::sync_theme.
  void apply_to(PlexaApp& app) const;
};

}  // namespace plexa::app
