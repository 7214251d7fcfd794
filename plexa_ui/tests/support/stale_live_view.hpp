/*
 * Plants one leftover in each of seven parts of the live state and later reports which of them are
 * still there. The fill and the check have to cover the same parts: one added only to the check
 * passes unfilled, one added only to the fill is not looked at.
 */
#pragma once
// A live view with something in every part, and the names of the parts a switch of source left behind.
#include "state/app_state.hpp"

#include <string>
#include <vector>

namespace plexa::test {

inline void fill_live_view(state::AppState& s) {
  s.live.signal_buffers["old"].timestamps.push_back(1.0);
  s.live.live_history_spans["old"] = {0.0, 1.0};
  s.live.stream_metadata["old"] = std::make_shared<const stream_metadata::StreamMetadata>();
  s.live.markers.window_events.push_back({"old", 1.0, 1.0});
  s.live.markers.timeline.push_back({"old", 1.0, 1.0});
  s.live.markers.timeline_db_path = "/old.db";
  s.live.db_poller_error = "old poller error";
}

// Judges a part by whether it holds anything, not by the "old" key, so call it before the new
// source delivers data.
inline std::vector<std::string> stale_live_view(const state::AppState& s) {
  std::vector<std::string> left;
  auto keep = [&](bool stale, const char* name) {
    if (stale) left.emplace_back(name);
  };
  keep(!s.live.signal_buffers.empty(), "signal_buffers");
  keep(!s.live.live_history_spans.empty(), "live_history_spans");
  keep(!s.live.stream_metadata.empty(), "stream_metadata");
  keep(!s.live.markers.window_events.empty(), "window_events");
  keep(!s.live.markers.timeline.empty(), "timeline");
  keep(s.live.markers.timeline_db_path.has_value(), "timeline_db_path");
  keep(s.live.db_poller_error.has_value(), "db_poller_error");
  return left;
}

}  // namespace plexa::test
