#pragma once
// The time axis of the prepared traces: the Stable sweep's fixed axis, rotation and NaN prefix, or
// the Flow strip's time stamps, and where the lines break at gaps.
#include "viewer/signal/pipeline.hpp"

#include <cstddef>

namespace plexa::viewer::signal {

// Sets the axis, rotation, NaN prefix and line breaks of `out`; returns the rotation the scaling
// applies. `rows` is the number of traces the NaN prefix is paid for.
std::size_t arrange_time(PreparedTraces& out, const PipelineInput& in, ViewerCaches& caches, std::size_t rows);

}  // namespace plexa::viewer::signal
