#pragma once
// The key a live window is cached under: every input of the cut.
#include "viewer/window_types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plexa::viewer::windowing {

std::uint64_t live_window_cache_key(std::string_view stream_key, std::uint64_t update_count,
                                    std::uint64_t total_samples, std::uint64_t devices_rev, double end,
                                    double window_sec, const std::optional<CleanRequest>& clean,
                                    std::size_t window_event_count, double last_window_event_time,
                                    std::size_t timeline_count, double last_timeline_time);

}  // namespace plexa::viewer::windowing
