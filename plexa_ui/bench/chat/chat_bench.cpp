// Chat costs, printed (never asserted): the raw EEG window at its largest, the history store at 100
// conversations of 200 messages, and transcript frames (400 messages; one reply of 10 000 items).
//   plexa_ui_bench_chat [repeats]
#include "backend/chat_client/eeg.hpp"
#include "backend/chat_client/history.hpp"
#include "support/headless_imgui.hpp"
#include "ui/views/chat/chat.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace cc = plexa::backend::chat_client;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class F>
std::vector<double> time_runs(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(ms_since(t0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void report(const char* what, const std::vector<double>& runs) {
  fmt::print("{:<48} median {:8.1f} ms  min {:8.1f} ms  max {:8.1f} ms  ({} runs)\n", what, runs[runs.size() / 2],
             runs.front(), runs.back(), runs.size());
}

plexa::state::AppState eeg_state() {
  plexa::state::AppState st;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 15.0);
  for (int d = 0; d < 10; ++d) {
    plexa::state::SignalBuffer b;
    b.sampling_rate = 2000;
    std::vector<std::string> names, types;
    for (int c = 0; c < 32; ++c) {
      names.push_back(fmt::format("E{}", c));
      types.push_back("eeg");
    }
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(types);
    const int n = 24'000;  // 12 s in the buffer
    for (int c = 0; c < 32; ++c) {
      plexa::state::SampleColumn col;
      for (int i = 0; i < n; ++i) col.push_back(20.0 * std::sin(0.01 * i + c) + noise(rng));
      b.samples.push_back(std::move(col));
    }
    for (int i = 0; i < n; ++i) b.timestamps.push_back(100.0 + i / 2000.0 + d * 1e-4);
    st.live.signal_buffers[fmt::format("dev{:02}", d)] = std::move(b);
  }
  return st;
}

cc::history::StorePayload big_history() {
  cc::history::StorePayload p;
  auto& b = p.by_user["email:ada@example.com"];
  for (int c = 0; c < 100; ++c) {
    cc::history::Conversation conv{fmt::format("chatbot-{:012x}", c),
                                   fmt::format("Conversation {}", c),
                                   "2026-12-15T00:00:00.000Z",
                                   "2026-12-15T00:00:00.000Z",
                                   {}};
    for (int m = 0; m < 200; ++m) {
      std::string text = fmt::format("Message {} of conversation {}: ", m, c);
      while (text.size() < 400) text += "the Cz channel shows a slow drift and some line noise; ";
      conv.messages.push_back(
          {m % 2 ? "assistant" : "user", text, {"https://docs.example/a"}, "2026-12-15T00:00:00.000Z", "", {}});
    }
    b.conversations.push_back(std::move(conv));
  }
  b.active = b.conversations[0].session_id;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fmt::print("chat benchmarks, {} repeats\n", repeats);

  auto st = eeg_state();
  std::optional<cc::eeg::Snapshot> snap;
  report("eeg snapshot (10 dev x 32 ch x 2 kHz, under lock)",
         time_runs(repeats, [&] { snap = cc::eeg::snapshot(st); }));
  std::optional<nlohmann::json> payload;
  report("raw window encode (same)", time_runs(repeats, [&] { payload = cc::eeg::encode_raw_window(*snap); }));
  if (payload)
    fmt::print("  decimation {}, estimated message {} bytes\n", (*payload)["decimation"].get<int>(),
               (*payload)["estimated_payload_bytes"].get<std::size_t>());

  auto dir = std::filesystem::temp_directory_path() / fmt::format("plexa-chat-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    cc::history::History h(cc::ChatEnvironment::Production, dir);
    h.payload_mut() = big_history();
    report("history persist (100 conv x 200 msg)", time_runs(repeats, [&] { h.persist(); }));
    fmt::print("  file {} bytes\n", std::filesystem::file_size(dir / "chat_history.json"));
    h.set_user("ada@example.com");
    h.ensure_active();
    report("history append (rewrites the file)",
           time_runs(repeats, [&] { h.append_message(cc::ChatRole::User, "one more question", {}, {}); }));
  }
  report("history load (same file)", time_runs(repeats, [&] {
           cc::history::History h(cc::ChatEnvironment::Production, dir);
           if (h.payload().by_user.empty()) std::abort();
         }));
  std::filesystem::remove_all(dir);

  // Transcript frames: 200 long Markdown replies, parsed once, laid out every frame.
  {
    plexa::test::HeadlessImGui imgui(ImVec2(1280, 900));
    plexa::platform::Shell shell;
    plexa::theme::Theme theme = plexa::theme::Theme::light();
    plexa::theme::Palette palette = plexa::theme::Palette::from_theme(theme);
    plexa::ui::sidebar::Route route = plexa::ui::sidebar::Route::Connect;
    plexa::backend::Backend backend;
    backend.state = plexa::state::make_state();
    auto [tx, rx] = plexa::state::channel<plexa::state::ChatCommand>();
    backend.chat_tx = std::move(tx);
    {
      auto st = plexa::state::write_state(backend.state);
      auto& c = st->chat_state;
      c.auth.signed_in = true;
      c.auth.email = "ada@example.com";
      std::string body =
          "## Signal check\n\nThe **Cz** channel looks _flat_; check the `contact` first. See "
          "[the guide](https://docs.example/contact).\n\n- re-seat the electrode\n- add gel\n  - wait a minute\n\n"
          "| channel | state |\n|---|---|\n| Cz | flat |\n| O1 | good |\n\n```\nimpedance < 20 kOhm\n```\n\n";
      for (int i = 0; i < 200; ++i) {
        c.messages.push_back({cc::ChatRole::User, "Why is the Cz channel flat?", {}, {}});
        std::string text;
        for (int k = 0; k < 3; ++k) text += body;
        c.messages.push_back({cc::ChatRole::Assistant, text, {"https://docs.example/a"}, {}});
      }
      c.revision = 1;
    }
    plexa::ui::views::chat::ChatState ui;
    auto one = [&] {
      plexa::ui::views::FrameContext ctx{shell, theme, palette, backend, route};
      ImGui::GetIO().DeltaTime = 1.f / 60.f;
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(420, 900));
      ImGui::Begin("chat");
      plexa::ui::views::chat::show(ctx, ui);
      ImGui::End();
      ImGui::Render();
    };
    report("transcript first frame (parses 200 replies)", time_runs(1, one));
    report("transcript frame (400 messages, parse cached)", time_runs(std::max(repeats, 20), one));

    // One reply of 10 000 list items, the pointer moving over the transcript every frame.
    {
      auto st = plexa::state::write_state(backend.state);
      auto& c = st->chat_state;
      c.messages.clear();
      c.messages.push_back({cc::ChatRole::User, "List every sample", {}, {}});
      std::string text = "Here they are:\n\n";
      for (int i = 0; i < 10'000; ++i) text += fmt::format("- sample {} of the recording, within range\n", i);
      c.messages.push_back({cc::ChatRole::Assistant, text, {}, {}});
      c.active_session_id = "chatbot-000000010000";
      c.revision = 2;
    }
    int step = 0;
    auto moving = [&] {
      ImGui::GetIO().MousePos = ImVec2(100.f + static_cast<float>(step++ % 200), 500.f);
      one();
    };
    report("transcript first frame (10 000-item reply)", time_runs(1, moving));
    report("transcript frame (10 000-item reply, pointer moving)", time_runs(std::max(repeats, 20), moving));
  }
  return 0;
}
