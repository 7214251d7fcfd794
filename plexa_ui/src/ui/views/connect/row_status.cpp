#include "ui/views/connect/row_status.hpp"

#include "ui/views/connect/common.hpp"
#include "ui/views/connect/helpers.hpp"

namespace plexa::ui::views::connect {

bool row_status_lines(const FrameContext& ctx, const ConnectSnapshot& snap, const std::string& port) {
  if (snap.releasing.contains(port)) common::label("Disconnecting\u2026", 13.f, ctx.theme.text_muted);
  if (snap.error && snap.error->first == port) {
    common::label("  ! " + helpers::connection_error_text(snap.error->second, snap.error_detail), 14.f,
                  common::error_red(ctx.theme));
    return true;
  }
  return false;
}

}  // namespace plexa::ui::views::connect
