// Frames of the Convert page in a headless ImGui context with the page's clock in the test's hand.
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "support/trees.hpp"
#include "ui/views/convert/convert.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace plexa {
namespace {

namespace cv = ui::views::convert;
using namespace std::chrono_literals;
using state::UiCommand;

// Draws the real page against a backend that is only a state handle and two channels. Tests write
// the state as the backend would, move now_ by hand, call frame(), then look at the page state and
// at the commands left in rx_.
class ConvertFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock source is shared by the whole process and this one captures the fixture, so
    // TearDown must put the steady clock back before the fixture is destroyed.
    cv::clock_source() = [this] { return now_; };
    auto [tx, rx] = state::channel<UiCommand>();
    backend_.state = state::make_state();
    backend_.ui_tx = std::move(tx);
    // Only the sending end is kept; these tests read no chat commands.
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    rx_.emplace(std::move(rx));
    state::write_state(backend_.state)->connection.is_connected = true;
    page_.ui.input_dir = "/no/such/input";
  }
  void TearDown() override {
    cv::clock_source() = [] { return cv::model::Clock::now(); };
  }
  void frame() {
    // ImGui needs a positive frame time. It is separate from now_, which alone drives the page's
    // throttles.
    ImGui::GetIO().DeltaTime = 1.f / 60.f;
    ImGui::NewFrame();
    ImGui::Begin("page");
    ui::sidebar::Route route = ui::sidebar::Route::Convert;
    ui::views::FrameContext ctx{shell_, theme_, palette_, backend_, route};
    cv::show(ctx, page_);
    ImGui::End();
    ImGui::Render();
  }
  // Empties the channel, so each call reports only what was sent since the call before.
  std::vector<std::string_view> sent() {
    std::vector<std::string_view> out;
    while (auto c = rx_->try_recv()) out.push_back(c->variant_name());
    return out;
  }

  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  theme::Theme theme_ = theme::Theme::light();
  theme::Palette palette_ = theme::Palette::from_theme(theme_);
  backend::Backend backend_;
  std::optional<state::Receiver<UiCommand>> rx_;
  cv::ConvertState page_;
  cv::model::Clock::time_point now_ = cv::model::Clock::time_point{} + 10h;
};

// The interval must be exceeded, not just reached: after the request at 0 s the frame at 5.000 s
// sends nothing and the one at 5.001 s asks again. The status limit works alike, silent at 750 ms
// and due at 751 ms.
TEST_F(ConvertFrames, FormatsAskedOncePerFiveSecondsStatusOnlyWhileRunning) {
  frame();
  EXPECT_EQ(sent(), std::vector<std::string_view>{"ConvertInfo"});
  now_ += 1s;
  frame();
  now_ += 4s;
  frame();
  EXPECT_TRUE(sent().empty());
  now_ += 1ms;
  frame();
  EXPECT_EQ(sent(), std::vector<std::string_view>{"ConvertInfo"});
  EXPECT_EQ(page_.ui.to_format, "");
  {
    // The inner scope ends the write guard before frame() uses the same state.
    auto w = state::write_state(backend_.state);
    w->convert_state.formats = {"Corvana_db", "FIFF", "EDF"};
    w->convert_state.status.running = true;
  }
  now_ += 100ms;
  frame();
  // "Corvana_db" comes first in the backend's list but is no target, so the default falls on the
  // next entry.
  EXPECT_EQ(page_.ui.to_format, "FIFF");
  EXPECT_EQ(sent(), std::vector<std::string_view>{"ConvertStatus"});
  now_ += 750ms;
  frame();
  EXPECT_TRUE(sent().empty());
  now_ += 1ms;
  frame();
  EXPECT_EQ(sent(), std::vector<std::string_view>{"ConvertStatus"});
  auto lines = state::read_state(backend_.state)->view_state;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "target format: FIFF");
  EXPECT_EQ(page_.ui.validation.input_error, std::optional<std::string>("Input directory does not exist"));
}

TEST_F(ConvertFrames, NothingIsSentWhileDisconnected) {
  state::write_state(backend_.state)->connection.is_connected = false;
  frame();
  // Ten seconds is past the five-second interval, so it is the missing connection that keeps the
  // page silent.
  now_ += 10s;
  frame();
  EXPECT_TRUE(sent().empty());
}

// The file being recorded is listed but never ticked, nor sent, until the recording is closed; then
// it is ticked as a file new to the list.
TEST_F(ConvertFrames, TheFileBeingRecordedIsLeftOutUntilItIsClosed) {
  auto dir = test::fresh_dir("convert_recording");
  const auto done = dir / "sub-001" / "ses-001" / "subj-1_ses-S001_task-a_run-001_20240101_101500_eeg.db";
  const auto live = dir / "sub-001" / "ses-001" / "subj-1_ses-S001_task-a_run-002_20240101_102000_eeg.db";
  test::touch(done);
  test::touch(live);
  {
    auto g = state::write_state(backend_.state);
    g->is_recording = true;
    g->recording_file = live.string();
  }
  page_.ui.input_dir = dir.string();
  // The scan's result may arrive some frames after it was asked for, so each poll moves the page's
  // clock by 100 ms and draws again until both files are listed.
  auto listed = [&] {
    now_ += 100ms;
    frame();
    return page_.ui.files->size() == 2;
  };
  ASSERT_TRUE(test::wait_for(listed));
  EXPECT_EQ(page_.ui.selected, std::set<std::string>{done.string()});
  // "Select all" must not tick the live file either, and the start command is checked separately
  // because it is what reaches the backend.
  cv::model::select_all(page_.ui);
  EXPECT_EQ(cv::model::start_command(page_.ui).selected_files, std::vector<std::string>{done.string()});
  for (const auto& f : *page_.ui.files) {
    if (f.path == live.string()) {
      EXPECT_EQ(f.not_convertible, std::optional<std::string>(cv::model::kBeingRecorded));
    }
  }

  // The link goes: whether it still records into that file is not known, so it stays left out.
  {
    auto g = state::write_state(backend_.state);
    // The lost link is noted under the same guard that clears is_recording, so no frame can see
    // the recording as ended without also seeing that its end is unknown.
    g->recording_outcome.lost_link(true, live.string());
    g->is_recording = false;
  }
  now_ += 100ms;
  frame();
  EXPECT_EQ(page_.ui.selected, std::set<std::string>{done.string()});
  state::write_state(backend_.state)->recording_outcome.link_lost.reset();  // the backend says it ended
  now_ += 100ms;
  frame();
  // The live file has been in the list all along, but it counts as new once it may be converted,
  // so it is ticked without the user's doing.
  EXPECT_EQ(page_.ui.selected, (std::set<std::string>{done.string(), live.string()}));
}

}  // namespace
}  // namespace plexa
