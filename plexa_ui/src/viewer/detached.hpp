#pragma once
// Requests to open or close a detached viewer window, collected during a frame and applied by the
// application's next frame step.
#include <string>
#include <vector>

namespace plexa::viewer {

// Source keys in request order.
using ToggleQueue = std::vector<std::string>;

namespace toggle_queue {

inline void push(ToggleQueue& queue, std::string key) { queue.push_back(std::move(key)); }

// Each key in order: removed from `open` when present, else appended.
void apply(const ToggleQueue& queue, std::vector<std::string>& open);

}  // namespace toggle_queue
}  // namespace plexa::viewer
