#pragma once
// The application object the window shell drives: start-up values, the per-frame shell and the
// callbacks between frames.
#include "app/ui_prefs.hpp"
#include "backend/backend.hpp"
#include "banners/banners.hpp"
#include "platform/window_shell.hpp"
#include "theme/theme.hpp"
#include "ui/views/diagnostics/diagnostics.hpp"
#include "ui/sidebar/routes.hpp"
#include "ui/layout.hpp"
#include "ui/views/apps/apps.hpp"
#include "ui/views/chat/chat.hpp"
#include "ui/views/connect/connect.hpp"
#include "ui/views/convert/convert.hpp"
#include "ui/views/folders/folders.hpp"
#include "ui/views/frame_context.hpp"
#include "ui/views/record/prefs.hpp"
#include "ui/views/record/state.hpp"
#include "ui/views/resources/resources.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <imgui.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::app {

using ui::views::record::prefs::RecordForm;
using ui::views::record::prefs::RecordPrefs;

// The main window's first and reset size.
inline const ImVec2 kWindowSize(1280.f, 800.f);
// The application id: names the storage file (<data dir>/CorvanaPlexa.json) and every window's class.
inline constexpr const char* kStorageName = "CorvanaPlexa";

// The toolkit visuals prepared from a theme (ImGui's style colours and roundings).
ImGuiStyle visuals_for(const theme::Theme& theme);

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

  void sync_theme();
  UiPrefs current_prefs() const;
  // Steps of the frame that tests and the bench drive directly.
  void try_hydrate_record_form_from_schema();
  void autosave_record_form(state::Instant now);

  backend::Backend backend;
  bool is_dark_mode = true;
  theme::LightVariant light_variant = theme::LightVariant::Crisp4;
  bool sidebar_expanded = true;
  bool show_diagnostics_footer = false;
  std::optional<std::string> skipped_plexa_version;
  theme::Theme theme = theme::Theme::dark_theme();
  theme::Palette palette = theme::Palette::from_theme(theme);
  ui::sidebar::Route route = ui::sidebar::Route::Connect;
  // The pages' own state objects.
  ui::views::connect::ConnectState connect;
  RecordForm record_form;
  ui::views::record::RecordUiState record_view;
  ui::views::viewer::PageState view_page;
  ui::views::apps::AppsState apps;
  ui::views::folders::FoldersState folders;
  ui::views::convert::ConvertState convert;
  ui::views::resources::ResourcesState resources;
  ui::views::chat::ChatState chat;
  std::vector<ui::views::viewer::PageState> detached_viewers;  // keyed viewers
  RecordPrefs saved_record_form;
  std::optional<state::Instant> record_form_dirty_since;
  std::uint32_t record_save_failures = 0;  // failed saves in a row
  std::optional<state::Instant> record_save_retry_at;
  // Why the last save of each kind of preferences failed (none: it worked), and since when they
  // all work again after a failure; the banner says both.
  std::optional<std::string> record_save_error;
  std::optional<std::string> storage_save_error;
  std::optional<state::Instant> prefs_saved_again_at;
  static constexpr std::chrono::seconds kSavedAgainFor{10};
  void note_prefs_save(std::optional<std::string>& slot, std::optional<std::string> error, state::Instant now);
  bool hydrate_pending = false;
  bool visuals_pending = true;
  bool geometry_check_pending = true;
  bool update_banner_dismissed = false;
  bool diagnostics_open = false;
  banners::BannerStrings banner_strings;
  ui::views::diagnostics::DiagnosticsModal diagnostics;
  ImGuiStyle prepared_visuals;

 private:
  // What the frame copies out of the shared state in its one read scope.
  struct FrameInputs {
    bool sources_present = false;
    bool recording = false;
    banners::BannerInputs banners;
    std::optional<std::string> latest_version;
  };

  PlexaApp() = default;
  ui::views::FrameContext frame_context(platform::Shell& shell);
  // The steps of ui(), in order.
  void check_window_fits(platform::Shell& shell);
  void apply_pending_visuals();
  FrameInputs read_frame_inputs() const;
  void publish_active_view();
  void handle_shortcuts(platform::Shell& shell);
  void draw_sidebar(platform::Shell& shell, ui::layout::Remaining& area, const FrameInputs& in);
  void draw_banners(ui::layout::Remaining& area, const banners::BannerInputs& in);
  void draw_update_banner(ui::layout::Remaining& area, const std::optional<std::string>& latest_version);
  bool draw_footer(ui::layout::Remaining& area);  // true when clicked
  void draw_page_header(ui::layout::Remaining& area, const ui::sidebar::RouteDescriptor& desc);
  void draw_docked_chat(const ui::views::FrameContext& ctx, ui::layout::Remaining& area);
  void draw_page(const ui::views::FrameContext& ctx, ui::layout::Remaining& area,
                 const ui::sidebar::RouteDescriptor& desc);
  void apply_ui_reset(platform::Shell& shell);
  void draw_diagnostics(const ui::views::FrameContext& ctx, bool footer_clicked);
  void toggle_diagnostics();
  // The steps of logic(): extra native windows.
  void apply_detach_requests(platform::Shell& shell);
  void draw_detached_viewers(platform::Shell& shell);
  void publish_data_shown(platform::Shell& shell);
  void draw_chat_window(platform::Shell& shell);
};

}  // namespace plexa::app
