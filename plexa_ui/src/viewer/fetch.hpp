#pragma once
// Which source and window a viewer shows this frame: stream choice, profile sanitising, the live
// and paused window caches, and the bounded database read for paused spans older than the buffer.
#include "state/state.hpp"
#include "viewer/types.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plexa::viewer::fetch {

// Keeps `current` when listed, else the preferred key when listed, else the first key ("" for none).
std::string choose_stream(const std::string& current, const std::optional<std::string>& preferred,
                          const std::vector<std::string>& sorted_keys);

// The rate-independent corrections, stored in the profile (minimum low cut-off, minimum width,
// sensitivity and scale ranges).
void sanitize_stored_profile(ModalityProfile& p, std::string_view tab);
// The rate-dependent corrections (high cut-off and notch below Nyquist) on a copy only, so that one
// slow stream does not change the stored filters of every later stream.
ModalityProfile rate_corrected(ModalityProfile p, std::string_view tab, double srate);

// Two history-cache keys are the same request.
bool same_request(const std::optional<CleanRequest>& a, const std::optional<CleanRequest>& b);

// Seconds without a new sample after which a live stream reads as stalled.
inline constexpr double kStallSeconds = 3.0;

// What the fetch keeps between one viewer's frames: where the view stands, the source it was set
// for, the shown stream's sample count and when it last grew (a live stream that stops says so),
// and the stream labels.
struct FetchRuntime {
  bool follow_live = true;
  double paused_view_end = 0.0;
  std::uint64_t source_generation = 0;
  std::string samples_stream;
  std::uint64_t samples_seen = 0;
  std::chrono::steady_clock::time_point samples_grew_at{};
  std::shared_ptr<const std::map<std::string, std::string>> stream_labels;
  std::uint64_t stream_labels_rev = ~std::uint64_t{0};
  std::vector<std::string> stream_labels_keys;
};

struct FetchResult {
  SharedWindow window;  // none: no-data card
  double timeline_start = 0.0;
  double timeline_end = 0.0;
  double srate = 0.0;                   // the rate the stamps show when they disagree with the claim
  std::optional<double> claimed_srate;  // the claim, when it is not `srate`
  bool stamps_placed = false;           // the stamps needed placing (see the window's time problem)
  std::vector<std::string> tabs;
  std::optional<std::string> montage_label;
  bool test_signal = false;
  bool development = false;
  bool paused_at_fetch = false;
  // Live only: the time stamp of the newest sample once none has arrived for kStallSeconds.
  std::optional<double> stalled_since;
  std::optional<CleanRequest> clean;
  ModalityProfile profile;  // the working copy the pipeline uses this frame
};

// Runs the whole fetch for the chosen `s.runtime.selected_stream`; `file_request` is the review
// request id in file mode (none in live mode).
FetchResult fetch_window(const state::StateHandle& shared, ViewerSettings& s, FetchRuntime& rt,
                         std::optional<std::uint64_t> file_request);

// Reads a plan's window from the recording database: only the rows up to the window end.
SharedWindow resolve_plan(const DbFetchPlan& plan);

}  // namespace plexa::viewer::fetch
