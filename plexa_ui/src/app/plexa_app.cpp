#include "app/plexa_app.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "state/state.hpp"
#include "telemetry/telemetry.hpp"
#include "ui/components/banner.hpp"
#include "ui/components/update_banner.hpp"
#include "ui/fonts.hpp"
#include "ui/layout.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/views/apps/view.hpp"
#include "ui/views/connect/connect.hpp"
#include "ui/views/convert/convert.hpp"
#include "ui/views/folders/folders.hpp"
#include "ui/views/record/screen/view.hpp"
#include "ui/views/resources/resources.hpp"
#include "ui/views/viewer/screen/view/page.hpp"
#include "ui/colors.hpp"
#include "util/text.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace plexa::app {

namespace {

constexpr const char* kTarget = "plexa_ui::app";
using ui::sidebar::Route;
using namespace std::chrono_literals;

ImVec4 v4(Color32 c) { return c.vec4(); }

bool blank(const std::string& s) { return util::trim(s).empty(); }

}  // namespace

// ---------------------------------------------------------------- visuals and geometry

ImGuiStyle visuals_for(const Theme& t) {
  ImGuiStyle s;
  if (t.dark) {
    ImGui::StyleColorsDark(&s);
  } else {
    ImGui::StyleColorsLight(&s);
  }
  ImVec4* c = s.Colors;
  c[ImGuiCol_WindowBg] = v4(t.panel_bg);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(t.strip_bg);
  c[ImGuiCol_Border] = v4(t.border);
  c[ImGuiCol_FrameBgHovered] = v4(t.accent_soft);
  c[ImGuiCol_FrameBgActive] = v4(t.accent_strong);
  c[ImGuiCol_ButtonHovered] = v4(t.accent_soft);
  c[ImGuiCol_ButtonActive] = v4(t.accent_strong);
  c[ImGuiCol_HeaderHovered] = v4(t.accent_soft);
  c[ImGuiCol_HeaderActive] = v4(t.accent_strong);
  c[ImGuiCol_Header] = v4(t.accent_strong);
  c[ImGuiCol_TextSelectedBg] = v4(t.accent_strong);
  c[ImGuiCol_CheckMark] = v4(t.accent_bright);
  c[ImGuiCol_SliderGrabActive] = v4(t.accent_bright);
  c[ImGuiCol_TitleBgActive] = v4(t.accent_strong);
  s.FrameBorderSize = 1.f;
  s.FrameRounding = 2.f;
  s.GrabRounding = 2.f;
  s.WindowRounding = 6.f;
  s.PopupRounding = 6.f;
  s.ChildRounding = 0.f;
  return s;
}

std::optional<WindowGeometry> window_geometry(const platform::Shell& shell) {
  auto g = shell.geometry();
  if (!g) return std::nullopt;
  WindowGeometry w;
  w.monitor_width = g->monitor_size.x;
  w.monitor_height = g->monitor_size.y;
  w.inner_width = g->inner_size.x;
  w.inner_height = g->inner_size.y;
  if (g->outer_size) {
    w.chrome_width = std::max(0.f, g->outer_size->x - g->inner_size.x);
    w.chrome_height = std::max(0.f, g->outer_size->y - g->inner_size.y);
  } else {
    w.chrome_width = 0;
    w.chrome_height = 32;
  }
  w.maximized = g->maximized;
  return w;
}

bool window_exceeds_monitor(const WindowGeometry& g) {
  if (g.maximized) return false;
  return g.inner_width + g.chrome_width > g.monitor_width || g.inner_height + g.chrome_height + 48 > g.monitor_height;
}

std::optional<std::string> schema_default_dir(const nlohmann::json& schema) {
  const nlohmann::json* node = &schema;
  for (const char* key : {"start_recording", "fields", "dir"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_object()) return std::nullopt;
  auto it = node->find("default");
  if (it == node->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---------------------------------------------------------------- construction

std::unique_ptr<PlexaApp> PlexaApp::make_with(const std::function<backend::Backend()>& make_backend) {
  // The record form comes first, then the backend handle with its threads.
  auto start = ui::views::record::prefs::start_form(ui::views::record::prefs::RecordPrefsStore::load());
  std::unique_ptr<PlexaApp> app(new PlexaApp());
  app->record_form = start.form;
  app->saved_record_form = start.form.snapshot();
  app->hydrate_pending = start.hydrate_pending;
  app->backend = make_backend();
  app->pinned_apps = ui::views::apps::default_pinned_apps();
  return app;
}

std::unique_ptr<PlexaApp> PlexaApp::make_default() { return make_with(&backend::Backend::create); }

std::unique_ptr<PlexaApp> PlexaApp::app_creator(platform::CreationContext& cc) {
  // This build has no image content, so there are no image loaders to install.
  ui::fonts::install(*ImGui::GetIO().Fonts);
  auto app = make_default();
  if (cc.storage) {
    if (auto text = cc.storage->get_string(kUiPrefsKey)) {
      if (auto prefs = UiPrefs::parse(*text)) {
        prefs->apply_to(*app);
      } else {
        logging::warn(kTarget, "UI preferences blob in the toolkit storage is unreadable ({}); using defaults",
                      prefs.error());
      }
    }
  }
  app->sync_theme();
  state::write_state(app->backend.state)->repaint_ctx = cc.shell.repaint_handle();
  return app;
}

void UiPrefs::apply_to(PlexaApp& app) const {
  app.is_dark_mode = is_dark_mode;
  app.light_variant = light_variant;
  app.sidebar_expanded = sidebar_expanded;
  app.connect_subtab = connect_subtab;
  app.show_diagnostics_footer = show_diagnostics_footer;
  app.chat_open = chat_open;
  app.chat_placement = chat_placement;
  app.skipped_plexa_version = skipped_plexa_version;
  app.pinned_apps = pinned_apps;
  state::write_state(app.backend.state)->selected_templates = selected_templates;
}

UiPrefs PlexaApp::current_prefs() const {
  UiPrefs p;
  p.is_dark_mode = is_dark_mode;
  p.sidebar_expanded = sidebar_expanded;
  p.connect_subtab = connect_subtab;
  p.show_diagnostics_footer = show_diagnostics_footer;
  p.skipped_plexa_version = skipped_plexa_version;
  p.chat_open = chat_open;
  p.chat_placement = chat_placement;
  p.light_variant = light_variant;
  p.pinned_apps = pinned_apps;
  p.selected_templates = state::read_state(backend.state)->selected_templates;
  return p;
}

void PlexaApp::sync_theme() {
  theme = Theme::build(is_dark_mode, light_variant);
  prepared_visuals = visuals_for(theme);
  visuals_pending = true;
  state::write_state(backend.state)->theme_mode = is_dark_mode ? "dark" : "light";
}

void PlexaApp::save(platform::Storage& storage) {
  std::string text;
  try {
    text = current_prefs().to_json();
  } catch (const std::exception& e) {
    logging::warn(kTarget, "UI prefs serialize failed: {}", e.what());
    return;
  }
  storage.set_string(kUiPrefsKey, std::move(text));
}

void PlexaApp::on_exit() {
  // A form edit still waiting for its debounce (or a failed save) is written now.
  if (record_form.snapshot() != saved_record_form) {
    ui::views::record::prefs::RecordPrefsStore::save(record_form);
  }
  state::request_shutdown();
}

std::array<float, 4> PlexaApp::clear_color() const { return {12 / 255.f, 12 / 255.f, 12 / 255.f, 180 / 255.f}; }

// ---------------------------------------------------------------- frame steps

void PlexaApp::try_hydrate_record_form_from_schema() {
  if (!hydrate_pending) return;
  std::optional<std::string> dir;
  {
    auto st = state::read_state(backend.state);
    if (!st->connection.is_connected || !st->command_schema || !st->command_schema->is_object()) return;
    dir = schema_default_dir(*st->command_schema);
  }
  if (!dir) return;
  if (blank(record_form.directory)) record_form.directory = *dir;
  hydrate_pending = false;
}

void PlexaApp::autosave_record_form(state::Instant now) {
  RecordPrefs snap = record_form.snapshot();
  if (snap == saved_record_form) {
    record_form_dirty_since.reset();
    return;
  }
  if (!record_form_dirty_since) record_form_dirty_since = now;
  if (now < *record_form_dirty_since || now - *record_form_dirty_since < 750ms) return;
  auto outcome = ui::views::record::prefs::RecordPrefsStore::save(record_form);
  if (outcome == ui::views::record::prefs::SaveOutcome::Failed) {
    // Stays dirty: the next autosave (and the exit) tries again.
    record_form_dirty_since = now;
    return;
  }
  saved_record_form = snap;
  record_form_dirty_since.reset();
}

void PlexaApp::publish_active_view() {
  const auto& d = ui::sidebar::descriptor(route);
  std::string label(d.label);
  bool apps = route == Route::Apps;
  bool convert = route == Route::Convert;
  {
    auto st = state::read_state(backend.state);
    if (st->active_view == label && st->apps_view_active == apps && st->convert_view_active == convert) return;
  }
  logging::debug(kTarget, "active view: {}", label);
  auto st = state::write_state(backend.state);
  if (st->active_view != label) st->view_state.clear();
  st->apps_view_active = apps;
  st->convert_view_active = convert;
  st->active_view = std::move(label);
}

void PlexaApp::handle_shortcuts(platform::Shell&) {
  ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl) return;
  auto pressed = [](int key) { return ImGui::IsKeyPressed(key, false); };
  bool free_keys = !io.WantCaptureKeyboard && !io.WantTextInput;
  if (free_keys && !io.KeyShift && !io.KeyAlt) {
    for (const auto& d : ui::sidebar::route_table()) {
      if (d.shortcut_key != 255 && d.route != 255 && pressed(d.shortcut_key)) {
        route = static_cast<Route>(d.route);
        break;
      }
    }
    if (pressed(GLFW_KEY_B)) sidebar_expanded = !sidebar_expanded;
  }
  if (io.KeyShift && !io.KeyAlt && pressed(GLFW_KEY_D)) is_dark_mode = !is_dark_mode;
  if (io.KeyShift && !io.KeyAlt && pressed(GLFW_KEY_T)) {
    if (is_dark_mode) {
      is_dark_mode = false;
    } else {
      light_variant = light_variant == LightVariant::Crisp4 ? LightVariant::Crisp2 : LightVariant::Crisp4;
    }
  }
  if (io.KeyAlt && !io.KeyShift && pressed(GLFW_KEY_D)) {
    diagnostics_open = !diagnostics_open;
    if (diagnostics_open) diagnostics.invalidate();
  }
}

void PlexaApp::apply_ui_reset(platform::Shell& shell) {
  auto requested = shell.temp().take<bool>(ui::views::viewer::ui_reset_request_id());
  if (!requested || !*requested) return;
  logging::info(kTarget, "UI reset to defaults requested via viewer settings modal");
  UiPrefs{}.apply_to(*this);
  route = Route::Connect;
  sync_theme();
  shell.temp().insert(ui::views::viewer::viewer_settings_reset_id(), true);
  if (const auto& dirs = paths::project_dirs()) {
    auto file = dirs->config_dir / "plexa_ui_viewer_prefs.json";
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      if (std::filesystem::remove(file, ec)) {
        logging::info(kTarget, "viewer prefs file {} removed", paths::to_lossy_string(file));
      } else {
        logging::warn(kTarget, "viewer prefs file {} could not be removed: {}", paths::to_lossy_string(file),
                      ec.message());
      }
    }
  }
  auto g = window_geometry(shell);
  if (!g || (g->chrome_width + 1280 <= g->monitor_width && g->chrome_height + 800 + 48 <= g->monitor_height)) {
    shell.restore(ImVec2(1280, 800), ImVec2(100, 100));
  } else {
    shell.maximize();
  }
}

void PlexaApp::render_detached_viewers(platform::Shell& shell) {
  std::vector<std::string> closed;
  ImGuiStyle style = ImGui::GetStyle();
  for (const auto& key : detached_viewers) {
    platform::ExtraWindowOptions opts{"Viewer \u2014 " + key, ImVec2(960, 640), ImVec2(480, 360), "CorvanaPlexa"};
    bool close = shell.show_extra_window("viewer:" + key, opts, [&] {
      ImGui::GetStyle() = style;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ui::layout::PanelStyle ps{theme.panel_bg, {}, std::nullopt, true, false, ImVec2(720, 0)};
      ui::layout::begin_panel("##detached_viewer", {ImVec2(0, 0), ImGui::GetIO().DisplaySize}, ps);
      ImGui::PushID("detached_viewer");
      ImGui::PushID(key.c_str());
      ui::views::viewer::screen::view::page::show(shell, theme, backend, key);
      ImGui::PopID();
      ImGui::PopID();
      ui::layout::end_panel();
    });
    if (close) closed.push_back(key);
  }
  for (const auto& k : closed) std::erase(detached_viewers, k);
}

void PlexaApp::render_chat_window(platform::Shell& shell) {
  ImGuiStyle style = ImGui::GetStyle();
  bool open = true;
  platform::ExtraWindowOptions opts{"Ask Mirel \u2014 Corvana Plexa", ImVec2(460, 720), ImVec2(360, 480), "CorvanaPlexa"};
  bool close = shell.show_extra_window("chat", opts, [&] {
    ImGui::GetStyle() = style;
    ui::layout::PanelStyle ps{theme.panel_bg, {10, 18, 10, 10}, std::nullopt, false, true, ImVec2(0, 0)};
    ui::layout::begin_panel("##chat_window", {ImVec2(0, 0), ImGui::GetIO().DisplaySize}, ps);
    ui::views::chat::show(theme, backend, chat_ui, open, chat_placement);
    ui::layout::end_panel();
  });
  if (close || !open) chat_open = false;
}

void PlexaApp::logic(platform::Shell& shell) {
  if (auto queue = shell.temp().take<ui::views::viewer::ToggleQueue>(ui::views::viewer::toggle_queue_id())) {
    for (const auto& key : *queue) {
      auto it = std::find(detached_viewers.begin(), detached_viewers.end(), key);
      if (it != detached_viewers.end()) {
        detached_viewers.erase(it);
      } else {
        detached_viewers.push_back(key);
      }
    }
  }
  render_detached_viewers(shell);
  if (chat_open && chat_placement == ChatPlacement::Detached) render_chat_window(shell);
}

void PlexaApp::ui(platform::Shell& shell) {
  namespace layout = ui::layout;
  // 1-3: record form from the schema, first-frame geometry, prepared visuals.
  try_hydrate_record_form_from_schema();
  if (geometry_check_pending) {
    if (auto g = window_geometry(shell)) {
      geometry_check_pending = false;
      if (window_exceeds_monitor(*g)) {
        logging::info(kTarget, "window {}x{} does not fit monitor {}x{} (logical); maximising", g->inner_width,
                      g->inner_height, g->monitor_width, g->monitor_height);
        shell.maximize();
      }
    }
  }
  if (visuals_pending) {
    ImGui::GetStyle() = prepared_visuals;
    visuals_pending = false;
  }

  // 4: one read scope for everything the banners and the side bar need.
  bool was_dark = is_dark_mode;
  LightVariant was_variant = light_variant;
  bool sources_present = false, recording = false;
  banners::BannerInputs in;
  std::optional<std::string> latest_version;
  {
    auto st = state::read_state(backend.state);
    sources_present = st->devices_info.is_object() && !st->devices_info.empty();
    recording = st->is_recording;
    in.is_connected = st->connection.is_connected;
    in.backend_offline_since = st->connection.backend_offline_since;
    in.ui_command_error = st->ui_command_error;
    in.db_poller_error = st->db_poller_error;
    in.heartbeat_degraded = st->heartbeat_degraded;
    in.recording_free_bytes = st->recording_free_bytes;
    in.recording_bytes_per_sec = st->recording_bytes_per_sec;
    for (const auto& t : st->firmware_state.tracks) {
      if (t.state.kind != state::FirmwareTrackState::Kind::Transferring) {
        in.firmware_track = t;
        break;
      }
    }
    latest_version = st->latest_version;
  }

  // 5-7: idle repaint, active view, shortcuts.
  const auto& desc = ui::sidebar::descriptor(route);
  shell.request_repaint_after(std::chrono::milliseconds(desc.idle_repaint_ms));
  publish_active_view();
  handle_shortcuts(shell);
  bool chat_open_at_start = chat_open;
  ChatPlacement placement_at_start = chat_placement;

  ImGuiIO& io = ImGui::GetIO();
  layout::Remaining area({ImVec2(0, 0), io.DisplaySize});

  // 8: side bar.
  {
    float w = sidebar_expanded ? 220.f : 65.f;
    layout::PanelStyle ps{theme.sidebar_bg, {10, 10, 20, 20}, theme.border, false, false, {}};
    layout::begin_panel("##sidebar", area.take_left(w), ps);
    ui::sidebar::show(shell, theme, route, sidebar_expanded, is_dark_mode, chat_open, recording, sources_present);
    layout::end_panel();
  }
  // 9: theme follows the side bar's toggle at once.
  if (is_dark_mode != was_dark || light_variant != was_variant) sync_theme();

  // 10: banners.
  std::vector<banners::BannerAction> clicked;
  for (const auto& spec : banners::build_banners(in, banner_strings, state::Clock::now())) {
    auto [fill, fg] = ui::components::banner::colours(theme, spec.kind);
    layout::PanelStyle ps{fill, {12, 12, 5, 5}, std::nullopt, false, false, {}};
    layout::begin_panel(("##banner_" + spec.id).c_str(), area.take_top(ui::components::banner::height()), ps);
    if (ui::components::banner::show(theme, spec)) clicked.push_back(spec.action);
    layout::end_panel();
  }
  for (const auto& action : clicked) banners::apply_action(backend.state, action);

  // 11: update banner.
  if (auto latest = banners::update_banner_version(banners::fake_latest(), latest_version, update_banner_dismissed,
                                                   skipped_plexa_version)) {
    Color32 amber = ui::components::update_banner::amber(theme);
    layout::PanelStyle ps{ui::colors::mix(theme.panel_bg, amber, 0.16f), {12, 12, 8, 8}, amber, false, false, {}};
    layout::begin_panel("##update_banner", area.take_top(40.f), ps);
    auto action = ui::components::update_banner::show(theme, PLEXA_VERSION, *latest);
    layout::end_panel();
    if (action == ui::components::update_banner::UpdateBannerAction::OpenDownloads) {
      const char* env = std::getenv("PLEXA_DOWNLOADS_URL");
      std::string url = backend::zmq_client::telemetry::downloads_base(
                            env ? std::optional<std::string_view>(env) : std::nullopt) + "/";
      if (auto r = platform::open_url(url); !r) logging::warn(kTarget, "failed to open downloads page: {}", r.error());
      update_banner_dismissed = true;
    } else if (action == ui::components::update_banner::UpdateBannerAction::RemindLater) {
      update_banner_dismissed = true;
    } else if (action == ui::components::update_banner::UpdateBannerAction::SkipVersion) {
      skipped_plexa_version = *latest;
      update_banner_dismissed = true;
    }
  }

  // 12: diagnostics footer.
  bool footer_clicked = false;
  if (show_diagnostics_footer) {
    bool connected = false, offline = false, degraded = false, rec = false, debug = false;
    std::size_t devices = 0;
    {
      auto st = state::read_state(backend.state);
      connected = st->connection.is_connected;
      offline = st->connection.backend_offline_since.has_value();
      degraded = st->heartbeat_degraded.has_value();
      rec = st->is_recording;
      debug = st->debug_mode;
      devices = st->devices_info.is_object() ? st->devices_info.size() : 0;
    }
    auto status = ui::components::diagnostics::footer_status(connected, offline, degraded);
    auto port = ui::components::diagnostics::cached_socket_port();
    layout::PanelStyle ps{theme.strip_bg, {0, 0, 1, 1}, std::nullopt, false, false, {}};
    layout::begin_panel("##diagnostics_footer", area.take_bottom(20.f), ps);
    footer_clicked = ui::components::diagnostics::render_footer(theme, status, port, devices, rec, debug);
    layout::end_panel();
  }

  // 13: page header.
  if (desc.title) {
    layout::PanelStyle ps{theme.panel_bg, {22, 22, 18, 0}, std::nullopt, false, false, {}};
    layout::begin_panel("##page_header", area.take_top(92.f), ps);
    {
      ui::fonts::Scope f(ui::fonts::Family::RobotoMedium, 29);
      ImGui::TextColored(theme.text.vec4(), "%.*s", static_cast<int>(desc.title->size()), desc.title->data());
    }
    if (desc.subtitle) {
      ImGui::Dummy(ImVec2(1, 4));
      ui::fonts::Scope f(ui::fonts::Family::Proportional, 14);
      ImGui::TextColored(theme.text_muted.vec4(), "%.*s", static_cast<int>(desc.subtitle->size()),
                         desc.subtitle->data());
    }
    layout::end_panel();
  }

  // 14: docked chat panel.
  if (chat_open && chat_placement == ChatPlacement::DockedRight) {
    layout::PanelStyle ps{theme.panel_bg, {10, 18, 10, 10}, theme.border, false, true, {}};
    layout::begin_panel("##chat_docked", area.take_right(std::clamp(380.f, 290.f, 770.f)), ps);
    ui::views::chat::show(theme, backend, chat_ui, chat_open, chat_placement);
    layout::end_panel();
  }

  // 15: central panel and the page.
  {
    float margin = std::clamp(std::round(desc.content_margin), -128.f, 127.f);
    layout::PanelStyle ps{theme.panel_bg, {margin, margin, margin, margin}, std::nullopt, true, !desc.self_scrolling,
                          ImVec2(desc.min_width, desc.min_height)};
    layout::begin_panel("##central", area.rest(), ps);
    ImGui::Dummy(ImVec2(desc.min_width, std::max(desc.min_height, 1.f)));
    ImGui::SetCursorPos(ImVec2(margin, margin));
    switch (route) {
      case Route::Connect: ui::views::connect::show(theme, backend, connect_subtab); break;
      case Route::Record: ui::views::record::screen::view::show(theme, backend, record_form, route); break;
      case Route::View: ui::views::viewer::screen::view::page::show(shell, theme, backend, std::nullopt); break;
      case Route::Apps: ui::views::apps::view::show(theme, backend, pinned_apps); break;
      case Route::Folders: ui::views::folders::show(theme, backend); break;
      case Route::Convert: ui::views::convert::show(theme, backend); break;
      case Route::Resources: ui::views::resources::show(theme, backend); break;
    }
    layout::end_panel();
  }

  // 16-18.
  if (chat_open != chat_open_at_start || chat_placement != placement_at_start) shell.request_repaint();
  autosave_record_form(state::Clock::now());
  apply_ui_reset(shell);

  // 19-20: diagnostics window.
  if (diagnostics_open) {
    LightVariant before = light_variant;
    diagnostics.show(shell, theme, backend, diagnostics_open, show_diagnostics_footer, light_variant);
    if (light_variant != before) sync_theme();
  }
  if (footer_clicked) {
    diagnostics_open = !diagnostics_open;
    if (diagnostics_open) diagnostics.invalidate();
  }
}

}  // namespace plexa::app
