#pragma once
// The application object the window shell drives: start-up values, the per-frame shell and the
// callbacks between frames.
#include "app/ui_prefs.hpp"
#include "backend/backend.hpp"
#include "banners/banners.hpp"
#include "platform/window_shell.hpp"
#include "theme/theme.hpp"
#include "ui/components/diagnostics/diagnostics.hpp"
#include "ui/sidebar/routes.hpp"
#include "ui/views/chat/chat.hpp"
#include "ui/views/record/prefs.hpp"

#include <imgui.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::app {

using ui::views::record::prefs::RecordForm;
using ui::views::record::prefs::RecordPrefs;

// The toolkit visuals prepared from a theme (ImGui's style colours and roundings).
ImGuiStyle visuals_for(const Theme& theme);

struct WindowGeometry {
  float monitor_width = 0, monitor_height = 0;
  float inner_width = 0, inner_height = 0;
  float chrome_width = 0, chrome_height = 0;
  bool maximized = false;
};
std::optional<WindowGeometry> window_geometry(const platform::Shell& shell);
// The first-frame check: true when the window must be maximised to fit.
bool window_exceeds_monitor(const WindowGeometry& g);

// The directory default of the schema's start_recording command, when the schema carries one.
std::optional<std::string> schema_default_dir(const nlohmann::json& schema);

class PlexaApp : public platform::App {
 public:
  // Builds the object: record form from the stored preferences, then Backend::create().
  static std::unique_ptr<PlexaApp> make_default();
  // The same with another way to make the backend handle (tests use one without threads).
  static std::unique_ptr<PlexaApp> make_with(const std::function<backend::Backend()>& make_backend);
  // The window shell's creation hook: fonts, the object, stored preferences, theme, repaint handle.
  static std::unique_ptr<PlexaApp> app_creator(platform::CreationContext& cc);

  void logic(platform::Shell& shell) override;
  void ui(platform::Shell& shell) override;
  void save(platform::Storage& storage) override;
  void on_exit() override;
  std::chrono::milliseconds auto_save_interval() const override { return std::chrono::seconds(30); }
  std::array<float, 4> clear_color() const override;
  void raw_input_hook() {}

  void sync_theme();
  UiPrefs current_prefs() const;
  // Steps of the frame that tests and the bench drive directly.
  void try_hydrate_record_form_from_schema();
  void autosave_record_form(state::Instant now);

  backend::Backend backend;
  bool is_dark_mode = true;
  LightVariant light_variant = LightVariant::Crisp4;
  bool sidebar_expanded = true;
  bool show_diagnostics_footer = false;
  bool chat_open = false;
  ChatPlacement chat_placement = ChatPlacement::DockedRight;
  ConnectSubTab connect_subtab = ConnectSubTab::Corvana;
  std::optional<std::string> skipped_plexa_version;
  std::set<std::string> pinned_apps;
  Theme theme = Theme::dark_theme();
  ui::sidebar::Route route = ui::sidebar::Route::Connect;
  RecordForm record_form;
  RecordPrefs saved_record_form;
  std::optional<state::Instant> record_form_dirty_since;
  bool hydrate_pending = false;
  bool visuals_pending = true;
  bool geometry_check_pending = true;
  bool update_banner_dismissed = false;
  bool diagnostics_open = false;
  std::vector<std::string> detached_viewers;
  banners::BannerStrings banner_strings;
  ui::views::chat::ChatUi chat_ui;
  ui::components::diagnostics::DiagnosticsModal diagnostics;
  ImGuiStyle prepared_visuals;

 private:
  PlexaApp() = default;
  void handle_shortcuts(platform::Shell& shell);
  void publish_active_view();
  void apply_ui_reset(platform::Shell& shell);
  void render_detached_viewers(platform::Shell& shell);
  void render_chat_window(platform::Shell& shell);
};

}  // namespace plexa::app
