#pragma once
// Which source and window a viewer shows this frame: stream choice, profile sanitising, the live
// and paused window caches, and the bounded database read for paused spans older than the buffer.
#include "backend/backend.hpp"
#include "ui/views/viewer/state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::fetch {

// Keeps `current` when listed, else the preferred key when listed, else the first key ("" for none).
std::string choose_stream(const std::string& current, const std::optional<std::string>& preferred,
                          const std::vector<std::string>& sorted_keys);

// The rate-independent corrections, stored in the profile (minimum low cut-off, minimum width,
// sensitivity and scale ranges).
void sanitize_stored_profile(plexa::viewer::ModalityProfile& p, std::string_view tab);
// The rate-dependent corrections (high cut-off and notch below Nyquist) on a copy only, so that one
// slow stream does not change the stored filters of every later stream.
plexa::viewer::ModalityProfile rate_corrected(plexa::viewer::ModalityProfile p, std::string_view tab, double srate);

// Two history-cache keys are the same request.
bool same_request(const std::optional<plexa::viewer::CleanRequest>& a,
                  const std::optional<plexa::viewer::CleanRequest>& b);

// Seconds without a new sample after which a live stream reads as stalled.
inline constexpr double kStallSeconds = 3.0;

struct FetchResult {
  plexa::viewer::SharedWindow window;  // none: no-data card
  double timeline_start = 0.0;
  double timeline_end = 0.0;
  double srate = 0.0;
  std::vector<std::string> tabs;
  std::optional<std::string> montage_label;
  bool test_signal = false;
  bool development = false;
  bool paused_at_fetch = false;
  // Live only: the time stamp of the newest sample once none has arrived for kStallSeconds.
  std::optional<double> stalled_since;
  std::optional<plexa::viewer::CleanRequest> clean;
  plexa::viewer::ModalityProfile profile;  // the working copy the pipeline uses this frame
};

// Runs the whole fetch for the chosen `settings.runtime.selected_stream`; `file_request` is the
// review request id in file mode (none in live mode).
FetchResult fetch_window(const backend::Backend& backend, ViewerState& vs, std::optional<std::uint64_t> file_request);

// Reads a plan's window from the recording database: only the rows up to the window end.
plexa::viewer::SharedWindow resolve_plan(const plexa::viewer::DbFetchPlan& plan);

}  // namespace plexa::ui::views::viewer::fetch
