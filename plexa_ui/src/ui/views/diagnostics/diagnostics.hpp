#pragma once
// The diagnostics report, window, footer and log export.
#include "platform/job.hpp"
#include "ui/views/frame_context.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace plexa::ui::views::diagnostics {

// The backend port from utils.json, read at most once a second on a thread of its own: the call never
// waits for the file and answers the last port read.
std::optional<std::uint64_t> cached_socket_port();

// The report; the caller holds a read scope of the state for the call.
std::string render_snapshot(const state::AppState& st, std::optional<std::uint64_t> port,
                            state::Instant now = state::Clock::now());

struct FooterStatus {
  std::string word;  // "ok", "degraded", "offline"
  theme::Color32 colour;
};
FooterStatus footer_status(bool is_connected, bool offline_since_set, bool heartbeat_degraded);
std::string footer_text(std::optional<std::uint64_t> port, std::string_view status, std::size_t devices, bool recording,
                        bool debug_logging);
// Draws the footer strip; true when it was clicked.
bool render_footer(const theme::Theme& theme, const FooterStatus& status, std::optional<std::uint64_t> port,
                   std::size_t devices, bool recording, bool debug_logging);

struct ExportOutcome {
  struct Cancelled {};
  struct Saved {
    std::filesystem::path path;
    std::size_t entries;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Cancelled, Saved, Failed> value;
};

// The export worker's body: dialog, then archive.
ExportOutcome run_export(const std::string& default_name, const std::string& report);

class DiagnosticsModal {
 public:
  std::string snapshot_text;
  platform::Job<ExportOutcome> export_job;  // running from start_export until take_outcome
  std::optional<std::string> status_message;
  std::optional<std::filesystem::path> last_export_path;
  std::optional<state::Clock::time_point> last_refresh;

  // Forgets the report so the next frame renders a fresh one.
  void invalidate() {
    snapshot_text.clear();
    last_refresh.reset();
  }
  // One frame of the window; `open` is bound to the close button.
  void show(const FrameContext& ctx, bool& open, bool& show_diagnostics_footer, theme::LightVariant& light_variant);
  void start_export(platform::Shell& shell, const backend::Backend& backend);
  // Takes a waiting outcome out of the slot and updates the status line.
  void take_outcome();
};

}  // namespace plexa::ui::views::diagnostics
