// Whole frames of the shell in a headless ImGui context (no window, no GL).
#include "app/plexa_app.hpp"
#include "paths/paths.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "ui/views/viewer/screen/view/page.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace plexa::app {
namespace {

namespace viewer = ui::views::viewer;

class HeadlessFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = PlexaApp::make_with(&test::backend_without_threads);
    app_->sync_theme();
  }
  void TearDown() override { app_.reset(); }
  void frame() { imgui_.frame(*app_, shell_); }
  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  std::unique_ptr<PlexaApp> app_;
};

TEST_F(HeadlessFrame, ToggleQueueOpensAndClosesViewerWindows) {
  shell_.temp().insert(viewer::toggle_queue_id(), viewer::ToggleQueue{"dev1", "dev2", "dev2"});
  frame();
  ASSERT_EQ(app_->detached_viewers.size(), 1u);
  EXPECT_EQ(app_->detached_viewers[0].viewer_key, "dev1");
  EXPECT_FALSE(shell_.temp().get<viewer::ToggleQueue>(viewer::toggle_queue_id()));  // taken out
  shell_.temp().insert(viewer::toggle_queue_id(), viewer::ToggleQueue{"dev1"});
  frame();
  EXPECT_TRUE(app_->detached_viewers.empty());
}

TEST_F(HeadlessFrame, ActiveViewIsPublishedOnChange) {
  app_->backend.set_view_state({"connect line"});
  frame();
  {
    auto st = state::read_state(app_->backend.state);
    EXPECT_EQ(st->active_view, "Connect");
    EXPECT_TRUE(st->view_state.empty());  // a new view clears the old lines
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
  EXPECT_TRUE(st->view_state.empty());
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
  state::write_state(app_->backend.state)->ui_command_error = "Failed to dispatch x (AddMarker).";
  app_->show_diagnostics_footer = true;
  app_->diagnostics_open = true;
  for (int i = 0; i < 3; ++i) frame();  // draws the banner, footer and window without a backend
  EXPECT_TRUE(state::read_state(app_->backend.state)->ui_command_error);
  banners::apply_action(app_->backend.state, {banners::BannerAction::Kind::DismissCommandError, {}});
  frame();
  EXPECT_FALSE(state::read_state(app_->backend.state)->ui_command_error);
  EXPECT_NE(app_->diagnostics.snapshot_text.find("Corvana Plexa diagnostics"), std::string::npos);
}

}  // namespace
}  // namespace plexa::app
