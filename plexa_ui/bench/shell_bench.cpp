// CPU cost of one frame of the empty shell, and of the shared-state lock under contention.
// Run: plexa_ui_bench (it sets HOME and the XDG directories to a temporary directory itself).
#include "app/plexa_app.hpp"
#include "state/state.hpp"
#include "support/headless_imgui.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace plexa;

void isolate_home() {
  static bool done = [] {
    char tmpl[] = "/tmp/plexa-ui-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    for (auto [var, sub] : {std::pair{"HOME", ""},
                            {"XDG_CACHE_HOME", "/cache"},
                            {"XDG_CONFIG_HOME", "/config"},
                            {"XDG_DATA_HOME", "/data"},
                            {"XDG_STATE_HOME", "/state"}}) {
      setenv(var, (home + sub).c_str(), 1);
    }
    setenv("CVPLEXA_ZMQ_PORT", "1", 1);  // the link retries quietly against a closed port
    return true;
  }();
  (void)done;
}

void BM_EmptyShellFrame(benchmark::State& bs) {
  isolate_home();
  test::HeadlessImGui imgui;
  platform::Shell shell;
  auto app = app::PlexaApp::make_default();
  app->sync_theme();
  app->route = static_cast<ui::sidebar::Route>(bs.range(0));
  app->show_diagnostics_footer = bs.range(1) != 0;
  for (auto _ : bs) {
    imgui.frame(*app, shell);
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  bs.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  app->on_exit();
  app.reset();
}
BENCHMARK(BM_EmptyShellFrame)->Args({0, 0})->Args({0, 1})->Args({2, 0})->Unit(benchmark::kMicrosecond);

// A frame of a page that shows no devices while the scan lists range(1) of them (and as many sources
// are described).
void BM_FrameWithListedDevices(benchmark::State& bs) {
  isolate_home();
  test::HeadlessImGui imgui;
  platform::Shell shell;
  auto app = app::PlexaApp::make_default();
  app->sync_theme();
  app->route = static_cast<ui::sidebar::Route>(bs.range(0));
  {
    auto st = state::write_state(app->backend.state);
    nlohmann::json info = nlohmann::json::object();
    for (int i = 0; i < bs.range(1); ++i) {
      std::string name = fmt::format("CV ORVEN {:04X}", i);
      st->bt_scan.devices.push_back({name, state::Clock::now(), false});
      info[name] = {{"name", name}, {"is_connected", false}, {"model", "orven"}};
    }
    st->set_devices_info(std::move(info));
  }
  for (int i = 0; i < 3; ++i) imgui.frame(*app, shell);
  for (auto _ : bs) {
    imgui.frame(*app, shell);
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  app->on_exit();
  app.reset();
}
BENCHMARK(BM_FrameWithListedDevices)
    ->Args({4, 0})
    ->Args({4, 5000})
    ->Args({1, 5000})
    ->Args({6, 5000})
    ->Unit(benchmark::kMicrosecond);

// A frame of the Resources page with three posts, the first titled with range(0) bytes.
void BM_ResourcesFrameWithTitle(benchmark::State& bs) {
  isolate_home();
  test::HeadlessImGui imgui;
  platform::Shell shell;
  auto app = app::PlexaApp::make_default();
  app->sync_theme();
  app->route = ui::sidebar::Route::Resources;
  {
    auto posts = std::make_shared<std::vector<backend::blog_fetch::BlogPost>>();
    std::string title = bs.range(0) > 0 ? std::string(static_cast<std::size_t>(bs.range(0)), 'x') : "Plexa 3.1 is out";
    posts->push_back({title, "An excerpt of the post.", "1 Jan 2026", "https://site.test/a", ""});
    posts->push_back({"Second post", "Another excerpt.", "2 Jan 2026", "https://site.test/b", ""});
    posts->push_back({"Third post", "A third excerpt.", "3 Jan 2026", "https://site.test/c", ""});
    state::write_state(app->backend.state)->blog_posts = std::move(posts);
  }
  for (int i = 0; i < 3; ++i) imgui.frame(*app, shell);
  for (auto _ : bs) {
    imgui.frame(*app, shell);
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  app->on_exit();
  app.reset();
}
BENCHMARK(BM_ResourcesFrameWithTitle)->Arg(0)->Arg(7 << 20)->Unit(benchmark::kMicrosecond);

state::StateHandle g_state = state::make_state();

void BM_ReadState(benchmark::State& bs) {
  for (auto _ : bs) {
    auto st = state::read_state(g_state);
    benchmark::DoNotOptimize(st->connection.is_connected);
    benchmark::DoNotOptimize(st->devices_info_rev());
  }
}
BENCHMARK(BM_ReadState)->Threads(1)->Threads(8)->UseRealTime();

void BM_WriteState(benchmark::State& bs) {
  for (auto _ : bs) {
    auto st = state::write_state(g_state);
    st->debug_mode = !st->debug_mode;
  }
}
BENCHMARK(BM_WriteState)->Threads(1)->Threads(8)->UseRealTime();

// The GUI's pattern against background writers: nine reads to one write.
void BM_MixedState(benchmark::State& bs) {
  std::uint64_t i = 0;
  for (auto _ : bs) {
    if (++i % 10 == 0) {
      auto st = state::write_state(g_state);
      st->recording_free_bytes = i;
    } else {
      auto st = state::read_state(g_state);
      benchmark::DoNotOptimize(st->recording_free_bytes);
    }
  }
}
BENCHMARK(BM_MixedState)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
