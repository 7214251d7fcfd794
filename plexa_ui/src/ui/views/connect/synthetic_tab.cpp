/*
 * Lists the synthetic templates that are not connected and starts a generator from the one
 * clicked. A card cache kept between frames is refreshed under the read guard together with a
 * snapshot of the connect state, and the rows are drawn from these two after the guard's scope
 * ends. A click takes a new guard to look up the chosen template, then sends the request with a
 * callback that works on the application state.
 */
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/lists.hpp"
#include "ui/views/connect/row_status.hpp"
#include "ui/views/connect/tabs.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect::synthetic {

void show_synthetic_subtab(const FrameContext& ctx) {
  thread_local CardCache cache;
  ConnectSnapshot snap;
  {
    auto g = ctx.read_state();
    cache.refresh(*g);
    snap = ConnectSnapshot::from(*g);
  }
  const auto& cards = cache.cards;
  common::ListSpec spec{"synthetic", 55.f, false, "No synthetic templates found.", "No templates match the filter.",
                        cards.size()};
  common::show_filtered_device_list(
      ctx, spec,
      [&](const std::string& s) {
        std::size_t n = 0;
        // Connected cards are counted here too, although the drawing callback skips them.
        for (const auto& c : cards) n += card_matches(c, s) ? 1 : 0;
        return n;
      },
      [&](const std::string& s) {
        std::size_t drawn = 0;
        for (const auto& c : cards) {
          // Skipped cards do not reach `drawn`, so the returned number is that of rows really
          // shown, pending cards included.
          if (!card_matches(c, s) || cache.connected_ports.contains(c.port)) continue;
          if (snap.queued_port == c.port) {
            common::show_pending_card(ctx.theme, "Waiting for previous disconnect\u2026");
          } else if (snap.pending_port == c.port) {
            common::show_pending_card(ctx.theme, "Connecting to " + c.label + "\u2026");
          } else {
            device_card::CardArgs a{c.label, false, c.template_name, c.port, nullptr, "Connect"};
            bool clicked = device_card::show_with_action_label(ctx, a).action;
            row_status_lines(ctx, snap, c.port);
            // While any connect is pending, a click on any row is ignored.
            if (clicked && !snap.pending_port) {
              // The card's own template is used unless another was selected for this port. The
              // selection is read at the click, not from the frame's snapshot, and the guard ends
              // before the request is made.
              std::string key = c.template_name;
              {
                auto g = ctx.read_state();
                if (auto it = g->selected_templates.find(c.port); it != g->selected_templates.end()) key = it->second;
              }
              std::string port = c.port;
              common::request_connect(ctx.backend, port, key, "random", state::ConnectMode::Signal, false,
                                      "connect synthetic generator", snap.releasing.contains(port),
                                      [&](state::AppState& st) { snapshot_connect_config(st, port, key); });
            }
          }
          ImGui::Dummy(ImVec2(0, 5));
          ++drawn;
        }
        return drawn;
      });
}

}  // namespace plexa::ui::views::connect::synthetic
