/*
 * Draws up to two lines under a row from the snapshot alone: a muted one while its port is being
 * released, and an error line when the stored connect error names that same port; both can show
 * together.
 */
#include "ui/views/connect/row_status.hpp"

#include "ui/views/connect/common.hpp"
#include "ui/views/connect/rules.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect {

bool row_status_lines(const FrameContext& ctx, const ConnectSnapshot& snap, const std::string& port) {
  ImGui::Indent(common::kCardInset);
  if (snap.releasing.contains(port)) common::label("Disconnecting\u2026", 13.f, ctx.theme.text_muted);
  const bool failed = snap.error && snap.error->first == port;
  if (failed)
    common::label("  ! " + rules::connection_error_text(snap.error->second, snap.error_detail), 14.f,
                  common::error_red(ctx.theme));
  ImGui::Unindent(common::kCardInset);
  return failed;
}

}  // namespace plexa::ui::views::connect
