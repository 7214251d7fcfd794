// Every page drawn with the longest text in every field a peer or a file fills (device, stream and
// plug-in names, paths, error lines, news titles, chat replies): no draw list may reach the end of
// its 16-bit indices, a frame draws no more than a screenful, and the page stays in view.
#include "app/plexa_app.hpp"
#include "platform/draw_lists.hpp"
#include "platform/window_shell.hpp"
#include "state/lock.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace plexa::app {
namespace {

using nlohmann::json;

// About `bytes` of text as a peer might send it: words, a run without a blank, non-Latin letters
// and line ends.
std::string long_text(std::size_t bytes) {
  static const std::string words[] = {
      "recording ", "K\u00F6ln ", "\u8111\u7535\u56FE ", "\U0001F9E0 ", std::string(300, 'x') + " ", "line\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += words[(i * 7) % std::size(words)];
  return out;
}

// What the frames of one page drew: the most vertices of one frame and of one list, the lists
// that overflowed, and where the page itself was placed.
struct Drawn {
  long largest_frame = 0;
  long largest_list = 0;
  std::size_t dropped = 0;
  float page_top = 0;
  float page_overhang = 0;  // how far the page's content reaches past its width
};

constexpr float kWidth = 2560, kHeight = 1440;
// As many glyphs as the display holds at the smallest size the pages use, four vertices each.
constexpr long kScreenful = 4L * static_cast<long>(kWidth * kHeight) / (6 * 13);

class PeerTextFrames : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app_ = PlexaApp::make_with(&test::backend_without_threads);
    app_->chat.open = true;
    // Set as the OpenGL renderer does on a context of version 3.2 or later.
    if (GetParam()) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  void TearDown() override { app_.reset(); }

  void fill(const std::string& t) {
    json devices = json::object();
    devices["SYNTH-1"] = {{"name", t},    {"is_connected", true}, {"is_streaming", true}, {"channels_count", 8},
                          {"srate", 250}, {"template_name", t},   {"lsl_name", t},        {"source_port", t}};
    devices["BT-" + t.substr(0, 2000)] = {
        {"name", t}, {"is_connected", false}, {"channels_count", 2}, {"srate", 128}, {"source_port", t}};
    auto g = state::write_state(app_->backend.state);
    g->connection.is_connected = true;
    g->set_devices_info(devices);
    g->set_lsl_streams({json{
        {"name", t}, {"type", t}, {"source_id", t}, {"hostname", t}, {"channel_count", 8}, {"nominal_srate", 250}}});
    g->set_plugins({json{{"name", t}, {"description", t}, {"version", t}, {"author", t}, {"category", t}}});
    g->connection.connection_error = std::pair{t, t};
    g->connection.connection_error_message = t;
    g->bt_scan.error = t;
    g->recording_file = t;
    g->recording_outcome.last = state::RecordingCommand{
        .start = true, .outcome = {.phase = state::CommandPhase::Refused, .words = t, .unseen_since = {}}};
    g->recording_outcome.file_lost = std::pair{t, t};
    g->recording_outcome.interrupted = t;
    g->recording_outcome.link_lost = t;
    g->recording_outcome.not_written = t;
    g->convert_state.command_error = t;
    g->convert_state.status.current_file = t;
    g->convert_state.status.message = t;
    g->convert_state.status.error = t;
    g->firmware_state.errors["SYNTH-1"] = t;
    g->cvcore_log_path = t;
    g->live.db_poller_error = t;
    g->file_review_error = t;
    g->viewer_notice = t;
    g->ui_command_error = t;
    g->latest_version = t;
    g->desktop_version = t;
    g->heartbeat_degraded = t;
    g->user_paths = {t, t, t, t, t, t};
    g->blog_posts = std::make_shared<const std::vector<state::news::BlogPost>>(
        std::vector<state::news::BlogPost>{{t, t, t, "https://example.org/" + t, ""}});
    auto& c = g->chat_state;
    c.auth.signed_in = true;
    c.auth.email = t;
    c.messages = {{state::chat::ChatRole::User, t, {}, {}},
                  {state::chat::ChatRole::Assistant,
                   "# " + t + "\n\n" + t + "\n\n```\n" + t + "\n```\n",
                   {t, "https://example.org/" + t},
                   {}},
                  {state::chat::ChatRole::System, t, {}, {}}};
    c.conversations = {{t, t}};
    // The busy row shows the service's progress status.
    c.busy = true;
    c.progress = t;
    c.error = t;
    ++c.revision;
  }

  // Frames of every page, the mouse at a few places (tooltips), as the window shell draws them.
  std::map<std::string, Drawn> frames() {
    std::map<std::string, Drawn> out;

    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mice[] = {{-1, -1}, {400, 200}, {700, 380}, {1000, 560}, {300, 650}, {1400, 900}, {2000, 300}};
    for (const auto& d : ui::sidebar::route_table()) {
      if (d.route == 255) continue;
      app_->route = static_cast<ui::sidebar::Route>(d.route);
      Drawn& drawn = out[std::string(d.label)];
      for (const ImVec2& mouse : mice) {
        io.MousePos = mouse;
        for (int i = 0; i < 2; ++i) {
          io.DeltaTime = 1.f / 60.f;
          ImGui::NewFrame();
          app_->logic(shell_);
          app_->ui(shell_);
          drawn.dropped += platform::drop_overfull_draw_lists();
          ImGui::Render();
        }
        const ImDrawData& dd = *ImGui::GetDrawData();
        drawn.largest_frame = std::max<long>(drawn.largest_frame, dd.TotalVtxCount);
        for (int l = 0; l < dd.CmdListsCount; ++l)
          drawn.largest_list = std::max<long>(drawn.largest_list, dd.CmdLists[l]->VtxBuffer.Size);
        if (const ImGuiWindow* page = ImGui::FindWindowByName("##central")) {
          drawn.page_top = std::max(drawn.page_top, page->Pos.y);
          drawn.page_overhang = std::max(drawn.page_overhang, page->ScrollMax.x);
        }
      }
    }
    return out;
  }

  // The largest window the window tests open: the more of a text is in view, the more is drawn.
  test::HeadlessImGui imgui_{ImVec2(kWidth, kHeight)};
  platform::Shell shell_;
  std::unique_ptr<PlexaApp> app_;
};

TEST_P(PeerTextFrames, EveryPageBoundsWhatALongPeerTextDraws) {
  for (const std::size_t bytes : {20'000u, 1'000'000u}) {
    fill(long_text(bytes));
    for (const auto& [page, drawn] : frames()) {
      SCOPED_TRACE(fmt::format("{}, texts of {} bytes", page, bytes));
      EXPECT_EQ(drawn.dropped, 0u) << "a draw list overflowed its 16-bit indices";
      // Without vertex offsets every list must stay inside one run of 16-bit indices.
      if (!GetParam()) { EXPECT_LT(drawn.largest_list, 1L << 16); }
      EXPECT_LE(drawn.largest_frame, kScreenful) << "a frame draws more than the screen can show";
      // No banner grows with its text until it pushes the page out of the window.
      EXPECT_LT(drawn.page_top, kHeight / 2);
      // Nor does a heading or a line widen the page until it scrolls sideways.
      EXPECT_EQ(drawn.page_overhang, 0.f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Renderer, PeerTextFrames, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VertexOffsets" : "SixteenBitOnly"; });

}  // namespace
}  // namespace plexa::app
