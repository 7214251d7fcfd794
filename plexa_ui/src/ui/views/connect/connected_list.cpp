/*
 * Draws the connected sources as cards from rows kept in a per-thread cache. refresh_rows brings
 * the cache up to date under the read guard and has to run before show_connected_devices, which
 * draws whatever the cache last held. A click on a card turns into a disconnect command for the
 * backend or an entry in the viewer's window queue.
 */
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/lists.hpp"
#include "ui/views/connect/tabs.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect::connected {

namespace {
RowsCache& cache() {
  thread_local RowsCache c;
  return c;
}

// Asks the viewer page for a window of its own showing this source.
void open_viewer_window(const FrameContext& ctx, const std::string& source_id) {
  auto& temp = ctx.shell.temp();
  const auto key = toggle_queue_id();
  // get gives null until the first request, so the queue is inserted and then fetched again: q has
  // to point at the stored queue.
  auto* q = temp.get(key);
  if (!q) {
    temp.insert(key, plexa::viewer::ToggleQueue{});
    q = temp.get(key);
  }
  q->push_back(source_id);
  ctx.shell.request_repaint();
}
}  // namespace

std::size_t refresh_rows(const FrameContext& ctx) {
  auto g = ctx.read_state();
  cache().refresh(*g);
  return cache().rows.size();
}

void show_connected_devices(const FrameContext& ctx) {
  const auto& rows = cache().rows;
  common::show_list_container(ctx.theme, "##connected_list", [&] {
    common::ListSpec spec{
        "connected", 55.f, true, "No devices are currently connected.", "No devices match the filter.", rows.size()};
    common::show_filtered_device_list(
        ctx, spec,
        [&](const std::string& s) {
          std::size_t n = 0;
          for (const auto& r : rows) n += connected_row_matches(r, s) ? 1 : 0;
          return n;
        },
        [&](const std::string& s) {
          std::size_t drawn = 0;
          for (const auto& r : rows) {
            if (!connected_row_matches(r, s)) continue;
            // A source already on its way out goes to the pending card, and this loop sends no
            // second disconnect for it.
            if (r.disconnecting) {
              common::show_pending_card(ctx.theme, "Disconnecting " + r.title + "\u2026");
            } else {
              device_card::CardArgs a{r.title, true, r.template_text, r.port, &r.record.raw, "Connect", &r.record};
              const auto click = device_card::show_with_action_label(ctx, a);
              if (click.action)
                ctx.backend.send_ui_command("disconnect device", state::UiCommand::DisconnectDevice{r.port});
              if (click.open_viewer) open_viewer_window(ctx, r.port);
            }
            ImGui::Dummy(ImVec2(0, 5));
            ++drawn;
          }
          return drawn;
        });
  });
}

}  // namespace plexa::ui::views::connect::connected
