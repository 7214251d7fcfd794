#pragma once
// What one viewer keeps between frames besides the model's ViewerSettings: position in the
// timeline, hover, modal flags and the preferences bookkeeping. Lives in the shell's temporary
// storage under a key derived from the viewer's container id.
#include "viewer/fetch.hpp"
#include "viewer/prefs.hpp"
#include "viewer/trace_style/schemes.hpp"
#include "viewer/types.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace plexa::ui::views::viewer {

// The fetch's part (view position, source, stall watch, stream labels) is the model's.
struct ScreenRuntime : plexa::viewer::fetch::FetchRuntime {
  std::optional<double> hover_fraction;
  // Screen x of the plot's window start and end in the last frame drawn: the time axis puts its
  // ticks where the traces are.
  std::optional<std::pair<float, float>> plot_span;
  // A notice and when it was first shown beside live streams.
  std::optional<std::pair<std::string, double>> notice_shown;
  std::optional<std::size_t> hover_channel;
  std::uint64_t plot_epoch = 0;
  bool marker_modal_open = false;
  bool recordings_modal_open = false;
  std::optional<std::chrono::steady_clock::time_point> last_view_state_at;
  std::vector<plexa::viewer::trace_style::ResolvedTraceStyle> motion_styles;  // reused every frame
  bool snapshot_modal_open = false;
  bool settings_modal_open = false;
};

struct ViewerState {
  plexa::viewer::ViewerSettings settings;
  ScreenRuntime rt;
  plexa::viewer::prefs::ViewerPrefsState prefs;
};

}  // namespace plexa::ui::views::viewer
