// Whole frames of the shell in a headless ImGui context (no window, no GL).
#include "app/plexa_app.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "platform/storage.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "ui/components/banner.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>
#include <string>

#include <cfloat>
#include <cmath>

namespace plexa::app {
namespace {

namespace viewer = ui::views::viewer;

class HeadlessFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = PlexaApp::make_with(&test::backend_without_threads);
    app_->sync_theme();
  }
  void TearDown() override {
    ui::components::item_probe::hook() = nullptr;
    app_.reset();
  }
  void frame() { imgui_.frame(*app_, shell_); }
  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  std::unique_ptr<PlexaApp> app_;
};

TEST_F(HeadlessFrame, ToggleQueueOpensAndClosesViewerWindows) {
  shell_.temp().insert(ui::views::toggle_queue_id(), plexa::viewer::ToggleQueue{"dev1", "dev2", "dev2"});
  frame();
  ASSERT_EQ(app_->detached_viewers.size(), 1u);
  EXPECT_EQ(app_->detached_viewers[0].viewer_key, "dev1");
  EXPECT_FALSE(shell_.temp().get<plexa::viewer::ToggleQueue>(ui::views::toggle_queue_id()));  // taken out
  shell_.temp().insert(ui::views::toggle_queue_id(), plexa::viewer::ToggleQueue{"dev1"});
  frame();
  EXPECT_TRUE(app_->detached_viewers.empty());
}

TEST_F(HeadlessFrame, ActiveViewIsPublishedOnChange) {
  app_->backend.set_view_state({"connect line"});
  frame();
  {
    auto st = state::read_state(app_->backend.state);
    EXPECT_EQ(st->active_view, "Connect");
    // A new view clears the old lines (the Connect page may already have published its own).
    EXPECT_EQ(std::find(st->view_state.begin(), st->view_state.end(), "connect line"), st->view_state.end());
  }
  app_->route = ui::sidebar::Route::Apps;
  frame();
  app_->route = ui::sidebar::Route::Convert;
  app_->backend.set_view_state({"x"});
  frame();
  auto st = state::read_state(app_->backend.state);
  EXPECT_EQ(st->active_view, "Convert");
  EXPECT_TRUE(st->convert_view_active);
  EXPECT_FALSE(st->apps_view_active);
  // The old line is gone; the Convert page publishes its own in the same frame.
  ASSERT_FALSE(st->view_state.empty());
  EXPECT_EQ(st->view_state.front().rfind("target format: ", 0), 0u);
  EXPECT_EQ(std::count(st->view_state.begin(), st->view_state.end(), "x"), 0);
}

// The Record page's state lives in the app: what the page holds outlasts a visit to another page.
TEST_F(HeadlessFrame, RecordPageStateIsHeldByTheAppAcrossRoutes) {
  app_->route = ui::sidebar::Route::Record;
  frame();
  ASSERT_TRUE(app_->record_view.last_frame);
  ASSERT_TRUE(app_->record_view.sources);
  app_->record_view.search = "sub-007";
  app_->route = ui::sidebar::Route::Convert;
  frame();
  app_->route = ui::sidebar::Route::Record;
  frame();
  EXPECT_EQ(app_->record_view.search, "sub-007");
  EXPECT_TRUE(app_->record_view.sources);
}

TEST_F(HeadlessFrame, UiResetRestoresDefaultsAndRemovesViewerPrefs) {
  auto viewer_prefs = paths::project_dirs()->config_dir / "plexa_ui_viewer_prefs.json";
  test::write_file(viewer_prefs, "{}");
  app_->is_dark_mode = false;
  app_->sidebar_expanded = false;
  app_->chat.open = true;
  app_->route = ui::sidebar::Route::Resources;
  state::write_state(app_->backend.state)->selected_templates["d"] = "t";
  test::clear_log();
  shell_.temp().insert(viewer::ui_reset_request_id(), true);
  frame();
  EXPECT_TRUE(app_->is_dark_mode);
  EXPECT_TRUE(app_->sidebar_expanded);
  EXPECT_FALSE(app_->chat.open);
  EXPECT_EQ(app_->route, ui::sidebar::Route::Connect);
  EXPECT_TRUE(app_->theme.dark);
  EXPECT_TRUE(state::read_state(app_->backend.state)->selected_templates.empty());
  EXPECT_FALSE(std::filesystem::exists(viewer_prefs));
  EXPECT_TRUE(shell_.temp().get<bool>(viewer::viewer_settings_reset_id()));
  auto log = test::log_text();
  EXPECT_NE(log.find("UI reset to defaults requested via viewer settings modal"), std::string::npos);
  EXPECT_NE(log.find("viewer prefs file " + viewer_prefs.string() + " removed"), std::string::npos);
}

TEST_F(HeadlessFrame, BannerDismissClearsTheCommandError) {
  static std::map<std::string, ImVec4> probed;
  probed.clear();
  ui::components::item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
    probed[n] = {a, b, c, d};
  };
  state::write_state(app_->backend.state)->ui_command_error = "Failed to dispatch x (AddMarker).";
  app_->show_diagnostics_footer = true;
  app_->diagnostics_open = true;
  for (int i = 0; i < 3; ++i) frame();  // draws the banner, footer and window without a backend
  EXPECT_TRUE(state::read_state(app_->backend.state)->ui_command_error);
  ASSERT_TRUE(probed.count("banner:ui_command_error_banner"));
  const ImVec4 r = probed["banner:ui_command_error_banner"];
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((r.x + r.z) / 2, (r.y + r.w) / 2);
  frame();
  io.MouseDown[0] = true;
  frame();
  EXPECT_TRUE(state::read_state(app_->backend.state)->ui_command_error);  // a button acts on release
  io.MouseDown[0] = false;
  frame();
  EXPECT_FALSE(state::read_state(app_->backend.state)->ui_command_error);
  EXPECT_NE(app_->diagnostics.snapshot_text.find("Corvana Plexa diagnostics"), std::string::npos);
}

// Preferences that cannot be saved are said once in a banner while saves fail, from either store,
// and a short notice follows when they are saved again.
TEST_F(HeadlessFrame, FailingPreferenceSavesShowABannerUntilTheyWorkAgain) {
  auto shown = [] {
    ImGuiWindow* w = ImGui::FindWindowByName("##banner_prefs_save_banner");
    return w && w->Active;
  };
  frame();
  EXPECT_FALSE(shown());
  // The storage's folder is a file: its write fails.
  const auto blocked = test::temp_home() / "prefs-blocked";
  test::write_file(blocked, "in the way");
  platform::Storage storage(blocked / "CorvanaPlexa.json");
  storage.set_string("k", "v");
  ASSERT_FALSE(storage.flush());
  const std::string full = *platform::storage_write_error();
  frame();
  EXPECT_TRUE(shown());
  EXPECT_EQ(app_->banner_strings.prefs, "Preferences could not be saved \u2014 " + full +
                                            ". Your changes are kept and saved as soon as that works again.");

  // The record form fails as well (its folder is a file), then works again: the storage still fails.
  const auto config = paths::project_dirs()->config_dir;
  std::filesystem::remove_all(config);
  test::write_file(config, "in the way");
  app_->record_form.directory = "/somewhere/else";
  auto now = state::Clock::now();
  app_->autosave_record_form(now);
  app_->autosave_record_form(now + std::chrono::seconds(1));
  frame();
  EXPECT_NE(app_->banner_strings.prefs.find("record prefs dir"), std::string::npos) << app_->banner_strings.prefs;
  std::filesystem::remove(config);
  app_->autosave_record_form(now + std::chrono::minutes(2));
  frame();
  EXPECT_EQ(app_->banner_strings.prefs_key, full) << "the storage still fails";

  std::filesystem::remove(blocked);
  std::filesystem::create_directories(blocked);
  ASSERT_TRUE(storage.flush());
  frame();
  EXPECT_TRUE(shown()) << "the notice that saving works again";
  EXPECT_FALSE(app_->banner_strings.prefs_key);
  app_->prefs_saved_again_at = state::Clock::now() - PlexaApp::kSavedAgainFor;
  frame();
  EXPECT_FALSE(shown());
}

// A banner longer than its line wraps and grows to fit: every glyph of five set-aside names is drawn,
// inside the strip and clear of its button, at the smallest window and the default one.
TEST_F(HeadlessFrame, ALongBannerIsShownWholeBesideItsButton) {
  static std::map<std::string, ImVec4> probed;
  probed.clear();
  ui::components::item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
    probed[n] = {a, b, c, d};
  };
  const char* names[] = {"CorvanaPlexa.json", "plexa_ui_viewer_prefs.json", "plexa_ui_record_prefs.json",
                         "blog_posts.json", "chat_history.json"};
  for (const char* n : names) {
    const auto f = test::temp_home() / "aside" / n;
    test::write_file(f, "{not json");
    ASSERT_TRUE(paths::move_aside(f, "test file", "unreadable"));
  }
  const auto spec = banners::set_aside_banner(paths::files_set_aside());
  ASSERT_TRUE(spec);
  std::size_t glyphs = 0;
  for (char c : spec->text) glyphs += c != ' ' ? 1 : 0;
  const ImU32 fg = ui::components::banner::colours(app_->theme, spec->kind).second.u32();
  for (ImVec2 display : {ImVec2(1024, 600), ImVec2(1280, 800)}) {
    ImGui::GetIO().DisplaySize = display;
    for (int i = 0; i < 3; ++i) frame();
    ImGuiWindow* w = ImGui::FindWindowByName("##banner_set_aside_banner");
    ASSERT_TRUE(w && w->Active);
    ASSERT_TRUE(probed.count("banner:set_aside_banner"));
    const ImVec4 button = probed["banner:set_aside_banner"];
    // The text's glyphs: four corners each, in the banner's text colour.
    std::size_t corners = 0;
    ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.col != fg) continue;
      ++corners;
      lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
      hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
    }
    EXPECT_EQ(corners / 4, glyphs) << "at " << display.x << ": some of the text is not drawn";
    EXPECT_LT(hi.x, button.x) << "at " << display.x << ": the text runs under its button";
    EXPECT_GE(lo.y, w->Pos.y);
    EXPECT_LE(hi.y, w->Pos.y + w->Size.y) << "at " << display.x << ": the strip is shorter than its text";
    // The button stays on the strip, beside the text's first line.
    EXPECT_LE(button.z, w->Pos.x + w->Size.x);
    EXPECT_LT(button.y, lo.y + ImGui::GetFontSize());
  }
  paths::acknowledge_set_aside();
}

}  // namespace
}  // namespace plexa::app

namespace plexa::platform {
namespace {

// Window pixels to ImGui points: X11 gives pixels and a content scale; a window system that already
// counts in points shows it by a denser framebuffer.
TEST(PointView, FollowsTheContentScale) {
  struct Case {
    ImVec2 window, framebuffer;
    float scale;
    ImVec2 display, fb_scale;
    float mouse;
  } cases[] = {
      {{1280, 800}, {1280, 800}, 1.f, {1280, 800}, {1, 1}, 1.f},
      {{2560, 1600}, {2560, 1600}, 2.f, {1280, 800}, {2, 2}, 2.f},  // X11 at 192 dpi
      {{1920, 1200}, {1920, 1200}, 1.5f, {1280, 800}, {1.5f, 1.5f}, 1.5f},
      {{1280, 800}, {2560, 1600}, 2.f, {1280, 800}, {2, 2}, 1.f},  // already in points
      {{1280, 800}, {1280, 800}, 0.f, {1280, 800}, {1, 1}, 1.f},   // unknown scale
      {{1280, 800}, {1280, 800}, std::nanf(""), {1280, 800}, {1, 1}, 1.f},
      {{1280, 800}, {1280, 800}, 100.f, {1280, 800}, {1, 1}, 1.f},
  };
  for (const auto& c : cases) {
    PointView v = point_view(c.window, c.framebuffer, c.scale);
    EXPECT_FLOAT_EQ(v.display_size.x, c.display.x) << c.window.x << " @" << c.scale;
    EXPECT_FLOAT_EQ(v.display_size.y, c.display.y) << c.window.x << " @" << c.scale;
    EXPECT_FLOAT_EQ(v.framebuffer_scale.x, c.fb_scale.x) << c.window.x << " @" << c.scale;
    EXPECT_FLOAT_EQ(v.framebuffer_scale.y, c.fb_scale.y) << c.window.x << " @" << c.scale;
    EXPECT_FLOAT_EQ(v.mouse_scale, c.mouse) << c.window.x << " @" << c.scale;
  }
  // A minimised window (0 x 0) still gives a usable scale.
  EXPECT_FLOAT_EQ(point_view({0, 0}, {0, 0}, 2.f).framebuffer_scale.x, 2.f);
}

// Fonts rasterised for the scale keep their sizes in points.
TEST(PointView, FontsKeepPointSizesAtAnyScale) {
  float width_at_1 = 0.f;
  for (float scale : {1.f, 2.f}) {
    ImFontAtlas atlas;
    ui::fonts::install(atlas, scale);
    ImFont* f = ui::fonts::get(ui::fonts::Family::Proportional, 14);
    ASSERT_TRUE(f);
    EXPECT_FLOAT_EQ(f->FontSize, 14.f * scale);
    EXPECT_FLOAT_EQ(f->FontSize * f->Scale, 14.f);
    // Same width in points at both scales, within the rounding of the glyph advances.
    float w = f->CalcTextSizeA(14.f, FLT_MAX, 0.f, "Corvana Plexa").x;
    if (scale == 1.f) width_at_1 = w;
    EXPECT_NEAR(w, width_at_1, 0.03f * width_at_1) << scale;
    EXPECT_GT(w, 40.f);
  }
}

}  // namespace
}  // namespace plexa::platform
