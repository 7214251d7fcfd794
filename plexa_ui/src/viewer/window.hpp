#pragma once
// The display window cut from a stream's buffer (or a plan to read it from the recording database
// when it lies before the buffer), at the rate its stamps show (viewer/rate) and where they place its
// samples (viewer/placement); cleaning runs in viewer/live_clean, the live cache key in viewer/window_key.
#include "viewer/live_clean.hpp"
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

namespace plexa::viewer::windowing {

// Seconds of real samples a paused cut carries on each side for the zero-phase display filter.
inline constexpr double kPausedContextSec = 10.0;

// The earliest stamp a window of window_sec seconds ending at `end` holds, at `srate` (0: none known).
// A window is the samples whose stamps fall in [window_first_time, end]: what it shows is read from
// its stamps, so a gap inside it is drawn with its room, whatever the sample count.
double window_first_time(double end, double window_sec, double srate);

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
// The live cut without context, whose cleaning is captured into `capture` for a worker, not run.
WindowOutcome extract_for_clean(const state::AppState& st, const std::string& stream_key, const CleanRequest& clean,
                                RoutingCache& routings, MarkerCache& markers, double end, double window_sec,
                                NoiseCache& noise, CleanInput& capture);

// The same contexts for a window read elsewhere (the recording database): `columns` are the channels
// as read, the window's samples [start_index, end_index) of them, `times` their stamps (none is
// taken across a gap in them).
void attach_read_contexts(WindowData& w, const std::vector<std::vector<double>>& columns, const ChannelRouting& routing,
                          std::size_t start_index, std::size_t end_index, double context_sec, double srate,
                          std::span<const double> times = {});

}  // namespace plexa::viewer::windowing
