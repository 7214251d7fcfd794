#pragma once
// A live view with something in every part, and the names of the parts a switch of source left behind.
#include "state/app_state.hpp"

#include <string>
#include <vector>

namespace plexa::test {

inline void fill_live_view(state::AppState& s) {
  s.signal_buffers["old"].timestamps.push_back(1.0);
  s.live_history_spans["old"] = {0.0, 1.0};
  s.stream_metadata["old"] = std::make_shared<const stream_metadata::StreamMetadata>();
  s.markers.window_events.push_back({"old", 1.0, 1.0});
  s.markers.timeline.push_back({"old", 1.0, 1.0});
  s.markers.timeline_db_path = "/old.db";
  s.db_poller_error = "old poller error";
}

inline std::vector<std::string> stale_live_view(const state::AppState& s) {
  std::vector<std::string> left;
  auto keep = [&](bool stale, const char* name) {
    if (stale) left.emplace_back(name);
  };
  keep(!s.signal_buffers.empty(), "signal_buffers");
  keep(!s.live_history_spans.empty(), "live_history_spans");
  keep(!s.stream_metadata.empty(), "stream_metadata");
  keep(!s.markers.window_events.empty(), "window_events");
  keep(!s.markers.timeline.empty(), "timeline");
  keep(s.markers.timeline_db_path.has_value(), "timeline_db_path");
  keep(s.db_poller_error.has_value(), "db_poller_error");
  return left;
}

}  // namespace plexa::test
