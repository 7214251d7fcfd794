// CPU cost of one frame of the Apps page by the number of plug-ins the backend reports, and of the
// rebuild that measures every card once. Prints times; asserts nothing.
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "ui/views/apps/apps.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>

namespace {

using namespace plexa;
using nlohmann::json;

struct Page {
  test::HeadlessImGui imgui;
  platform::Shell shell;
  theme::Theme theme = theme::Theme::dark_theme();
  theme::Palette palette = theme::Palette::from_theme(theme);
  backend::Backend backend = test::backend_without_threads();
  ui::sidebar::Route route = ui::sidebar::Route::Apps;
  ui::views::apps::AppsState page;

  explicit Page(std::int64_t n) {
    auto st = state::write_state(backend.state);
    st->connection.is_connected = true;
    const char* categories[] = {"I/O & tools", "Stimulation & experiments", "Visualization", "Other"};
    std::vector<json> plugins;
    for (std::int64_t i = 0; i < n; ++i) {
      plugins.push_back(json{{"title", "App " + std::to_string(i)},
                             {"category", categories[i % 4]},
                             {"description", "Reads a stream, does one small thing with it and shows it."}});
    }
    st->set_plugins(std::move(plugins));
    st->plugins_received = true;
  }
  void frame() {
    test::window_frame("apps", ImVec2(1100, 780), [&] {
      ui::views::FrameContext ctx{shell, theme, palette, backend, route};
      ui::views::apps::show(ctx, page);
    });
  }
};

void BM_AppsPageFrame(benchmark::State& bs) {
  Page p(bs.range(0));
  p.frame();  // builds and measures the list
  for (auto _ : bs) {
    p.frame();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  bs.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
BENCHMARK(BM_AppsPageFrame)->Arg(30)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AppsPageRebuild(benchmark::State& bs) {
  Page p(bs.range(0));
  for (auto _ : bs) {
    p.page.cache.valid = false;
    p.frame();
  }
}
BENCHMARK(BM_AppsPageRebuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
