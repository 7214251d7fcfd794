// Saving a full-window viewer snapshot: what the GUI thread pays per capture (the pixel copy and
// the start of "cv.snap-save") and how long the save takes on that thread until its status arrives.
#include "ui/views/viewer/snapshot/capture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace plexa;

// A viewer-like window: flat dark chrome with anti-aliased-looking coloured traces.
std::shared_ptr<const platform::Screenshot> viewer_like(std::uint64_t w, std::uint64_t h) {
  auto s = std::make_shared<platform::Screenshot>();
  s->width = w;
  s->height = h;
  s->source_size = {static_cast<float>(w), static_cast<float>(h)};
  s->rgba.resize(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // Pixels are stored row by row, four bytes each, so pixel (x, y) starts at byte (y * w + x)
      // * 4.
      std::uint8_t* p = &s->rgba[(y * w + x) * 4];
      p[0] = 24, p[1] = 28, p[2] = 27, p[3] = 255;
    }
  const int traces = 8;
  for (int t = 0; t < traces; ++t) {
    // Trace centres are spread evenly down the window: with h = 800, trace 0 sits at 800 * 0.24375
    // = 195 and trace 7 at 800 * 0.85625 = 685.
    double base = h * (0.2 + 0.7 * (t + 0.5) / traces);
    for (std::uint64_t x = 0; x < w; ++x) {
      double y = base + 18 * std::sin(0.05 * x + t) + 6 * std::sin(0.9 * x * (t + 1));
      for (int dy = -1; dy <= 1; ++dy) {
        // Signed, so that a row above the top edge becomes negative and is skipped instead of
        // wrapping to a huge index.
        auto yy = static_cast<std::int64_t>(std::lround(y)) + dy;
        if (yy < 0 || yy >= static_cast<std::int64_t>(h)) continue;
        std::uint8_t* p = &s->rgba[(static_cast<std::uint64_t>(yy) * w + x) * 4];
        // Alpha keeps the 255 from the background fill. The largest t is 7, giving red 220 and
        // green 95, so both casts fit in a byte.
        p[0] = static_cast<std::uint8_t>(80 + 20 * t), p[1] = static_cast<std::uint8_t>(200 - 15 * t), p[2] = 160;
      }
    }
  }
  return s;
}

std::filesystem::path bench_dir() {
  // The static makes every call share one directory per process. mkdtemp replaces the X's in
  // place, hence the writable array.
  static std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/plexa-snap-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Arguments: width and height in pixels (1280x800 points at 1x and 2x).
void BM_SnapshotSaveOffGuiThread(benchmark::State& bs) {
  auto shot = viewer_like(static_cast<std::uint64_t>(bs.range(0)), static_cast<std::uint64_t>(bs.range(1)));
  plexa::viewer::ViewerSnapshot snap;
  double gui_ms = 0, bytes = 0;
  for (auto _ : bs) {
    snap.pending_save_dir = bench_dir().string();
    auto t0 = std::chrono::steady_clock::now();
    ui::views::viewer::snapshot::process_screenshot(shot, snap, std::chrono::system_clock::now(), std::nullopt);
    gui_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Calls without a screenshot poll for the result. The loop compares the exact status text, so
    // a changed wording would end it at once and the iteration would no longer include the save.
    while (snap.status == "Saving snapshot...") {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ui::views::viewer::snapshot::process_screenshot(nullptr, snap, std::chrono::system_clock::now(), std::nullopt);
    }
    // Clean-up stays outside the measured time, and emptying the directory means the next
    // iteration sizes only its own file.
    bs.PauseTiming();
    for (const auto& e : std::filesystem::directory_iterator(bench_dir())) {
      bytes = static_cast<double>(std::filesystem::file_size(e.path()));
      std::filesystem::remove(e.path());
    }
    bs.ResumeTiming();
  }
  bs.counters["gui_thread_ms"] = gui_ms / static_cast<double>(bs.iterations());
  bs.counters["png_bytes"] = bytes;
}
// Real time is needed because the iteration mostly sleeps while it waits, which CPU time would not
// count.
BENCHMARK(BM_SnapshotSaveOffGuiThread)
    ->Args({1280, 800})
    ->Args({2560, 1600})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
