// A real window with the viewer page over a live 250 Hz stream of EEG and motion channels, with the
// spectrum column and the motion panel switched on. Run by test_viewer_panels.py under Xvfb, which
// takes the screenshots; the window closes after PLEXA_PANELS_SECONDS.
#include "app/plexa_app.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "ui/fonts.hpp"
#include "viewer/prefs.hpp"
#include "ui/views/viewer/state.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace plexa {
namespace {

constexpr double kRate = 250.0;
// The order is fixed: sample() and the type and unit lists below count on eight EEG channels
// first, then three accelerometer and three gyroscope axes.
const std::vector<std::string> kNames{"Fp1", "Fp2",   "C3",    "C4",    "P3",    "P4",    "O1",
                                      "O2",  "ACC_X", "ACC_Y", "ACC_Z", "GYR_X", "GYR_Y", "GYR_Z"};

// Computes one value from channel and sample index alone, so the signal is the same in each run.
// Motion channels swing slowly, GYR_X (index 11) at 0.9 Hz with amplitude 40. EEG channels get
// their own line at 5 + 3c Hz, from 5 Hz for Fp1 to 26 Hz for O2, which tells their spectra apart.
double sample(std::size_t c, std::size_t i) {
  const double t = static_cast<double>(i) / kRate;
  if (c >= 8) {
    const double amp = c < 11 ? 0.3 : 40.0;
    return amp * std::sin(2 * std::numbers::pi * (0.3 + 0.2 * static_cast<double>(c - 8)) * t);
  }
  // Alpha at 10 Hz on every channel, a distinct line per channel, and line noise.
  return 15 * std::sin(2 * std::numbers::pi * 10 * t + c) + 8 * std::sin(2 * std::numbers::pi * (5 + 3.0 * c) * t) +
         4 * std::sin(2 * std::numbers::pi * 50 * t) + 2.0 * std::sin(1.7 * static_cast<double>(i) * (c + 1));
}

// Stands in for the real application: the constructor prepares a stream, logic() extends it by the
// clock, and ui() draws the viewer over it.
class PanelsApp : public platform::App {
 public:
  PanelsApp() {
    backend_.state = state::make_state();
    // Only the sending end is kept. The receiver dies with the temporary pair, so commands from
    // the page reach nobody.
    backend_.ui_tx = state::channel<state::UiCommand>().first;
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    theme_ = theme::Theme::dark_theme();
    palette_ = theme::Palette::from_theme(theme_);
    ImGui::GetStyle() = app::visuals_for(theme_);
    auto w = state::write_state(backend_.state);
    state::SignalBuffer b;
    b.channel_names = std::make_shared<const std::vector<std::string>>(kNames);
    std::vector<std::string> types(8, "EEG"), units(8, "microvolts");
    for (int i = 0; i < 3; ++i) types.push_back("ACC"), units.push_back("g");
    for (int i = 0; i < 3; ++i) types.push_back("GYRO"), units.push_back("deg/s");
    b.channel_types = std::make_shared<const std::vector<std::string>>(types);
    b.channel_units = std::make_shared<const std::vector<std::string>>(units);
    b.sampling_rate = kRate;
    b.samples.resize(kNames.size());
    w->live.signal_buffers["SYNTH-0001"] = std::move(b);
    // Starting 15 seconds in the past makes the first logic() call add about 3750 samples per
    // channel, so the plots are filled from the start.
    start_ = std::chrono::steady_clock::now() - std::chrono::seconds(15);
  }

  // Holds the write lock while it appends, so readers never see channels of unequal length or
  // timestamps without samples.
  void logic(platform::Shell& shell) override {
    // Samples arrive as they are due, as from the poller.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto due = static_cast<std::size_t>(secs * kRate);
    auto w = state::write_state(backend_.state);
    auto& b = w->live.signal_buffers["SYNTH-0001"];
    // Catches up to the clock however long the last frame took; written_ carries on where the
    // previous call stopped.
    for (; written_ < due; ++written_) {
      b.timestamps.push_back(1000 + static_cast<double>(written_) / kRate);
      for (std::size_t c = 0; c < kNames.size(); ++c) b.samples[c].push_back(sample(c, written_));
    }
    b.total_samples = written_;
    ++b.revision;
    // Without this request the window could sit idle when no input arrives, and the stream would
    // stand still.
    shell.request_repaint_after(std::chrono::milliseconds(30));
  }

  void ui(platform::Shell& shell) override {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    // Must run inside the page window and before the viewer is first shown: ImGui ids depend on
    // the enclosing window, and the seeded state has to be there when the viewer looks it up.
    if (!seeded_) {
      // The viewer keeps its state under this id; the motion panel is off in a new viewer.
      ImGui::PushID("viewer_page");
      auto key = platform::TempKey<ui::views::viewer::ViewerState>(ImGui::GetID("##viewer_state"));
      ImGui::PopID();
      ui::views::viewer::ViewerState vs;
      // Saved preferences are read first, so that the two panel switches below override them.
      plexa::viewer::prefs::read(vs.settings, vs.prefs);
      vs.settings.prefs.show_imu = true;
      vs.settings.prefs.profiles.eeg.show_psd = true;
      shell.temp().insert(key, std::move(vs));
      seeded_ = true;
    }
    ui::views::FrameContext ctx{shell, theme_, palette_, backend_, route_};
    ui::views::viewer::show(ctx, page_);
    ImGui::End();
    if (std::chrono::steady_clock::now() > deadline_) glfwSetWindowShouldClose(shell.main_window(), 1);
  }

  void save(platform::Storage&) override {}
  void on_exit() override {}

  // Set from outside once the app is built, before its first frame.
  std::chrono::steady_clock::time_point deadline_;

 private:
  backend::Backend backend_;
  theme::Theme theme_;
  theme::Palette palette_;
  ui::sidebar::Route route_ = ui::sidebar::Route::View;
  ui::views::viewer::PageState page_;
  std::chrono::steady_clock::time_point start_;
  std::size_t written_ = 0;
  bool seeded_ = false;
};

TEST(Driver, ViewerPanelsWindow) {
  const char* secs = std::getenv("PLEXA_PANELS_SECONDS");
  // An ordinary test run has no such variable and skips, so it needs no display.
  if (!secs) GTEST_SKIP() << "run by test_viewer_panels.py";
  platform::NativeOptions options;
  options.title = "Viewer panels";
  options.app_id = "viewer_panels_driver";
  options.inner_size = ImVec2(1280, 800);
  options.persistence = false;
  auto result = platform::run_native(options, [&](platform::CreationContext& cc) -> std::unique_ptr<platform::App> {
    ui::fonts::install(*ImGui::GetIO().Fonts, cc.shell.content_scale());
    auto app = std::make_unique<PanelsApp>();
    // Text that is not a number reads as 0 seconds, which closes the window after its first frame.
    app->deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(secs));
    return app;
  });
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
}

}  // namespace
}  // namespace plexa
