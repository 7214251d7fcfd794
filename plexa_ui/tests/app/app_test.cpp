/*
 * Tests the application's start state, its stored interface preferences, the filling and autosave
 * of the record form, the style colours and the window fit check. Tests that need an application
 * build one through make_app, change its fields directly, call the step under test and read the
 * result from the application, the backend state, the log or a file. Autosave takes the time as an
 * argument, so minutes of frames run without waiting. The record preference file and the log
 * outlive a single application, so the autosave tests clear what they read first.
 */
#include "app/plexa_app.hpp"
#include "paths/paths.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/test_env.hpp"
#include "ui/views/viewer/panels/impedance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace plexa::app {
namespace {

using namespace std::chrono_literals;
namespace rp = ui::views::record::prefs;

// The application with a handle whose channels have no background threads behind them.
std::unique_ptr<PlexaApp> make_app() {
  // Overwrites an inherited value, since the autosave tests look their saved form up under this
  // profile name.
  setenv("CVPLEXA_PROFILE", "apptest", 1);
  return PlexaApp::make_with(&test::backend_without_threads);
}

TEST(AppStart, DefaultsWithoutStoredPreferences) {
  auto app = make_app();
  EXPECT_TRUE(app->is_dark_mode);
  EXPECT_TRUE(app->sidebar_expanded);
  EXPECT_EQ(app->route, ui::sidebar::Route::Connect);
  EXPECT_EQ(app->apps.pinned_apps, (std::set<std::string>{"Chatbot", "File Converter", "Viewer"}));
  EXPECT_TRUE(app->geometry_check_pending);
  // The form starts equal to its saved snapshot, so a fresh application has no edit to autosave.
  EXPECT_EQ(app->record_form.snapshot(), app->saved_record_form);
  app->sync_theme();
  EXPECT_EQ(state::read_state(app->backend.state)->theme_mode, "dark");
}

TEST(AppPrefs, StoredPreferencesRoundTripThroughStorage) {
  auto app = make_app();
  platform::Storage storage(test::temp_home() / "storage" / "CorvanaPlexa.json");
  // Only some keys are given, and "Classic" is not what comes back: the saved text below carries
  // "Crisp4", along with the default pinned apps and the other keys left out here.
  auto prefs = UiPrefs::parse(
      R"({"is_dark_mode":false,"sidebar_expanded":false,"connect_subtab":"SyntheticData","light_variant":"Classic",)"
      R"("selected_templates":{"dev":"template_x"}})");
  ASSERT_TRUE(prefs);
  prefs->apply_to(*app);
  app->sync_theme();
  EXPECT_EQ(state::read_state(app->backend.state)->selected_templates.at("dev"), "template_x");
  EXPECT_EQ(state::read_state(app->backend.state)->theme_mode, "light");
  EXPECT_FALSE(app->theme.dark);
  app->save(storage);
  ASSERT_TRUE(storage.flush());
  // A second Storage on the same file reads what the flush wrote, not what the first one holds in
  // memory.
  platform::Storage reread(storage.file());
  auto text = reread.get_string(kUiPrefsKey);
  ASSERT_TRUE(text);
  // The whole text is compared, so a new preference, a changed default or another key order fails
  // here.
  EXPECT_EQ(*text,
            R"({"is_dark_mode":false,"sidebar_expanded":false,"connect_subtab":"SyntheticData",)"
            R"("show_diagnostics_footer":false,"skipped_plexa_version":null,"chat_open":false,)"
            R"("chat_placement":"DockedRight","light_variant":"Crisp4","pinned_apps":["Chatbot","File Converter",)"
            R"("Viewer"],"selected_templates":{"dev":"template_x"}})");
}

TEST(AppRecordForm, HydratesOnceFromSchemaDefault) {
  auto app = make_app();
  app->hydrate_pending = true;
  // A directory of blanks counts as empty, so the schema default may replace it.
  app->record_form.directory = "  ";
  auto schema = nlohmann::json::parse(R"({"start_recording":{"fields":{"dir":{"default":"/srv/rec"}}}})");
  state::write_state(app->backend.state)->command_schema = schema;
  app->try_hydrate_record_form_from_schema();  // not connected yet
  // Without a connection the request has to stay pending, or the default would never be filled in
  // once the connection is up.
  EXPECT_TRUE(app->hydrate_pending);
  state::write_state(app->backend.state)->connection.is_connected = true;
  app->try_hydrate_record_form_from_schema();
  EXPECT_FALSE(app->hydrate_pending);
  EXPECT_EQ(app->record_form.directory, "/srv/rec");

  // A directory already entered wins over the schema default, yet the request is still used up, so
  // a later call cannot overwrite it.
  app->hydrate_pending = true;
  app->record_form.directory = "/mine";
  app->try_hydrate_record_form_from_schema();
  EXPECT_FALSE(app->hydrate_pending);
  EXPECT_EQ(app->record_form.directory, "/mine");
  // A default that is not a string gives no directory.
  EXPECT_FALSE(schema_default_dir(nlohmann::json::parse(R"({"start_recording":{"fields":{"dir":{"default":3}}}})")));
}

TEST(AppRecordForm, AutosaveDebouncesAndRetriesAFailedSave) {
  auto app = make_app();
  auto file = *rp::prefs_path();
  // A file left by an earlier test would satisfy the existence checks below.
  std::filesystem::remove(file);
  auto t0 = state::Clock::now();
  app->record_form.subject = "42";
  app->autosave_record_form(t0);
  // The first call notes when the form became dirty. At 700 ms the debounce is still running; by
  // 760 ms it has passed and the file is written.
  app->autosave_record_form(t0 + 700ms);
  EXPECT_FALSE(std::filesystem::exists(file));
  app->autosave_record_form(t0 + 760ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(rp::RecordPrefsStore::load_from(file)->profiles.at("apptest").subject, "42");
  EXPECT_FALSE(app->record_form_dirty_since);

  // A change undone within the debounce writes nothing.
  app->record_form.task = "rest";
  app->autosave_record_form(t0 + 800ms);
  // The form equals the saved snapshot again, so the next call clears the dirty mark instead of
  // letting the delay run out.
  app->record_form.task = "";
  app->autosave_record_form(t0 + 900ms);
  EXPECT_FALSE(app->record_form_dirty_since);

  // The configuration directory turns into a file: the save fails and stays pending.
  std::filesystem::remove_all(file.parent_path());
  test::write_file(file.parent_path(), "blocker");
  app->record_form.run = "3";
  app->autosave_record_form(t0 + 1s);
  // The edit is 800 ms old, so this call tries to save and fails; the dirty mark and the differing
  // snapshot are what keep the edit for a retry.
  app->autosave_record_form(t0 + 1s + 800ms);
  EXPECT_TRUE(app->record_form_dirty_since);
  EXPECT_NE(app->record_form.snapshot(), app->saved_record_form);
  // This leaves no directory at all, so the retry has to create it before writing. It comes 800 ms
  // after the failed attempt.
  std::filesystem::remove(file.parent_path());
  app->autosave_record_form(t0 + 2s + 600ms);
  EXPECT_FALSE(app->record_form_dirty_since);
  EXPECT_EQ(rp::RecordPrefsStore::load_from(file)->profiles.at("apptest").run, "3");
}

// A folder that stays unwritable: retries come further and further apart and warn once; the save
// that finally works is logged and a later failure warns again.
TEST(AppRecordForm, FailingSaveBacksOffAndWarnsOnce) {
  auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  auto app = make_app();
  auto file = *rp::prefs_path();
  std::filesystem::remove_all(file.parent_path());
  test::write_file(file.parent_path(), "blocker");
  test::clear_log();
  auto t0 = state::Clock::now();
  app->record_form.subject = "7";
  // Five minutes of frames, 100 ms apart.
  for (int i = 0; i <= 3000; ++i) app->autosave_record_form(t0 + i * 100ms);
  std::string log = test::log_text();
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_EQ(count(log, "retrying with growing delays"), 1u) << log;
  // 0.75 s, 1.5 s, 3 s … 48 s, then once a minute: 11 attempts in five minutes, not 400.
  std::size_t attempts = 1 + count(log, "(attempt ");
  // The first failure is counted by the added 1, the later ones by their attempt number in the
  // log. The range leaves room around the expected 11.
  EXPECT_GE(attempts, 9u) << log;
  EXPECT_LE(attempts, 12u) << log;
  EXPECT_TRUE(app->record_form_dirty_since);

  std::filesystem::remove(file.parent_path());
  auto t1 = t0 + 300s;
  // 610 steps of 100 ms cover 61 s, just over the longest delay of a minute, so one retry must
  // fall inside the loop whenever the last attempt was.
  for (int i = 1; i <= 610 && app->record_form_dirty_since; ++i) app->autosave_record_form(t1 + i * 100ms);
  EXPECT_FALSE(app->record_form_dirty_since) << "saved within a minute once the folder is writable";
  EXPECT_EQ(rp::RecordPrefsStore::load_from(file)->profiles.at("apptest").subject, "7");
  EXPECT_EQ(count(test::log_text(), "record prefs saved after "), 1u);

  // The next failure is a new streak: one warning again, retried 750 ms later.
  std::filesystem::remove_all(file.parent_path());
  test::write_file(file.parent_path(), "blocker");
  test::clear_log();
  // Lies past the 61 s the loop can reach, so the time handed to autosave never runs backwards.
  auto t2 = t1 + 100s;
  app->record_form.subject = "8";
  app->autosave_record_form(t2);
  app->autosave_record_form(t2 + 750ms);
  // The attempt at 750 ms failed, and this call is only 650 ms later, too early for a retry. The
  // call at 1500 ms is exactly 750 ms after the failure and saves.
  app->autosave_record_form(t2 + 1400ms);
  EXPECT_EQ(count(test::log_text(), " WARN "), 1u) << test::log_text();
  std::filesystem::remove(file.parent_path());
  app->autosave_record_form(t2 + 1500ms);
  EXPECT_FALSE(app->record_form_dirty_since);
}

// No stock ImGui colour survives in either theme: every style colour is a theme or palette colour
// (possibly with less alpha), or fully transparent.
TEST(AppVisuals, EveryStyleColourComesFromTheTheme) {
  for (const theme::Theme& t :
       {theme::Theme::dark_theme(), theme::Theme::light(), theme::Theme::build(false, theme::LightVariant::Crisp2)}) {
    const theme::Palette p = theme::Palette::from_theme(t);
    std::vector<ImVec4> allowed;
    for (theme::Color32 c : {t.sidebar_bg,
                             t.bg,
                             t.accent,
                             t.text,
                             t.text_muted,
                             t.surface,
                             t.surface_alt,
                             t.panel_bg,
                             t.card_bg,
                             t.strip_bg,
                             t.input_bg,
                             t.accent_strong,
                             t.accent_soft,
                             t.border_strong,
                             t.border,
                             t.accent_bright,
                             t.sidebar_text,
                             t.sidebar_hover,
                             t.sidebar_selected,
                             p.divider,
                             p.text_faint,
                             p.accent_text,
                             p.accent_hover,
                             p.accent_bg,
                             p.error,
                             p.warning})
      allowed.push_back(c.vec4());
    ImGuiStyle stock;
    // The stock style of the same brightness is the one to compare with, as ImGui's dark and light
    // defaults differ.
    if (t.dark)
      ImGui::StyleColorsDark(&stock);
    else
      ImGui::StyleColorsLight(&stock);
    const ImGuiStyle s = visuals_for(t);
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
      const ImVec4 c = s.Colors[i];
      if (c.w == 0.f) continue;
      // Red, green and blue must match exactly, so a blend of two theme colours fails; alpha may
      // be lower than the theme's but not higher.
      bool from_theme = std::any_of(allowed.begin(), allowed.end(), [&](const ImVec4& a) {
        return a.x == c.x && a.y == c.y && a.z == c.z && c.w <= a.w;
      });
      EXPECT_TRUE(from_theme) << ImGui::GetStyleColorName(i) << (t.dark ? " (dark)" : " (light)") << ": " << c.x << " "
                              << c.y << " " << c.z << " " << c.w;
    }
    // The ones that showed stock blue.
    for (int i : {ImGuiCol_Button, ImGuiCol_FrameBg, ImGuiCol_ScrollbarGrab, ImGuiCol_SliderGrab, ImGuiCol_Tab,
                  ImGuiCol_SeparatorHovered, ImGuiCol_ResizeGrip, ImGuiCol_NavHighlight}) {
      const ImVec4 a = s.Colors[i], b = stock.Colors[i];
      // Alpha is left out of the comparison, so a stock colour that was merely faded still fails.
      EXPECT_FALSE(a.x == b.x && a.y == b.y && a.z == b.z) << ImGui::GetStyleColorName(i);
    }
  }
}

TEST(AppVisuals, WindowTitlesReadOnEveryTheme) {
  // Turns a style colour back into 8-bit channels for the contrast function, clamped and rounded:
  // 0.5 becomes 128. Alpha is dropped, so the ratio is that of opaque colours.
  auto c32 = [](ImVec4 v) {
    auto b = [](float f) { return static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.f, 1.f) * 255.f)); };
    return theme::Color32::rgb(b(v.x), b(v.y), b(v.z));
  };
  for (bool dark : {false, true}) {
    const ImGuiStyle s = visuals_for(theme::Theme::build(dark, theme::LightVariant::Crisp4));
    // One text colour serves the active, inactive and collapsed title bars, so it has to reach the
    // ratio on each of them.
    for (int bg : {ImGuiCol_TitleBg, ImGuiCol_TitleBgActive, ImGuiCol_TitleBgCollapsed}) {
      double ratio = ui::views::viewer::panels::contrast_ratio(c32(s.Colors[ImGuiCol_Text]), c32(s.Colors[bg]));
      EXPECT_GE(ratio, 4.5) << ImGui::GetStyleColorName(bg) << (dark ? " (dark)" : " (light)");
    }
  }
}

TEST(AppGeometry, FitsMonitor) {
  // Window and monitor are the same size, so the extra 32 decides: 832 is more than 800 but fits
  // into 1000. Next, a monitor one unit too narrow is enough to fail.
  WindowGeometry g{1280, 800, 1280, 800, 0, 32, false};
  EXPECT_TRUE(window_exceeds_monitor(g));
  g.monitor_height = 1000;
  EXPECT_FALSE(window_exceeds_monitor(g));
  g.monitor_width = 1279;
  EXPECT_TRUE(window_exceeds_monitor(g));
  // A maximized window never counts as too large, even with the width that failed just before.
  g.maximized = true;
  EXPECT_FALSE(window_exceeds_monitor(g));
}

}  // namespace
}  // namespace plexa::app
