// One frame of the main window (ui) and the extra windows between frames (logic), step by step.
#include "app/plexa_app.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "state/state.hpp"
#include "backend/zmq_client/telemetry.hpp"
#include "ui/colors.hpp"
#include "platform/storage.hpp"
#include "ui/components/banner.hpp"
#include "ui/components/layout_probe.hpp"
#include "ui/components/update_banner.hpp"
#include "ui/fonts.hpp"
#include "ui/layout.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/views/connect/rules.hpp"
#include "ui/views/record/record.hpp"
#include "viewer/prefs.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdlib>

namespace plexa::app {

namespace {

constexpr const char* kTarget = "plexa_ui::app";
using ui::sidebar::Route;
namespace layout = ui::layout;

// Chat panel width at the main window's right.
constexpr float kDockedChatWidth = std::clamp(380.f, 290.f, 770.f);
// Fits beside the expanded side bar and the docked chat in the smallest window (1024 - 220 - 380).
constexpr float kNarrowestPageWidth = 400.f;

}  // namespace

// Panels cut their rectangles from one shrinking area, so the order of the draw calls is the
// layout: side bar left, banners and update banner on top, footer at the bottom, header on top,
// chat on the right, and the page in what is left. Moving a call moves its panel.
void PlexaApp::ui(platform::Shell& shell) {
  try_hydrate_record_form_from_schema();
  check_window_fits(shell);
  apply_pending_visuals();
  // Taken before the shortcuts and the side bar, since both can change the theme fields. The one
  // comparison after draw_sidebar covers both, so the banners, header and page below are drawn
  // with the synced theme.
  const bool was_dark = is_dark_mode;
  const theme::LightVariant was_variant = light_variant;
  // read_frame_inputs puts storage_save_error into the banner inputs, so this has to run first for
  // whatever is noted here to show in the same frame.
  note_prefs_save(storage_save_error, platform::storage_write_error(), state::Clock::now());
  const FrameInputs in = read_frame_inputs();

  const auto& desc = ui::sidebar::descriptor(route);
  shell.request_repaint_after(std::chrono::milliseconds(desc.idle_repaint_ms));
  publish_active_view();
  handle_shortcuts(shell);
  // Kept for the comparison near the end. The side bar and the chat view are both handed chat
  // state, and a change made there comes after the space for the panels has been shared out, so
  // another frame is requested to lay the window out again.
  const bool chat_open_at_start = chat.open;
  const auto placement_at_start = chat.placement;

  layout::Remaining area({ImVec2(0, 0), ImGui::GetIO().DisplaySize});
  draw_sidebar(shell, area, in);
  // The theme follows the side bar's toggle (and the shortcuts) at once.
  if (is_dark_mode != was_dark || light_variant != was_variant) sync_theme();
  draw_banners(area, in.banners);
  draw_update_banner(area, in.latest_version);
  const bool footer_clicked = draw_footer(area);
  draw_page_header(area, desc);

  const ui::views::FrameContext ctx = frame_context(shell);
  draw_docked_chat(ctx, area);
  draw_page(ctx, area, desc);

  if (chat.open != chat_open_at_start || chat.placement != placement_at_start) shell.request_repaint();
  publish_data_shown(shell);
  autosave_record_form(state::Clock::now());
  apply_ui_reset(shell);
  draw_diagnostics(ctx, footer_clicked);
  ui::components::layout_probe::capture("main");
}

// New samples repaint at their own pace only where a shown window draws them; elsewhere the idle
// repaint of the route is enough.
void PlexaApp::publish_data_shown(platform::Shell& shell) {
  bool shown = route == ui::sidebar::Route::View && shell.main_window_shown();
  // The window id has to be built exactly as in draw_detached_viewers, or a visible viewer would
  // count as hidden. The key is dereferenced unchecked, so every entry in detached_viewers needs
  // viewer_key set.
  for (const auto& viewer : detached_viewers) shown = shown || shell.extra_window_shown("viewer:" + *viewer.viewer_key);
  auto& signal = *shell.repaint_handle().signal();
  if (shown != signal.data_shown()) logging::debug(kTarget, "live data repaints {}", shown ? "on" : "off");
  signal.set_data_shown(shown);
}

// Detach requests go first, so a viewer added by one gets its window in this same pass and a
// viewer removed by one is not drawn again. The chat gets a window here only when Detached;
// draw_docked_chat handles DockedRight, so the two never both draw it.
void PlexaApp::logic(platform::Shell& shell) {
  apply_detach_requests(shell);
  draw_detached_viewers(shell);
  if (chat.open && chat.placement == ui::views::chat::ChatPlacement::Detached) draw_chat_window(shell);
}

ui::views::FrameContext PlexaApp::frame_context(platform::Shell& shell) {
  return {shell, theme, palette, backend, route};
}

// ---------------------------------------------------------------- before drawing

void PlexaApp::check_window_fits(platform::Shell& shell) {
  if (!geometry_check_pending) return;
  // Without a known geometry the check stays pending and is tried again next frame. Once geometry
  // is there the flag is cleared whether or not the window fits, so a user who later shrinks or
  // moves the window is not overruled.
  auto g = window_geometry(shell);
  if (!g) return;
  geometry_check_pending = false;
  if (window_exceeds_monitor(*g)) {
    logging::info(kTarget, "window {}x{} does not fit monitor {}x{} (logical); maximising", g->inner_width,
                  g->inner_height, g->monitor_width, g->monitor_height);
    shell.maximize();
  }
}

void PlexaApp::apply_pending_visuals() {
  // Replaces the whole ImGui style at once, before the first panel of the frame begins, so one
  // frame does not mix two styles. Clearing the flag makes each prepared style apply once.
  if (!visuals_pending) return;
  ImGui::GetStyle() = prepared_visuals;
  visuals_pending = false;
}

// Copies what the side bar and banners need during one read of the shared state, so the values
// belong together and the panels can draw without keeping the state open.
PlexaApp::FrameInputs PlexaApp::read_frame_inputs() const {
  FrameInputs in;
  auto st = state::read_state(backend.state);
  // Null, an array or an empty object all count as no sources.
  in.sources_present = st->devices_info().is_object() && !st->devices_info().empty();
  in.recording = st->is_recording;
  in.banners.is_connected = st->connection.is_connected;
  in.banners.backend_offline_since = st->connection.backend_offline_since;
  in.banners.ui_command_error = st->ui_command_error;
  in.banners.db_poller_error = st->live.db_poller_error;
  in.banners.heartbeat_degraded = st->heartbeat_degraded;
  in.banners.recording_free_bytes = st->recording_free_bytes;
  in.banners.recording_bytes_per_sec = st->recording_bytes_per_sec;
  // Only the first track that is not transferring gets a banner. With tracks A transferring and B
  // and C not, B is shown and C waits; if all are transferring the field stays unset.
  for (const auto& t : st->firmware_state.tracks) {
    if (t.state.kind != state::FirmwareTrackState::Kind::Transferring) {
      in.banners.firmware_track = t;
      break;
    }
  }
  in.latest_version = st->latest_version;
  // A record save error hides a storage save error; the second shows only once the first is
  // cleared.
  in.banners.prefs_save_error = record_save_error ? record_save_error : storage_save_error;
  // Shown for a while once every kind saves again.
  in.banners.prefs_saved_again = prefs_saved_again_at && state::Clock::now() - *prefs_saved_again_at < kSavedAgainFor;
  in.banners.set_aside_generation = paths::set_aside_generation();
  return in;
}

// Runs before the shortcuts and the side bar in ui, so a route picked during a frame is published
// at the start of the next one.
void PlexaApp::publish_active_view() {
  const auto& d = ui::sidebar::descriptor(route);
  std::string label(d.label);
  bool apps_active = route == Route::Apps;
  bool convert_active = route == Route::Convert;
  {
    // The read comes first so that a frame where nothing changed never asks for write access. The
    // inner block ends the read before write_state begins; holding both at once on the same state
    // must be avoided.
    auto st = state::read_state(backend.state);
    if (st->active_view == label && st->apps_view_active == apps_active && st->convert_view_active == convert_active)
      return;
  }
  logging::debug(kTarget, "active view: {}", label);
  auto st = state::write_state(backend.state);
  // Compared before active_view is overwritten: the per-view state belongs to the old label and is
  // dropped only when the label really changes. The label is moved last because it is not usable
  // afterwards.
  if (st->active_view != label) st->view_state.clear();
  st->apps_view_active = apps_active;
  st->convert_view_active = convert_active;
  st->active_view = std::move(label);
}

namespace {

// ImGui 1.86 has no key ownership: a shortcut the shell took is made to read as held since long ago
// for the rest of the frame and until it is let go, so no page also takes its press or repeats.
bool take_shortcut(int key) {
  // The false turns off key repeat, so holding Ctrl+B folds the side bar once instead of
  // flickering.
  if (!ImGui::IsKeyPressed(key, false)) return false;
  // ImGui reports a press only while the duration is exactly 0, so a second query in this frame
  // fails. At 1e30 a float no longer changes when the frame time is added, so the repeat
  // calculation sees no time pass either. The key indexes the array directly and must lie within
  // it.
  ImGui::GetIO().KeysDownDuration[key] = 1e30f;
  return true;
}

}  // namespace

// Everything here needs Ctrl. The route keys and Ctrl+B also wait until no widget wants the
// keyboard, while the Shift and Alt combinations work even during text input. With both Shift and
// Alt held nothing matches.
void PlexaApp::handle_shortcuts(platform::Shell&) {
  ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl) return;
  bool free_keys = !io.WantCaptureKeyboard && !io.WantTextInput;
  if (free_keys && !io.KeyShift && !io.KeyAlt) {
    for (const auto& d : ui::sidebar::route_table()) {
      // Entries with 255 in either field are skipped. take_shortcut stands last because it
      // consumes the key, which must happen only for an entry that can be acted on.
      if (d.shortcut_key != 255 && d.route != 255 && take_shortcut(d.shortcut_key)) {
        route = static_cast<Route>(d.route);
        break;
      }
    }
    if (take_shortcut(GLFW_KEY_B)) sidebar_expanded = !sidebar_expanded;
  }
  if (io.KeyShift && !io.KeyAlt && take_shortcut(GLFW_KEY_D)) is_dark_mode = !is_dark_mode;
  if (io.KeyShift && !io.KeyAlt && take_shortcut(GLFW_KEY_T)) {
    // From dark mode the first press only returns to light and keeps the variant; later presses
    // switch it. Starting dark with Crisp2, three presses give light Crisp2, Crisp4, then Crisp2
    // again. Any variant other than Crisp4 moves to Crisp4.
    if (is_dark_mode) {
      is_dark_mode = false;
    } else {
      light_variant =
          light_variant == theme::LightVariant::Crisp4 ? theme::LightVariant::Crisp2 : theme::LightVariant::Crisp4;
    }
  }
  if (io.KeyAlt && !io.KeyShift && take_shortcut(GLFW_KEY_D)) toggle_diagnostics();
}

// ---------------------------------------------------------------- the main window's panels

void PlexaApp::draw_sidebar(platform::Shell& shell, layout::Remaining& area, const FrameInputs& in) {
  // Fixed before the side bar's content runs, so a fold by Ctrl+B, handled earlier, shows in this
  // frame, while a change made inside the bar shows in the next.
  float w = sidebar_expanded ? 220.f : 65.f;
  layout::PanelStyle ps{theme.sidebar_bg, {10, 10, 20, 20}, theme.border, false, false, {}};
  layout::begin_panel("##sidebar", area.take_left(w), ps);
  ui::sidebar::show(shell, theme, route, sidebar_expanded, is_dark_mode, chat.open, in.recording, in.sources_present);
  layout::end_panel();
}

void PlexaApp::draw_banners(layout::Remaining& area, const banners::BannerInputs& in) {
  // Clicks are gathered and applied after the loop, so the shared state does not change while the
  // stack of banners is still being drawn.
  std::vector<banners::BannerAction> clicked;
  for (const auto& spec : banners::build_banners(in, banner_strings, state::Clock::now())) {
    auto [fill, fg] = ui::components::banner::colours(theme, spec.kind);
    layout::PanelStyle ps{fill, {12, 12, 5, 5}, std::nullopt, false, false, {}};
    // The id becomes part of the panel name, so banners shown together need different ids. The
    // height is measured at the width left beside the side bar, and each banner is taken from the
    // top of the remainder, which stacks them downwards in build order.
    layout::begin_panel(("##banner_" + spec.id).c_str(),
                        area.take_top(ui::components::banner::height(spec, area.rest().width())), ps);
    if (ui::components::banner::show(theme, spec)) clicked.push_back(spec.action);
    layout::end_panel();
  }
  for (const auto& action : clicked) banners::apply_action(backend.state, action);
}

void PlexaApp::draw_update_banner(layout::Remaining& area, const std::optional<std::string>& latest_version) {
  namespace update_banner = ui::components::update_banner;
  // No version means no banner, and returning before take_top leaves its 40 units to the page. The
  // dismissed flag and the skipped version both go into this decision; the buttons below set them.
  auto latest = banners::update_banner_version(banners::fake_latest(), latest_version, update_banner_dismissed,
                                               skipped_plexa_version);
  if (!latest) return;
  theme::Color32 amber = update_banner::amber(theme);
  layout::PanelStyle ps{ui::colors::mix(theme.panel_bg, amber, 0.16f), {12, 12, 8, 8}, amber, false, false, {}};
  layout::begin_panel("##update_banner", area.take_top(40.f), ps);
  auto action = update_banner::show(theme, PLEXA_VERSION, *latest);
  layout::end_panel();
  if (action == update_banner::UpdateBannerAction::OpenDownloads) {
    std::string url = backend::zmq_client::telemetry::downloads_base_from_env() + "/";
    // A failed open is only logged; the banner is dismissed either way.
    if (auto r = platform::open_url(url); !r) logging::warn(kTarget, "failed to open downloads page: {}", r.error());
    update_banner_dismissed = true;
  } else if (action == update_banner::UpdateBannerAction::RemindLater) {
    update_banner_dismissed = true;
  } else if (action == update_banner::UpdateBannerAction::SkipVersion) {
    // Unlike the other two choices, skipping also records which version was turned down.
    skipped_plexa_version = *latest;
    update_banner_dismissed = true;
  }
}

// Returns whether the footer was clicked. The caller hands that to draw_diagnostics at the end of
// the frame instead of acting on it here. A hidden footer takes no space and reports no click.
bool PlexaApp::draw_footer(layout::Remaining& area) {
  namespace diag = ui::views::diagnostics;
  if (!show_diagnostics_footer) return false;
  bool connected = false, offline = false, degraded = false, rec = false, debug = false;
  std::size_t devices = 0;
  {
    auto st = state::read_state(backend.state);
    connected = st->connection.is_connected;
    offline = st->connection.backend_offline_since.has_value();
    degraded = st->heartbeat_degraded.has_value();
    rec = st->is_recording;
    debug = st->debug_mode;
    // size() on something other than an object would not be a device count, so such a value counts
    // as 0.
    devices = st->devices_info().is_object() ? st->devices_info().size() : 0;
  }
  auto status = diag::footer_status(connected, offline, degraded);
  auto port = diag::cached_socket_port();
  layout::PanelStyle ps{theme.strip_bg, {0, 0, 1, 1}, std::nullopt, false, false, {}};
  layout::begin_panel("##diagnostics_footer", area.take_bottom(20.f), ps);
  bool clicked = diag::render_footer(theme, status, port, devices, rec, debug);
  layout::end_panel();
  return clicked;
}

void PlexaApp::draw_page_header(layout::Remaining& area, const ui::sidebar::RouteDescriptor& desc) {
  // Without a title there is no header at all, even if a subtitle is set, and the page gets the
  // height instead.
  if (!desc.title) return;
  layout::PanelStyle ps{theme.panel_bg, {22, 22, 18, 0}, std::nullopt, false, false, {}};
  layout::begin_panel("##page_header", area.take_top(92.f), ps);
  {
    ui::fonts::Scope f(ui::fonts::Family::RobotoMedium, 29);
    // The text goes through a bounded format, so a percent sign in it is not read as a format and
    // no terminating zero is needed. The block around it ends the large font before the subtitle
    // picks its own.
    ImGui::TextColored(theme.text.vec4(), "%.*s", static_cast<int>(desc.title->size()), desc.title->data());
  }
  if (desc.subtitle) {
    ImGui::Dummy(ImVec2(1, 4));
    ui::fonts::Scope f(ui::fonts::Family::Proportional, 14);
    ImGui::TextColored(theme.text_muted.vec4(), "%.*s", static_cast<int>(desc.subtitle->size()), desc.subtitle->data());
  }
  layout::end_panel();
}

void PlexaApp::draw_docked_chat(const ui::views::FrameContext& ctx, layout::Remaining& area) {
  // Called after the header has taken its strip, so the chat sits below the header and narrows
  // only the page.
  if (!chat.open || chat.placement != ui::views::chat::ChatPlacement::DockedRight) return;
  layout::PanelStyle ps{theme.panel_bg, {10, 18, 10, 10}, theme.border, false, true, {}};
  layout::begin_panel("##chat_docked", area.take_right(kDockedChatWidth), ps);
  ui::views::chat::show(ctx, chat);
  layout::end_panel();
}

void PlexaApp::draw_page(const ui::views::FrameContext& ctx, layout::Remaining& area,
                         const ui::sidebar::RouteDescriptor& desc) {
  namespace views = ui::views;
  // Rounded to a whole number and held within -128 to 127: 22.5 becomes 23 and 300 becomes 127.
  float margin = std::clamp(std::round(desc.content_margin), -128.f, 127.f);
  // Every page lays out in the width it is given, beside the docked chat too: a route's own minimum
  // would push the page's right part (the newest signal, a card's end) behind a sideways scroll.
  // The floor is the narrowest panel the smallest window leaves (less the page's margins); Connect
  // narrows its cards and tables down to the width its table needs.
  float min_width = route == Route::Connect ? ui::views::connect::rules::min_page_width()
                                            : std::max(0.f, kNarrowestPageWidth - 2.f * std::max(margin, 0.f));
  // For a route other than Connect, a margin of 20 gives a minimum width of 400 - 40 = 360. A
  // negative margin counts as 0 there, so the minimum stays at 400.
  layout::PanelStyle ps{theme.panel_bg,       {margin, margin, margin, margin},  std::nullopt, true,
                        !desc.self_scrolling, ImVec2(min_width, desc.min_height)};
  layout::begin_panel("##central", area.rest(), ps);
  // There is no default case: a route missing here would show an empty panel, so a new route needs
  // its own line.
  switch (route) {
    case Route::Connect: views::connect::show(ctx, connect); break;
    case Route::Record: views::record::show(ctx, record_form, record_view); break;
    case Route::View: ui::views::viewer::show(ctx, view_page); break;
    case Route::Apps: views::apps::show(ctx, apps); break;
    case Route::Folders: views::folders::show(ctx, folders); break;
    case Route::Convert: views::convert::show(ctx, convert); break;
    case Route::Resources: views::resources::show(ctx, resources); break;
  }
  layout::end_panel();
}

// ---------------------------------------------------------------- after drawing

void PlexaApp::apply_ui_reset(platform::Shell& shell) {
  // Runs after the pages are drawn, so a reset asked for in the main window's viewer settings is
  // handled in the same frame. No entry and an entry holding false both mean no reset.
  auto requested = shell.temp().take<bool>(ui::views::viewer::ui_reset_request_id());
  if (!requested || !*requested) return;
  logging::info(kTarget, "UI reset to defaults requested via viewer settings modal");
  // Defaults go into the app's fields first; sync_theme has to follow, since the theme is derived
  // from fields that may just have changed.
  UiPrefs{}.apply_to(*this);
  route = Route::Connect;
  sync_theme();
  shell.temp().insert(ui::views::viewer::viewer_settings_reset_id(), true);
  viewer::prefs::remove_file_at(viewer::prefs::prefs_path());
  auto g = window_geometry(shell);
  // The default size plus window chrome must fit the monitor, with 48 spare in height. If the
  // default were 1280x800 and the chrome 0x30, the monitor would need 1280x878. An unknown
  // geometry is treated as fitting.
  if (!g || (g->chrome_width + kWindowSize.x <= g->monitor_width &&
             g->chrome_height + kWindowSize.y + 48 <= g->monitor_height)) {
    shell.restore(kWindowSize, ImVec2(100, 100));
  } else {
    shell.maximize();
  }
}

void PlexaApp::draw_diagnostics(const ui::views::FrameContext& ctx, bool footer_clicked) {
  if (diagnostics_open) {
    // The theme comparison in ui has already run by now, so a variant changed in this window needs
    // its own sync.
    theme::LightVariant before = light_variant;
    diagnostics.show(ctx, diagnostics_open, show_diagnostics_footer, light_variant);
    if (light_variant != before) sync_theme();
  }
  // Applied after the window had its turn, so one opened by this click first appears in the next
  // frame. If it is already open, the click closes it.
  if (footer_clicked) toggle_diagnostics();
}

void PlexaApp::toggle_diagnostics() {
  diagnostics_open = !diagnostics_open;
  // Only needed on the way to open. The footer click and Ctrl+Alt+D both come through here, so
  // neither can open the window without it.
  if (diagnostics_open) diagnostics.invalidate();
}

// ---------------------------------------------------------------- extra windows

void PlexaApp::apply_detach_requests(platform::Shell& shell) {
  auto queue = shell.temp().take<viewer::ToggleQueue>(ui::views::toggle_queue_id());
  if (!queue) return;
  // Each key is a toggle: a viewer that is already detached is removed, otherwise one is added.
  // The same key twice in one queue cancels out. This keeps one entry per key, which the window
  // ids rely on.
  for (const auto& key : *queue) {
    auto it = std::find_if(detached_viewers.begin(), detached_viewers.end(),
                           [&](const ui::views::viewer::PageState& v) { return v.viewer_key == key; });
    if (it != detached_viewers.end()) {
      detached_viewers.erase(it);
    } else {
      detached_viewers.push_back(ui::views::viewer::PageState{key});
    }
  }
}

void PlexaApp::draw_detached_viewers(platform::Shell& shell) {
  std::vector<std::string> closed;
  // Copied here and set again inside each callback, because GetStyle there may belong to another
  // ImGui context with a style of its own.
  ImGuiStyle style = ImGui::GetStyle();
  const ui::views::FrameContext ctx = frame_context(shell);
  for (auto& viewer : detached_viewers) {
    const std::string& key = *viewer.viewer_key;
    platform::ExtraWindowOptions opts{"Viewer \u2014 " + key, ImVec2(960, 640), ImVec2(480, 360), kStorageName};
    bool close = shell.show_extra_window("viewer:" + key, opts, [&] {
      ImGui::GetStyle() = style;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      // The window can be made 480 wide, but its content is still laid out at least 720 wide.
      layout::PanelStyle ps{theme.panel_bg, {}, std::nullopt, true, false, ImVec2(720, 0)};
      layout::begin_panel("##detached_viewer", {ImVec2(0, 0), ImGui::GetIO().DisplaySize}, ps);
      ImGui::PushID("detached_viewer");
      // With the key on the ID stack, equal widgets in two viewers get different ImGui IDs.
      ImGui::PushID(key.c_str());
      ui::views::viewer::show(ctx, viewer);
      ImGui::PopID();
      ImGui::PopID();
      layout::end_panel();
      ui::components::layout_probe::capture("viewer");
    });
    // Only noted here, as a copy of the key: erasing now would invalidate the running loop and the
    // reference to the key. The loop below does the removal.
    if (close) closed.push_back(key);
  }
  for (const auto& k : closed) {
    std::erase_if(detached_viewers, [&](const ui::views::viewer::PageState& v) { return v.viewer_key == k; });
  }
}

void PlexaApp::draw_chat_window(platform::Shell& shell) {
  ImGuiStyle style = ImGui::GetStyle();
  const ui::views::FrameContext ctx = frame_context(shell);
  platform::ExtraWindowOptions opts{"Ask Mirel \u2014 Corvana Plexa", ImVec2(460, 720), ImVec2(360, 480), kStorageName};
  bool close = shell.show_extra_window("chat", opts, [&] {
    ImGui::GetStyle() = style;
    layout::PanelStyle ps{theme.panel_bg, {10, 18, 10, 10}, std::nullopt, false, true, ImVec2(0, 0)};
    layout::begin_panel("##chat_window", {ImVec2(0, 0), ImGui::GetIO().DisplaySize}, ps);
    ui::views::chat::show(ctx, chat);
    layout::end_panel();
    ui::components::layout_probe::capture("chat");
  });
  if (close) {
    // Closing the window closes the chat itself and lets go of its pictures. The placement is left
    // alone, so nothing here docks the chat for the next time it opens.
    chat.open = false;
    ui::views::chat::release_pictures(chat);
  }
}

}  // namespace plexa::app
