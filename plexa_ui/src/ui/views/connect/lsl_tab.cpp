/*
 * Draws the list of LSL streams that can be connected and asks the backend to rescan for them
 * every two seconds or so while the list is on screen. Each call copies the stream records, the
 * ports of known devices and the connect state under one read guard, then draws from those copies
 * alone. The shared list helper receives two callbacks: one counts the matches for a filter text,
 * the other draws the rows. A click becomes a connect request, and later frames show its progress
 * through the snapshot.
 */
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/lists.hpp"
#include "ui/views/connect/row_status.hpp"
#include "ui/views/connect/tabs.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect::lsl {

void show_lsl_subtab(const FrameContext& ctx) {
  thread_local std::optional<state::Instant> last_refresh;
  auto now = state::Clock::now();
  // An empty last_refresh makes the first call send at once. After that a call 1.9 s later sends
  // nothing and one 2 s later sends again.
  if (!last_refresh || (now >= *last_refresh && now - *last_refresh >= std::chrono::seconds(2))) {
    last_refresh = now;
    ctx.backend.send_ui_command("refresh LSL streams", state::UiCommand::RefreshLslStreams{});
  }
  std::set<std::string> known;
  std::vector<state::records::LslStream> rows;
  ConnectSnapshot snap;
  {
    auto g = ctx.read_state();
    for (const auto& d : g->device_records().devices) known.insert(d.port);
    rows = g->lsl_stream_records();
    snap = ConnectSnapshot::from(*g);
  }
  common::ListSpec spec{"lsl",
                        55.f,
                        false,
                        "No un-connected LSL streams found on the network. Make sure a stream is active.",
                        "No streams match the filter.",
                        rows.size()};
  common::show_filtered_device_list(
      ctx, spec,
      [&](const std::string& s) {
        // Counts filter matches only. Known ports and the marker stream are left out later, so
        // this number can be larger than the number of rows drawn.
        std::size_t n = 0;
        for (const auto& r : rows) n += rules::lsl_row_matches(r, s) ? 1 : 0;
        return n;
      },
      [&](const std::string& s) {
        // Points into `rows`, which must not change until drawing is done.
        std::vector<const state::records::LslStream*> shown;
        for (const auto& r : rows)
          if (rules::lsl_row_matches(r, s) && !known.contains(r.uid) && r.name != "CorvanaPlexaMarkers")
            shown.push_back(&r);
        auto row = [&](std::size_t i) {
          const auto& r = *shown[i];
          std::string label = rules::lsl_label(r);
          // Queued is tested before pending, so a port that is both shows the waiting text.
          if (snap.queued_port == r.uid) {
            common::show_pending_card(ctx.theme, "Waiting for previous disconnect\u2026");
          } else if (snap.pending_port == r.uid) {
            common::show_pending_card(ctx.theme, "Connecting to " + label + "\u2026");
          } else {
            device_card::CardArgs a{label, false, "template_lsl", r.uid, &r.raw, "Connect"};
            bool clicked = device_card::show_with_action_label(ctx, a).action;
            row_status_lines(ctx, snap, r.uid);
            // A pending connect on any port makes clicks on every row do nothing.
            if (clicked && !snap.pending_port)
              common::request_connect(ctx.backend, r.uid, "template_lsl", "LSL", state::ConnectMode::Signal, false,
                                      "connect LSL stream", snap.releasing.contains(r.uid));
          }
          ImGui::Dummy(ImVec2(0, 5));
        };
        common::clipped_rows(shown.size(), row,
                             [&](std::size_t i) { return device_card::has_open_window(shown[i]->uid); });
        return shown.size();
      });
}

}  // namespace plexa::ui::views::connect::lsl
