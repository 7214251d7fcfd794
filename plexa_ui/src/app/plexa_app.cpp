/*
 * Builds the application object, turns its theme into ImGui colours, and saves two separate sets
 * of preferences. Start-up loads the record form, makes the backend, applies the stored UI
 * preferences and only then builds the theme from them. While the program runs, the record form is
 * compared with its last saved snapshot and written after a delay, while the UI preferences go as
 * one text into the shell's storage. State shared with the backend threads is reached through read
 * and write guards that are held briefly.
 */
#include "app/plexa_app.hpp"

#include "logging/log.hpp"
#include "state/state.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"
#include "ui/image/image.hpp"
#include "util/json_field.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace plexa::app {

namespace {

constexpr const char* kTarget = "plexa_ui::app";
using namespace std::chrono_literals;

ImVec4 v4(theme::Color32 c) { return c.vec4(); }

// Text made only of whitespace counts as empty, so a directory of a few spaces can still be filled
// from the schema.
bool blank(const std::string& s) { return util::trim(s).empty(); }

}  // namespace

// ---------------------------------------------------------------- visuals and geometry

ImGuiStyle visuals_for(const theme::Theme& t) {
  // Works on a local style and returns it; ImGui's current style is not touched here. sync_theme
  // keeps the result in prepared_visuals.
  ImGuiStyle s;
  if (t.dark) {
    ImGui::StyleColorsDark(&s);
  } else {
    ImGui::StyleColorsLight(&s);
  }
  ImVec4* c = s.Colors;
  // Every colour from the theme: the stock ones are blue and would show inside the teal theme.
  const theme::Palette p = theme::Palette::from_theme(t);
  // Scales the colour's own alpha instead of replacing it: a factor of 0.5 turns an alpha of 0.8
  // into 0.4, and a fully transparent theme colour stays transparent.
  auto alpha = [](theme::Color32 col, float a) {
    ImVec4 v = col.vec4();
    v.w *= a;
    return v;
  };
  const ImVec4 clear(0, 0, 0, 0);
  c[ImGuiCol_Text] = v4(t.text);
  // The hint of every empty text field: the muted text reads on the field fill, the faint one does not.
  c[ImGuiCol_TextDisabled] = v4(t.text_muted);
  c[ImGuiCol_WindowBg] = v4(t.panel_bg);
  c[ImGuiCol_ChildBg] = clear;
  c[ImGuiCol_PopupBg] = v4(t.strip_bg);
  c[ImGuiCol_Border] = v4(t.border);
  c[ImGuiCol_BorderShadow] = clear;
  c[ImGuiCol_FrameBg] = v4(t.input_bg);
  c[ImGuiCol_FrameBgHovered] = v4(t.accent_soft);
  c[ImGuiCol_FrameBgActive] = v4(t.accent_strong);
  c[ImGuiCol_TitleBg] = v4(t.strip_bg);
  // Title text is the theme's text colour: on the light theme the dark accent would swallow it.
  c[ImGuiCol_TitleBgActive] = v4(t.dark ? t.accent_strong : t.surface_alt);
  c[ImGuiCol_TitleBgCollapsed] = v4(t.strip_bg);
  c[ImGuiCol_MenuBarBg] = v4(t.strip_bg);
  c[ImGuiCol_ScrollbarBg] = clear;
  c[ImGuiCol_ScrollbarGrab] = v4(t.border);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(t.border_strong);
  c[ImGuiCol_ScrollbarGrabActive] = v4(t.accent);
  c[ImGuiCol_CheckMark] = v4(t.accent_bright);
  c[ImGuiCol_SliderGrab] = v4(t.accent);
  c[ImGuiCol_SliderGrabActive] = v4(t.accent_bright);
  c[ImGuiCol_Button] = v4(t.surface_alt);
  c[ImGuiCol_ButtonHovered] = v4(t.accent_soft);
  c[ImGuiCol_ButtonActive] = v4(t.accent_strong);
  c[ImGuiCol_Header] = v4(t.accent_strong);
  c[ImGuiCol_HeaderHovered] = v4(t.accent_soft);
  c[ImGuiCol_HeaderActive] = v4(t.accent_strong);
  c[ImGuiCol_Separator] = v4(p.divider);
  c[ImGuiCol_SeparatorHovered] = v4(t.border_strong);
  c[ImGuiCol_SeparatorActive] = v4(t.accent);
  c[ImGuiCol_ResizeGrip] = alpha(t.border, 0.25f);
  c[ImGuiCol_ResizeGripHovered] = alpha(t.accent, 0.67f);
  c[ImGuiCol_ResizeGripActive] = v4(t.accent);
  c[ImGuiCol_Tab] = v4(t.surface_alt);
  c[ImGuiCol_TabHovered] = v4(t.accent_soft);
  c[ImGuiCol_TabActive] = v4(t.accent_strong);
  c[ImGuiCol_TabUnfocused] = v4(t.surface_alt);
  c[ImGuiCol_TabUnfocusedActive] = v4(t.surface);
  c[ImGuiCol_PlotLines] = v4(t.accent);
  c[ImGuiCol_PlotLinesHovered] = v4(t.accent_bright);
  c[ImGuiCol_PlotHistogram] = v4(t.accent);
  c[ImGuiCol_PlotHistogramHovered] = v4(t.accent_bright);
  c[ImGuiCol_TableHeaderBg] = v4(t.strip_bg);
  c[ImGuiCol_TableBorderStrong] = v4(t.border_strong);
  c[ImGuiCol_TableBorderLight] = v4(t.border);
  c[ImGuiCol_TableRowBg] = clear;
  c[ImGuiCol_TableRowBgAlt] = alpha(t.text, 0.04f);
  c[ImGuiCol_TextSelectedBg] = v4(t.accent_strong);
  c[ImGuiCol_DragDropTarget] = v4(t.accent_bright);
  c[ImGuiCol_NavHighlight] = v4(t.accent_bright);
  c[ImGuiCol_NavWindowingHighlight] = alpha(t.text, 0.7f);
  c[ImGuiCol_NavWindowingDimBg] = alpha(t.bg, 0.2f);
  c[ImGuiCol_ModalWindowDimBg] = alpha(t.bg, 0.35f);
  // The stock palette loaded at the top fills each entry first, so a colour that a newer ImGui
  // adds would silently keep its stock value. The changed count stops the build instead.
  static_assert(ImGuiCol_COUNT == 53, "a new style colour needs its theme colour here");
  s.FrameBorderSize = 1.f;
  // Runs after the assignments above, so its value wins wherever it sets the same field.
  ui::style::apply(s);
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
  // The chrome is the outer size minus the inner one, clamped at 0 so that an outer size reported
  // smaller than the inner cannot make the window look smaller than it is. Without an outer size,
  // a title bar 32 high and no side borders are assumed.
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

// A maximised window passes whatever its size. Otherwise the height must leave 48 spare besides
// the chrome, while the width needs no spare. For 1280x800 with chrome 0x32, the height needed is
// 800 + 32 + 48 = 880: too much for a 1366x768 monitor, but fine on 1920x1080. An exact fit is
// accepted.
bool window_exceeds_monitor(const WindowGeometry& g) {
  if (g.maximized) return false;
  return g.inner_width + g.chrome_width > g.monitor_width || g.inner_height + g.chrome_height + 48 > g.monitor_height;
}

std::optional<std::string> schema_default_dir(const nlohmann::json& schema) {
  // Walks down by pointer, so no part of the schema is copied. A missing key or a non-object on
  // the way gives none.
  const nlohmann::json* node = &schema;
  for (const char* key : {"start_recording", "fields", "dir"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  return util::json_text(*node, "default");
}

// ---------------------------------------------------------------- construction

std::unique_ptr<PlexaApp> PlexaApp::make_with(const std::function<backend::Backend()>& make_backend) {
  // The record form comes first, then the backend handle with its threads.
  auto start = ui::views::record::prefs::start_form(ui::views::record::prefs::RecordPrefsStore::load());
  // The constructor is private, which std::make_unique cannot reach, so the object is created with
  // new inside this member.
  std::unique_ptr<PlexaApp> app(new PlexaApp());
  app->record_form = start.form;
  // The baseline autosave_record_form and on_exit compare with. Starting equal to the loaded form
  // means that loading alone causes no save.
  app->saved_record_form = start.form.snapshot();
  app->hydrate_pending = start.hydrate_pending;
  app->backend = make_backend();
  return app;
}

std::unique_ptr<PlexaApp> PlexaApp::make_default() { return make_with(&backend::Backend::create); }

std::unique_ptr<PlexaApp> PlexaApp::app_creator(platform::CreationContext& cc) {
  // This build has no image content, so there are no image loaders to install.
  ui::fonts::install(*ImGui::GetIO().Fonts, cc.shell.content_scale());
  auto app = make_default();
  if (cc.storage) {
    // Without a stored text, or with one that parse rejects, the members keep their default
    // initialisers. A rejected text is never applied in part.
    if (auto text = cc.storage->get_string(kUiPrefsKey)) {
      if (auto prefs = UiPrefs::parse(*text)) {
        prefs->apply_to(*app);
      } else {
        logging::warn(kTarget, "UI preferences blob in the toolkit storage is unreadable ({}); using defaults",
                      prefs.error());
      }
    }
  }
  // Must follow apply_to, because it reads is_dark_mode and light_variant. It also runs when
  // nothing was stored, so the shared theme_mode is set in either case.
  app->sync_theme();
  state::write_state(app->backend.state)->repaint_ctx = cc.shell.repaint_handle();
  // The callback owns its own copy of the repaint handle and does not refer to cc, which belongs
  // to the caller.
  ui::image::loader().set_on_ready([h = cc.shell.repaint_handle()] { h.request_repaint(); });
  return app;
}

// The counterpart of current_prefs: a new preference has to be copied in both. One left out there
// would be written with its default at the next save; one left out here would be stored but not
// restored.
void UiPrefs::apply_to(PlexaApp& app) const {
  app.is_dark_mode = is_dark_mode;
  app.light_variant = light_variant;
  app.sidebar_expanded = sidebar_expanded;
  app.connect.subtab = connect_subtab;
  app.show_diagnostics_footer = show_diagnostics_footer;
  app.chat.open = chat_open;
  app.chat.placement = chat_placement;
  app.skipped_plexa_version = skipped_plexa_version;
  app.apps.pinned_apps = pinned_apps;
  // The templates live in the shared state, so this needs the write guard, unlike the plain
  // members above.
  state::write_state(app.backend.state)->selected_templates = selected_templates;
}

UiPrefs PlexaApp::current_prefs() const {
  UiPrefs p;
  p.is_dark_mode = is_dark_mode;
  p.sidebar_expanded = sidebar_expanded;
  p.connect_subtab = connect.subtab;
  p.show_diagnostics_footer = show_diagnostics_footer;
  p.skipped_plexa_version = skipped_plexa_version;
  p.chat_open = chat.open;
  p.chat_placement = chat.placement;
  p.light_variant = light_variant;
  p.pinned_apps = apps.pinned_apps;
  p.selected_templates = state::read_state(backend.state)->selected_templates;
  return p;
}

// Call after each change of is_dark_mode or light_variant. The order matters: palette and visuals
// are both derived from the new theme. visuals_pending marks the prepared style as not yet
// applied.
void PlexaApp::sync_theme() {
  theme = theme::Theme::build(is_dark_mode, light_variant);
  palette = theme::Palette::from_theme(theme);
  prepared_visuals = visuals_for(theme);
  visuals_pending = true;
  state::write_state(backend.state)->theme_mode = is_dark_mode ? "dark" : "light";
}

void PlexaApp::save(platform::Storage& storage) {
  std::string text;
  try {
    text = current_prefs().to_json();
  } catch (const std::exception& e) {
    // Serialising can throw, for example when a string is not valid UTF-8. Returning here leaves
    // the previously stored text in place.
    logging::warn(kTarget, "UI prefs serialize failed: {}", e.what());
    return;
  }
  storage.set_string(kUiPrefsKey, std::move(text));
}

void PlexaApp::note_prefs_save(std::optional<std::string>& slot, std::optional<std::string> error, state::Instant now) {
  // Read before the slot is overwritten, because slot refers to one of these two members. If both
  // kinds fail and one recovers, the other still counts as failing and no time is set; when the
  // second recovers, now is recorded. A success with no failure before it leaves the recorded time
  // alone.
  const bool was_failing = record_save_error || storage_save_error;
  slot = std::move(error);
  if (record_save_error || storage_save_error)
    prefs_saved_again_at.reset();
  else if (was_failing)
    prefs_saved_again_at = now;
}

void PlexaApp::on_exit() {
  // A form edit still waiting for its debounce (or a failed save) is written now.
  if (record_form.snapshot() != saved_record_form) { ui::views::record::prefs::RecordPrefsStore::save(record_form); }
  state::request_shutdown();
}

// The colour is 12/255, about 0.05, in each channel, with an alpha of 180/255, about 0.71.
std::array<float, 4> PlexaApp::clear_color() const { return {12 / 255.f, 12 / 255.f, 12 / 255.f, 180 / 255.f}; }

// ---------------------------------------------------------------- frame steps

void PlexaApp::try_hydrate_record_form_from_schema() {
  // Called repeatedly until it succeeds once: the flag stays set while there is no connection, no
  // schema object or no default in it. A directory already typed is kept, but the flag is still
  // cleared, so emptying the field later does not bring the default back.
  if (!hydrate_pending) return;
  std::optional<std::string> dir;
  {
    // The directory is copied out so that the read guard ends with this block, before the form is
    // changed.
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
    // An edit that was undone by hand ends the wait, so the next edit gets a full delay of its
    // own.
    record_form_dirty_since.reset();
    return;
  }
  if (!record_form_dirty_since) record_form_dirty_since = now;
  // The delay runs from the first call that saw a difference, not from the latest edit. With edits
  // at 0 ms and 600 ms, a call at 750 ms saves both, so steady typing cannot postpone the save for
  // ever.
  if (now < *record_form_dirty_since || now - *record_form_dirty_since < 750ms) return;
  // After a failure this second limit applies as well; further edits do not bring the retry
  // forward.
  if (record_save_retry_at && now < *record_save_retry_at) return;
  std::string why;
  auto outcome = ui::views::record::prefs::RecordPrefsStore::save(record_form, &why);
  if (outcome == ui::views::record::prefs::SaveOutcome::Failed) {
    // Stays dirty: retried after 0.75 s, 1.5 s, 3 s … up to a minute, and at exit. A folder that
    // stays unwritable is worth one warning, not one every retry.
    record_save_failures = record_save_failures == UINT32_MAX ? record_save_failures : record_save_failures + 1;
    // The counter stops at its maximum instead of wrapping, so it cannot come round to 1 and
    // repeat this warning.
    if (record_save_failures == 1)
      logging::warn(kTarget, "{}; retrying with growing delays (further failures logged at debug)", why);
    else
      logging::debug(kTarget, "{} (attempt {})", why, record_save_failures);
    // Failure 1 waits 750 ms, failure 2 waits 1.5 s, failure 7 waits 64 x 750 ms = 48 s. Failure 8
    // would give 96 s and is cut to 60 s below. Limiting the shift to 7 keeps it within the width
    // of the integer however long the failures last.
    auto delay = 750ms * (1u << std::min<std::uint32_t>(record_save_failures - 1, 7));
    record_save_retry_at = now + std::min<std::chrono::milliseconds>(delay, 60s);
    note_prefs_save(record_save_error, why, now);
    return;
  }
  note_prefs_save(record_save_error, std::nullopt, now);
  if (record_save_failures > 0)
    logging::info(kTarget, "record prefs saved after {} failed attempts", record_save_failures);
  record_save_failures = 0;
  record_save_retry_at.reset();
  // Any outcome other than Failed gets here. The snapshot from the start of the call becomes the
  // new baseline, and the failure count and both times are cleared so that the next edit starts
  // afresh.
  saved_record_form = snap;
  record_form_dirty_since.reset();
}

}  // namespace plexa::app
