// CPU time of one viewer frame on the GUI thread (viewer::show into a headless ImGui frame), following
// live data and paused, without and with the development-only cleaning (whose work runs on a worker).
//   plexa_ui_bench_viewer_screen [frames] [--digest] [--only <channels>] [--live-off] [--history [--fps F]]
// With --history only the live view of 64 ch x 2 kHz x 10 s runs, in the program's 1280 x 800 window,
// with a 10 s buffer (just the window) and with a full one (just short of the poller's trim point, so
// the measured frames see it cut back to 300 s), alternately, three rounds each, and prints the
// ratio of the medians: a frame must not cost more as the buffer fills. Between two frames the
// samples of 1/F s arrive (default 60; the real window under software GL on a busy machine draws
// 1-5 frames a second, so each of its frames takes in hundreds of new rows' worth). The stream
// carries two markers a second and the history span the poller keeps, as in a live session.
// With --digest each row also prints a hash of every measured frame's vertices and indices, so two
// builds can be checked to draw the same frames.
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "viewer/prefs.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace plexa;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Setup {
  int channels;
  double srate;
  double window;
  double history = 0;  // seconds in the buffer at the start; 0: the window and 5 s
  double fps = 60;     // frames a second: the samples of 1/fps s arrive before each frame
  ImVec2 display{1600, 1000};
};

void fill(state::SignalBuffer& b, int ch, double srate, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    b.timestamps.push_back(1000 + static_cast<double>(i) / srate);
    for (int c = 0; c < ch; ++c) {
      b.samples[c].push_back(30 * std::sin(0.07 * static_cast<double>(i) + c) + 5 * std::sin(0.9 * i));
    }
  }
  b.total_samples = to;
  ++b.revision;
}

std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

std::uint64_t draw_digest(std::uint64_t h) {
  const ImDrawData* dd = ImGui::GetDrawData();
  if (!dd) return h;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* dl = dd->CmdLists[l];
    h = fnv(h, dl->VtxBuffer.Data, static_cast<std::size_t>(dl->VtxBuffer.Size) * sizeof(ImDrawVert));
    h = fnv(h, dl->IdxBuffer.Data, static_cast<std::size_t>(dl->IdxBuffer.Size) * sizeof(ImDrawIdx));
  }
  return h;
}

struct Result {
  double ms;
  std::uint64_t digest;
};

Result run(const Setup& s, bool paused, bool cleaning, int frames, bool digest) {
  test::HeadlessImGui imgui(s.display);
  // As the OpenGL 3 renderer: draw lists may pass 64 k vertices.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  platform::Shell shell;
  backend::Backend be;
  be.state = state::make_state();
  be.ui_tx = state::channel<state::UiCommand>().first;
  be.chat_tx = state::channel<state::ChatCommand>().first;
  // Preferences of this run: window length and the cleaning switch.
  {
    plexa::viewer::ViewerSettings vs;
    vs.prefs.window_sec = s.window;
    vs.prefs.profiles.eeg.atar_enabled = cleaning;
    plexa::viewer::prefs::ViewerPrefsState ps;
    plexa::viewer::prefs::save(vs, ps);
  }
  std::size_t total = static_cast<std::size_t>(s.srate * (s.history > 0 ? s.history : s.window + 5));
  const std::size_t initial = total;
  {
    auto w = state::write_state(be.state);
    w->development = cleaning;
    state::SignalBuffer b;
    std::vector<std::string> names;
    for (int c = 0; c < s.channels; ++c) names.push_back("EEG" + std::to_string(c + 1));
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(s.channels, "EEG");
    b.channel_units = std::make_shared<const std::vector<std::string>>(s.channels, "microvolts");
    b.sampling_rate = s.srate;
    b.samples.resize(s.channels);
    fill(b, s.channels, s.srate, 0, total);
    w->live.signal_buffers["dev1"] = std::move(b);
    if (s.history > 0) {
      w->live.live_history_spans["dev1"] = {1000.0, 1000.0 + static_cast<double>(total - 1) / s.srate};
      for (double t = 1000.25; t < 1000.0 + static_cast<double>(total) / s.srate; t += 0.5) {
        state::MarkerEvent e{static_cast<int>(t * 2) % 3 ? "stim" : "resp", t, t};
        w->live.markers.window_events.push_back(e);
        w->live.markers.timeline.push_back(e);
      }
    }
  }
  ui::views::viewer::PageState page;
  theme::Theme theme = theme::Theme::dark_theme();
  theme::Palette pal = theme::Palette::from_theme(theme);
  ui::sidebar::Route route = ui::sidebar::Route::View;
  auto frame = [&](bool space) {
    ImGui::GetIO().KeysDown[GLFW_KEY_SPACE] = space;
    test::window_frame("page", ImGui::GetIO().DisplaySize, [&] {
      ui::views::FrameContext ctx{shell, theme, pal, be, route};
      ui::views::viewer::show(ctx, page);
    });
  };
  for (int i = 0; i < 5; ++i) frame(false);
  if (paused) {
    frame(true);
    frame(false);
  }
  const std::size_t per_frame = static_cast<std::size_t>(std::lround(s.srate / s.fps));
  double spent = 0;
  std::uint64_t hash = 1469598103934665603ull;
  for (int f = 0; f < frames; ++f) {
    {
      // Samples keep arriving in both cases; a paused view must not pay for them.
      auto w = state::write_state(be.state);
      auto& b = w->live.signal_buffers["dev1"];
      fill(b, s.channels, s.srate, total, total + per_frame);
      total += per_frame;
      if (s.history > 0) {
        // The poller's rule: past a quarter over 300 s, back to 300 s.
        const std::size_t cap = static_cast<std::size_t>(s.srate * 300), len = b.timestamps.size();
        // A short buffer keeps its length; a full one follows the poller's rule.
        const std::size_t keep = s.history < 300 ? initial : cap;
        if (len > keep && (keep < cap || len - cap > cap / 4)) {
          const auto drop = static_cast<std::ptrdiff_t>(len - keep);
          b.timestamps.erase(b.timestamps.begin(), b.timestamps.begin() + drop);
          for (auto& col : b.samples) col.erase(col.begin(), col.begin() + drop);
        }
        const double last = b.timestamps.back();
        w->live.live_history_spans["dev1"].second = last;
        if (f % 30 == 0) {
          state::MarkerEvent e{f % 60 ? "stim" : "resp", last, last};
          w->live.markers.window_events.push_back(e);
          w->live.markers.timeline.push_back(e);
        }
      }
    }
    const auto wall = std::chrono::steady_clock::now();
    double t0 = thread_cpu_ms();
    frame(false);
    spent += thread_cpu_ms() - t0;
    // Cleaning runs on a worker: frames come at display pace, so its results arrive as they would.
    if (cleaning) std::this_thread::sleep_until(wall + std::chrono::microseconds(16667));
    if (digest) hash = draw_digest(hash);
  }
  return {spent / frames, hash};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  bool digest = false, live_off = false, paused_off = false, history = false;
  int only = 0;
  double fps = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--digest")
      digest = true;
    else if (a == "--live-off")
      live_off = true;  // only the live view without cleaning (for profiling)
    else if (a == "--paused-off")
      paused_off = true;  // only the paused view without cleaning
    else if (a == "--history")
      history = true;
    else if (a == "--fps" && i + 1 < argc)
      fps = std::max(std::atof(argv[++i]), 0.1);
    else if (a == "--only" && i + 1 < argc)
      only = std::atoi(argv[++i]);
    else
      frames = std::atoi(a.c_str());
  }
  auto home = std::filesystem::temp_directory_path() / ("viewer_screen_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  if (history) {
    std::printf("%-36s %12s\n", "setup (live, cleaning off)", "ms CPU/frame");
    const double buffers[] = {10.0, 374.5};
    std::vector<double> ms[2];
    for (int round = 0; round < 3; ++round) {
      for (int b = 0; b < 2; ++b) {
        Setup s{64, 2000, 10, buffers[b], fps, ImVec2(1280, 800)};
        Result res = run(s, false, false, frames, digest);
        ms[b].push_back(res.ms);
        std::printf("64 ch x 2000 Hz x 10 s, %5.1f s buffer %10.3f", buffers[b], res.ms);
        if (digest) std::printf("  %016llx", static_cast<unsigned long long>(res.digest));
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    for (auto& v : ms) std::sort(v.begin(), v.end());
    std::printf("full buffer / 10 s buffer (medians, %.0f frames/s): %.2fx\n", fps, ms[1][1] / ms[0][1]);
    std::filesystem::remove_all(home);
    return 0;
  }
  const Setup setups[] = {{8, 250, 10}, {8, 250, 30}, {64, 500, 10}, {64, 500, 30}};
  std::printf("%-22s %-7s %-9s %12s\n", "setup", "view", "cleaning", "ms CPU/frame");
  for (const auto& s : setups) {
    if (only && s.channels != only) continue;
    for (bool paused : {false, true}) {
      for (bool clean : {false, true}) {
        if ((live_off && (paused || clean)) || (paused_off && (!paused || clean))) continue;
        int n = clean && s.channels > 8 ? std::max(frames / 8, 8) : frames;
        Result res = run(s, paused, clean, n, digest);
        char name[64];
        std::snprintf(name, sizeof name, "%d ch x %.0f Hz x %.0f s", s.channels, s.srate, s.window);
        std::printf("%-22s %-7s %-9s %12.3f", name, paused ? "paused" : "live", clean ? "on" : "off", res.ms);
        if (digest) std::printf("  %016llx", static_cast<unsigned long long>(res.digest));
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove_all(home);
  return 0;
}
