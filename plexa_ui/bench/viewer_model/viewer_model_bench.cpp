// Viewer model figures (printed, never asserted).
//
// 1. Pipeline per new live window, 64 channels x 10 s x 500 Hz, 10 new samples per frame: the
//    window cut and the display pipeline, with the running causal filter (incremental), with a
//    full recomputation every frame, and with the development-only cleaning step.
// 2. cv.file-load of a 64 ch x MINUTES x 500 Hz database made by make_bench_db.py: wall time, peak
//    resident memory against the loaded samples, and the longest wait of a reader thread for the
//    state's read lock (which bounds the loader's longest write hold).
//
// usage: plexa_ui_bench_viewer_model [pipeline|fileload|all] [minutes=60]
#include "state/lock.hpp"
#include "viewer/window.hpp"
#include "viewer/file_mode.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace plexa::viewer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCh = 64;
constexpr double kRate = 500.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double pct(double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  }
  double mean() const {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  }
};

void pipeline_case(const char* name, bool full_each_frame, bool development) {
  plexa::state::AppState st;
  auto& b = st.live.signal_buffers["BENCH"];
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kCh; ++i) names.push_back(fmt::format("E{}", i + 1));
  b.channel_names = std::make_shared<const std::vector<std::string>>(names);
  b.channel_types = std::make_shared<const std::vector<std::string>>(kCh, "EEG");
  b.channel_units = std::make_shared<const std::vector<std::string>>(kCh, "uV");
  b.sampling_rate = kRate;
  b.samples.resize(kCh);
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 20.0);
  std::uint64_t t = 0;
  auto append = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++t) {
      b.timestamps.push_back(static_cast<double>(t) / kRate);
      for (std::size_t c = 0; c < kCh; ++c)
        b.samples[c].push_back(g(rng) + 30.0 * std::sin(0.07 * static_cast<double>(t + c)));
    }
    b.total_samples = t;
    ++b.revision;
  };
  append(static_cast<std::size_t>(kRate * 60));  // a minute of history (noise estimate window)
  ViewerSettings s;
  s.prefs.window_sec = 10.0;
  ModalityProfile prof = s.prefs.profiles.eeg;
  prof.atar_enabled = development;
  auto req = signal::clean_request_for(development, "EEG", prof);
  Stats cut, pipe, total;
  const int frames = development ? 40 : 300;
  for (int f = 0; f < frames + 5; ++f) {
    append(10);
    if (full_each_frame) s.runtime.causal.reset();
    auto t0 = Clock::now();
    auto out = windowing::extract_window_data(st, "BENCH", req, s.caches.routings, s.caches.markers, 0.0, 10.0,
                                              s.caches.noise);
    auto w = std::make_shared<const WindowData>(std::move(std::get<WindowData>(out)));
    auto t1 = Clock::now();
    signal::PipelineInput in{w, "BENCH", "EEG", prof, s.prefs, true, development};
    signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
    auto t2 = Clock::now();
    if (f < 5) continue;  // first frames build the filter, routing and caches
    cut.add(ms(t1 - t0));
    pipe.add(ms(t2 - t1));
    total.add(ms(t2 - t0));
  }
  std::printf("%-34s cut median %7.3f ms | pipeline median %7.3f p95 %7.3f mean %7.3f ms | total median %7.3f ms\n",
              name, cut.pct(0.5), pipe.pct(0.5), pipe.pct(0.95), pipe.mean(), total.pct(0.5));
}

long rss_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

void fileload_case(double minutes) {
  fs::path dir = fs::temp_directory_path() / ("plexa-viewer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path db = dir / "bench.db";
  const char* src = std::getenv("PLEXA_SOURCE_DIR");
  std::string script = std::string(src ? src : PLEXA_SOURCE_DIR) + "/plexa_ui/bench/viewer_model/make_bench_db.py";
  std::string cmd = "/usr/bin/python3 '" + script + "' '" + db.string() + "' " + std::to_string(minutes);
  std::printf("writing %.0f min database with Python ...\n", minutes);
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) {
    std::printf("database generator failed\n");
    return;
  }
  auto st = plexa::state::make_state();
  {
    auto g = plexa::state::write_state(st);
    g->set_devices_info(nlohmann::json::object());
  }
  // Peak resident memory from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long base_kb = rss_kb("VmRSS:");
  std::atomic<bool> stop{false};
  double longest_wait = 0.0;
  std::thread reader([&] {
    while (!stop.load()) {
      auto t0 = Clock::now();
      { auto g = plexa::state::read_state(st); }
      longest_wait = std::max(longest_wait, ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // The reader's waits without any loader: what the machine's scheduling adds to every figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_wait = longest_wait;
  longest_wait = 0.0;
  // As the loader thread does it, on this thread so the install can be timed.
  auto t0 = Clock::now();
  std::uint64_t stamp = 0;
  {
    auto g = plexa::state::write_state(st);
    stamp = 1;
    g->viewer_source_mode = plexa::state::ViewerSourceMode::file(db.string(), {}, stamp);
    g->file_review_loading = true;
  }
  double hold = 0.0;
  file_mode::run_file_load(db.string(), st, stamp, &hold);
  const double wall = ms(Clock::now() - t0);
  stop = true;
  reader.join();
  const long peak_kb = rss_kb("VmHWM:");
  std::size_t n = 0;
  {
    auto g = plexa::state::read_state(st);
    if (auto it = g->live.signal_buffers.find("BENCH"); it != g->live.signal_buffers.end())
      n = it->second.timestamps.size();
  }
  const double loaded_mb = static_cast<double>(n) * (kCh + 1) * 8.0 / 1e6;
  std::printf(
      "cv.file-load %zu ch x %zu samples: wall %.0f ms, loaded %.1f MB, peak RSS above start %.1f MB (%.2fx), "
      "write-lock hold %.3f ms, longest read-lock wait %.3f ms (%.3f ms with no loader)\n",
      kCh, n, wall, loaded_mb, (peak_kb - base_kb) / 1000.0, (peak_kb - base_kb) / 1000.0 / loaded_mb, hold,
      longest_wait, idle_wait);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  double minutes = argc > 2 ? std::atof(argv[2]) : 60.0;
  if (what == "pipeline" || what == "all") {
    std::printf("pipeline, %zu ch x 10 s x %.0f Hz, 10 new samples per frame\n", kCh, kRate);
    pipeline_case("incremental causal filter", false, false);
    pipeline_case("full recomputation every frame", true, false);
    pipeline_case("with development cleaning (ATAR)", false, true);
  }
  if (what == "fileload" || what == "all") fileload_case(minutes);
  return 0;
}
