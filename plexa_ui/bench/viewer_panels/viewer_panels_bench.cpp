// CPU time of one viewer frame (viewer::show into a headless ImGui frame) at 64 ch x 500 Hz with the
// spectrum column and the motion panel off and on, following live data and paused; and the spectra
// of one window alone.
//   plexa_ui_bench_viewer_panels [frames]
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "viewer/prefs.hpp"
#include "ui/views/viewer/panels/spectrum.hpp"
#include "ui/views/viewer/state.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace plexa;

namespace {

constexpr int kEeg = 64;
constexpr int kMotion = 6;
constexpr double kRate = 500;
constexpr double kWindow = 10;

// The monotonic clock is unaffected by changes to the system time, so differences between two
// readings are true durations.
double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The spectra run on the worker pool too, which the GUI thread's CPU time does not see.
struct Cost {
  double cpu = 0, wall = 0;
};

// Counts only the calling thread, so both readings of a difference must be taken on the same
// thread.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Appends samples from up to but not including to. The index counts from the start of the stream,
// so consecutive calls continue both the timestamps and the sine phases without a jump: i = 500 is
// always 1001 s. Once the buffer is in the shared state, the caller must hold the write lock.
void fill(state::SignalBuffer& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    b.timestamps.push_back(1000 + static_cast<double>(i) / kRate);
    for (int c = 0; c < kEeg; ++c)
      b.samples[c].push_back(30 * std::sin(0.07 * static_cast<double>(i) + c) + 5 * std::sin(0.9 * i));
    // Motion columns follow the EEG ones, the same order in which run() builds the names, types
    // and units.
    for (int c = 0; c < kMotion; ++c) b.samples[kEeg + c].push_back(0.3 * std::sin(0.004 * static_cast<double>(i) + c));
  }
  b.total_samples = to;
  ++b.revision;
}

struct Panels {
  bool psd, motion;
};

// Builds a fresh ImGui context, backend and page for each case, so nothing cached by one case
// speeds up the next. After the warm-up it alternates between appending samples and drawing a
// frame, and returns the averages per measured frame.
Cost run(Panels panels, bool paused, int frames) {
  test::HeadlessImGui imgui(ImVec2(1600, 1000));
  // Lets a single draw list pass 64 k vertices although its indices are 16 bits wide.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  platform::Shell shell;
  backend::Backend be = test::backend_without_threads();
  // 500 * (10 + 5) = 7500 samples, so the window is full from the first frame with 5 s to spare.
  std::size_t total = static_cast<std::size_t>(kRate * (kWindow + 5));
  {
    auto w = state::write_state(be.state);
    state::SignalBuffer b;
    // Types and units start with their 64 EEG entries while names starts empty. The two loops
    // below bring all three to 70, and they must stay equal in length because they describe the
    // same columns.
    std::vector<std::string> names, types(kEeg, "EEG"), units(kEeg, "microvolts");
    for (int c = 0; c < kEeg; ++c) names.push_back("EEG" + std::to_string(c + 1));
    for (int c = 0; c < kMotion; ++c) {
      names.push_back((c < 3 ? "ACC_" : "GYR_") + std::to_string(c));
      types.push_back(c < 3 ? "ACC" : "GYRO");
      units.push_back(c < 3 ? "g" : "deg/s");
    }
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(types);
    b.channel_units = std::make_shared<const std::vector<std::string>>(units);
    b.sampling_rate = kRate;
    b.samples.resize(names.size());
    fill(b, 0, total);
    w->live.signal_buffers["dev1"] = std::move(b);
  }
  ui::views::viewer::PageState page;
  theme::Theme theme = theme::Theme::dark_theme();
  theme::Palette pal = theme::Palette::from_theme(theme);
  ui::sidebar::Route route = ui::sidebar::Route::View;
  bool seeded = false;
  auto draw = [&] {
    // Seeding happens inside the first frame because ImGui derives an ID from the current window
    // and ID stack. It is done once, since inserting again would discard what the viewer has built
    // up since, including the pause.
    if (!seeded) {
      // The viewer's state under its id, with the panels of this run.
      ImGui::PushID("viewer_page");
      auto key = platform::TempKey<ui::views::viewer::ViewerState>(ImGui::GetID("##viewer_state"));
      ImGui::PopID();
      ui::views::viewer::ViewerState vs;
      viewer::prefs::read(vs.settings, vs.prefs);
      // These overrides come after the read, so stored preferences cannot replace the settings of
      // this case.
      vs.settings.prefs.window_sec = kWindow;
      vs.settings.prefs.profiles.eeg.show_psd = panels.psd;
      vs.settings.prefs.show_imu = panels.motion;
      shell.temp().insert(key, std::move(vs));
      seeded = true;
    }
    ui::views::FrameContext ctx{shell, theme, pal, be, route};
    ui::views::viewer::show(ctx, page);
  };
  auto frame = [&](bool space) {
    ImGui::GetIO().KeysDown[GLFW_KEY_SPACE] = space;
    test::window_frame("page", ImGui::GetIO().DisplaySize, draw);
  };
  // Five unmeasured frames let first-time work such as seeding and layout finish before the timing
  // starts.
  for (int i = 0; i < 5; ++i) frame(false);
  if (paused) {
    // One frame with the key down and one with it up amount to a single press, so the measured
    // frames see the key released.
    frame(true);
    frame(false);
  }
  // 500 / 60 = 8.33 rounds to 8 samples a frame, so 60 frames bring 480 samples, or 0.96 s of
  // signal.
  const std::size_t per_frame = static_cast<std::size_t>(std::lround(kRate / 60.0));
  Cost spent;
  for (int f = 0; f < frames; ++f) {
    {
      // Samples arrive in the paused case as well. The block releases the write lock before the
      // frame is drawn, and the append stays outside the timed part.
      auto w = state::write_state(be.state);
      fill(w->live.signal_buffers["dev1"], total, total + per_frame);
      total += per_frame;
    }
    double t0 = thread_cpu_ms(), w0 = wall_ms();
    frame(false);
    spent.cpu += thread_cpu_ms() - t0;
    spent.wall += wall_ms() - w0;
  }
  return {spent.cpu / frames, spent.wall / frames};
}

// The traces are built before the clocks start, so only the computation is timed. Each holds 500 *
// 10 = 5000 samples.
Cost spectra_only(int repeats) {
  std::vector<viewer::ChannelTrace> traces(kEeg);
  const auto n = static_cast<std::size_t>(kRate * kWindow);
  for (int c = 0; c < kEeg; ++c) {
    traces[c].unit = "microvolts";
    for (std::size_t i = 0; i < n; ++i) traces[c].samples.push_back(30 * std::sin(0.07 * static_cast<double>(i) + c));
  }
  double t0 = thread_cpu_ms(), w0 = wall_ms();
  for (int r = 0; r < repeats; ++r) {
    auto res = ui::views::viewer::panels::spectrum::compute_exg_psd(traces, kRate);
    // Checks that every trace produced a result, and uses the result so the call cannot be dropped
    // as unneeded.
    if (res.size() != traces.size()) std::abort();
  }
  return {(thread_cpu_ms() - t0) / repeats, (wall_ms() - w0) / repeats};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  // The process ID gives each run its own home, so the user's own preferences neither influence
  // the figures nor get changed. The variables must be set before the first run(), which reads
  // preferences.
  auto home = std::filesystem::temp_directory_path() / ("viewer_panels_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  std::printf("64 ch x 500 Hz x 10 s, 6 motion channels\n");
  std::printf("%-22s %-7s %16s %14s\n", "panels", "view", "GUI ms CPU/frame", "ms wall/frame");
  // Each case adds one panel to the one before, so the difference between neighbouring rows is the
  // cost of that panel.
  const std::pair<const char*, Panels> cases[] = {
      {"none", {false, false}}, {"spectrum", {true, false}}, {"spectrum + motion", {true, true}}};
  for (const auto& [name, p] : cases) {
    for (bool paused : {false, true}) {
      const Cost c = run(p, paused, frames);
      std::printf("%-22s %-7s %16.3f %14.3f\n", name, paused ? "paused" : "live", c.cpu, c.wall);
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  const Cost s = spectra_only(10);
  std::printf("spectra of one window (64 traces x 5000 samples): %.3f ms GUI CPU, %.3f ms wall\n", s.cpu, s.wall);
  std::filesystem::remove_all(home);
  return 0;
}
