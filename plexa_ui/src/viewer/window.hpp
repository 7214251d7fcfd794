#pragma once
// The display window cut from a stream's buffer (or a plan to read it from the recording database
// when it lies before the buffer), at the rate its stamps show and where they place its samples.
#include "viewer/routing.hpp"
#include "viewer/window_types.hpp"
#include "state/app_state.hpp"

#include "tavrin/error.hpp"
#include "tavrin/io/models.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::viewer::data {

// No source here delivers more; a count derived from a larger rate would not fit in memory.
inline constexpr double kMaxSamplingRate = 100'000.0;
// Why a stream with this rate cannot be shown (not finite, negative, above kMaxSamplingRate), or
// none. A rate of 0 means the source gives none, and the window is then cut by time.
std::optional<std::string> sampling_rate_problem(double srate);
// The loaded recording, or the error of its first device whose rate cannot be shown.
tavrin::Result<tavrin::io::models::DeviceMap> refuse_unusable_rates(
    tavrin::Result<tavrin::io::models::DeviceMap> loaded);

// The rate a stream's window is cut, placed and filtered at: its claimed rate, unless the stamps
// before `end_index` run more than kRateTolerance away from it; then the rate they show (to three
// significant digits, so it does not move with their jitter), and `claimed` keeps the claim.
inline constexpr double kRateTolerance = 0.05;
struct StreamRate {
  double rate = 0.0;
  std::optional<double> claimed;
};
StreamRate effective_rate(const state::SignalBuffer& buf, std::size_t end_index);
// The rate shown by stamps (NaN, backwards and gap steps left out), or none from fewer than 16 steps.
std::optional<double> stamp_rate(const state::SampleColumn& times, std::size_t end_index, double claimed);

// Seconds of real samples a paused cut carries on each side for the zero-phase display filter.
inline constexpr double kPausedContextSec = 10.0;

// The typed device description of a stream, or none.
const state::records::DeviceRecord* device_record(const state::AppState& st, std::string_view key);

// Consumes times, channels, clean results and the ready marker list.
std::optional<WindowData> build_window_data_from_channels(
    std::optional<double> battery, bool test_signal, std::uint64_t total_samples, std::vector<double> times,
    const ChannelRouting& routing, std::vector<std::vector<double>> channels,
    std::map<std::size_t, std::vector<double>> clean, double history_end, double end, double srate,
    SharedMarkers all_markers, std::optional<std::vector<WindowMarker>> ready_markers,
    const std::vector<state::MarkerEvent>& events);

// Call with the state's read lock held; nothing here reads the database. With context_sec > 0 the
// window carries up to that many seconds of the buffer's samples on each side of every tab trace.
// A stream whose rate cannot be shown gives no window (logged once per stream and rate).
WindowOutcome extract_window_data(const state::AppState& st, const std::string& stream_key,
                                  const std::optional<CleanRequest>& clean, RoutingCache& routings,
                                  MarkerCache& markers, double end, double window_sec, NoiseCache& noise,
                                  double context_sec = 0.0);
// The same cut, taking its arrays from `recycle`, an earlier window no one else holds any more, so a
// steady live frame neither allocates nor clears the window's memory.
WindowOutcome extract_window_data(const state::AppState& st, const std::string& stream_key,
                                  const std::optional<CleanRequest>& clean, RoutingCache& routings,
                                  MarkerCache& markers, double end, double window_sec, NoiseCache& noise,
                                  WindowData&& recycle);

// The span of a stream whose stamps are not all numbers in order, once each sample has a place
// (see the window's time problem), or none for a stream its stamps place.
std::optional<std::pair<double, double>> placed_span(const state::AppState& st, const std::string& stream_key);

// The same contexts for a window read elsewhere (the recording database): `columns` are the channels
// as read, the window's samples [start_index, end_index) of them, `times` their stamps (none is
// taken across a gap in them).
void attach_read_contexts(WindowData& w, const std::vector<std::vector<double>>& columns, const ChannelRouting& routing,
                          std::size_t start_index, std::size_t end_index, double context_sec, double srate,
                          std::span<const double> times = {});

std::uint64_t live_window_cache_key(std::string_view stream_key, std::uint64_t update_count,
                                    std::uint64_t total_samples, std::uint64_t devices_rev, double end,
                                    double window_sec, const std::optional<CleanRequest>& clean,
                                    std::size_t window_event_count, double last_window_event_time,
                                    std::size_t timeline_count, double last_timeline_time);

}  // namespace plexa::viewer::data
