#pragma once
// The automatic cleaning of live cuts off the GUI thread: a cut's samples are copied out under the
// state lock, a worker filters and cleans them, and the view shows the newest cleaned window in the
// meantime. A cut is taken only when the worker is free, so it always holds the newest samples.
#include "platform/job.hpp"
#include "state/app_state.hpp"
#include "viewer/window_types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::viewer {

// What cleaning one cut reads, copied out of the stream's buffer: per cleaned channel the samples
// from buffer index `base` (the context before the window, and the noise span when it must be
// measured anew) up to the end of the context after the window or of the buffer.
struct CleanInput {
  CleanRequest request;
  double srate = 0.0;
  std::vector<std::size_t> chans;
  std::uint64_t noise_key = 0;
  std::optional<double> known_sigma;  // the noise cache's figure for noise_key, when it holds one
  std::size_t start_index = 0, end_index = 0, base = 0;
  std::vector<std::vector<double>> copied;  // per entry of chans; empty when the channel is short
};

struct CleanOutput {
  std::uint64_t noise_key = 0;
  std::optional<double> sigma;
  std::map<std::size_t, std::vector<double>> cleaned;  // by channel index, the window's span
};

// One live cut waiting for its clean arrays.
struct CleanCut {
  std::string stream_key;
  WindowData window;                                                    // as cut, without clean arrays
  std::vector<std::pair<std::string, std::vector<std::size_t>>> slots;  // channel of every tab trace
};

struct LiveCleanState {
  platform::Job<CleanOutput> job;
  std::optional<CleanCut> running;  // the cut the worker cleans
  std::optional<std::uint64_t> last_cut_key;
  std::string shown_stream;
  SharedWindow shown;
};

namespace windowing {

// Copies what cleaning the window [start_index, end_index) of `buf` reads, so the work can run
// without the state lock.
CleanInput capture_clean(const state::SignalBuffer& buf, const std::string& key, const CleanRequest& req,
                         const ChannelRouting& routing, std::size_t start_index, std::size_t end_index,
                         const NoiseCache& noise, double srate);

// Filters and cleans a captured cut; the same figures whichever thread runs it.
CleanOutput run_clean(const CleanInput& input);

// The window to show while following live with cleaning. Call with the state's read lock held. A
// new live key cuts the buffer again once the worker is free; the cut is cleaned on the worker
// ("cv.viewer-clean") while the last cleaned window of the stream stays on screen. With none yet
// (first frame, another stream, or one older than a window) the cut is cleaned in this frame.
SharedWindow cleaned_live_window(const state::AppState& st, const std::string& stream_key, const CleanRequest& clean,
                                 RoutingCache& routings, MarkerCache& markers, NoiseCache& noise, LiveCleanState& lc,
                                 double end, double window_sec, std::uint64_t live_key);

}  // namespace windowing
}  // namespace plexa::viewer
