// Frames of the Record page in a headless ImGui context, with the page's clock in the test's hand.
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "support/trees.hpp"
#include "ui/views/record/state.hpp"
#include "ui/views/record/record.hpp"
#include "viewer/file_mode.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace plexa {
namespace {

namespace scr = ui::views::record;
using namespace std::chrono_literals;

// The form, the UI state and the clock live as long as one test, so what a frame leaves behind,
// such as the scan generation, is what the next frame starts from.
class RecordFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page reads now_ through the captured pointer, so time stands still until a test adds to
    // it.
    scr::clock_source() = [this] { return now_; };
    backend_ = test::backend_without_threads();
  }
  void TearDown() override {
    // The clock source outlives the fixture, and the lambda from SetUp would go on reading now_ of
    // a destroyed object.
    scr::clock_source() = [] { return scr::Clock::now(); };
  }
  void frame() {
    ImGui::GetIO().DeltaTime = 1.f / 60.f;
    ImGui::NewFrame();
    ImGui::Begin("page");
    ui::sidebar::Route route = ui::sidebar::Route::Record;
    ui::views::FrameContext ctx{shell_, theme_, palette_, backend_, route};
    ui::views::record::show(ctx, form_, ui_);
    ImGui::End();
    ImGui::Render();
  }
  scr::RecordUiState* ui_state() { return &ui_; }

  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  theme::Theme theme_ = theme::Theme::dark_theme();
  theme::Palette palette_ = theme::Palette::from_theme(theme_);
  backend::Backend backend_;
  ui::views::record::prefs::RecordForm form_{"", "1", "1", "", "1"};
  scr::RecordUiState ui_;
  scr::Clock::time_point now_ = scr::Clock::time_point{} + 10h;
};

TEST_F(RecordFrames, TypingAPathStartsOneScan300msAfterTheLastKey) {
  form_.directory = test::fresh_dir("typing").string();
  frame();  // the first frame scans at once
  ASSERT_TRUE(ui_state());
  EXPECT_EQ(ui_state()->scan.generation, 1u);
  std::string target = form_.directory + "/sub/dir";
  // One character is added per frame: "/sub/dir" makes 8 keys, 800 ms in all. That is well over
  // 300 ms, yet each change restarts the wait and the generation stays 1.
  for (std::size_t n = form_.directory.size() + 1; n <= target.size(); ++n) {
    now_ += 100ms;
    form_.directory = target.substr(0, n);
    frame();
    EXPECT_EQ(ui_state()->scan.generation, 1u) << form_.directory;
  }
  // 299 ms of quiet is too short; the next millisecond reaches 300 exactly, which is enough.
  now_ += 299ms;
  frame();
  EXPECT_EQ(ui_state()->scan.generation, 1u);
  now_ += 1ms;
  frame();
  EXPECT_EQ(ui_state()->scan.generation, 2u);
  // The path has not changed since the scan, so one pause gives one scan.
  now_ += 100ms;
  frame();
  EXPECT_EQ(ui_state()->scan.generation, 2u);
  // Back after more than 800 ms away: scanned again at once, lines republished.
  now_ += 900ms;
  frame();
  EXPECT_EQ(ui_state()->scan.generation, 3u);
}

TEST_F(RecordFrames, ViewStateLinesAndFormRules) {
  form_.directory = test::fresh_dir("lines").string();
  form_.session = "  ";
  form_.subject = "0042";
  {
    // The block ends the write guard before the page and read_state use the same state.
    auto w = state::write_state(backend_.state);
    w->set_devices_info(nlohmann::json::parse(
        R"({"gen_a":{"name":"A","source_port":"gen_a","channels_count":4},"b":{"name":"B","is_connected":false}})"));
  }
  frame();
  EXPECT_EQ(form_.session, "1");  // a blank session becomes 1, the subject is left alone
  auto st = state::read_state(backend_.state);
  EXPECT_EQ(st->view_state,
            (std::vector<std::string>{"recording: idle", "subject: (set), session: 1, task: (none), run: 1",
                                      "sources: 1 connected device(s), 4 channels"}));
  // b is disconnected, so it is missing from the counts above, but it keeps its row; gen_a has no
  // is_connected field and counts as connected.
  EXPECT_EQ(ui_state()->sources->second.size(), 2u);
  EXPECT_FALSE(ui_state()->validation.subject_error);
}

TEST(ViewerFileMode, RefusedWhileLiveDevicesAreConnected) {
  auto b = test::backend_without_threads();
  {
    auto w = state::write_state(b.state);
    w->set_devices_info(nlohmann::json::parse(R"({"p":{"is_connected":true}})"));
  }
  // A refusal must do both: return false and leave the source mode live.
  EXPECT_FALSE(plexa::viewer::file_mode::request_open_file_mode(b.state, "/x/subj-1_run-1.db"));
  EXPECT_TRUE(state::read_state(b.state)->viewer_source_mode.is_live());
}

}  // namespace
}  // namespace plexa
