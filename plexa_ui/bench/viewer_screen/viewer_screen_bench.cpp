// CPU time of one viewer frame on the GUI thread (viewer::show into a headless ImGui frame), following
// live data and paused, without and with the development-only cleaning (whose work runs on a worker).
//   plexa_ui_bench_viewer_screen [frames] [--digest] [--only <channels>] [--live-off] [--history [--fps F]]
//                                [--scale] [--rss [seconds]] [--case ch,rate,window,paused,stable]
// With --case one run of the scale table only (for profiling).
// With --scale: 8, 32 and 128 channels at 250 Hz and 4 kHz, 10 s and 30 s windows, live and paused,
// Flow and Stable, each with the ratio of 4 kHz to 250 Hz; then 128 channels of which 96 are on
// another tab or hidden, beside 32 channels: channels off the screen must cost nothing.
// With --rss: 1024 channels at 250 Hz through the poller's append and the page for the given seconds
// of samples (default 150), half a second per frame; prints the process's resident memory beside the
// bytes the buffer itself holds.
// With --history only the live view of 64 ch x 2 kHz x 10 s runs, in the program's 1280 x 800 window,
// with a 10 s buffer (just the window) and with a full one (just short of the poller's trim point, so
// the measured frames see it cut back to 300 s), alternately, three rounds each, and prints the
// ratio of the medians: a frame must not cost more as the buffer fills. Between two frames the
// samples of 1/F s arrive (default 60; the real window under software GL on a busy machine draws
// 1-5 frames a second, so each of its frames takes in hundreds of new rows' worth). The stream
// carries two markers a second and the history span the poller keeps, as in a live session.
// With --digest each row also prints a hash of every measured frame's vertices and indices, so two
// builds can be checked to draw the same frames.
#include "backend/db_poller/live_buffers.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "support/peak_rss.hpp"
#include "viewer/prefs.hpp"
#include "ui/views/viewer/state.hpp"
#include "ui/views/viewer/viewer.hpp"

#include <GLFW/glfw3.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <array>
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
  bool stable = false;
  int off_tab = 0;  // of the channels, the last ones typed EMG (the EEG tab is shown)
  int hidden = 0;   // of the EEG channels, the last ones hidden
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
  backend::Backend be = test::backend_without_threads();
  // Preferences of this run: window length and the cleaning switch.
  {
    plexa::viewer::ViewerSettings vs;
    vs.prefs.window_sec = s.window;
    vs.prefs.profiles.eeg.atar_enabled = cleaning;
    vs.prefs.dynamics = s.stable ? plexa::viewer::DynamicsMode::Stable : plexa::viewer::DynamicsMode::Flow;
    for (int c = s.channels - s.off_tab - s.hidden; c < s.channels - s.off_tab; ++c)
      vs.prefs.hidden_channels.insert("dev1|EEG|EEG" + std::to_string(c + 1));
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
    std::vector<std::string> types(static_cast<std::size_t>(s.channels), "EEG");
    std::fill(types.end() - s.off_tab, types.end(), "EMG");
    b.channel_types = std::make_shared<const std::vector<std::string>>(types);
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

// The scale table: every row is the median of three runs of `frames` frames.
double median_ms(const Setup& s, bool paused, int frames) {
  double v[3];
  for (double& x : v) x = run(s, paused, false, frames, false).ms;
  std::sort(v, v + 3);
  return v[1];
}

void run_scale(int frames, int only) {
  std::printf("%-24s %-7s %-7s %12s %12s %8s\n", "setup", "view", "time", "250 Hz ms", "4 kHz ms", "ratio");
  for (int ch : {8, 32, 128}) {
    if (only && ch != only) continue;
    for (double win : {10.0, 30.0}) {
      for (bool paused : {false, true}) {
        for (bool stable : {false, true}) {
          double ms[2];
          for (int r = 0; r < 2; ++r) {
            Setup s{ch, r ? 4000.0 : 250.0, win};
            s.display = ImVec2(1280, 800);
            s.stable = stable;
            ms[r] = median_ms(s, paused, frames);
          }
          char name[64];
          std::snprintf(name, sizeof name, "%d ch x %.0f s", ch, win);
          std::printf("%-24s %-7s %-7s %12.3f %12.3f %8.2f\n", name, paused ? "paused" : "live",
                      stable ? "Stable" : "Flow", ms[0], ms[1], ms[1] / ms[0]);
          std::fflush(stdout);
        }
      }
    }
  }
  // Channels off the screen: 96 of 128 on another tab, or hidden, beside 32 alone.
  std::printf("\n%-40s %12s\n", "off screen (4 kHz x 30 s, live, Flow)", "ms CPU/frame");
  struct Off {
    const char* name;
    int channels, off_tab, hidden;
  } offs[] = {{"32 ch", 32, 0, 0}, {"128 ch, 96 on another tab", 128, 96, 0}, {"128 ch, 96 hidden", 128, 0, 96}};
  for (const auto& o : offs) {
    Setup s{o.channels, 4000.0, 30.0};
    s.display = ImVec2(1280, 800);
    s.off_tab = o.off_tab;
    s.hidden = o.hidden;
    std::printf("%-40s %12.3f\n", o.name, median_ms(s, false, frames));
    std::fflush(stdout);
  }
}

std::size_t bytes(const std::vector<double>& v) { return v.capacity() * sizeof(double); }
std::size_t bytes(const std::vector<plexa::viewer::ChannelTrace>& traces) {
  std::size_t n = 0;
  for (const auto& t : traces)
    n += bytes(t.samples) + (t.contact ? bytes(*t.contact) : 0) + (t.clean ? bytes(*t.clean) : 0);
  return n;
}
std::size_t bytes(const plexa::viewer::WindowData& w) {
  std::size_t n = bytes(w.times) + bytes(w.motion);
  for (const auto& [name, traces] : w.tabs) n += bytes(traces);
  return n;
}

// Where the viewer's bytes are: its windows, the pipeline's record, rows and scratch.
std::string viewer_breakdown(const ui::views::viewer::ViewerState& vs) {
  const auto& s = vs.settings;
  const auto& c = s.caches;
  auto mb = [](std::size_t b) { return static_cast<double>(b) / 1048576.0; };
  std::size_t rows = 0, prepared = 0;
  for (const auto& r : s.runtime.causal.rows) rows += bytes(r);
  if (const auto& p = c.prepared.prepared) prepared = bytes(p->traces) + (p->spectrum ? bytes(*p->spectrum) : 0);
  char out[256];
  std::snprintf(out, sizeof out, "window %.0f, history %.0f, record %.0f, rows %.0f, scratch %.0f+%.0f+%.0f MB",
                mb(c.live.window ? bytes(*c.live.window) : 0), mb(c.history.window ? bytes(*c.history.window) : 0),
                mb(prepared), mb(rows), mb(bytes(s.scratch.traces)), mb(bytes(s.scratch.quantile)),
                mb(bytes(s.scratch.quality)));
  return out;
}

// 1024 channels at 250 Hz arriving through the poller's append, half a second per frame, with the page
// drawing every frame; resident memory beside the buffer's own bytes, every 30 s of samples.
void run_rss(double seconds) {
  constexpr std::size_t kChannels = 1024, kPerFrame = 125;
  constexpr double kRate = 250.0;
  test::HeadlessImGui imgui(ImVec2(1280, 800));
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  platform::Shell shell;
  backend::Backend be = test::backend_without_threads();
  {
    plexa::viewer::ViewerSettings vs;
    vs.prefs.window_sec = 30;
    plexa::viewer::prefs::ViewerPrefsState ps;
    plexa::viewer::prefs::save(vs, ps);
  }
  std::vector<std::string> names, types(kChannels, "EEG"), units(kChannels, "microvolts");
  for (std::size_t c = 0; c < kChannels; ++c) names.push_back("EEG" + std::to_string(c + 1));
  namespace helpers = backend::db_poller::live_buffers;
  helpers::ActiveDeviceInfo dev{std::make_shared<const std::string>("dev1"),
                                std::make_shared<const std::vector<std::string>>(names),
                                std::make_shared<const std::vector<std::string>>(types),
                                std::make_shared<const std::vector<std::string>>(units),
                                kChannels,
                                kRate};
  ui::views::viewer::PageState page;
  theme::Theme theme = theme::Theme::dark_theme();
  theme::Palette pal = theme::Palette::from_theme(theme);
  ui::sidebar::Route route = ui::sidebar::Route::View;
  const std::size_t before = test::current_rss_bytes();
  std::printf("%8s %14s %14s %10s %14s\n", "seconds", "buffer MB", "RSS growth MB", "RSS/buffer", "heap in use MB");
  const auto frames = static_cast<std::size_t>(seconds * kRate / kPerFrame);
  std::size_t sent = 0;
  ImGuiID state_id = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<helpers::BatchEntry> batch(1);
    batch[0].device = dev;
    batch[0].data.resize(kChannels * kPerFrame);
    batch[0].time.resize(kPerFrame);
    for (std::size_t k = 0; k < kPerFrame; ++k) {
      const double i = static_cast<double>(sent + k);
      batch[0].time[k] = 500.0 + i / kRate;
      for (std::size_t c = 0; c < kChannels; ++c)
        batch[0].data[c * kPerFrame + k] = 20.0 * std::sin(0.25 * i + static_cast<double>(c)) + 3 * std::sin(1.9 * i);
    }
    sent += kPerFrame;
    std::size_t held = 0;
    {
      auto w = state::write_state(be.state);
      helpers::apply_sample_batch(*w, batch);
      held = helpers::held_bytes(*w);
    }
    test::window_frame("page", ImGui::GetIO().DisplaySize, [&] {
      ui::views::FrameContext ctx{shell, theme, pal, be, route};
      ui::views::viewer::show(ctx, page);
      ImGui::PushID("viewer_page");
      state_id = ImGui::GetID("##viewer_state");
      ImGui::PopID();
    });
    if ((f + 1) % 60 == 0 || f + 1 == frames) {
      const double rss = static_cast<double>(test::current_rss_bytes() - std::min(before, test::current_rss_bytes()));
      const auto heap = mallinfo2();
      std::printf("%8.0f %14.1f %14.1f %10.2f %14.1f\n", static_cast<double>(sent) / kRate, held / 1048576.0,
                  rss / 1048576.0, rss / static_cast<double>(held),
                  static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0);
      if (const auto* vs = shell.temp().get(platform::TempKey<ui::views::viewer::ViewerState>(state_id)))
        std::printf("         viewer: %s\n", viewer_breakdown(*vs).c_str());
      if (const ImDrawData* dd = ImGui::GetDrawData()) {
        std::size_t held_draw = 0;
        for (int l = 0; l < dd->CmdListsCount; ++l)
          held_draw += static_cast<std::size_t>(dd->CmdLists[l]->VtxBuffer.Capacity) * sizeof(ImDrawVert) +
                       static_cast<std::size_t>(dd->CmdLists[l]->IdxBuffer.Capacity) * sizeof(ImDrawIdx);
        std::printf("         draw lists: %d vertices, %.0f MB held\n", dd->TotalVtxCount, held_draw / 1048576.0);
      }
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  bool digest = false, live_off = false, paused_off = false, history = false;
  bool scale = false;
  std::optional<std::array<double, 5>> one;
  double rss = 0;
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
    else if (a == "--scale")
      scale = true;
    else if (a == "--case" && i + 1 < argc) {
      std::array<double, 5> v{};
      std::sscanf(argv[++i], "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
      one = v;
    } else if (a == "--rss")
      rss = i + 1 < argc && std::atof(argv[i + 1]) > 0 ? std::atof(argv[++i]) : 150;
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
  if (rss > 0) {
    run_rss(rss);
    std::filesystem::remove_all(home);
    return 0;
  }
  if (one) {
    Setup s{static_cast<int>((*one)[0]), (*one)[1], (*one)[2]};
    s.display = ImVec2(1280, 800);
    s.stable = (*one)[4] != 0;
    std::printf("%.3f ms CPU/frame\n", run(s, (*one)[3] != 0, false, frames, false).ms);
    std::filesystem::remove_all(home);
    return 0;
  }
  if (scale) {
    run_scale(frames == 120 ? 30 : frames, only);
    std::filesystem::remove_all(home);
    return 0;
  }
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
