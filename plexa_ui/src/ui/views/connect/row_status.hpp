#pragma once
// The lines under a connectable row: releasing, and the last connect error of that port.
#include "state/app_state.hpp"
#include "ui/views/frame_context.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace plexa::ui::views::connect {

struct ConnectSnapshot {
  std::optional<std::string> pending_port;
  std::optional<std::string> queued_port;
  std::set<std::string> releasing;
  std::optional<std::pair<std::string, std::string>> error;
  std::optional<std::string> error_detail;
  static ConnectSnapshot from(const state::AppState& s) {
    ConnectSnapshot c;
    c.pending_port = s.connection.pending_connection;
    if (s.connection.queued_connect) c.queued_port = s.connection.queued_connect->port;
    c.releasing = s.connection.releasing_ports();
    c.error = s.connection.connection_error;
    c.error_detail = s.connection.connection_error_message;
    return c;
  }
};

// "Disconnecting…" and the error line; answers whether the error line was drawn (for a Retry).
bool row_status_lines(const FrameContext& ctx, const ConnectSnapshot& snap, const std::string& port);

}  // namespace plexa::ui::views::connect
