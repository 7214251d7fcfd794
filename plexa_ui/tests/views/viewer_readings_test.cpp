// What the viewer reads out, pinned: the peak-to-peak of every channel, the cursor readout and the
// spectra, in whole frames of the page over a stream that keeps arriving, for a table of views. The
// thinning, caching and scheduling of the frame's work must leave every reading as it is, bit for bit.
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/views/viewer/sections/readout.hpp"
#include "ui/views/viewer/state.hpp"
#include "ui/views/viewer/viewer.hpp"
#include "viewer/prefs.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer {
namespace {

namespace item_probe = ui::components::item_probe;

struct Case {
  const char* name;
  double srate;
  bool stable, paused, filter, psd;
  // The readings: PTP of channels 0 and 3 as exact hexadecimal, the readout at three points of the
  // window over channel 1, and a hash of every spectrum's bits.
  const char* ptp0;
  const char* ptp3;
  const char* readout;
  std::uint64_t spectra;
};

std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

class ViewerReadings : public ::testing::Test {
 protected:
  // A fresh page over a fresh stream.
  void start(double srate, int channels = 4) {
    shell_ = std::make_unique<platform::Shell>();
    page_ = PageState{};
    sent_ = 0;
    backend_.state = state::make_state();
    backend_.ui_tx = state::channel<state::UiCommand>().first;
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    srate_ = srate;
    state::SignalBuffer b;
    std::vector<std::string> names{"Fp1", "Cz", "O1", "T7"};
    for (int c = 4; c < channels; ++c)
      names.push_back(fmt::format("E{}", c + 1));  // the "E" + to_string form trips a false -Wrestrict of GCC 12 at -O3
    channels_ = channels;
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(channels, "EEG");
    b.channel_units = std::make_shared<const std::vector<std::string>>(channels, "microvolts");
    b.sampling_rate = srate;
    b.samples.resize(static_cast<std::size_t>(channels));
    state::write_state(backend_.state)->live.signal_buffers["dev1"] = std::move(b);
    append(static_cast<std::size_t>(srate * history_));
  }

  // A 10 Hz and a 37 Hz sine, a slow drift and a spike now and then, different per channel.
  void append(std::size_t count) {
    auto w = state::write_state(backend_.state);
    auto& b = w->live.signal_buffers["dev1"];
    for (std::size_t k = 0; k < count; ++k, ++sent_) {
      const double t = static_cast<double>(sent_) / srate_;
      b.timestamps.push_back(1000 + t);
      for (int c = 0; c < channels_; ++c) {
        double v = 20 * std::sin(2 * M_PI * 10 * t + c) + 6 * std::sin(2 * M_PI * 37 * t) + 15 * std::sin(0.3 * t + c);
        if (sent_ % 997 == static_cast<std::size_t>(c) * 101) v += 80;
        b.samples[static_cast<std::size_t>(c)].push_back(v);
      }
    }
    b.total_samples = sent_;
    ++b.revision;
  }

  void frame(bool space = false) {
    ImGui::GetIO().KeysDown[GLFW_KEY_SPACE] = space;
    test::window_frame("page", ImGui::GetIO().DisplaySize, [&] {
      theme::Theme theme = theme::Theme::dark_theme();
      theme::Palette pal = theme::Palette::from_theme(theme);
      sidebar::Route route = sidebar::Route::View;
      FrameContext ctx{*shell_, theme, pal, backend_, route};
      show(ctx, page_);
      ImGui::PushID("viewer_page");
      state_id_ = ImGui::GetID("##viewer_state");
      ImGui::PopID();
    });
  }

  // The page stores its preferences; the suites after this one start from the defaults.
  void TearDown() override {
    item_probe::hook() = nullptr;
    if (auto path = plexa::viewer::prefs::prefs_path()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }

  ViewerState* viewer() { return shell_->temp().get(platform::TempKey<ViewerState>(state_id_)); }

  test::HeadlessImGui imgui_{ImVec2(1280, 800)};
  std::unique_ptr<platform::Shell> shell_;
  backend::Backend backend_;
  PageState page_;
  ImGuiID state_id_ = 0;
  double srate_ = 0, history_ = 14;
  int channels_ = 4;
  std::size_t sent_ = 0;
};

std::map<std::string, std::array<float, 4>>& rects() {
  static std::map<std::string, std::array<float, 4>> m;
  return m;
}

TEST_F(ViewerReadings, StayWhatTheyWereForEveryView) {
  // clang-format off
  const Case cases[] = {
      {"250 Hz Flow live", 250, false, false, true, true, "0x1.96400df1b214ap+5", "0x1.1d31052de08cap+6",
       "Cursor 00:05.46 | T7 -14.6 uV; Cursor 00:09.96 | T7 +4.6 uV; Cursor 00:14.66 | T7 +24.1 uV; ", 0x181630198391f4ddull},
      {"250 Hz Stable live", 250, true, false, true, true, "0x1.96400df1b214ap+5", "0x1.1d31052de08cap+6",
       "Cursor 00:14.52 | T7 +1.2 uV; Cursor 00:09.01 | T7 -17.6 uV; Cursor 00:13.71 | T7 +4.6 uV; ", 0xa118ace17783a9faull},
      {"250 Hz Flow paused", 250, false, true, true, true, "0x1.8f8145d47eb8fp+5", "0x1.21c6fcfea9828p+6",
       "Cursor 00:04.99 | T7 -8.4 uV; Cursor 00:09.49 | T7 +11.4 uV; Cursor 00:14.19 | T7 +28.1 uV; ", 0x52068f94588a7be4ull},
      {"250 Hz Stable paused raw", 250, true, true, false, true, "0x1.c644948148e5ep+6", "0x1.13daf1495d614p+7",
       "Cursor 00:04.99 | T7 -8.4 uV; Cursor 00:09.49 | T7 +11.4 uV; Cursor 00:14.19 | T7 +28.1 uV; ", 0xd48724d1e55aa6f8ull},
      {"4 kHz Flow live", 4000, false, false, true, true, "0x1.9d77b3235a1a7p+5", "0x1.9a2a4e1cd0ff5p+5",
       "Cursor 00:05.50 | T7 -5.2 uV; Cursor 00:10.00 | T7 -1.6 uV; Cursor 00:14.70 | T7 +14.0 uV; ", 0x1e6cd4d857adf09full},
      {"4 kHz Stable live raw", 4000, true, false, false, true, "0x1.3956c0cc4fb0bp+7", "0x1.1130bcf3bbd7cp+7",
       "Cursor 00:14.52 | T7 +1.4 uV; Cursor 00:09.02 | T7 -27.2 uV; Cursor 00:13.72 | T7 -4.4 uV; ", 0x28a7188a2ca47830ull},
      {"4 kHz Stable paused", 4000, true, true, true, true, "0x1.a721659e3fc61p+5", "0x1.a1b7fb30c8dfdp+5",
       "Cursor 00:05.01 | T7 -31.1 uV; Cursor 00:09.51 | T7 -18.6 uV; Cursor 00:14.22 | T7 -3.6 uV; ", 0x1b396f29fa44de15ull},
      {"4 kHz Flow paused raw", 4000, false, true, false, false, "0x1.37ab1e0e201bcp+7", "0x1.13d51b8091a7p+7",
       "Cursor 00:05.01 | T7 -31.1 uV; Cursor 00:09.51 | T7 -18.6 uV; Cursor 00:14.22 | T7 -3.6 uV; ", 0x97519b53edb2bd20ull},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.srate);
    frame();
    ViewerState* vs = viewer();
    ASSERT_TRUE(vs);
    vs->settings.prefs.window_sec = 10;
    vs->settings.prefs.dynamics = c.stable ? plexa::viewer::DynamicsMode::Stable : plexa::viewer::DynamicsMode::Flow;
    auto& prof = vs->settings.prefs.profiles.eeg;
    prof.show_psd = c.psd;
    prof.filter_enabled = c.filter;
    prof.notch_enabled = c.filter;
    prof.gate_by_contact = false;
    // Uneven arrivals, as the poller's batches come; a paused view keeps receiving.
    for (int f = 0; f < 24; ++f) {
      append(static_cast<std::size_t>(c.srate / 60.0 * (1 + f % 4)));
      frame(c.paused && f == 12);
      frame();
    }
    vs = viewer();
    ASSERT_TRUE(vs);
    EXPECT_EQ(vs->rt.follow_live, !c.paused);
    const auto& cache = vs->settings.caches;
    ASSERT_TRUE(cache.prepared.prepared && cache.prepared.source);
    const auto& p = *cache.prepared.prepared;
    const auto& w = *cache.prepared.source;
    ASSERT_EQ(p.peak_to_peak.size(), 4u);
    const std::string ptp0 = fmt::format("{:a}", p.peak_to_peak[0]);
    const std::string ptp3 = fmt::format("{:a}", p.peak_to_peak[3]);
    // Unfiltered, the peak-to-peak is that of the window's own samples.
    if (!c.filter) {
      ASSERT_FALSE(w.tabs.empty());
      for (std::size_t i = 0; i < 4; ++i) {
        const auto& x = w.tabs[0].second[i].samples;
        ASSERT_FALSE(x.empty());
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        EXPECT_DOUBLE_EQ(p.peak_to_peak[i], *hi - *lo) << i;
      }
    }
    // The plot draws at most two points a pixel column of each trace, however dense the window.
    const std::size_t columns = static_cast<std::size_t>(cache.buckets_frame[2]);
    EXPECT_GT(columns, 500u);
    EXPECT_EQ(cache.envelopes.size(), 4u);
    for (const auto& [name, pts] : cache.envelopes) {
      EXPECT_LE(pts.size(), 2 * columns) << name;
      EXPECT_GE(pts.size(), std::min(w.times.size(), columns)) << name;
    }
    std::string readout;
    const std::vector<plexa::viewer::ChannelTrace>* traces = nullptr;
    for (const auto& [tab, t] : w.tabs)
      if (tab == "EEG") traces = &t;
    ASSERT_TRUE(traces);
    for (double fraction : {0.05, 0.5, 0.97}) {
      auto cs = sections::readout::cursor_sample(fraction, w.times.size(), p.nan_prefix, p.sweep_rotation, w.end, 10.0,
                                                 w.times, p.time_axis.get());
      readout += sections::readout::cursor_label(cs, 1000.0, &(*traces)[1], false) + "; ";
    }
    std::uint64_t spectra = 1469598103934665603ull;
    if (auto it = cache.psd.find("dev1"); it != cache.psd.end()) {
      for (const auto& r : it->second.results) {
        spectra = fnv(spectra, r.freqs.data(), r.freqs.size() * sizeof(double));
        spectra = fnv(spectra, r.power.data(), r.power.size() * sizeof(double));
      }
    }
    EXPECT_EQ(ptp0, c.ptp0);
    EXPECT_EQ(ptp3, c.ptp3);
    EXPECT_EQ(readout, c.readout);
    EXPECT_EQ(spectra, c.spectra);
    // The row as this build reads it, for a change that means to alter a reading.
    if (ptp0 != c.ptp0 || ptp3 != c.ptp3 || readout != c.readout || spectra != c.spectra)
      std::printf("      {\"%s\", %g, %s, %s, %s, %s, \"%s\", \"%s\",\n       \"%s\", 0x%016llxull},\n", c.name,
                  c.srate, c.stable ? "true" : "false", c.paused ? "true" : "false", c.filter ? "true" : "false",
                  c.psd ? "true" : "false", ptp0.c_str(), ptp3.c_str(), readout.c_str(),
                  static_cast<unsigned long long>(spectra));
  }
}

// At research scale (128 channels at 4 kHz, a 30 s window, samples arriving between frames) every
// press of Space and every click of the transport's pause toggles the view once: twenty of each,
// twenty toggles each, counted from the view's state frame by frame.
TEST_F(ViewerReadings, EveryToggleAtResearchScaleActsOnce) {
  item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) { rects()[n] = {a, b, c, d}; };
  // As the OpenGL 3 renderer: draw lists may pass 64 k vertices.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  history_ = 32;
  start(4000, 128);
  frame();
  ViewerState* vs = viewer();
  ASSERT_TRUE(vs);
  vs->settings.prefs.window_sec = 30;
  frame();
  bool follow = viewer()->rt.follow_live;
  int toggles = 0;
  auto step = [&](bool space) {
    append(67);  // a 60th of a second
    frame(space);
    const bool now = viewer()->rt.follow_live;
    toggles += now != follow;
    follow = now;
  };
  for (int i = 0; i < 20; ++i) {
    step(true);
    step(false);
  }
  EXPECT_EQ(toggles, 20);
  toggles = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rects().contains("transport:toggle"));
    const auto r = rects()["transport:toggle"];
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f);
    io.MouseDown[0] = true;
    step(false);
    io.MouseDown[0] = false;
    step(false);
  }
  EXPECT_EQ(toggles, 20);
  EXPECT_EQ(viewer()->rt.follow_live, true);
}

}  // namespace
}  // namespace plexa::ui::views::viewer
